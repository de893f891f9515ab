#pragma once
// One directory tree on one volume, walked entry by entry with paths relative
// to its root. Symbolic links are reported as links; the walk never leaves
// the root's device. Entries come as fts entries (fts_info, fts_level,
// fts_name, fts_path, fts_errno, fts_statp): a folder pre-order (FTS_D) and
// post-order (FTS_DP), or FTS_DNR instead of its contents when it cannot be
// read; files (FTS_F) and links (FTS_SL, dangling or not). Each item is
// looked up by its name in its open folder, not by its whole path.
#include "platform/core/Error.h"
#include "platform/files/FileStat.h"

#include <QString>
#include <dirent.h>
#include <fts.h>
#include <sys/stat.h>
#include <memory>
#include <string>
#include <vector>

namespace plenar {

class DirectoryEnumerator {
public:
    // The walk over rootPath, or null with *error set (error may be null).
    static std::unique_ptr<DirectoryEnumerator> newWith(const std::string &rootPath, Error *error);

    explicit DirectoryEnumerator(const std::string &root);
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

    // The statx record of the entry last returned (with its item flags where
    // the file system reports them); fts_statp holds the same as a stat.
    const files::StatRecord &record() const;

private:
    // One entry as handed out, with the storage its fields point into.
    struct Node {
        std::vector<char> storage; // the FTSENT and its name
        struct stat st {};
        files::StatRecord rec;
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
        DIR *dir = nullptr; // open while its entries are looked up, unless the walk is very deep
        std::vector<std::string> names;
        size_t next = 0;
        ~Frame();
    };

    FTSENT *step(Error *error);
    FTSENT *fail(int err, const char *path, Error *error);
    FTSENT *emit(Node &node, int info, int err = 0);
    void close();

    std::string root_;
    size_t relativeOffset_ = 0;
    bool started_ = false;
    bool closed_ = false;
    uint64_t rootDevice_ = 0;
    std::vector<std::unique_ptr<Frame>> stack_;
    Node leaf_;
    Node *current_ = nullptr;
};

// The items file systems keep at the top of a volume for themselves (the nine
// of the backup world, and Linux's lost+found and trash folders); compared
// exactly, byte for byte.
bool isSystemItemName(const char *name);
// Only the last path component counts.
bool isSystemItemPath(const QString &path);
bool isSystemItemPath(const std::string &path);

} // namespace plenar
