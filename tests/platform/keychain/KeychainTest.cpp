// The keychain layer against a real gnome-keyring-daemon (see with-keyring.sh).
#include "KeyringSupport.h"
#include "platform/keychain/Keychain.h"

#include <gtest/gtest.h>

using namespace plenar;
using namespace plenar::test;

namespace {

// The interaction switch is changed through a static call and so outlasts a single test. It is
// turned on both before and after each one, so that a test which stops at a failed ASSERT while it
// is off does not affect the next.
class KeychainTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        PLENAR_REQUIRE_TEST_KEYRING();
        Keychain::setUserInteractionAllowed(true);
    }
    void TearDown() override { Keychain::setUserInteractionAllowed(true); }

    static QMap<QString, QString> attrs(const QString &server, const QString &user)
    {
        return {{QStringLiteral("server"), server}, {QStringLiteral("user"), user}, {QStringLiteral("protocol"), QStringLiteral("smb")}};
    }
};

TEST_F(KeychainTest, AddedItemIsFoundWithItsAttributesAndSecret)
{
    Error error;
    // Letters outside ASCII, a space and quotes show that the secret comes back as the same bytes,
    // without conversion or escaping.
    const QByteArray secret = QStringLiteral("pässwörd \"x\"").toUtf8();
    const KeychainItem item = Keychain::addNetworkPassword(QStringLiteral("AirPort Disk password"),
                                                           attrs(QStringLiteral("tc"), QStringLiteral("admin")), secret, &error);
    ASSERT_FALSE(item.isNull()) << error.fullDescription().toStdString();
    EXPECT_EQ(item.label(), QStringLiteral("AirPort Disk password"));

    // The search names only the server although the item also has a user and a protocol: an item
    // matches when it has the attributes asked for, whatever else it carries.
    const QList<KeychainItem> found = Keychain::searchNetworkPasswords({{QStringLiteral("server"), QStringLiteral("tc")}});
    ASSERT_EQ(found.size(), 1);
    EXPECT_TRUE(found.first() == item);
    EXPECT_EQ(found.first().attributes().value(QStringLiteral("user")), QStringLiteral("admin"));
    EXPECT_EQ(found.first().attributes().value(QStringLiteral("protocol")), QStringLiteral("smb"));
    QByteArray read;
    ASSERT_TRUE(Keychain::readSecret(found.first(), &read, &error));
    EXPECT_EQ(read, secret);
    EXPECT_TRUE(Keychain::canReadWithoutUI(found.first()));
}

TEST_F(KeychainTest, ItemsOfOtherProgramsAreFound)
{
    ASSERT_TRUE(seedNetworkPassword(QStringLiteral("other"), QStringLiteral("tc.local"), QStringLiteral("bob"),
                                    QStringLiteral("smb"), "secret"));
    const QList<KeychainItem> found = Keychain::searchNetworkPasswords({{QStringLiteral("protocol"), QStringLiteral("smb")}});
    // Exactly one match is expected for a search by protocol alone, so no other smb item may be in
    // the keyring when this test runs.
    ASSERT_EQ(found.size(), 1);
    EXPECT_EQ(found.first().attributes().value(QStringLiteral("server")), QStringLiteral("tc.local"));
    EXPECT_TRUE(Keychain::searchNetworkPasswords({{QStringLiteral("protocol"), QStringLiteral("afp")}}).isEmpty());
}

TEST_F(KeychainTest, ChangingAttributesKeepsTheOthersAndSecretChanges)
{
    const KeychainItem item = Keychain::addNetworkPassword(QStringLiteral("l"), attrs(QStringLiteral("tc"), QStringLiteral("a")), "one");
    ASSERT_FALSE(item.isNull());
    Error error;
    // Only the user is passed. The server and protocol checked below must survive, so the given
    // attributes are merged into the item's own and do not replace the whole set.
    ASSERT_TRUE(Keychain::setAttributes(item, {{QStringLiteral("user"), QStringLiteral("b")}}, &error))
        << error.fullDescription().toStdString();
    ASSERT_TRUE(Keychain::setSecret(item, "two", &error)) << error.fullDescription().toStdString();
    // Read through the handle from before the change, which must therefore answer with the present
    // attributes.
    const QMap<QString, QString> now = item.attributes();
    EXPECT_EQ(now.value(QStringLiteral("user")), QStringLiteral("b"));
    EXPECT_EQ(now.value(QStringLiteral("server")), QStringLiteral("tc"));
    EXPECT_EQ(now.value(QStringLiteral("protocol")), QStringLiteral("smb"));
    QByteArray read;
    ASSERT_TRUE(Keychain::readSecret(item, &read));
    EXPECT_EQ(read, "two");

    ASSERT_TRUE(Keychain::deleteItem(item, &error));
    EXPECT_TRUE(Keychain::searchNetworkPasswords({{QStringLiteral("server"), QStringLiteral("tc")}}).isEmpty());
}

TEST_F(KeychainTest, LockedKeyringIsNeverUnlockedWhileInteractionIsOff)
{
    const KeychainItem item = Keychain::addNetworkPassword(QStringLiteral("l"), attrs(QStringLiteral("tc"), QStringLiteral("a")), "one");
    ASSERT_FALSE(item.isNull());
    // The item has to be added before this, since adding to a locked keyring is among the calls
    // refused below.
    ASSERT_TRUE(lockDefaultKeyring());
    // The watch has to be running before the first call it is to observe, otherwise the empty list
    // at the end would prove nothing.
    PromptWatch watch;
    ASSERT_TRUE(watch.started());

    Keychain::setUserInteractionAllowed(false);
    // Listing still works on a locked keyring; reading and changing do not.
    const QList<KeychainItem> found = Keychain::searchNetworkPasswords({{QStringLiteral("server"), QStringLiteral("tc")}});
    ASSERT_EQ(found.size(), 1);
    EXPECT_TRUE(found.first().isLocked());
    Error error;
    QByteArray read;
    EXPECT_FALSE(Keychain::readSecret(found.first(), &read, &error));
    EXPECT_EQ(error.code, KeychainStatus::InteractionNotAllowed);
    EXPECT_FALSE(Keychain::setSecret(found.first(), "x", &error));
    EXPECT_EQ(error.code, KeychainStatus::InteractionNotAllowed);
    // Adding reports a refusal through a null item, with the reason in error, where the other
    // calls return false.
    EXPECT_TRUE(Keychain::addNetworkPassword(QStringLiteral("l"), attrs(QStringLiteral("s2"), QStringLiteral("a")), "x", &error).isNull());
    EXPECT_EQ(error.code, KeychainStatus::InteractionNotAllowed);
    // Interaction is allowed again first, so the false answer on the next line comes from the lock
    // and not from the switch. The check after it makes sure that the question left the switch on.
    Keychain::setUserInteractionAllowed(true);
    EXPECT_FALSE(Keychain::canReadWithoutUI(found.first()));
    EXPECT_TRUE(Keychain::userInteractionAllowed());

    EXPECT_EQ(watch.calls(), QStringList());
    // Together with the empty list of calls, this shows that the keyring was neither unlocked nor
    // asked to be.
    EXPECT_TRUE(defaultKeyringLocked());
}

TEST_F(KeychainTest, LockedItemIsUnlockedThroughAPromptWhenAllowed)
{
    // Also shows that the watch above would see a prompt. Nobody answers this
    // one (there is no display), so the unlock fails.
    const KeychainItem item = Keychain::addNetworkPassword(QStringLiteral("l"), attrs(QStringLiteral("tc"), QStringLiteral("a")), "one");
    ASSERT_FALSE(item.isNull());
    ASSERT_TRUE(lockDefaultKeyring());
    EXPECT_TRUE(item.isLocked());
    PromptWatch watch;
    ASSERT_TRUE(watch.started());
    QByteArray read;
    Error error;
    EXPECT_FALSE(Keychain::readSecret(item, &read, &error));
    // AuthFailed tells an unlock that was tried and not completed from InteractionNotAllowed,
    // where none is attempted.
    EXPECT_EQ(error.code, KeychainStatus::AuthFailed);
    const QStringList calls = watch.calls();
    // One Unlock and one Prompt are expected, so the read must go through the prompt and must not
    // retry after it fails.
    EXPECT_TRUE(calls.filter(QStringLiteral("member=Unlock")).size() == 1) << calls.join('\n').toStdString();
    EXPECT_TRUE(calls.filter(QStringLiteral("member=Prompt")).size() == 1) << calls.join('\n').toStdString();
}

} // namespace
