/*
 * Walks a folder tree depth first and hands out one fts-style entry per getNext. A folder comes
 * out as FTS_D before its contents and, unless skipped, again as FTS_DP after them, or as FTS_DNR
 * when it cannot be opened; files and symbolic links come out once. stack_ holds a frame for each
 * folder being walked, which moves from Fresh through Listing to Done, while the other items share
 * leaf_. An entry points into these buffers, so use it just until the next getNext or close. The
 * end of the tree or a failure closes the walk for good.
 */
#include "DirectoryEnumerator.h"

#include <QFile>
#include <algorithm>
#include <array>
#include <cstddef>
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
// the desktop's trash folders (".Trash", ".Trash-<uid>"). The copy must neither
// delete nor move them, just as it leaves the nine above alone.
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
    return isLinuxSystemName(name);
}

Error ftsReadFailure(int err, const char *path)
{
    Error e = Error::fromErrno(err);
    e.description = QStringLiteral("fts_read failure");
    if (path)
        e.path = QFile::decodeName(path);
    return e;
}


// Beyond this depth a folder's listing is read and closed at once, its items
// looked up by whole path, so a deep tree cannot use up the descriptors.
constexpr size_t kOpenFolders = 64;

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
    // The length of this string becomes relativeOffset_, so a slash left at its end would shift
    // the relative paths. "/" alone keeps its slash.
    if (root.size() > 1 && root.back() == '/')
        root.pop_back();
    if (root.empty()) {
        if (error) {
            *error = Error::fromErrno(ENOENT, QFile::decodeName(QByteArray::fromStdString(rootPath)));
            error->userInfo.insert(QStringLiteral("NSFilePathErrorKey"), error->path);
        }
        return nullptr;
    }
    return std::make_unique<DirectoryEnumerator>(root);
}

DirectoryEnumerator::DirectoryEnumerator(const std::string &root) : root_(root), relativeOffset_(root.size()) {}

DirectoryEnumerator::~DirectoryEnumerator() { close(); }

DirectoryEnumerator::Frame::~Frame()
{
    // Popping a frame or clearing stack_ thus frees the descriptor. Code that closes dir earlier
    // sets it to null, or it would be closed twice.
    if (dir)
        ::closedir(dir);
}

void DirectoryEnumerator::Node::set(std::string p, const char *name, size_t nameLen, short level,
                                    const files::StatRecord &r)
{
    path = std::move(p);
    rec = r;
    toStat(r, st);
    // The name is stored at the tail of the FTSENT, so the buffer needs room for it and its zero
    // byte, and at least a whole FTSENT. It is enlarged but not shrunk, which lets leaf_ reuse it
    // from file to file.
    const size_t need = offsetof(FTSENT, fts_name) + nameLen + 1;
    if (storage.size() < std::max(need, sizeof(FTSENT)))
        storage.resize(std::max(need, sizeof(FTSENT)));
    FTSENT *e = entry();
    std::memset(e, 0, offsetof(FTSENT, fts_name));
    // The entry points into this Node's own path and st, so the Node must stay in place while the
    // entry is in use. stack_ holds its frames by pointer, so its growth moves none of them.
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
    current_ = nullptr;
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

FTSENT *DirectoryEnumerator::emit(Node &node, int info, int err)
{
    FTSENT *e = node.entry();
    e->fts_info = static_cast<unsigned short>(info);
    e->fts_errno = err;
    current_ = &node;
    return e;
}

FTSENT *DirectoryEnumerator::step(Error *error)
{
    if (!started_) {
        started_ = true;
        files::StatRecord r;
        if (const int err = files::statItem(root_, r))
            return fail(err, root_.c_str(), error);
        rootDevice_ = r.device;
        if (r.isDirectory()) {
            auto frame = std::make_unique<Frame>();
            frame->node.set(root_, root_.data(), root_.size(), 0, r);
            stack_.push_back(std::move(frame));
            return emit(stack_.back()->node, FTS_D);
        }
        // Set before the entry goes out: the caller still gets this one, and the next getNext ends
        // the walk. A root that is neither file nor link ends it at once, without an error.
        closed_ = true; // a root that is no folder is all there is
        if (!r.isRegular() && !r.isSymlink())
            return nullptr;
        leaf_.set(root_, root_.data(), root_.size(), 0, r);
        return emit(leaf_, r.isSymlink() ? FTS_SL : FTS_F);
    }
    for (;;) {
        if (stack_.empty())
            return nullptr;
        Frame &top = *stack_.back();
        switch (top.state) {
        case State::Fresh: {
            top.state = State::Listing;
            // The folder's FTS_D went out in an earlier call, so skipDescendents has had its
            // chance to set this.
            if (top.skip) {
                stack_.pop_back(); // its contents and post-order entry are left out
                continue;
            }
            if (top.node.rec.device != rootDevice_) {
                top.state = State::Done; // another volume: an empty folder here
                return emit(top.node, FTS_DP);
            }
            // The whole listing is read at once: the walk may delete or make
            // items in this folder while it goes through it.
            const int parent = stack_.size() > 1 && stack_[stack_.size() - 2]->dir
                ? ::dirfd(stack_[stack_.size() - 2]->dir)
                : AT_FDCWD;
            const char *name = parent == AT_FDCWD ? top.node.path.c_str() : top.node.entry()->fts_name;
            // The name is looked up in the parent's open descriptor if there is one, else by whole
            // path. With O_NOFOLLOW, a folder replaced by a link since it was examined comes out
            // as FTS_DNR.
            const int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
            if (fd < 0) {
                top.state = State::Done;
                return emit(top.node, FTS_DNR, errno);
            }
            top.dir = ::fdopendir(fd);
            if (!top.dir) {
                // Saved first, since close may change errno. The descriptor is still ours to close
                // because fdopendir did not take it over.
                const int err = errno;
                ::close(fd);
                top.state = State::Done;
                return emit(top.node, FTS_DNR, err);
            }
            for (;;) {
                // readdir returns null both at the end and on failure; errno tells them apart if
                // it was cleared before the call.
                errno = 0;
                const dirent *d = ::readdir(top.dir);
                if (!d) {
                    if (errno != 0)
                        return fail(errno, top.node.path.c_str(), error);
                    break;
                }
                if (d->d_name[0] == '.' && (d->d_name[1] == '\0' || (d->d_name[1] == '.' && d->d_name[2] == '\0')))
                    continue;
                top.names.emplace_back(d->d_name);
            }
            // The 65th frame, at level 64, is the first to give up its descriptor. With dir null,
            // its items are examined by whole path and its subfolders opened the same way.
            if (stack_.size() > kOpenFolders) {
                ::closedir(top.dir);
                top.dir = nullptr;
            }
            continue;
        }
        case State::Listing: {
            if (top.next >= top.names.size()) {
                if (top.dir) {
                    ::closedir(top.dir);
                    top.dir = nullptr;
                }
                top.names = {};
                top.state = State::Done;
                return emit(top.node, FTS_DP);
            }
            const std::string &name = top.names[top.next++];
            // Built in the leaf's own buffer: most items are files.
            std::string path = std::move(leaf_.path);
            // This overwrites the path of the last file entry handed out, one reason why an entry
            // does not outlive the next call.
            path.assign(top.node.path);
            // A root of "/" already ends in a slash: "/" and "etc" give "/etc", not "//etc".
            if (path.back() != '/')
                path += '/';
            path += name;
            files::StatRecord r;
            const int err = top.dir ? files::statItemAt(::dirfd(top.dir), name.c_str(), r)
                                    : files::statItem(path, r);
            // An item that cannot be examined ends the whole walk, whereas a folder that cannot be
            // opened comes out as FTS_DNR and the walk goes on.
            if (err)
                return fail(err, path.c_str(), error);
            const short level = short(top.node.entry()->fts_level + 1);
            if (r.isDirectory()) {
                bool cycle = false;
                // Inode numbers are unique within one file system, so the device has to match too.
                // The search covers the folder's ancestors, not folders already finished.
                for (const auto &f : stack_)
                    cycle = cycle || (f->node.rec.inode == r.inode && f->node.rec.device == r.device);
                if (cycle)
                    continue; // a folder inside itself (a bind mount) never comes out
                auto frame = std::make_unique<Frame>();
                frame->node.set(std::move(path), name.data(), name.size(), level, r);
                stack_.push_back(std::move(frame));
                return emit(stack_.back()->node, FTS_D);
            }
            if (!r.isRegular() && !r.isSymlink())
                continue; // FIFOs, sockets, devices and the like never come out
            leaf_.set(std::move(path), name.data(), name.size(), level, r);
            return emit(leaf_, r.isSymlink() ? FTS_SL : FTS_F);
        }
        case State::Done:
            // Popped one call late, so that the FTS_DP or FTS_DNR entry stays readable until the
            // caller asks for the next.
            stack_.pop_back();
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
    // Just the last component counts: "/Volume/.Trashes/" is judged as ".Trashes", while "/"
    // leaves an empty name that matches nothing.
    const size_t slash = p.rfind('/');
    return isSystemName(slash == std::string_view::npos ? p : p.substr(slash + 1));
}

bool isSystemItemPath(const QString &path)
{
    return isSystemItemPath(QFile::encodeName(path).toStdString());
}

} // namespace plenar
