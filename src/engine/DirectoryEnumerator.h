#pragma once
// One directory tree on one volume, walked entry by entry with paths relative
// to its root. Symbolic links are reported as links; the walk never leaves
// the root's device.
#include "platform/core/Error.h"

#include <QString>
#include <fts.h>
#include <sys/stat.h>
#include <memory>
#include <string>

namespace plenar {

class DirectoryEnumerator {
public:
    // The walk over rootPath, or null with *error set (error may be null).
    static std::unique_ptr<DirectoryEnumerator> newWith(const std::string &rootPath, Error *error);

    DirectoryEnumerator(FTS *ftsp, size_t offset);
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

private:
    void close();

    FTS *ftsp_ = nullptr;
    size_t relativeOffset_ = 0;
    bool skipPostOrder_ = false;
    quint64 skipInode_ = 0;
};

// The items file systems keep at the top of a volume for themselves (the nine
// of the backup world, and Linux's lost+found and trash folders); compared
// exactly, byte for byte.
bool isSystemItemName(const char *name);
// Only the last path component counts.
bool isSystemItemPath(const QString &path);
bool isSystemItemPath(const std::string &path);

} // namespace plenar
