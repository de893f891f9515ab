#pragma once
#include "platform/core/Error.h"

#include <QString>

namespace plenar::volumes {

// umount2 of the file system at path; force adds MNT_FORCE. A null Error on success.
Error unmountPath(const QString &path, bool force = false);

// Unmounts the volume at path and, when it lives on a loop device that no
// other mount still uses, detaches that device (the image is let go).
Error unmountAndEjectDeviceAtPath(const QString &path);

} // namespace plenar::volumes
