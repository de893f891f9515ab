#pragma once
// Rearranges a destination disc when the archive changes place: everything in
// a directory moves into a new child folder, or everything in a child folder
// moves up into its parent. Moves are renames on one volume; nothing is copied.
#include "platform/core/Error.h"

#include <string>

namespace plenar {

// Answers yes for the item names a move leaves where they are.
using SkipFunction = bool (*)(const std::string &name);

class DirectoryUtil {
public:
    // Moves the items of dir (except the skipped) into the new folder dir/child.
    // On failure every move is undone; *itemsMoved then says whether the
    // directory was left changed all the same (on success it is yes).
    static bool moveFromDirectory(const std::string &dir, const std::string &child, SkipFunction skipping,
                                  Error *error, bool *itemsMoved);
    // tryMoveFromChild with the path's last component as the child.
    static bool tryMoveToParent(const std::string &childPath, SkipFunction skipping, Error *error);
    // Moves the items of dir/child (except the skipped) up into dir, an item
    // from the child replacing the parent's item of the same name, then removes
    // the child folder with the skipped items. Moves what it can and reports the
    // last failure; an item that could not move stays, and so does its folder.
    static bool tryMoveFromChild(const std::string &child, const std::string &dir, SkipFunction skipping,
                                 Error *error);
};

// Creates dir/name or, while that fails, dir/.vexlor_0 ... dir/.vexlor_8.
bool createChildOrTemporary(const std::string &dir, const std::string &name, std::string *created, Error *error);
// Moves dir/name to the first free of dir/.vexlor_0 ... dir/.vexlor_9.
bool moveToTemporaryName(const std::string &dir, const std::string &name, std::string *newPath);

} // namespace plenar
