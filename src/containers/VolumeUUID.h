#pragma once
#include <QString>

namespace plenar {

// The file-system UUID of a block device named without "/dev/" ("loop3", "sdb1").
class VolumeUUID {
public:
    static QString getUUID(const char *bsdName);
};

} // namespace plenar
