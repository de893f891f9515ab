#include "DirectoryEnumerator.h"

#include <QFile>
#include <array>
#include <cerrno>
#include <cstring>
#include <string_view>

namespace plenar {

namespace {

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

} // namespace

std::unique_ptr<DirectoryEnumerator> DirectoryEnumerator::newWith(const std::string &rootPath, Error *error)
{
    std::string root = rootPath;
    if (root.size() > 1 && root.back() == '/')
        root.pop_back();
    char *argv[] = {root.data(), nullptr};
    errno = 0;
    FTS *ftsp = fts_open(argv, FTS_NOCHDIR | FTS_PHYSICAL | FTS_XDEV, nullptr);
    if (!ftsp) {
        if (error) {
            *error = Error::fromErrno(errno ? errno : EINVAL, QFile::decodeName(QByteArray::fromStdString(rootPath)));
            error->userInfo.insert(QStringLiteral("NSFilePathErrorKey"), error->path);
        }
        return nullptr;
    }
    return std::make_unique<DirectoryEnumerator>(ftsp, root.size());
}

DirectoryEnumerator::DirectoryEnumerator(FTS *ftsp, size_t offset)
    : ftsp_(ftsp), relativeOffset_(offset), skipPostOrder_(false)
{
}

DirectoryEnumerator::~DirectoryEnumerator() { close(); }

void DirectoryEnumerator::close()
{
    if (ftsp_) {
        fts_close(ftsp_);
        ftsp_ = nullptr;
    }
}

FTSENT *DirectoryEnumerator::getNext(const char **relativePath, Error *error)
{
    if (!ftsp_)
        return nullptr;
    for (;;) {
        errno = 0;
        FTSENT *entry = fts_read(ftsp_);
        if (!entry) {
            const int err = errno;
            close();
            if (relativePath)
                *relativePath = nullptr;
            if (err != 0 && error)
                *error = ftsReadFailure(err, nullptr);
            return nullptr;
        }
        switch (entry->fts_info) {
        case FTS_D:
        case FTS_DNR:
        case FTS_F:
        case FTS_SL:
            break;
        case FTS_SLNONE:
            entry->fts_info = FTS_SL;
            break;
        case FTS_DP:
            if (skipPostOrder_) {
                skipPostOrder_ = false;
                if (entry->fts_statp && quint64(entry->fts_statp->st_ino) == skipInode_)
                    continue;
            }
            break;
        case FTS_ERR:
        case FTS_NS: {
            const int err = entry->fts_errno;
            Error e = ftsReadFailure(err, entry->fts_path);
            close();
            if (relativePath)
                *relativePath = nullptr;
            if (error)
                *error = e;
            return nullptr;
        }
        default:
            // Directory cycles, FIFOs, sockets, devices and the like never come out.
            continue;
        }
        if (relativePath) {
            const size_t len = entry->fts_pathlen;
            *relativePath = entry->fts_path + (len < relativeOffset_ ? len : relativeOffset_);
        }
        return entry;
    }
}

void DirectoryEnumerator::skipDescendents(FTSENT *entry)
{
    if (!ftsp_ || !entry || entry->fts_info != FTS_D)
        return;
    fts_set(ftsp_, entry, FTS_SKIP);
    skipPostOrder_ = true;
    skipInode_ = entry->fts_statp ? quint64(entry->fts_statp->st_ino) : 0;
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
    return isSystemName(slash == std::string_view::npos ? p : p.substr(slash + 1));
}

bool isSystemItemPath(const QString &path)
{
    return isSystemItemPath(QFile::encodeName(path).toStdString());
}

} // namespace plenar
