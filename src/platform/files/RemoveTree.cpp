#include "RemoveTree.h"

#include <QFile>
#include <cerrno>

namespace plenar::files {

bool removeTree(const std::string &path, const RemoveCallback &, Error *error)
{
    if (error)
        *error = Error::fromErrno(ENOSYS, QFile::decodeName(path.c_str()));
    return false;
}

} // namespace plenar::files
