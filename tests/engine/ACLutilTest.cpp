/*
 * Gives files and folders in a temporary folder known access control lists and checks whether
 * ACLutil::isDifferent tells them apart. A probe file is given a list first, and the test is
 * skipped where the file system refuses it.
 */
#include "engine/ACLutil.h"

#include "TestSupport.h"

#include <acl/libacl.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace plenar;

namespace {

// Parses the text form and replaces the list of that type on the path; false when either step
// fails. The parsed list belongs to the ACL library, so it is freed whether or not setting it
// worked.
bool setAcl(const std::string &path, const std::string &text, acl_type_t type = ACL_TYPE_ACCESS)
{
    acl_t acl = acl_from_text(text.c_str());
    if (!acl)
        return false;
    const bool ok = acl_set_file(path.c_str(), type, acl) == 0;
    acl_free(acl);
    return ok;
}

// Four base entries, including the mask that named users require, then n users numbered from
// 20000: n = 2 adds 20000 and 20001.
std::string manyUsers(int n, const char *perms)
{
    std::string text = "u::rw-,g::r--,o::---,m::rwx";
    for (int i = 0; i < n; ++i)
        text += ",u:" + std::to_string(20000 + i) + ":" + perms;
    return text;
}

} // namespace

TEST(ACLutilTest, ExtendedListsCompared)
{
    test::TempDir tmp;
    auto file = [&](const std::string &name, mode_t mode = 0640) {
        const std::string p = tmp / name;
        test::writeFile(p, "");
        // chmod is not subject to the umask, so the file ends up with exactly this mode.
        chmod(p.c_str(), mode);
        return p;
    };
    const std::string probe = file("probe");
    if (!setAcl(probe, "u::rw-,u:12345:r--,g::r--,m::r--,o::---"))
        GTEST_SKIP() << "the temporary folder takes no ACLs";

    const std::string plainA = file("plainA"), plainB = file("plainB", 0600);
    const std::string modeOnly = file("modeOnly");
    // Just the three base entries, which say the same as mode 0640.
    ASSERT_TRUE(setAcl(modeOnly, "u::rw-,g::r--,o::---"));
    const std::string readA = file("readA"), readB = file("readB"), write = file("write");
    ASSERT_TRUE(setAcl(readA, "u::rw-,u:1000:r--,g:2000:r--,g::r--,m::r--,o::---"));
    ASSERT_TRUE(setAcl(readB, "u::rw-,g:2000:r--,u:1000:r--,g::r--,m::r--,o::---"));
    ASSERT_TRUE(setAcl(write, "u::rw-,u:1000:-w-,g:2000:r--,g::r--,m::rw-,o::---"));
    const std::string bigA = file("bigA"), bigB = file("bigB"), full = file("full"), fullB = file("fullB");
    ASSERT_TRUE(setAcl(bigA, manyUsers(130, "r--")));
    ASSERT_TRUE(setAcl(bigB, manyUsers(130, "r--")));
    ASSERT_TRUE(setAcl(full, manyUsers(127, "r--")));
    ASSERT_TRUE(setAcl(fullB, manyUsers(127, "r--")));
    // The target is relative to the link's folder and names readA, which has extra entries.
    // Following the link would make it differ from plainA.
    ASSERT_EQ(symlink("readA", (tmp / "link").c_str()), 0);

    const std::string dirA = tmp / "dirA", dirB = tmp / "dirB";
    mkdir(dirA.c_str(), 0755);
    mkdir(dirB.c_str(), 0755);
    ASSERT_TRUE(setAcl(dirA, "u::rwx,u:1000:r-x,g::r-x,m::r-x,o::r-x", ACL_TYPE_DEFAULT));

    const struct {
        const char *what;
        std::string a, b;
        bool different;
    } cases[] = {
        {"neither has one", plainA, plainB, false},
        {"an ACL no wider than the mode is none", modeOnly, plainA, false},
        {"one entry against none", readA, plainA, true},
        {"the same entries in another order", readA, readB, false},
        {"read against write for the same user", readA, write, true},
        {"more than 128 entries are always different", bigA, bigB, true},
        {"a full list of the same entries", full, fullB, false},
        {"a default ACL against none", dirA, dirB, true},
        {"a link is not followed", tmp / "link", plainA, false},
        {"a missing item has none", tmp / "missing", plainA, false},
    };
    // Both argument orders are tried, so an entry found on one side alone counts whichever side it
    // is on.
    for (const auto &c : cases) {
        EXPECT_EQ(ACLutil::isDifferent(c.a, c.b), c.different) << c.what;
        EXPECT_EQ(ACLutil::isDifferent(c.b, c.a), c.different) << c.what << " (swapped)";
    }
}
