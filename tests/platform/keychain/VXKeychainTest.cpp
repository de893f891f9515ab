// Server passwords in a real keyring (see with-keyring.sh).
#include "KeyringSupport.h"
#include "containers/VXKeychain.h"

#include <gtest/gtest.h>

using namespace plenar;
using namespace plenar::test;

namespace {

TEST(VXKeychainMatch, ItemServerNamesTheServerOrItsLocalHostOnly)
{
    struct Case {
        const char *itemServer;
        const char *server;
        bool matches;
    } cases[] = {
        {"tc", "tc", true},
        {"tc.local", "tc", true},
        {"tc.local.", "tc", true},
        {"tcx", "tc", false},                       // merely begins with the name
        {"tcx.local", "tc", false},
        {"tc.", "tc", false},
        {"tc.evil.example", "tc", false},
        {"tc._afpovertcp._tcp.local", "tc", false}, // any longer name after a point
        {"tc.local.x", "tc", false},
        {"tc.LOCAL", "tc", false},
        {"t", "tc", false},
        {"", "tc", false},
        {"", "", false},
        {"My Capsule.local", "My Capsule", true},
        {"my capsule.local", "My Capsule", false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(VXKeychain::isItemForServer(QString::fromUtf8(c.itemServer), QString::fromUtf8(c.server)), c.matches)
            << c.itemServer << " for " << c.server;
}

class VXKeychainTest : public ::testing::Test {
protected:
    void SetUp() override { PLENAR_REQUIRE_TEST_KEYRING(); }

    static bool seed(const char *server, const char *user, const char *secret, const char *protocol = "smb")
    {
        return seedNetworkPassword(QStringLiteral("seeded"), QString::fromUtf8(server), QString::fromUtf8(user),
                                   QString::fromUtf8(protocol), secret);
    }

    struct Found {
        bool ok;
        VXSecKeychainItem item;
        QString name, password;
    };
    static Found find(const QString &server, bool mayAsk = false)
    {
        Found f{false, {}, QStringLiteral("stale"), QStringLiteral("stale")};
        f.ok = VXKeychain::findAirPortDiskCredentials(mayAsk, server, &f.item, &f.name, &f.password);
        return f;
    }
};

TEST_F(VXKeychainTest, FindsOnlyItemsStoredForTheServer)
{
    ASSERT_TRUE(seed("tcx.local", "prefix", "wrong1"));
    ASSERT_TRUE(seed("tc._afpovertcp._tcp.local", "longer", "wrong2"));
    ASSERT_TRUE(seed("tc.local", "admin", "right", "ftp")); // another protocol
    Found f = find(QStringLiteral("tc"));
    EXPECT_FALSE(f.ok);
    EXPECT_TRUE(f.item.isNull());
    EXPECT_EQ(f.name, QString());
    EXPECT_EQ(f.password, QString());

    ASSERT_TRUE(seed("tc.local", "admin", "pässword"));
    f = find(QStringLiteral("tc"));
    ASSERT_TRUE(f.ok);
    EXPECT_FALSE(f.item.isNull());
    EXPECT_EQ(f.name, QStringLiteral("admin"));
    EXPECT_EQ(f.password, QStringLiteral("pässword"));
    // The longer names are still not handed this password, nor theirs.
    EXPECT_EQ(find(QStringLiteral("tcx")).password, QStringLiteral("wrong1"));
    EXPECT_FALSE(find(QStringLiteral("t")).ok);
}

TEST_F(VXKeychainTest, CreatedItemIsFoundAndUpdated)
{
    Error error;
    const VXSecKeychainItem item = VXKeychain::createAirPortDiskCredentials(QStringLiteral("Capsule"), QStringLiteral("ann"),
                                                                            QStringLiteral("one"), &error);
    ASSERT_FALSE(item.isNull()) << error.fullDescription().toStdString();
    EXPECT_EQ(item.cfObj().label(), VXKeychain::ItemLabel);
    Found f = find(QStringLiteral("Capsule"));
    ASSERT_TRUE(f.ok);
    EXPECT_TRUE(f.item.cfObj() == item.cfObj());
    EXPECT_EQ(f.name, QStringLiteral("ann"));
    EXPECT_EQ(f.password, QStringLiteral("one"));

    ASSERT_TRUE(VXKeychain::updateAirPortDiskCredentials(item, QStringLiteral("bea"), QStringLiteral("two"), &error));
    f = find(QStringLiteral("Capsule"));
    ASSERT_TRUE(f.ok);
    EXPECT_EQ(f.name, QStringLiteral("bea"));
    EXPECT_EQ(f.password, QStringLiteral("two"));
    EXPECT_EQ(countItems(QStringLiteral("Capsule")), 1);
}

TEST_F(VXKeychainTest, CreatingAgainKeepsOneItemPerServer)
{
    const VXSecKeychainItem first = VXKeychain::createAirPortDiskCredentials(QStringLiteral("tc"), QStringLiteral("a"), QStringLiteral("1"));
    ASSERT_FALSE(first.isNull());
    const VXSecKeychainItem second = VXKeychain::createAirPortDiskCredentials(QStringLiteral("tc"), QStringLiteral("b"), QStringLiteral("2"));
    ASSERT_FALSE(second.isNull());
    EXPECT_TRUE(first.cfObj() == second.cfObj());
    EXPECT_EQ(countItems(QStringLiteral("tc")), 1);
    const Found f = find(QStringLiteral("tc"));
    EXPECT_EQ(f.name, QStringLiteral("b"));
    EXPECT_EQ(f.password, QStringLiteral("2"));

    // An item another program keeps for the server's local host is taken over too.
    ASSERT_TRUE(seed("nas.local", "old", "old"));
    const VXSecKeychainItem taken = VXKeychain::createAirPortDiskCredentials(QStringLiteral("nas"), QStringLiteral("new"), QStringLiteral("new"));
    ASSERT_FALSE(taken.isNull());
    EXPECT_EQ(taken.cfObj().attributes().value(QStringLiteral("server")), QStringLiteral("nas.local"));
    EXPECT_EQ(countItems(QStringLiteral("nas")), 0);
    EXPECT_EQ(countItems(QStringLiteral("nas.local")), 1);
    EXPECT_EQ(find(QStringLiteral("nas")).password, QStringLiteral("new"));
}

TEST_F(VXKeychainTest, MayNotAskNeverPromptsAndFindsNothingLocked)
{
    ASSERT_FALSE(VXKeychain::createAirPortDiskCredentials(QStringLiteral("tc"), QStringLiteral("a"), QStringLiteral("1")).isNull());
    ASSERT_TRUE(lockDefaultKeyring());
    PromptWatch watch;
    ASSERT_TRUE(watch.started());
    const Found f = find(QStringLiteral("tc"), false);
    EXPECT_FALSE(f.ok);
    EXPECT_TRUE(f.item.isNull());
    EXPECT_EQ(f.name, QString());
    EXPECT_EQ(f.password, QString());
    EXPECT_EQ(watch.calls(), QStringList());
    EXPECT_TRUE(Keychain::userInteractionAllowed());

    // Allowed to ask, the search does unlock (here nobody answers the prompt).
    EXPECT_FALSE(find(QStringLiteral("tc"), true).ok);
    EXPECT_FALSE(watch.calls().filter(QStringLiteral("member=Prompt")).isEmpty());
    EXPECT_TRUE(Keychain::userInteractionAllowed());
}

TEST_F(VXKeychainTest, InteractionSettingIsRestoredAfterASearch)
{
    ASSERT_TRUE(seed("tc", "a", "1"));
    for (bool before : {true, false}) {
        Keychain::setUserInteractionAllowed(before);
        EXPECT_TRUE(find(QStringLiteral("tc")).ok);
        EXPECT_FALSE(find(QStringLiteral("none")).ok);
        EXPECT_EQ(Keychain::userInteractionAllowed(), before);
    }
    Keychain::setUserInteractionAllowed(true);
}

} // namespace

namespace {

TEST_F(VXKeychainTest, SilentlyReadableItemWinsWithoutAsking)
{
    // The same server's item in a locked keyring and in the open one: the open
    // one answers, and nobody is asked to unlock the other.
    ASSERT_TRUE(addLockedKeyringWithItem(QStringLiteral("tc.local"), QStringLiteral("lee"), "locked"));
    ASSERT_TRUE(seed("tc.local", "kim", "open"));
    ASSERT_EQ(countItems(QStringLiteral("tc.local")), 2);

    PromptWatch watch;
    ASSERT_TRUE(watch.started());
    const Found f = find(QStringLiteral("tc"), true);
    ASSERT_TRUE(f.ok);
    EXPECT_EQ(f.password, QStringLiteral("open"));
    EXPECT_FALSE(f.item.cfObj().isLocked());
    EXPECT_EQ(watch.calls(), QStringList());
}

} // namespace
