#include "DirectoryEnumerator.h"

#include <QFile>
#include <algorithm>
#include <array>
#include <cstddef>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>
#include <string_view>

namespace plenar {

namespace {

// Compared byte for byte; the last name really ends in a carriage return and would not match
// without it.
constexpr std::array<std::string_view, 9> systemItemNames = {
    ".DS_Store",
    ".DocumentRevisions-V100",
    ".Spotlight-V100",
    ".TemporaryItems",
    ".Trashes",
    ".fseventsd",
    ".hotfiles.btree",
    ".vol",
    ".HFS+ Private Directory Data\r",
};

// What Linux keeps at the top of a volume: fsck's folder of recovered files and
// the desktop's trash folders (".Trash", ".Trash-<uid>").
bool isLinuxSystemName(std::string_view name)
{
    if (name == "lost+found" || name == ".Trash")
        return true;
    constexpr std::string_view trash = ".Trash-";
    // At least one digit has to follow: ".Trash-1000" matches, ".Trash-" and ".Trash-old" do not.
    if (name.size() <= trash.size() || name.substr(0, trash.size()) != trash)
        return false;
    for (char c : name.substr(trash.size()))
        if (c < '0' || c > '9')
            return false;
    return true;
}

bool isSystemName(std::string_view name)
{
    for (std::string_view n : systemItemNames)
        if (n == name)
            return true;
    return false;
}

Error ftsReadFailure(int err, const char *path)
{
    Error e = Error::fromErrno(err);
    e.description = QStringLiteral("fts_read failure");
    if (path)
        e.path = QFile::decodeName(path);
    return e;
}


// Folders kept open below the root; the others are reopened on the way up.
constexpr size_t kOpenFolders = 64;

constexpr int kListFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;

bool sameItem(const files::StatRecord &a, const files::StatRecord &b)
{
    return a.inode == b.inode && a.device == b.device && (a.mountId == 0 || b.mountId == 0 || a.mountId == b.mountId);
}

void toStat(const files::StatRecord &r, struct stat &st)
{
    st = {};
    st.st_dev = dev_t(r.device);
    st.st_ino = ino_t(r.inode);
    st.st_mode = mode_t(r.mode);
    st.st_nlink = nlink_t(r.nlink);
    st.st_uid = r.uid;
    st.st_gid = r.gid;
    st.st_rdev = dev_t(r.rdev);
    st.st_size = off_t(r.size);
    st.st_blocks = blkcnt_t(r.blocks);
    st.st_atim = r.atime;
    st.st_mtim = r.mtime;
    st.st_ctim = r.ctime;
}

} // namespace

std::unique_ptr<DirectoryEnumerator> DirectoryEnumerator::newWith(const std::string &rootPath, Error *error)
{
    std::string root = rootPath;
    if (root.size() > 1 && root.back() == '/')
        root.pop_back();
    if (root.empty()) {
        if (error) {
            *error = Error::fromErrno(ENOENT, QFile::decodeName(QByteArray::fromStdString(rootPath)));
            error->userInfo.insert(QStringLiteral("NSFilePathErrorKey"), error->path);
        }
        return nullptr;
    }
    return std::make_unique<DirectoryEnumerator>(root, nullptr);
}

std::unique_ptr<DirectoryEnumerator> DirectoryEnumerator::newAt(Folder root, const std::string &rootPath,
                                                                Error *error)
{
    std::string path = rootPath;
    if (path.size() > 1 && path.back() == '/')
        path.pop_back();
    if (!root || !root->valid()) {
        if (error)
            *error = Error::fromErrno(EBADF, QFile::decodeName(QByteArray::fromStdString(rootPath)));
        return nullptr;
    }
    return std::make_unique<DirectoryEnumerator>(path, std::move(root));
}

DirectoryEnumerator::DirectoryEnumerator(const std::string &root, Folder rootFolder)
    : root_(root), relativeOffset_(root.size()), rootFolder_(std::move(rootFolder))
{
}

DirectoryEnumerator::~DirectoryEnumerator() { close(); }

void DirectoryEnumerator::Node::set(std::string p, const char *name, size_t nameLen, short level,
                                    const files::StatRecord &r)
{
    path = std::move(p);
    rec = r;
    known = true;
    toStat(r, st);
    const size_t need = offsetof(FTSENT, fts_name) + nameLen + 1;
    if (storage.size() < std::max(need, sizeof(FTSENT)))
        storage.resize(std::max(need, sizeof(FTSENT)));
    FTSENT *e = entry();
    std::memset(e, 0, offsetof(FTSENT, fts_name));
    e->fts_path = path.data();
    e->fts_accpath = path.data();
    e->fts_pathlen = path.size();
    e->fts_namelen = nameLen;
    e->fts_level = level;
    e->fts_statp = &st;
    e->fts_dev = st.st_dev;
    e->fts_ino = st.st_ino;
    e->fts_nlink = st.st_nlink;
    std::memcpy(e->fts_name, name, nameLen);
    e->fts_name[nameLen] = '\0';
}

void DirectoryEnumerator::close()
{
    closed_ = true;
    stack_.clear();
    open_ = 0;
    current_ = nullptr;
    holder_.reset();
    self_.reset();
}

const files::StatRecord &DirectoryEnumerator::record() const
{
    static const files::StatRecord none;
    return current_ ? current_->rec : none;
}

FTSENT *DirectoryEnumerator::fail(int err, const char *path, Error *error)
{
    // The error is built before close() because path may belong to a frame that close() destroys.
    const Error e = ftsReadFailure(err, path);
    close();
    if (error)
        *error = e;
    return nullptr;
}

FTSENT *DirectoryEnumerator::emit(Node &node, int info, const Folder &holder, const Folder &self, int err)
{
    FTSENT *e = node.entry();
    e->fts_info = static_cast<unsigned short>(info);
    e->fts_errno = err;
    current_ = &node;
    holder_ = holder;
    self_ = self;
    return e;
}

FTSENT *DirectoryEnumerator::start(Error *error)
{
    started_ = true;
    files::StatRecord r;
    int err = rootFolder_ ? files::statItemFd(rootFolder_->get(), r) : files::statItem(root_, r);
    if (err)
        return fail(err, root_.c_str(), error);
    rootDevice_ = r.device;
    rootMount_ = r.mountId;
    if (r.isDirectory()) {
        auto frame = std::make_unique<Frame>();
        frame->node.set(root_, root_.data(), root_.size(), 0, r);
        // The root's listing needs a descriptor that reads; a held folder may be O_PATH.
        const int fd = rootFolder_ ? ::openat(rootFolder_->get(), ".", kListFlags)
                                   : ::open(root_.c_str(), kListFlags);
        if (fd >= 0) {
            frame->fd = std::make_shared<files::Fd>(fd);
            files::StatRecord opened;
            err = files::statItemFd(fd, opened);
            if (err == 0 && !sameItem(opened, r))
                err = ESTALE; // replaced since it was looked at
            if (err)
                return fail(err, root_.c_str(), error);
            if (!rootFolder_)
                rootFolder_ = frame->fd;
        } else {
            rootOpenError_ = errno; // announced by the next step
        }
        stack_.push_back(std::move(frame));
        return emit(stack_.back()->node, FTS_D, nullptr, nullptr);
    }
    closed_ = true; // a root that is no folder is all there is
    if (!r.isRegular() && !r.isSymlink())
        return nullptr;
    leaf_.set(root_, root_.data(), root_.size(), 0, r);
    return emit(leaf_, r.isSymlink() ? FTS_SL : FTS_F, nullptr, nullptr);
}

int DirectoryEnumerator::openTop()
{
    Frame &top = *stack_.back();
    if (top.fd)
        return 0;
    const Frame &parent = *stack_[stack_.size() - 2];
    if (!parent.fd)
        return EBADF;
    const int fd = ::openat(parent.fd->get(), top.node.entry()->fts_name, kListFlags);
    if (fd < 0)
        return errno;
    top.fd = std::make_shared<files::Fd>(fd);
    files::StatRecord opened;
    if (const int err = files::statItemFd(fd, opened))
        return err;
    if (!sameItem(opened, top.node.rec))
        return ESTALE; // replaced since it was looked at
    // Only so many folders stay open; the shallowest give way.
    if (++open_ > kOpenFolders) {
        for (size_t i = 1; i + 1 < stack_.size(); ++i) {
            if (stack_[i]->fd) {
                stack_[i]->fd.reset();
                --open_;
                break;
            }
        }
    }
    return 0;
}

int DirectoryEnumerator::popTop()
{
    std::unique_ptr<Frame> child = std::move(stack_.back());
    stack_.pop_back();
    if (child->fd && stack_.size() > 0)
        --open_;
    if (stack_.empty())
        return 0;
    Frame &parent = *stack_.back();
    if (parent.fd || parent.state != State::Listing)
        return 0;
    // Found again from the child, which must still sit in the folder it was listed in.
    if (!child->fd)
        return EBADF;
    const int fd = ::openat(child->fd->get(), "..", kListFlags);
    if (fd < 0)
        return errno;
    auto reopened = std::make_shared<files::Fd>(fd);
    files::StatRecord st;
    if (const int err = files::statItemFd(fd, st))
        return err;
    if (!sameItem(st, parent.node.rec))
        return ESTALE;
    parent.fd = std::move(reopened);
    if (stack_.size() > 1)
        ++open_;
    return 0;
}

FTSENT *DirectoryEnumerator::step(Error *error)
{
    if (!started_)
        return start(error);
    for (;;) {
        if (stack_.empty())
            return nullptr;
        Frame &top = *stack_.back();
        switch (top.state) {
        case State::Fresh: {
            top.state = State::Listing;
            if (top.skip) {
                if (int err = popTop())
                    return fail(err, top.node.path.c_str(), error);
                continue;
            }
            const Folder holder = stack_.size() > 1 ? stack_[stack_.size() - 2]->fd : nullptr;
            if (stack_.size() == 1 && !top.fd) {
                // The root could not be opened for listing.
                top.state = State::Done;
                return emit(top.node, FTS_DNR, nullptr, nullptr, rootOpenError_);
            }
            if (top.node.rec.device != rootDevice_ || (top.node.rec.mountId && rootMount_ && top.node.rec.mountId != rootMount_)) {
                top.state = State::Done; // another volume: an empty folder here
                return emit(top.node, FTS_DP, holder, nullptr);
            }
            if (stack_.size() > 1) {
                const int err = openTop();
                if (err == ESTALE || err == EBADF)
                    return fail(err, top.node.path.c_str(), error);
                if (err) {
                    top.state = State::Done;
                    top.fd.reset();
                    return emit(top.node, FTS_DNR, holder, nullptr, err);
                }
            }
            // The whole listing is read at once: the walk may delete or make
            // items in this folder while it goes through it.
            top.types.clear();
            if (const int err = files::listFolder(top.fd->get(), top.names, top.types))
                return fail(err, top.node.path.c_str(), error);
            continue;
        }
        case State::Listing: {
            if (top.next >= top.names.size()) {
                top.names = {};
                top.types = {};
                top.state = State::Done;
                const Folder holder = stack_.size() > 1 ? stack_[stack_.size() - 2]->fd : nullptr;
                return emit(top.node, FTS_DP, holder, top.fd);
            }
            const unsigned char type = top.types[top.next];
            const std::string &name = top.names[top.next++];
            // Built in the leaf's own buffer: most items are files.
            std::string path = std::move(leaf_.path);
            path.assign(top.node.path);
            if (path.back() != '/')
                path += '/';
            path += name;
            const short level = short(top.node.entry()->fts_level + 1);
            if (!examineFiles_ && type == DT_REG) {
                leaf_.set(std::move(path), name.data(), name.size(), level, files::StatRecord());
                leaf_.known = false;
                return emit(leaf_, FTS_F, top.fd, nullptr);
            }
            files::StatRecord r;
            const int err = files::statItemAt(top.fd->get(), name.c_str(), r);
            const bool first = !top.examined;
            top.examined = true;
            if (err == EACCES && first) {
                // Listed, but its items cannot be looked at: a folder that cannot be read.
                top.names = {};
                top.types = {};
                top.state = State::Done;
                const Folder holder = stack_.size() > 1 ? stack_[stack_.size() - 2]->fd : nullptr;
                return emit(top.node, FTS_DNR, holder, top.fd, err);
            }
            if (err)
                return fail(err, path.c_str(), error);
            if (r.isDirectory()) {
                auto frame = std::make_unique<Frame>();
                frame->node.set(std::move(path), name.data(), name.size(), level, r);
                const Folder holder = top.fd;
                stack_.push_back(std::move(frame));
                return emit(stack_.back()->node, FTS_D, holder, nullptr);
            }
            if (!r.isRegular() && !r.isSymlink())
                continue; // FIFOs, sockets, devices and the like never come out
            leaf_.set(std::move(path), name.data(), name.size(), level, r);
            return emit(leaf_, r.isSymlink() ? FTS_SL : FTS_F, top.fd, nullptr);
        }
        case State::Done:
            if (int err = popTop())
                return fail(err, top.node.path.c_str(), error);
            continue;
        }
    }
}

FTSENT *DirectoryEnumerator::getNext(const char **relativePath, Error *error)
{
    if (relativePath)
        *relativePath = nullptr;
    if (closed_) {
        // After a root that is a single file, current_ still points at leaf_; from here on
        // record() answers with the empty record.
        current_ = nullptr;
        return nullptr;
    }
    FTSENT *entry = step(error);
    if (!entry) {
        close();
        return nullptr;
    }
    if (relativePath) {
        // With root "/data" the offset is 5: "/data/a/b" gives "/a/b" and the root itself an empty
        // string. The result points into the entry's path and lasts no longer than it.
        const size_t len = entry->fts_pathlen;
        *relativePath = entry->fts_path + (len < relativeOffset_ ? len : relativeOffset_);
    }
    return entry;
}

void DirectoryEnumerator::skipDescendents(FTSENT *entry)
{
    // Works between the getNext that returned the folder and the next one. The entry is read
    // before it is compared, so a stale pointer must not be passed; a file's entry has no effect.
    if (stack_.empty() || !entry || entry->fts_info != FTS_D)
        return;
    Frame &top = *stack_.back();
    if (top.state == State::Fresh && top.node.entry() == entry)
        top.skip = true;
}

bool isSystemItemName(const char *name)
{
    return name && isSystemName(name);
}

bool isSystemItemPath(const std::string &path)
{
    std::string_view p(path);
    while (p.size() > 1 && p.back() == '/')
        p.remove_suffix(1);
    const size_t slash = p.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? p : p.substr(slash + 1);
    if (isSystemName(name))
        return true;
    if (!isLinuxSystemName(name))
        return false;
    const std::string folder = slash == std::string_view::npos ? std::string(".")
                             : slash == 0                      ? std::string("/")
                                                               : std::string(p.substr(0, slash));
    files::StatRecord st;
    return files::statItem(folder, st) == 0 && st.mountRoot;
}

bool isVolumeTopSystemName(const char *name) { return name && isLinuxSystemName(name); }

bool isSystemItemIn(const char *name, bool folderIsVolumeRoot)
{
    return name && (isSystemName(name) || (folderIsVolumeRoot && isLinuxSystemName(name)));
}

bool isSystemItemPath(const QString &path)
{
    return isSystemItemPath(QFile::encodeName(path).toStdString());
}

} // namespace plenar
