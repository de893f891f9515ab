/*
 * Builds paths from item references and splits paths, by string work alone.
 */
#include "ItemAt.h"

#include "FdUtil.h"

namespace plenar::files {

std::string At::path() const
{
    if (dir == AT_FDCWD)
        return name;
    return procFdPath(dir) + "/" + name;
}

void splitPath(const std::string &path, std::string &folder, std::string &name)
{
    std::string p = path;
    // A lone "/" is kept for the root case below; "/a/b/" becomes "/a/b" and gives "/a" and "b".
    while (p.size() > 1 && p.back() == '/')
        p.pop_back();
    const size_t slash = p.rfind('/');
    if (slash == std::string::npos) {
        folder = ".";
        name = p;
    } else if (p == "/") {
        folder = "/";
        name = ".";
    } else {
        folder = slash == 0 ? "/" : p.substr(0, slash);
        name = p.substr(slash + 1);
    }
}

} // namespace plenar::files
