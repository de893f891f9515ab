#pragma once
// Tells whether two items carry different extended access-control lists: the
// named users and groups (with the mask) of the access ACL, and a directory's
// default ACL, whose entries count as inherited ones.
#include "platform/files/Acl.h"

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace plenar {

// One entry as a fixed 28-byte record: 16 bytes of qualifier (the entry's tag
// and the user or group it names), then its tag type, its flag set (1 for an
// entry of the default ACL) and its permission set, 4 bytes each.
using AclRecord = std::array<uint8_t, 28>;
inline constexpr size_t maxAclRecords = 128;

class ACLutil {
public:
    // Never through a symbolic link; an item whose ACL cannot be read counts
    // as having none. Lists in another order with the same entries are the same.
    static bool isDifferent(const std::string &path, const std::string &other);
};

// Fails on a list of more than maxAclRecords entries.
bool flattenAclEntries(const files::ItemAcl &acl, std::vector<AclRecord> &records);
// The byte order of the two 16-byte qualifiers.
int compareAclEntries(const AclRecord &a, const AclRecord &b);

} // namespace plenar
