/*
 * Tests the message checker from download to button click: a property list is served over HTTPS,
 * the checker picks a message from it, and the alert's buttons are pressed. Automatic checks are
 * started by calling timeExpired, and the next one is read from the pending timer intervals
 * instead of being waited for. The interval tells the outcome: 604800 for a regular check, 14400
 * for a reminder, 0.1 for another message waiting, 30 for a retry. Stored settings are set before
 * a new checker is made. Manual checks use modal alerts, which a helper answers while the event
 * loop runs.
 */
#include "messages/VXMessages.h"
#include "messages/VXSimpleBaton.h"
#include "messages/ui/MessagesWidgets.h"

#include "HostilePropertyLists.h"
#include "MessagesTestSupport.h"

#include "kit/DebugLog.h"
#include "kit/NotificationCenter.h"
#include "platform/core/UserDefaults.h"

#include <QAbstractButton>
#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QMessageBox>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

using namespace plenar;
using test::TestHttpsServer;

namespace {

// Must match the identifier that makeChecker sets, since the checker builds its path from it and
// the server looks responses up by it.
const QString FilePath = QStringLiteral("/Messages/OLPlenar.plist");

UserDefaults &defaults()
{
    return UserDefaults::standard();
}

// Without arg the key is left out altogether, which differs from an empty value. The tests use
// kind 0 to dismiss, 1 to open a link, 2 for the store page and 3 to be reminded later. kind is a
// qint64 so that it is written as an integer.
QVariantMap action(const QString &label, qint64 kind, const QVariant &arg = {})
{
    QVariantMap a{{"Label", label}, {"Action", kind}};
    if (arg.isValid())
        a.insert("Arg", arg);
    return a;
}

// Entries of extra go in last, so they can also replace Id, Title or Actions. An empty action list
// leaves the key out.
QVariantMap news(qint64 id, const QString &title, const QVariantList &actions = {}, const QVariantMap &extra = {})
{
    QVariantMap m{{"Id", id}, {"Title", title}};
    if (!actions.isEmpty())
        m.insert("Actions", actions);
    for (auto it = extra.cbegin(); it != extra.cend(); ++it)
        m.insert(it.key(), it.value());
    return m;
}

// An empty version map leaves the key out, so the file then makes no statement about versions.
QVariantMap file(const QVariantList &messages, const QVariantMap &version = {})
{
    QVariantMap f{{"Messages", messages}};
    if (!version.isEmpty())
        f.insert("Version", version);
    return f;
}

// Pass the logSize taken before a step to get only what was logged since. A log that cannot be
// opened reads as empty.
QByteArray logSince(qint64 start)
{
    QFile f(DebugLog::getLogFile());
    if (!f.open(QIODevice::ReadOnly))
        return {};
    f.seek(start);
    return f.readAll();
}

qint64 logSize()
{
    return QFileInfo(DebugLog::getLogFile()).size();
}

// The checker of OLPlenar against the test server: messages as sheets on the
// test's main window, nothing seen yet, the running version 2.0.0 viewed.
class VXMessagesCheckTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Without certificates nothing can be fetched. A failure here ends SetUp before env
        // exists, yet googletest still runs TearDown.
        ASSERT_TRUE(TestHttpsServer::certificates().error.isEmpty()) << qPrintable(TestHttpsServer::certificates().error);
        env = std::make_unique<test::MessagesEnvironment>();
        // A clock that stands still, so intervals come out whole.
        VXMessages::setClock([] { return QDateTime(QDate(2024, 5, 6), QTime(7, 8, 9), Qt::UTC); });
        defaults().setObject(VXMessages::CheckAutomaticallyKey, true);
        defaults().setObject(VXMessages::LastVersionViewedKey, QStringLiteral("2.0.0"));
        // An empty set is stored instead of none, because messagesViewed can also report that
        // there is no set.
        defaults().setObject(VXMessages::MessagesViewedKey, IndexSet::archive(IndexSet()));
        makeChecker();
    }
    void TearDown() override
    {
        // Alerts are closed first, while the checker behind them and the environment still exist.
        closeAlerts();
        checker.reset();
        env.reset();
        // The clock is set for the class, not for one checker, so it is taken away again for the
        // tests that follow.
        VXMessages::setClock({});
    }
    // A new checker starts without timers or counted retries, but sees the same stored settings
    // and the same server. Alerts of the previous checker are closed first, or check would find
    // them and take them for new ones.
    void makeChecker(const QString &version = QStringLiteral("2.0.0"))
    {
        closeAlerts();
        checker = std::make_unique<VXMessages>();
        checker->setApplicationVersion(version);
        checker->setMessageID(QStringLiteral("OLPlenar"));
        checker->setModalMessaging(true);
        // Keeps the shared baton out of the way; the test about the token turns it on itself.
        checker->setUseBaton(false);
        // The two intervals differ, so the value of the pending timer shows which of them was
        // chosen.
        checker->setTimeBetweenChecks(604800.0);
        checker->setTimeBetweenReminders(14400.0);
        // Kept short because the tests with a silent server wait for this timeout to run out.
        checker->setFetchTimeout(1.0);
    }
    void closeAlerts()
    {
        // TearDown may come here without an environment, hence the test of env. The loop ends when
        // rejecting a box leaves no current alert.
        while (QMessageBox *box = env ? env->widgets->currentAlert() : nullptr)
            box->reject();
        QCoreApplication::processEvents();
    }
    // Replaces the response for the path; the next fetch gets the new file.
    void serve(const QVariantMap &f) { env->server.setBody(FilePath, test::plist(f)); }

    // One automatic check: it ends with a message on show or the next timer set.
    QMessageBox *check()
    {
        checker->timeExpired();
        // The third way to end is a message that was chosen but is held back, because the
        // application is inactive, messages are blocked or the token is taken. The state is then
        // Presenting with neither an alert nor a timer. In that case, and when nothing applies,
        // the result is null.
        EXPECT_TRUE(test::waitUntil([&] {
            return !checker->isFetching() && (env->widgets->currentAlert() || !checker->pendingTimerIntervals().isEmpty() ||
                                              checker->state() == VXMessages::MessagesStatePresenting);
        }));
        return env->widgets->currentAlert();
    }
    // Finds the button by its text, so the order in which the platform lays buttons out does not
    // matter. A missing label gives false, which callers turn into a failure.
    bool press(QMessageBox *box, const QString &label)
    {
        QAbstractButton *b = test::buttonWithText(box, label);
        if (!b)
            return false;
        b->click();
        QCoreApplication::processEvents();
        return true;
    }
    // False both when the id is not in the set and when no set is stored.
    bool seen(quint64 id) const
    {
        const std::optional<IndexSet> s = checker->messagesViewed();
        return s && s->contains(id);
    }

    std::unique_ptr<test::MessagesEnvironment> env;
    std::unique_ptr<VXMessages> checker;
};

TEST_F(VXMessagesCheckTest, TheFileComesFromTheProjectsServerUnderItsIdentifier)
{
    EXPECT_EQ(checker->messagesURL(), QUrl(QStringLiteral("https://%1/Messages/OLPlenar.plist").arg(env->server.authority())));
    checker->setMessageID(QStringLiteral("a/b c"));
    // The slash is encoded as %2F, so it stays part of the file name and does not start a new
    // directory.
    EXPECT_EQ(checker->messagesURL().path(QUrl::FullyEncoded), QStringLiteral("/Messages/a%2Fb%20c.plist"));
    // With no identifier the store number is used, with "id" in front of it; with neither, the
    // application's name.
    checker->setMessageID(QString());
    checker->setAppStoreID(409789998);
    EXPECT_EQ(checker->messagesURL().path(), QStringLiteral("/Messages/id409789998.plist"));
    checker->setAppStoreID(0);
    EXPECT_EQ(checker->messagesURL().path(), QStringLiteral("/Messages/Plenar.plist"));
    // A host setting that is more than a host gives no URL at all.
    defaults().setObject(MessagesSettings::ServerHostKey, QStringLiteral("evil.example/x?y"));
    EXPECT_FALSE(checker->messagesURL().isValid());
}

TEST_F(VXMessagesCheckTest, WhichMessageApplies)
{
    // A missing version part counts as zero: MinVers 1.9 admits 1.9.0 but not 1.8.9, and MaxVers
    // 1.8.0 admits 1.8.0 but not 1.8.1. A version entry without a title gets a ready-made
    // sentence. In the template the three arguments are the application's name, its version and
    // the message's Id, so Id 8 gives "news #8", and %% becomes a single percent sign.
    const struct {
        const char *name;
        const char *running;
        QVariantMap file;
        QList<quint64> seenIDs;
        const char *shown; // "" for nothing
    } rows[] = {
        {"MaxVers is inclusive, newer", "1.8.1", file({news(1, "Old", {}, {{"MaxVers", "1.8.0"}})}), {}, ""},
        {"MaxVers is inclusive, equal", "1.8.0", file({news(1, "Old", {}, {{"MaxVers", "1.8.0"}})}), {}, "Old"},
        {"MinVers, older", "1.8.9", file({news(1, "New", {}, {{"MinVers", "1.9"}})}), {}, ""},
        {"MinVers is inclusive, equal", "1.9.0", file({news(1, "New", {}, {{"MinVers", "1.9"}})}), {}, "New"},
        {"seen", "2.0.0", file({news(3, "Three")}), {3}, ""},
        {"the first unseen", "2.0.0", file({news(3, "Three"), news(4, "Four"), news(5, "Five")}), {3}, "Four"},
        {"version equal to the last viewed", "2.0.0", file({news(1, "News")}, {{"Id", "2.0.0"}, {"Title", "V"}}), {}, "News"},
        {"a newer version comes first", "2.0.0", file({news(1, "News")}, {{"Id", "2.1.0"}}), {},
         "Plenar 2.1.0 is available (this is 2.0.0)"},
        {"an older version", "2.0.0", file({}, {{"Id", "1.9.9"}, {"Title", "V"}}), {}, ""},
        {"nothing at all", "2.0.0", QVariantMap{}, {}, ""},
        {"title template", "2.0.0", file({news(8, "%1$@ %2$@ news #%3$@, 100%%")}), {}, "Plenar 2.0.0 news #8, 100%"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        IndexSet s;
        for (quint64 id : row.seenIDs)
            s.addIndex(id);
        // Stored before the checker is made, as are the other settings a row depends on.
        defaults().setObject(VXMessages::MessagesViewedKey, IndexSet::archive(s));
        makeChecker(QString::fromLatin1(row.running));
        serve(row.file);
        QMessageBox *box = check();
        // Tests the first character: an empty string means that no message is expected.
        if (*row.shown) {
            ASSERT_TRUE(box);
            EXPECT_EQ(box->text(), QString::fromUtf8(row.shown));
            EXPECT_EQ(checker->state(), VXMessages::MessagesStatePresenting);
        } else {
            EXPECT_FALSE(box);
            // When nothing applies, the one timer left is the regular one, not a reminder or a
            // retry.
            EXPECT_EQ(checker->pendingTimerIntervals(), QList<double>{604800.0}) << "the next regular check";
            EXPECT_EQ(checker->state(), VXMessages::MessagesStateIdle);
        }
    }
}

TEST_F(VXMessagesCheckTest, EachButtonDoesItsAction)
{
    const QString home = QStringLiteral("https://www.plenar.org/");
    const QString download = QStringLiteral("https://www.plenar.org/download/");
    // Only "remind later" leaves the message unseen and sets the shorter interval; following a
    // link counts as seen. The number given with a store action does not change the page: 12345
    // and no number both open the download page. Three actions get a button each, while four are
    // replaced by one OK button that does the first, so A's link is opened.
    const struct {
        const char *name;
        QVariantList actions;
        const char *press;
        QStringList opened;
        bool markedSeen;
        QList<double> next;
    } rows[] = {
        {"dismiss", {action("Close", 0)}, "Close", {}, true, {604800.0}},
        {"open a link", {action("Read", 1, "https://news.example/read")}, "Read", {"https://news.example/read"}, true,
         {604800.0}},
        {"open without a link: the home page", {action("Home", 1)}, "Home", {home}, true, {604800.0}},
        {"the store page: the download page", {action("Get", 2, qint64(12345))}, "Get", {download}, true, {604800.0}},
        {"remind later", {action("Later", 3)}, "Later", {}, false, {14400.0}},
        {"an unknown kind dismisses", {action("Odd", 9, "https://odd.example/")}, "Odd", {}, true, {604800.0}},
        {"the second button", {action("One", 0), action("Two", 1, "https://two.example/"), action("Three", 2)}, "Two",
         {"https://two.example/"}, true, {604800.0}},
        {"the third button", {action("One", 0), action("Two", 1, "https://two.example/"), action("Three", 2)}, "Three",
         {download}, true, {604800.0}},
        {"no actions: OK", {}, "OK", {}, true, {604800.0}},
        {"more than three: OK does the first",
         {action("A", 1, "https://a.example/"), action("B", 0), action("C", 0), action("D", 0)}, "OK",
         {"https://a.example/"}, true, {604800.0}},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        // The row before may have marked message 7 as seen, which would keep it from being shown
        // again.
        defaults().setObject(VXMessages::MessagesViewedKey, IndexSet::archive(IndexSet()));
        makeChecker();
        env->links.urls.clear();
        serve(file({news(7, "Seven", row.actions)}));
        QMessageBox *box = check();
        ASSERT_TRUE(box);
        ASSERT_TRUE(press(box, QString::fromLatin1(row.press)));
        QStringList opened;
        // The environment collects the links that were opened, so order and number are compared as
        // well as the addresses.
        for (const QUrl &u : env->links.urls)
            opened << u.toString();
        EXPECT_EQ(opened, row.opened);
        EXPECT_EQ(seen(7), row.markedSeen);
        EXPECT_EQ(checker->pendingTimerIntervals(), row.next);
        // The reminder flag is the exact opposite of being seen.
        EXPECT_EQ(checker->isReminder(), !row.markedSeen);
        EXPECT_EQ(checker->state(), VXMessages::MessagesStateIdle);
    }
}

TEST_F(VXMessagesCheckTest, ALinkThatIsNotHttpsIsRefusedAndLogged)
{
    // Covers other schemes, an https address without a host and text that is no address at all.
    for (const char *link : {"http://news.example/", "file:///etc/passwd", "javascript:alert(1)", "smb://server/share",
                             "https:no-host", "not a url at all"}) {
        SCOPED_TRACE(link);
        defaults().setObject(VXMessages::MessagesViewedKey, IndexSet::archive(IndexSet()));
        makeChecker();
        env->links.urls.clear();
        serve(file({news(2, "Link", {action("Go", 1, QString::fromLatin1(link))})}));
        // Taken before the check, so the refusal is found whether it is logged when the file is
        // read or when the button is pressed.
        const qint64 start = logSize();
        QMessageBox *box = check();
        ASSERT_TRUE(box) << "a message with such a link is still shown";
        ASSERT_TRUE(press(box, "Go"));
        EXPECT_TRUE(env->links.urls.isEmpty());
        EXPECT_TRUE(logSince(start).contains("link refused, not an https URL")) << logSince(start).constData();
        // The press still counts as an answer, so the message does not come back because of its
        // link.
        EXPECT_TRUE(seen(2));
    }
}

TEST_F(VXMessagesCheckTest, TitlesAndTextsAreShownAsPlainText)
{
    // The strings contain tags and an entity. Shown as plain text they must come back character
    // for character, so "&amp;" stays as it is and does not turn into "&".
    const QString title = QStringLiteral("<b>Big</b> <a href=\"file:///etc\">news</a> & <img src=x>");
    const QString info = QStringLiteral("<i>Read</i> <script>x()</script> &amp;");
    serve(file({news(1, title, {}, {{"Info", info}})}));
    QMessageBox *box = check();
    ASSERT_TRUE(box);
    EXPECT_EQ(box->textFormat(), Qt::PlainText);
    // QMessageBox gives its labels these object names. They are checked as well as the box,
    // because it is the label that finally draws the text.
    auto *text = box->findChild<QLabel *>(QStringLiteral("qt_msgbox_label"));
    auto *informative = box->findChild<QLabel *>(QStringLiteral("qt_msgbox_informativelabel"));
    ASSERT_TRUE(text && informative);
    EXPECT_EQ(text->textFormat(), Qt::PlainText);
    EXPECT_EQ(text->text(), title);
    EXPECT_EQ(informative->textFormat(), Qt::PlainText);
    EXPECT_EQ(informative->text(), info);
}

TEST_F(VXMessagesCheckTest, DismissingOneOfTwoFetchesAgainAtOnceFollowingItsLinkWaits)
{
    serve(file({news(1, "First", {action("Close", 0), action("Read", 1, "https://one.example/")}), news(2, "Second")}));
    QMessageBox *box = check();
    ASSERT_TRUE(box);
    // Counts the messages waiting behind the one on show: "Second" is the one.
    EXPECT_EQ(checker->moreCount(), 1u);
    ASSERT_TRUE(press(box, "Close"));
    EXPECT_EQ(checker->pendingTimerIntervals(), QList<double>{0.1});
    box = check();
    ASSERT_TRUE(box);
    EXPECT_EQ(box->text(), "Second");
    // The second message comes from a second download, not from a copy kept from the first.
    EXPECT_EQ(env->server.requests(FilePath), 2);
    ASSERT_TRUE(press(box, "OK"));
    EXPECT_EQ(checker->pendingTimerIntervals(), QList<double>{604800.0});

    // Both messages become unseen again, so that "First" can be answered the other way.
    defaults().setObject(VXMessages::MessagesViewedKey, IndexSet::archive(IndexSet()));
    makeChecker();
    box = check();
    ASSERT_TRUE(box);
    ASSERT_TRUE(press(box, "Read"));
    // With another message waiting, following a link uses the reminder interval instead of 0.1,
    // which gives the user time to read the page. Without one it would be 604800, as in the button
    // test.
    EXPECT_EQ(checker->pendingTimerIntervals(), QList<double>{14400.0});
}

TEST_F(VXMessagesCheckTest, AMessageWaitsWhileTheApplicationIsInactiveOrMessagesAreBlocked)
{
    serve(file({news(1, "Waiting")}));
    // The check still fetches and chooses a message, but no alert comes up; the Presenting state
    // shows that one is being held.
    env->active = false;
    EXPECT_FALSE(check());
    EXPECT_EQ(checker->state(), VXMessages::MessagesStatePresenting);
    env->active = true;
    NotificationCenter::defaultCenter().post(QStringLiteral("NSApplicationDidBecomeActiveNotification"),
                                             QCoreApplication::instance());
    // There is no wait in between: the alert has to be up by the time post returns.
    ASSERT_TRUE(env->widgets->currentAlert());
    EXPECT_EQ(env->widgets->currentAlert()->text(), "Waiting");
    closeAlerts();

    defaults().setObject(VXMessages::MessagesViewedKey, IndexSet::archive(IndexSet()));
    makeChecker();
    // Set on the new checker before its check, so the message is held back by the block alone, as
    // the application is active again.
    checker->setBlockMessages(true);
    EXPECT_FALSE(check());
    checker->setBlockMessages(false);
    // Lifting the block shows the held message within the call, without another fetch or timer.
    ASSERT_TRUE(env->widgets->currentAlert());
    EXPECT_EQ(env->widgets->currentAlert()->text(), "Waiting");
}

TEST_F(VXMessagesCheckTest, AMessageWaitsForThePresentationToken)
{
    // Has to be the shared instance, because that is the one the checker asks for.
    VXSimpleBaton *baton = VXSimpleBaton::sharedInstance();
    ASSERT_TRUE(baton->request()) << "someone else presents";
    checker->setUseBaton(true);
    serve(file({news(1, "Token")}));
    EXPECT_FALSE(check());
    baton->handback();
    // The baton announces that it is free only when the event loop is idle, so unlike the unblock
    // above this needs a wait.
    ASSERT_TRUE(test::waitUntil([&] { return env->widgets->currentAlert() != nullptr; }));
    EXPECT_TRUE(checker->batonAcquired());
    EXPECT_TRUE(baton->inUse());
    ASSERT_TRUE(press(env->widgets->currentAlert(), "OK"));
    // Answering the alert returns the token, which also leaves the shared baton free for later
    // tests.
    EXPECT_FALSE(checker->batonAcquired());
    EXPECT_FALSE(baton->inUse());
}

TEST_F(VXMessagesCheckTest, MalformedAndHostileFilesAreRefusedAndRetried)
{
    const QVariantMap ok = news(1, "Fine");
    // Changes one key of a message that is otherwise good, so that only this value can be the
    // reason for the refusal. The type of the QVariant decides the type in the file: 1.5 becomes a
    // real and true a boolean, and neither passes for an integer Id.
    const auto with = [&](const QString &key, const QVariant &value) {
        QVariantMap m = ok;
        m.insert(key, value);
        return test::plist(file({m}));
    };
    // 1200 * 1024 is 1228800 characters, above 1 MiB, which is 1048576 bytes. It is served with
    // and without a length: announced, the size can be seen from the header; otherwise only by
    // counting what arrives.
    QByteArray huge = test::plist(file({news(1, QString(1200 * 1024, QLatin1Char('x')))}));
    QByteArray garbage(4096, '\0');
    // A fixed formula instead of random bytes, so a failure can be repeated: the first three bytes
    // are 13, 151 and 38.
    for (qsizetype i = 0; i < garbage.size(); ++i)
        garbage[i] = char((i * 7919 + 13) % 251);
    // Used only to cut a good file in half for the "truncated" row.
    const QByteArray valid = test::plist(file({ok}));
    struct Row {
        std::string name;
        QByteArray body;
        bool sendLength;
    };
    std::vector<Row> rows = {
        {"root is an array", test::plist(QVariantList{ok}), true},
        {"Messages is a dictionary", test::plist(QVariantMap{{"Messages", ok}}), true},
        {"an entry is a string", test::plist(file({QStringLiteral("Fine")})), true},
        {"Id is a string", with("Id", "1"), true},
        {"Id is negative", with("Id", qint64(-1)), true},
        {"Id is a real", with("Id", 1.5), true},
        {"Id is a boolean", with("Id", true), true},
        {"Title is missing", test::plist(file({QVariantMap{{"Id", qint64(1)}}})), true},
        {"Title is a number", with("Title", qint64(5)), true},
        {"Info is an array", with("Info", QVariantList{"a"}), true},
        {"MinVers is a number", with("MinVers", 1.9), true},
        {"MaxVers is a date", with("MaxVers", QDateTime::currentDateTimeUtc()), true},
        {"Actions is a dictionary", with("Actions", action("A", 0)), true},
        {"an action is a string", with("Actions", QVariantList{"A"}), true},
        {"an action without a label", with("Actions", QVariantList{QVariantMap{{"Action", qint64(0)}}}), true},
        {"Action is a string", with("Actions", QVariantList{QVariantMap{{"Label", "A"}, {"Action", "1"}}}), true},
        {"a link that is a number", with("Actions", QVariantList{action("A", 1, qint64(3))}), true},
        {"a store number that is a string", with("Actions", QVariantList{action("A", 2, "123")}), true},
        {"Version is a string", test::plist(QVariantMap{{"Version", "2.1.0"}}), true},
        {"Version Id is a number", test::plist(QVariantMap{{"Version", QVariantMap{{"Id", qint64(3)}}}}), true},
        {"larger than 1 MiB, announced", huge, true},
        {"larger than 1 MiB, not announced", huge, false},
        {"truncated", valid.left(valid.size() / 2), true},
        {"binary garbage", garbage, true},
        {"HTML", "<html><body>Moved</body></html>", true},
        {"empty", "", true},
        {"a binary property list header and nothing else", "bplist00", true},
        {"nested far too deep", test::nestedXmlPropertyList(10000), true},
        {"dictionaries nested far too deep", test::nestedXmlPropertyList(10000, true), true},
    };
    // Adds the shared samples that consist of bytes and fit the size limit; larger ones are left
    // out, since size has its own two rows above.
    for (const auto &c : test::hostilePropertyLists())
        if (c.kind == test::HostilePropertyList::Bytes && c.bytes.size() <= AsyncDownloadObject::MaximumSize)
            rows.push_back({c.name, c.bytes, true});
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        // A new checker starts counting at 0, so every row expects exactly one retry.
        makeChecker();
        TestHttpsServer::Response r;
        r.body = row.body;
        r.sendLength = row.sendLength;
        env->server.setResponse(FilePath, r);
        const qint64 start = logSize();
        EXPECT_FALSE(check());
        // A file that arrives but is refused is treated like a failed download: no alert, and a
        // new try after 30.
        EXPECT_EQ(checker->pendingTimerIntervals(), QList<double>{30.0});
        EXPECT_EQ(checker->networkRetries(), 1);
        const QByteArray log = logSince(start);
        // Either wording will do, since some rows fail while downloading and others when the
        // content is examined.
        EXPECT_TRUE(log.contains("is refused") || log.contains("failed")) << log.constData();
    }
}

TEST_F(VXMessagesCheckTest, AServerThatNeverAnswersOrCannotBeReachedIsRetried)
{
    TestHttpsServer::Response silent;
    silent.neverAnswer = true;
    env->server.setResponse(FilePath, silent);
    // This takes as long as the fetch timeout, because the server accepts the request and then
    // stays silent.
    EXPECT_FALSE(check());
    EXPECT_EQ(checker->pendingTimerIntervals(), QList<double>{30.0});
    // Shows that the request did reach the server, so it was the missing answer that failed the
    // check.
    EXPECT_EQ(env->server.requests(FilePath), 1);

    defaults().setObject(MessagesSettings::ServerHostKey, test::UnreachableHost);
    // Removes the first retry, so the interval found below can only come from the second failure.
    checker->cancelTimer();
    EXPECT_FALSE(check());
    EXPECT_EQ(checker->pendingTimerIntervals(), QList<double>{30.0});
    // The same checker is used for both failures, so they add up, while the interval stays at 30.
    EXPECT_EQ(checker->networkRetries(), 2);
}

TEST_F(VXMessagesCheckTest, TheManualCheckSaysWhyItFound)
{
    // This server runs beside the environment's own and presents the certificate that the test
    // authority did not sign.
    TestHttpsServer stranger(true);
    ASSERT_TRUE(stranger.listen());
    const QString noNetwork = messagesLocalizedString("VXMessages.NoNetwork");
    const QString noServer = messagesLocalizedString("VXMessages.NoServer");
    TestHttpsServer::Response silent;
    silent.neverAnswer = true;
    // Only a host that cannot be reached is reported as a missing network. In the other rows, from
    // a refused connection to a malformed file, the server gets the blame. setup is a function
    // because it has to run after the loop has restored the good server.
    const struct {
        const char *name;
        std::function<void()> setup;
        QString informative;
    } rows[] = {
        {"no route to the server", [] { defaults().setObject(MessagesSettings::ServerHostKey, test::UnreachableHost); },
         noNetwork},
        {"nothing listens",
         [] {
             defaults().setObject(MessagesSettings::ServerHostKey,
                                  QStringLiteral("127.0.0.1:%1").arg(TestHttpsServer::closedPort()));
         },
         noServer},
        {"no such file", [&] { env->server.setResponse(FilePath, {404, "gone"}); }, noServer},
        {"a certificate nobody trusts",
         [&] { defaults().setObject(MessagesSettings::ServerHostKey, stranger.authority()); }, noServer},
        {"not a dictionary", [&] { env->server.setBody(FilePath, test::plist(QVariantList{})); }, noServer},
        {"a malformed file", [&] { env->server.setBody(FilePath, test::plist(QVariantMap{{"Messages", "x"}})); },
         noServer},
        {"no answer in time", [&] { env->server.setResponse(FilePath, silent); }, noServer},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        // Several rows point the setting at another host, so it is set back before each one.
        defaults().setObject(MessagesSettings::ServerHostKey, env->server.authority());
        makeChecker();
        row.setup();
        // Must exist before checkNow, whose modal alert would otherwise wait for an answer that
        // nobody gives.
        test::ModalAnswerer answer;
        checker->checkNow();
        ASSERT_TRUE(test::waitUntil([&] { return !answer.seen.isEmpty() && !checker->isFetching(); }));
        // Each entry of seen lists an alert's text and then its informative text. The first is the
        // same for all failures, the second gives the reason.
        EXPECT_EQ(answer.seen[0], (QStringList{messagesLocalizedString("VXMessages.NoCheckPossible"), row.informative}));
        EXPECT_TRUE(checker->pendingTimerIntervals().isEmpty()) << "the schedule is left alone";
    }
    // The client breaks off during the TLS handshake, so no HTTP request is ever sent to this
    // server.
    EXPECT_EQ(stranger.totalRequests(), 0);
}

TEST_F(VXMessagesCheckTest, TheManualCheckShowsTheMessageOrSaysThereIsNone)
{
    serve(file({news(1, "Manual", {action("Fine", 0)})}));
    {
        // Its block ends this helper before the second one is made, so only one at a time answers
        // alerts.
        test::ModalAnswerer answer;
        checker->checkNow();
        ASSERT_TRUE(test::waitUntil([&] { return !answer.seen.isEmpty() && !checker->isFetching(); }));
        EXPECT_EQ(answer.seen[0].value(0), "Manual");
    }
    // Now that message 1 is seen, the same file has nothing more to offer, and the second check
    // below depends on that.
    EXPECT_TRUE(seen(1));
    EXPECT_EQ(checker->pendingTimerIntervals(), QList<double>{604800.0});

    // Clears the timer left by the first check, so the one expected at the end must have been set
    // by the second.
    checker->cancelTimer();
    test::ModalAnswerer none;
    checker->checkNow();
    ASSERT_TRUE(test::waitUntil([&] { return !none.seen.isEmpty() && !checker->isFetching(); }));
    EXPECT_EQ(none.seen[0].value(0), messagesLocalizedString("VXMessages.NoMessages"));
    // A manual check that reached the server sets the regular timer even without a message,
    // whereas a failed one sets none.
    EXPECT_EQ(checker->pendingTimerIntervals(), QList<double>{604800.0}) << "the schedule starts again";
    EXPECT_EQ(checker->state(), VXMessages::MessagesStateIdle);
}

} // namespace
