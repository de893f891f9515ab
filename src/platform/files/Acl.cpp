/*
 * Reads an item's POSIX ACLs into comparable entry lists, and makes the ACLs of one item match
 * those of another by path or by open descriptor. readAcl holds the item with an O_PATH handle and
 * hands libacl the path procFdPath gives for it, so the item checked is the item read. Both copy
 * functions follow one rule: extended entries of the source are set whole, and a source without
 * them has the destination's taken away. When reading, a file system without ACLs counts as one
 * with nothing set.
 */
#include "Acl.h"
#include "FdUtil.h"

#include <acl/libacl.h>
#include <cerrno>
#include <fcntl.h>
#include <sys/acl.h>
#include <sys/stat.h>

namespace plenar::files {

namespace {

// Owns an acl_t.
struct AclHandle {
    acl_t acl = nullptr;
    explicit AclHandle(acl_t a = nullptr) : acl(a) {}
    ~AclHandle()
    {
        if (acl)
            acl_free(acl);
    }
    AclHandle(const AclHandle &) = delete;
    AclHandle &operator=(const AclHandle &) = delete;
};

bool aclUnsupported(int err)
{
    return err == EOPNOTSUPP || err == ENOSYS || err == ENODATA;
}

// Reads one ACL; a file system without ACLs gives a null handle and 0.
int getAcl(const std::string &path, acl_type_t type, AclHandle &out)
{
    // out must come in empty: this assignment does not free an acl_t it already holds.
    out.acl = acl_get_file(path.c_str(), type);
    if (out.acl)
        return 0;
    return aclUnsupported(errno) ? 0 : errno;
}

// With extendedOnly the owner, owning group and other entries are left out, but the mask is kept.
// A null acl gives an empty list and 0.
int entriesOf(acl_t acl, bool extendedOnly, std::vector<AclEntry> &out)
{
    out.clear();
    if (!acl)
        return 0;
    acl_entry_t entry;
    // acl_get_entry answers 1 for an entry, 0 past the last one and a negative value on failure.
    for (int which = ACL_FIRST_ENTRY;; which = ACL_NEXT_ENTRY) {
        const int r = acl_get_entry(acl, which, &entry);
        if (r < 0)
            return errno;
        if (r == 0)
            break;
        acl_tag_t tag;
        acl_permset_t perms;
        if (acl_get_tag_type(entry, &tag) != 0 || acl_get_permset(entry, &perms) != 0)
            return errno;
        if (extendedOnly && (tag == ACL_USER_OBJ || tag == ACL_GROUP_OBJ || tag == ACL_OTHER))
            continue;
        AclEntry e;
        e.tag = uint32_t(tag);
        if (tag == ACL_USER || tag == ACL_GROUP) {
            void *q = acl_get_qualifier(entry);
            if (!q)
                return errno;
            // The qualifier is memory from libacl whose type depends on the tag, so the id is
            // copied out before acl_free.
            e.qualifier = tag == ACL_USER ? uint32_t(*static_cast<uid_t *>(q)) : uint32_t(*static_cast<gid_t *>(q));
            acl_free(q);
        }
        // Read and execute without write gives 4 | 0 | 1 = 5.
        e.permissions = (acl_get_perm(perms, ACL_READ) == 1 ? 4u : 0u) | (acl_get_perm(perms, ACL_WRITE) == 1 ? 2u : 0u)
            | (acl_get_perm(perms, ACL_EXECUTE) == 1 ? 1u : 0u);
        out.push_back(e);
    }
    return 0;
}

bool hasEntries(acl_t acl)
{
    return acl && acl_entries(acl) > 0;
}

bool isExtended(acl_t acl)
{
    // acl_equiv_mode gives 0 when mode bits can say the same and 1 when they cannot; its failure,
    // -1, counts as not extended.
    return acl && acl_equiv_mode(acl, nullptr) == 1;
}

} // namespace

int readAcl(const std::string &path, ItemAcl &out)
{
    out = ItemAcl();
    Fd handle(::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!handle.valid())
        return errno;
    struct stat st;
    if (::fstat(handle.get(), &st) != 0)
        return errno;
    if (S_ISLNK(st.st_mode))
        return 0;
    const std::string p = procFdPath(handle.get());
    AclHandle access;
    if (int err = getAcl(p, ACL_TYPE_ACCESS, access))
        return err;
    if (isExtended(access.acl)) {
        if (int err = entriesOf(access.acl, true, out.extendedAccess))
            return err;
    }
    if (S_ISDIR(st.st_mode)) {
        AclHandle def;
        if (int err = getAcl(p, ACL_TYPE_DEFAULT, def))
            return err;
        if (int err = entriesOf(def.acl, false, out.defaultAcl))
            return err;
    }
    return 0;
}

// Both paths are followed by the calls used here, so the caller must pass names that lead to the
// items meant. isDirectory must be true only for directories, as other items carry no default ACL.
int copyAclBetween(const std::string &src, const std::string &dst, bool isDirectory)
{
    AclHandle srcAccess;
    if (int err = getAcl(src, ACL_TYPE_ACCESS, srcAccess))
        return err;
    if (isExtended(srcAccess.acl)) {
        if (acl_set_file(dst.c_str(), ACL_TYPE_ACCESS, srcAccess.acl) != 0)
            return errno;
    } else {
        // Take away extended entries the destination has and the source has not.
        AclHandle dstAccess;
        if (int err = getAcl(dst, ACL_TYPE_ACCESS, dstAccess))
            return err;
        if (isExtended(dstAccess.acl)) {
            struct stat st;
            if (::stat(dst.c_str(), &st) != 0)
                return errno;
            // While an extended ACL is present, the group bits of st_mode show its mask. A
            // destination of mode 0640 therefore ends with read for its owning group, whatever
            // that group's own entry said.
            AclHandle plain(acl_from_mode(st.st_mode));
            if (!plain.acl || acl_set_file(dst.c_str(), ACL_TYPE_ACCESS, plain.acl) != 0)
                return errno;
        }
    }
    if (!isDirectory)
        return 0;
    AclHandle srcDefault;
    if (int err = getAcl(src, ACL_TYPE_DEFAULT, srcDefault))
        return err;
    if (hasEntries(srcDefault.acl)) {
        if (acl_set_file(dst.c_str(), ACL_TYPE_DEFAULT, srcDefault.acl) != 0)
            return errno;
        return 0;
    }
    AclHandle dstDefault;
    if (int err = getAcl(dst, ACL_TYPE_DEFAULT, dstDefault))
        return err;
    if (hasEntries(dstDefault.acl) && acl_delete_def_file(dst.c_str()) != 0)
        return errno;
    return 0;
}

// For regular files, so no default ACL is dealt with. srcHasAcl and dstHasAcl spare the reads when
// the attribute lists showed no access ACL; dstMode must be the permission bits the destination
// has now, since the plain ACL is built from them.
int copyAclFd(int src, int dst, bool srcHasAcl, bool dstHasAcl, unsigned dstMode)
{
    AclHandle srcAccess;
    if (srcHasAcl) {
        srcAccess.acl = acl_get_fd(src);
        if (!srcAccess.acl && !aclUnsupported(errno))
            return errno;
    }
    if (isExtended(srcAccess.acl))
        return acl_set_fd(dst, srcAccess.acl) == 0 ? 0 : errno;
    if (!dstHasAcl)
        return 0;
    // Take away extended entries the destination has and the source has not.
    AclHandle dstAccess(acl_get_fd(dst));
    if (!dstAccess.acl)
        return aclUnsupported(errno) ? 0 : errno;
    if (!isExtended(dstAccess.acl))
        return 0;
    AclHandle plain(acl_from_mode(mode_t(dstMode)));
    if (!plain.acl || acl_set_fd(dst, plain.acl) != 0)
        return errno;
    return 0;
}

} // namespace plenar::files
