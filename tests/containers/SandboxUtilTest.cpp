// Access checks and confirmation, as an unprivileged user in a forked child.
#include "SandboxFixtures.h"
#include "TestSupport.h"
#include "containers/SandboxBookmarks.h"
#include "containers/SandboxUtil.h"
#include "kit/MacOSVersion.h"

#include <QFile>
#include <gtest/gtest.h>
#include <sys/stat.h>

using namespace plenar;
using namespace plenar::test;

namespace {

// Stands in for the user at the confirmation panel: picks the location asked
// for (or cancels) and counts how often it was asked.
class UserAtPanel : public SandboxAccessConfirmer {
public:
    explicit UserAtPanel(bool grants) : grants_(grants) {}
    std::optional<QUrl> confirmAccess(const QString &path) override
    {
        // Counted before the answer is chosen, so that a cancelled request counts too.
        ++asked;
        if (!grants_)
            return std::nullopt;
        // The answer is just a URL. It changes no permissions, so access after this "grant" is
        // what it was before.
        return QUrl::fromLocalFile(path);
    }
    int asked = 0;

private:
    bool grants_;
};

// Root makes the two folders and owns them: "readable" (0755) lets others read but not write,
// "hidden" (0700) shuts them out. The checks then run in a child that has dropped to nobody, for
// which these modes count.
class SandboxUtilTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        PLENAR_REQUIRE_ROOT();
        // Nobody must be able to reach the folders below.
        ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
        readable = dir / "readable";
        hidden = dir / "hidden";
        ASSERT_EQ(mkdir(readable.c_str(), 0755), 0);
        ASSERT_EQ(mkdir(hidden.c_str(), 0700), 0);
    }
    void TearDown() override { SandboxAccessConfirmer::install(nullptr); }

    TempDir dir;
    std::string readable, hidden;
};

TEST_F(SandboxUtilTest, ReadableLocationNeedsNoPanel)
{
    const QString path = QString::fromStdString(readable);
    // The body runs in the forked child, where a failed gtest expectation would not reach this
    // process. It therefore answers 0 or a failing line, and only that number is compared here.
    EXPECT_EQ(runAsNobody([&] {
                  UserAtPanel user(true);
                  SandboxAccessConfirmer::install(&user);
                  CHILD_CHECK(SandboxUtil::checkAndConfirmAccess(path, true));
                  CHILD_CHECK(user.asked == 0);
                  return 0;
              }),
              0);
}

TEST_F(SandboxUtilTest, GrantedLocationThatStillCannotBeUsedIsRefused)
{
    // The paths are pointers to the fixture's strings, which SetUp has filled by the time this
    // table is built.
    struct Case {
        std::string *path;
        bool readOnly;
        bool grants;
    } cases[] = {
        {&readable, false, true},  // readable, not writable: a grant does not make it writable
        {&hidden, true, true},     // not even readable
        {&readable, false, false}, // the user cancelled
    };
    for (const Case &c : cases) {
        const QString path = QString::fromStdString(*c.path);
        EXPECT_EQ(runAsNobody([&] {
                      UserAtPanel user(c.grants);
                      SandboxAccessConfirmer::install(&user);
                      // For the first two cases the panel says yes, yet the call must refuse, so
                      // access has to be tested again after the answer.
                      CHILD_CHECK(!SandboxUtil::checkAndConfirmAccess(path, c.readOnly));
                      // One question for each attempt: a grant that does not help must not bring
                      // the panel up again.
                      CHILD_CHECK(user.asked == 1);
                      return 0;
                  }),
                  0)
            << *c.path << " readOnly " << c.readOnly << " grants " << c.grants;
    }
}

TEST_F(SandboxUtilTest, GrantThatGivesAccessIsUsableAndRememberedInTheSandbox)
{
    // Nobody's own folder, not writable until the "grant" (here the owner
    // opens it up while the panel is shown) makes it so.
    const std::string owned = dir / "owned";
    ASSERT_EQ(mkdir(owned.c_str(), 0555), 0);
    // Nobody has to own the folder, since only its owner (or root) may change the mode from within
    // the child.
    ASSERT_EQ(chown(owned.c_str(), NobodyUid, NobodyGid), 0);
    const QString path = QString::fromStdString(owned);
    for (bool inSandbox : {false, true}) {
        // The mode lives on disk and the child of the previous round left it at 0755, so it is
        // closed again before each round.
        ASSERT_EQ(chmod(owned.c_str(), 0555), 0);
        EXPECT_EQ(runAsNobody([&] {
                      // Sets the environment and the bookmarks of the child only; each round
                      // starts with an empty cache and this process keeps its own state.
                      setInSandbox(inSandbox);
                      struct Granting : UserAtPanel {
                          Granting() : UserAtPanel(true) {}
                          std::optional<QUrl> confirmAccess(const QString &p) override
                          {
                              // Opens the folder before answering, so the access test that follows
                              // the panel finds it writable.
                              chmod(QFile::encodeName(p).constData(), 0755);
                              return UserAtPanel::confirmAccess(p);
                          }
                      } user;
                      SandboxAccessConfirmer::install(&user);
                      // Passed with a trailing slash, while the cache is asked below for the path
                      // without it.
                      CHILD_CHECK(SandboxUtil::checkAndConfirmAccess(path + QStringLiteral("/"), false));
                      CHILD_CHECK(user.asked == 1);
                      // The grant works in both rounds, but it is remembered only when sandboxed.
                      CHILD_CHECK(SandboxBookmarks::urlCache().contains(path) == inSandbox);
                      CHILD_CHECK(SandboxBookmarks::urlCache().size() == (inSandbox ? 1 : 0));
                      return 0;
                  }),
                  0)
            << "in sandbox " << inSandbox;
    }
}

TEST_F(SandboxUtilTest, RootFolderIsNeverOffered)
{
    EXPECT_EQ(runAsNobody([] {
                  UserAtPanel user(true);
                  SandboxAccessConfirmer::install(&user);
                  // Write access is asked for because nobody can normally read the root folder,
                  // which would pass without a panel. Both spellings must be refused before the
                  // user is asked.
                  for (const char *root : {"/", "//"})
                      CHILD_CHECK(!SandboxUtil::checkAndConfirmAccess(QString::fromLatin1(root), false));
                  CHILD_CHECK(user.asked == 0);
                  return 0;
              }),
              0);
}

} // namespace
