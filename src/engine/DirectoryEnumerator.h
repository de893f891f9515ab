#pragma once
// One directory tree on one volume, walked entry by entry with paths relative
// to its root. Symbolic links are reported as links; the walk never leaves
// the root's mount (a folder with another device or mount id comes out empty).
// Entries come as fts entries (fts_info, fts_level, fts_name, fts_path,
// fts_errno, fts_statp): a folder pre-order (FTS_D) and post-order (FTS_DP),
// or FTS_DNR instead of its contents when it cannot be listed or its items
// cannot be examined; files (FTS_F) and links (FTS_SL, dangling or not).
//
// Each item is looked up by its name in its open folder, never by its whole
// path, and each folder is opened by its name in its parent without following
// a link: what the walk reads stays inside the tree it started on, however
// long its paths grow. At most a few dozen folders stay open; the others are
// found again through ".." on the way back up (and must still be the folders
// they were).
#include "platform/core/Error.h"
#include "platform/files/FdUtil.h"
#include "platform/files/FileStat.h"

#include <QString>
#include <fts.h>
#include <sys/stat.h>
#include <memory>
#include <string>
#include <vector>

namespace plenar {

// An open folder, shared with whoever still works in it (a copy beside the walk).
using Folder = std::shared_ptr<const files::Fd>;

class DirectoryEnumerator {
public:
    // The walk over rootPath, or null with *error set (error may be null).
    static std::unique_ptr<DirectoryEnumerator> newWith(const std::string &rootPath, Error *error);
    // The walk over the folder root holds; rootPath is what its entries' paths begin with.
    static std::unique_ptr<DirectoryEnumerator> newAt(Folder root, const std::string &rootPath, Error *error);

    DirectoryEnumerator(const std::string &root, Folder rootFolder);
    ~DirectoryEnumerator();
    DirectoryEnumerator(const DirectoryEnumerator &) = delete;
    DirectoryEnumerator &operator=(const DirectoryEnumerator &) = delete;

    // The next entry, or null at the end (error left null) or on failure.
    // *relativePath points into the entry and stays valid until the next call:
    // "" for the root, "/..." below it (no leading "/" under the root "/").
    FTSENT *getNext(const char **relativePath, Error *error);

    // Only for a pre-order directory just returned: its contents and its
    // post-order entry are left out.
    void skipDescendents(FTSENT *entry);

    // Off: a regular file that its folder's listing names as one comes out
    // without being looked at (recordKnown() false, record() empty), for
    // whoever takes it to look at. On by default.
    void setExamineFiles(bool on) { examineFiles_ = on; }

    // The statx record of the entry last returned (with its item flags where
    // the file system reports them); fts_statp holds the same as a stat.
    const files::StatRecord &record() const;
    bool recordKnown() const { return current_ && current_->known; }
    // The open folder holding the entry last returned; null for the root.
    const Folder &holder() const { return holder_; }
    // For a post-order or unreadable folder just returned: the folder itself.
    const Folder &self() const { return self_; }
    // The walk's root folder (once the first entry has been read).
    const Folder &root() const { return rootFolder_; }

private:
    // One entry as handed out, with the storage its fields point into.
    struct Node {
        std::vector<char> storage; // the FTSENT and its name
        struct stat st {};
        files::StatRecord rec;
        bool known = true;
        std::string path;
        FTSENT *entry() { return reinterpret_cast<FTSENT *>(storage.data()); }
        void set(std::string p, const char *name, size_t nameLen, short level, const files::StatRecord &r);
    };
    enum class State { Fresh, Listing, Done };
    // A folder on the way down, and where its listing stands.
    struct Frame {
        Node node;
        State state = State::Fresh;
        bool skip = false;
        Folder fd; // null once closed to save descriptors (or never opened)
        std::vector<std::string> names;
        std::vector<unsigned char> types;
        size_t next = 0;
        bool examined = false; // an item of it has been looked at
    };

    FTSENT *step(Error *error);
    FTSENT *fail(int err, const char *path, Error *error);
    FTSENT *emit(Node &node, int info, const Folder &holder, const Folder &self, int err = 0);
    FTSENT *start(Error *error);
    // Opens the top frame's folder in its parent; 0 or an errno.
    int openTop();
    // Pops the top frame, reopening its parent through ".." when it was closed.
    int popTop();
    void close();

    std::string root_;
    size_t relativeOffset_ = 0;
    bool started_ = false;
    bool closed_ = false;
    bool examineFiles_ = true;
    uint64_t rootDevice_ = 0, rootMount_ = 0;
    int rootOpenError_ = 0;
    Folder rootFolder_;
    std::vector<std::unique_ptr<Frame>> stack_;
    size_t open_ = 0; // frames below the root holding a descriptor
    Node leaf_;
    Node *current_ = nullptr;
    Folder holder_, self_;
};

// The items file systems keep at the top of a volume for themselves: the nine
// of the backup world, compared exactly, byte for byte, wherever they are.
bool isSystemItemName(const char *name);
// Only the last path component counts.
bool isSystemItemPath(const QString &path);
bool isSystemItemPath(const std::string &path);

// What Linux keeps at the top of a volume (fsck's lost+found, the desktop's
// .Trash and .Trash-<uid>): system items only directly below a volume's root;
// deeper down they are a user's own folders.
bool isVolumeTopSystemName(const char *name);
// Whether an item of this name directly inside the given folder is a system
// item: one of the nine, or one of Linux's when the folder is a volume's root.
bool isSystemItemIn(const char *name, bool folderIsVolumeRoot);

} // namespace plenar
