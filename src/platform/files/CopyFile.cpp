#include "CopyFile.h"

#include <cerrno>
#include <cstdlib>

namespace plenar::files {

const std::string CopyFileState::empty_;

CopyFileState::~CopyFileState()
{
    std::free(buffer_);
}

int copyfile(const std::string &, const std::string &, CopyFileState *, uint32_t)
{
    return ENOSYS;
}

} // namespace plenar::files
