#pragma once
// An item named by an open folder and its name in that folder. Calls made
// through it follow no symbolic link in the name's place, and nothing above
// the folder can lead them elsewhere: the folder is the one its descriptor
// holds, wherever it has been moved since it was opened.
#include <fcntl.h>
#include <string>

namespace plenar::files {

struct At {
    int dir = AT_FDCWD; // AT_FDCWD: name is an ordinary path, resolved as such
    std::string name;   // one name in dir, or "." for dir itself

    // For calls that only take paths (the l*xattr family, which then act on
    // the item itself): "/proc/self/fd/<dir>/<name>", or name itself when dir
    // is AT_FDCWD.
    std::string path() const;
};

// The folder of an ordinary path and the last name in it ("/a/b" gives "/a"
// and "b", "b" gives "." and "b", "/" gives "/" and ".").
void splitPath(const std::string &path, std::string &folder, std::string &name);

} // namespace plenar::files
