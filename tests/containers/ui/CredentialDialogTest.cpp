// The credentials dialog and the credential manager, driven offscreen against
// a real keyring (see with-keyring.sh).
#include "KeyringSupport.h"
#include "UiDriver.h"
#include "containers/CredentialManager.h"
#include "containers/TimeMachineServer.h"
#include "containers/TimeMachineVolume.h"
#include "containers/ui/CredentialDialog.h"
#include "containers/ui/CredentialDialogController.h"
#include "kit/Localized.h"

#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <gtest/gtest.h>

#include <cerrno>

#include <pwd.h>
#include <unistd.h>

using namespace plenar;
using namespace plenar::test;

namespace {

// Builds the text a test expects from the same localized table the program uses, so the checks
// hold in any language. Each "%@" in the entry is replaced: with "Capsule" the placeholder becomes
// that name. The second argument is a server name for the login texts, but a volume name for
// "MountFailed".
QString expectedRequest(const char *key, const QString &server)
{
    return appLocalizedString(QString::fromUtf8(key)).replace(QStringLiteral("%@"), server);
}

// What the user does in the dialog, and what it showed.
struct UserAction {
    // The empty braces give null strings, so cancelling leaves the name field as the dialog filled
    // it.
    static UserAction cancel() { return {false, {}, {}, false}; }
    // Tests fill this struct by position, as in {true, "ann", "pw", true}, so the order of the
    // members matters. A trailing value that is left out keeps its default, which for the last one
    // means an unticked box.
    bool connect = true;
    // "Set" means not null. An empty but non-null string would still select the old name before
    // typing nothing.
    QString typeName;     // replaces the name field when set
    QString typePassword;
    bool tickRemember = false;
};

// Copies of the field contents, taken while the dialog is open, because the password field is
// emptied once it closes. If no dialog came up, appeared stays false and the strings stay null.
struct Shown {
    bool appeared = false;
    QString request, name, password;
    bool passwordHadFocus = false;
};

// Answers the next credentials dialog as told and records what it showed.
void answerDialog(const UserAction &action, Shown *shown)
{
    // Must be called before the code that opens the dialog, since that call does not return until
    // the dialog is answered. The action is captured by value because callers pass temporaries;
    // shown is only a pointer, so the caller's object has to outlive the dialog.
    whenModal("plenar::CredentialDialog", [action, shown](QWidget *w) {
        auto *dialog = static_cast<CredentialDialog *>(w);
        // All recording happens before any typing, so these values are what the dialog offered and
        // not what the test entered.
        shown->appeared = true;
        shown->request = dialog->request->text();
        shown->name = dialog->name->text();
        shown->password = dialog->password->text();
        // Asks the dialog for its own focus child instead of asking the application, which does
        // not depend on the window being active.
        shown->passwordHadFocus = dialog->focusWidget() == dialog->password;
        if (!action.typeName.isNull()) {
            // With the old text selected, typing replaces it: "given" becomes "ann" instead of a
            // mix of both.
            dialog->name->selectAll();
            typeText(dialog->name, action.typeName);
        }
        // Typed even when the action is to cancel, which lets a test prove that typed text is
        // dropped on that path.
        typeText(dialog->password, action.typePassword);
        // A click toggles, so this ticks the box only if the dialog opens with it unticked.
        if (action.tickRemember)
            dialog->remember->click();
        (action.connect ? dialog->connectButton : dialog->cancelButton)->click();
    });
}

// Base for tests that need the dialog but no manager. Each test gets its own server, while the
// controller and its dialog are shared by all of them.
class CredentialTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Called for its effect only: the controller has to exist before a manager asks for
        // credentials.
        CredentialDialogController::sharedController();
    }
    // Lives in the base class, so it is destroyed after the derived fixture's manager, which was
    // made with its address.
    TestServer server{QStringLiteral("Capsule")};
};

TEST_F(CredentialTest, ControllerIsSharedAndInstalled)
{
    EXPECT_EQ(CredentialDialogController::sharedController(), CredentialDialogController::sharedController());
    EXPECT_EQ(CredentialPrompter::installed(), CredentialDialogController::sharedController());
}

TEST_F(CredentialTest, PromptTextFollowsTheRetryState)
{
    // The origin of the previous credentials matters only on a retry, so the first two cases share
    // one key.
    struct Case {
        bool isRetry, prevFromDialog;
        const char *key;
    } cases[] = {
        {false, false, "CredentialLoginRequest"},
        {false, true, "CredentialLoginRequest"},
        {true, false, "CredentialLoginRetryCurrentFailed"},
        {true, true, "CredentialLoginRetry"},
    };
    QStringList texts;
    for (const Case &c : cases) {
        Shown shown;
        answerDialog(UserAction::cancel(), &shown);
        QString name, password;
        bool remember = false;
        CredentialDialogController::sharedController()->getCredentials(server, c.isRetry, c.prevFromDialog, &name,
                                                                       &password, &remember, nullptr);
        // Without a dialog the recorded text would be null and the comparisons below would say
        // nothing useful.
        ASSERT_TRUE(shown.appeared);
        EXPECT_EQ(shown.request, expectedRequest(c.key, QStringLiteral("Capsule"))) << c.key;
        // The comparison above would also pass if the entry had no placeholder, as both sides
        // would then lack the name. This check rules that out.
        EXPECT_TRUE(shown.request.contains(QStringLiteral("Capsule"))) << c.key;
        texts << shown.request;
    }
    texts.removeDuplicates();
    // Four texts were collected and the first two are equal, so three remain; fewer would mean two
    // situations read the same to the user.
    EXPECT_EQ(texts.size(), 3);
}

TEST_F(CredentialTest, ConnectHandsBackWhatWasTyped)
{
    for (bool tick : {false, true}) {
        Shown shown;
        answerDialog({true, QStringLiteral("ann"), QStringLiteral("sécret"), tick}, &shown);
        QString name = QStringLiteral("given"), password = QStringLiteral("old");
        // Starts as the opposite of the expected result, so the final check passes only if the
        // call really writes the flag, for true and for false.
        bool remember = !tick;
        EXPECT_TRUE(CredentialDialogController::sharedController()->getCredentials(server, false, false, &name, &password,
                                                                                   &remember, nullptr));
        // The name passed in is offered for editing, but the old password is not shown: the field
        // opens empty, with the focus in it.
        EXPECT_EQ(shown.name, QStringLiteral("given"));
        EXPECT_EQ(shown.password, QString());
        EXPECT_TRUE(shown.passwordHadFocus);
        EXPECT_EQ(name, QStringLiteral("ann"));
        EXPECT_EQ(password, QStringLiteral("sécret"));
        EXPECT_EQ(remember, tick);
        // The window keeps nothing of the password once it is closed.
        EXPECT_EQ(CredentialDialogController::sharedController()->dialog()->password->text(), QString());
        EXPECT_FALSE(CredentialDialogController::sharedController()->dialog()->isVisible());
    }
}

TEST_F(CredentialTest, CancelEmptiesNameAndPasswordAndKeepsRemember)
{
    for (bool rememberBefore : {false, true}) {
        Shown shown;
        // Types a name and password and ticks the box before cancelling, so any leak of the
        // dialog's state into the results would show.
        answerDialog({false, QStringLiteral("ann"), QStringLiteral("pw"), true}, &shown);
        QString name = QStringLiteral("given"), password = QStringLiteral("old");
        bool remember = rememberBefore;
        EXPECT_FALSE(CredentialDialogController::sharedController()->getCredentials(server, true, true, &name, &password,
                                                                                    &remember, nullptr));
        EXPECT_EQ(name, QString());
        EXPECT_EQ(password, QString());
        // Unlike the two strings, the flag keeps the caller's value: a false stays false although
        // the box was ticked.
        EXPECT_EQ(remember, rememberBefore);
    }
}

TEST_F(CredentialTest, NameFieldShowsTheLoginNameWhenNoneIsGiven)
{
    Shown shown;
    answerDialog(UserAction::cancel(), &shown);
    QString name, password;
    bool remember = false;
    CredentialDialogController::sharedController()->getCredentials(server, false, false, &name, &password, &remember, nullptr);
    // Looks the user up by real user id in the password database, not in the environment. The
    // result can be null, hence the assertion before it is read.
    const passwd *pw = getpwuid(getuid());
    ASSERT_NE(pw, nullptr);
    EXPECT_EQ(shown.name, QString::fromLocal8Bit(pw->pw_name));
}

// Adds a fresh manager for each test, so no credentials held in memory carry over from one test to
// the next.
class CredentialManagerTest : public CredentialTest {
protected:
    void SetUp() override
    {
        CredentialTest::SetUp();
        PLENAR_REQUIRE_TEST_KEYRING();
        manager = CredentialManager::newForServer(&server);
    }
    // Runs getCredentialsAgain with the user's answer; returns the prompt shown.
    QString askAgain(const UserAction &action, bool *answer = nullptr)
    {
        Shown shown;
        answerDialog(action, &shown);
        const bool ok = manager->getCredentialsAgain();
        if (answer)
            *answer = ok;
        // EXPECT and not ASSERT, because the fatal form needs a function that returns void.
        EXPECT_TRUE(shown.appeared);
        return shown.request;
    }
    std::unique_ptr<CredentialManager> manager;
};

TEST_F(CredentialManagerTest, FirstContactAsksWithTheRequestText)
{
    // The keyring holds nothing for this server and the manager is new, so there is neither a
    // stored nor a held answer.
    EXPECT_FALSE(manager->getExistingCredentials(false));
    EXPECT_FALSE(manager->haveCredentials());
    bool ok = false;
    // Although the method is the "again" one, nothing has been refused yet, so the prompt is the
    // plain request and not a retry text.
    EXPECT_EQ(askAgain({true, QStringLiteral("ann"), QStringLiteral("pw")}, &ok),
              expectedRequest("CredentialLoginRequest", QStringLiteral("Capsule")));
    EXPECT_TRUE(ok);
    EXPECT_TRUE(manager->haveCredentials());
    EXPECT_TRUE(manager->dialogCredentials());
    EXPECT_EQ(manager->name(), QStringLiteral("ann"));
    EXPECT_EQ(manager->password(), QStringLiteral("pw"));

    // Refused again: what was just typed failed.
    EXPECT_EQ(askAgain(UserAction::cancel()), expectedRequest("CredentialLoginRetry", QStringLiteral("Capsule")));
    // Cancelling wipes the manager too: the credentials typed in the first round are gone, not
    // kept for a later attempt.
    EXPECT_FALSE(manager->haveCredentials());
    EXPECT_EQ(manager->name(), QString());
    EXPECT_EQ(manager->password(), QString());
}

TEST_F(CredentialManagerTest, KeychainCredentialsAreUsedAndTheirRefusalSaidSo)
{
    // The item is stored under "Capsule.local" while the prompts say "Capsule", so the lookup has
    // to find it by that form of the name.
    ASSERT_TRUE(seedNetworkPassword(QStringLiteral("x"), QStringLiteral("Capsule.local"), QStringLiteral("kim"),
                                    QStringLiteral("smb"), "kept"));
    ASSERT_TRUE(manager->getExistingCredentials(false));
    EXPECT_TRUE(manager->haveCredentials());
    // Credentials from the keychain do not count as typed, and this is what selects the "current
    // failed" text when they are refused below.
    EXPECT_FALSE(manager->dialogCredentials());
    EXPECT_FALSE(manager->rememberInKeychain());
    EXPECT_FALSE(manager->kcItemRef().isNull());
    EXPECT_EQ(manager->name(), QStringLiteral("kim"));
    EXPECT_EQ(manager->password(), QStringLiteral("kept"));

    // The null name leaves the field untouched, so the "kim" checked next can only come from what
    // the dialog offered. After this round the credentials count as typed, which changes the next
    // prompt to the plain retry text.
    EXPECT_EQ(askAgain({true, QString(), QStringLiteral("typed")}),
              expectedRequest("CredentialLoginRetryCurrentFailed", QStringLiteral("Capsule")));
    EXPECT_EQ(manager->name(), QStringLiteral("kim")); // offered again in the name field
    EXPECT_EQ(askAgain(UserAction::cancel()), expectedRequest("CredentialLoginRetry", QStringLiteral("Capsule")));
}

TEST_F(CredentialManagerTest, HeldCredentialsAnswerLaterMountsAndCountAsCurrent)
{
    askAgain({true, QStringLiteral("ann"), QStringLiteral("pw")});
    ASSERT_TRUE(manager->dialogCredentials());
    // The keychain is empty: the answer can only come from memory.
    EXPECT_TRUE(manager->getExistingCredentials(false));
    // Reusing held credentials clears the typed mark. A refusal now concerns the current
    // credentials, not something the user just entered, and the prompt differs accordingly.
    EXPECT_FALSE(manager->dialogCredentials());
    EXPECT_EQ(manager->password(), QStringLiteral("pw"));
    EXPECT_EQ(askAgain(UserAction::cancel()), expectedRequest("CredentialLoginRetryCurrentFailed", QStringLiteral("Capsule")));
}

TEST_F(CredentialManagerTest, RememberStoresOnlyWhenTicked)
{
    askAgain({true, QStringLiteral("ann"), QStringLiteral("pw"), false});
    EXPECT_FALSE(manager->rememberInKeychain());
    // With the flag off this call stores nothing, so callers need not test the flag first.
    manager->rememberCredentialsInKeychain();
    EXPECT_EQ(countItems(QStringLiteral("Capsule")), 0);

    askAgain({true, QStringLiteral("ann"), QStringLiteral("pw"), true});
    EXPECT_TRUE(manager->rememberInKeychain());
    manager->rememberCredentialsInKeychain();
    // Storing uses up the flag and leaves a reference to the new item.
    EXPECT_FALSE(manager->rememberInKeychain());
    EXPECT_FALSE(manager->kcItemRef().isNull());
    EXPECT_EQ(countItems(QStringLiteral("Capsule")), 1);

    // A new manager (the next run) finds them.
    auto next = CredentialManager::newForServer(&server);
    // The new manager has nothing in memory, so success here proves that the item was written and
    // can be found again.
    ASSERT_TRUE(next->getExistingCredentials(false));
    EXPECT_EQ(next->name(), QStringLiteral("ann"));
    EXPECT_EQ(next->password(), QStringLiteral("pw"));
}

TEST_F(CredentialManagerTest, RememberUpdatesTheItemFoundEarlier)
{
    // Finding this item first is what gives the manager a reference to update. The user then
    // changes both account and password, from kim/old to lee/new, and still one item must remain.
    ASSERT_TRUE(seedNetworkPassword(QStringLiteral("x"), QStringLiteral("Capsule"), QStringLiteral("kim"),
                                    QStringLiteral("smb"), "old"));
    ASSERT_TRUE(manager->getExistingCredentials(false));
    askAgain({true, QStringLiteral("lee"), QStringLiteral("new"), true});
    manager->rememberCredentialsInKeychain();
    EXPECT_EQ(countItems(QStringLiteral("Capsule")), 1);
    auto next = CredentialManager::newForServer(&server);
    ASSERT_TRUE(next->getExistingCredentials(false));
    EXPECT_EQ(next->name(), QStringLiteral("lee"));
    EXPECT_EQ(next->password(), QStringLiteral("new"));
    // Compares the underlying objects, showing that both managers refer to the same item.
    EXPECT_TRUE(next->kcItemRef().cfObj() == manager->kcItemRef().cfObj());
}

TEST_F(CredentialManagerTest, FailedRememberIsToldAndTheCredentialsStay)
{
    askAgain({true, QStringLiteral("ann"), QStringLiteral("pw"), true});
    // A locked keyring that nobody unlocks (no display for its prompt).
    ASSERT_TRUE(lockDefaultKeyring());
    QString alertText;
    // Registered before the store because the alert is modal; the handler reads its text and then
    // closes it, letting the call return.
    whenModal("QMessageBox", [&alertText](QWidget *w) {
        auto *box = static_cast<QMessageBox *>(w);
        alertText = box->text();
        box->buttons().first()->click();
    });
    manager->rememberCredentialsInKeychain();
    EXPECT_EQ(alertText, expectedRequest("CredentialRememberFailed", QStringLiteral("Capsule")));
    // After a failure there is no item reference and the flag is off, but the credentials stay in
    // memory and can still serve later mounts.
    EXPECT_TRUE(manager->kcItemRef().isNull());
    EXPECT_FALSE(manager->rememberInKeychain());
    EXPECT_TRUE(manager->haveCredentials());
    EXPECT_EQ(manager->password(), QStringLiteral("pw"));
}

TEST_F(CredentialTest, AFailedMountIsToldWithItsCause)
{
    // Combines an errno value with a detail text; both the resulting description and the detail
    // must reach the user.
    const Error e = TimeMachineVolume::mountError(EPROTONOSUPPORT, QStringLiteral("Capsule"), QStringLiteral("Backups"),
                                                  QStringLiteral("the server offers only SMB1"));
    QString text, informative;
    whenModal("QMessageBox", [&](QWidget *w) {
        auto *box = static_cast<QMessageBox *>(w);
        text = box->text();
        informative = box->informativeText();
        box->buttons().first()->click();
    });
    // Hides the fixture's server of the same name. A real server object is used because the report
    // takes a volume, here the first child.
    TimeMachineServerPtr server = TimeMachineServer::newWithName(QStringLiteral("Capsule"), QStringLiteral("tc.local."));
    server->addVolume(QStringLiteral("Backups"));
    CredentialDialogController::sharedController()->reportMountFailure(*server->child(0), e);
    // The headline names the volume, not the server; the cause goes into the informative text.
    EXPECT_EQ(text, expectedRequest("MountFailed", QStringLiteral("Backups")));
    EXPECT_TRUE(informative.contains(e.description)) << informative.toStdString();
    EXPECT_TRUE(informative.contains(QStringLiteral("SMB1"))) << informative.toStdString();
}

TEST_F(CredentialManagerTest, ForgetDropsEverythingButTheKeychain)
{
    ASSERT_TRUE(seedNetworkPassword(QStringLiteral("x"), QStringLiteral("Capsule"), QStringLiteral("kim"),
                                    QStringLiteral("smb"), "kept"));
    ASSERT_TRUE(manager->getExistingCredentials(false));
    // Turned on by hand, since loading from the keychain leaves it off and the check below would
    // otherwise prove nothing.
    manager->setRememberInKeychain(true);
    manager->forgetCredentials();
    EXPECT_FALSE(manager->haveCredentials());
    EXPECT_FALSE(manager->dialogCredentials());
    EXPECT_FALSE(manager->rememberInKeychain());
    EXPECT_TRUE(manager->kcItemRef().isNull());
    EXPECT_EQ(manager->name(), QString());
    EXPECT_EQ(manager->password(), QString());
    // Only the manager's own state is dropped; the stored item is still there for a later lookup.
    EXPECT_EQ(countItems(QStringLiteral("Capsule")), 1);
}

TEST_F(CredentialManagerTest, FirstRequestUsesTheKeychainBeforeTheDialog)
{
    ASSERT_TRUE(seedNetworkPassword(QStringLiteral("x"), QStringLiteral("Capsule"), QStringLiteral("kim"),
                                    QStringLiteral("smb"), "kept"));
    EXPECT_TRUE(manager->getCredentials()); // no dialog: none is answered
    EXPECT_EQ(manager->password(), QStringLiteral("kept"));

    // A server with no stored item, so the same call has to fall through to the dialog. It is
    // declared before its manager and therefore outlives it.
    auto other = std::make_unique<TestServer>(QStringLiteral("Other"));
    auto otherManager = CredentialManager::newForServer(other.get());
    Shown shown;
    answerDialog({true, QStringLiteral("o"), QStringLiteral("p")}, &shown);
    EXPECT_TRUE(otherManager->getCredentials());
    EXPECT_EQ(shown.request, expectedRequest("CredentialLoginRequest", QStringLiteral("Other")));
    EXPECT_TRUE(otherManager->dialogCredentials());
}

} // namespace
