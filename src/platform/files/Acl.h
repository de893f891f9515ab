#pragma once
// POSIX ACLs (libacl) of an item, never through a symbolic link: a link has
// none. Answers are 0 or an errno.
#include <cstdint>
#include <string>
#include <vector>

namespace plenar::files {

// One ACL entry as a comparable value.
struct AclEntry {
    enum Tag : uint32_t { UserObj = 1, User = 2, GroupObj = 4, Group = 8, Mask = 16, Other = 32 };
    uint32_t tag = 0;        // libacl's ACL_USER_OBJ ... ACL_OTHER values, as above
    uint32_t qualifier = 0;  // uid for User, gid for Group; 0 otherwise
    uint32_t permissions = 0; // 4 read, 2 write, 1 execute
    bool operator==(const AclEntry &) const = default;
    auto operator<=>(const AclEntry &) const = default;
};

struct ItemAcl {
    // The entries beyond the owner, group and other bits of the mode: named users
    // and groups and the mask. Empty when the access ACL says no more than the mode.
    std::vector<AclEntry> extendedAccess;
    // The default ACL of a directory, all its entries; empty when it has none.
    std::vector<AclEntry> defaultAcl;
    bool empty() const { return extendedAccess.empty() && defaultAcl.empty(); }
};

// Reads both ACLs, entries in the order libacl gives them. A file system without
// ACL support, or a symbolic link, gives an empty ItemAcl and 0.
int readAcl(const std::string &path, ItemAcl &out);

} // namespace plenar::files
