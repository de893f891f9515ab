#pragma once
// Opening items below a folder without leaving it: no symbolic link is
// followed in any component, no ".." leads above the folder, and no other
// mount is entered (openat2 with RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS |
// RESOLVE_NO_MAGICLINKS | RESOLVE_NO_XDEV). Paths longer than the kernel
// takes in one call are opened a stretch at a time, each stretch beneath the
// last. Answers are 0 or an errno (ELOOP for a link on the way, EXDEV for a
// mount).
#include "FdUtil.h"

#include <string>

namespace plenar::files {

// relative is "" or "." for the folder itself, else names joined by "/"
// (leading and doubled slashes are ignored). flags as for openat (O_CLOEXEC
// and O_NOFOLLOW are always added).
int openBeneath(int folder, const std::string &relative, int flags, Fd &out);

// The folder holding relative's last name, opened beneath folder (O_PATH),
// and that name. relative must name something below folder.
int openParentBeneath(int folder, const std::string &relative, Fd &parent, std::string &name);

} // namespace plenar::files
