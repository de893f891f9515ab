#pragma once
// Removes an item and, for a directory, everything below it, working on open
// directory descriptors (openat/unlinkat): no path is followed, a symbolic link
// is removed as itself, and a name that is not valid UTF-8 is removed like any
// other. It never crosses into another mount: a mount point below the root (or
// the root itself being one) stops the removal with EXDEV, leaving the mounted
// volume untouched. On the way it clears the immutable and append-only flags it
// meets (where the process may) and gives its owner rights to a directory it
// must empty (adding u+rwx, never more).
#include "FileStat.h"
#include "ItemAt.h"
#include "platform/core/Error.h"

#include <functional>
#include <string>

namespace plenar::files {

// Called after each item is removed, with its path and its stat record (taken
// before the removal); a directory comes after its contents, the root last.
// Answering false stops the removal: the result is then ECANCELED.
using RemoveCallback = std::function<bool(const std::string &path, const StatRecord &st)>;

// Stops at the first item it cannot remove. On failure error (when given) holds
// the errno in the POSIX domain and the failing item's path; the items already
// removed stay removed. A missing root is ENOENT.
bool removeTree(const std::string &path, const RemoveCallback &callback = {}, Error *error = nullptr);
// The same for an item named in an open folder; path is the item's path for
// the callback and the error (the folder's own path is never looked up).
bool removeTree(const At &item, const std::string &path, const RemoveCallback &callback = {}, Error *error = nullptr);

} // namespace plenar::files
