/*
 * Turns each item's ACL into fixed-size records, then sorts both lists by the first 16 bytes. The
 * sorted lists are compared byte for byte, so a change of permissions alone counts as a
 * difference. isDifferent settles the cheap cases before that: both empty, one empty, unequal
 * lengths.
 */
#include "ACLutil.h"

#include <algorithm>
#include <cstring>

namespace plenar {

namespace {

void putBigEndian(AclRecord &r, size_t at, uint32_t v)
{
    // High byte first, so memcmp orders the values as numbers: 2 becomes 00 00 00 02 and sorts
    // before 256, which is 00 00 01 00.
    r[at] = uint8_t(v >> 24);
    r[at + 1] = uint8_t(v >> 16);
    r[at + 2] = uint8_t(v >> 8);
    r[at + 3] = uint8_t(v);
}

AclRecord recordOf(const files::AclEntry &entry, bool inherited)
{
    AclRecord r{};
    putBigEndian(r, 0, entry.tag);
    putBigEndian(r, 4, entry.qualifier);
    putBigEndian(r, 16, entry.tag);
    putBigEndian(r, 20, inherited ? 1u : 0u);
    putBigEndian(r, 24, entry.permissions);
    return r;
}

} // namespace

bool flattenAclEntries(const files::ItemAcl &acl, std::vector<AclRecord> &records)
{
    records.clear();
    if (acl.extendedAccess.size() + acl.defaultAcl.size() > maxAclRecords)
        return false;
    for (const files::AclEntry &e : acl.extendedAccess)
        records.push_back(recordOf(e, false));
    for (const files::AclEntry &e : acl.defaultAcl)
        records.push_back(recordOf(e, true));
    return true;
}

int compareAclEntries(const AclRecord &a, const AclRecord &b)
{
    const int r = std::memcmp(a.data(), b.data(), 16);
    return r < 0 ? -1 : (r > 0 ? 1 : 0);
}

bool ACLutil::isDifferent(const std::string &path, const std::string &other)
{
    files::ItemAcl a, b;
    if (files::readAcl(path, a) != 0)
        a = files::ItemAcl();
    if (files::readAcl(other, b) != 0)
        b = files::ItemAcl();
    if (a.empty() && b.empty())
        return false;
    if (a.empty() != b.empty())
        return true;
    std::vector<AclRecord> ra, rb;
    if (!flattenAclEntries(a, ra) || !flattenAclEntries(b, rb))
        return true;
    if (ra.size() != rb.size())
        return true;
    const auto byQualifier = [](const AclRecord &x, const AclRecord &y) { return compareAclEntries(x, y) < 0; };
    // The key leaves out the flag set, so a user named in both the access and the default ACL
    // gives two equal keys. The stable sort keeps the access entry first on both sides, as
    // flattenAclEntries put it.
    std::stable_sort(ra.begin(), ra.end(), byQualifier);
    std::stable_sort(rb.begin(), rb.end(), byQualifier);
    return ra != rb;
}

} // namespace plenar
