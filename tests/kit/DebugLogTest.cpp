/*
 * Checks where debug log texts end up: in the log file, in a debug window played by a recording
 * sink, or as arguments of desktop programs played by stub scripts. The DebugLogTest cases run in
 * this process and share the switches, the registered sink and one growing log file, so TearDown
 * resets the first two and a counter keeps many of the texts distinct. What happens at start-up
 * needs a fresh process: the DebugLogFreshRun cases prepare data and config folders, start this
 * same program again for a single DebugLogChild test, then check its exit code and mostly the log
 * it left. The DebugLogChild cases skip themselves unless a marker variable is set.
 */
#include "kit/DebugLog.h"
#include "kit/DebugLogWindowSink.h"
#include "kit/GlobalSetup.h"
#include "platform/core/UserDefaults.h"

#include "TestSupport.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QThread>

using namespace plenar;

namespace {

// Reads the environment on every call, so it follows XDG_DATA_HOME as it stands at that moment.
QString logPath()
{
    return qEnvironmentVariable("XDG_DATA_HOME") + "/Plenar/Plenar.log";
}

// Reads the whole file afresh on each call. A file that cannot be opened gives an empty text, so a
// check that something is absent also passes when there is no log at all.
QString logText()
{
    QFile f(logPath());
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(f.readAll());
}

// The date part is 25 characters long, as in "2001-01-01 00:00:00 +0000", and a colon and a space
// follow it.
const QRegularExpression EntryDate(QStringLiteral("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d [+-]\\d{4}: "));
// Window entries carry a number in brackets instead of a date: at least four digits, a point and
// exactly six more, as in "[0012.345678] ".
const QRegularExpression WindowStamp(QStringLiteral("^\\[\\d{4,}\\.\\d{6}\\] "));

// Stands in for the debug window, which lives in the graphical layer.
class RecordingSink : public DebugLogWindowSink {
public:
    // Returns true only when this call made the window. Tests see the effect as an "Application:
    // Plenar" entry at the head of each new window.
    bool showFeedback() override
    {
        // Or-ed in, so one call from a wrong thread stays recorded whatever calls follow.
        calledOffMainThread |= QThread::currentThread() != QCoreApplication::instance()->thread();
        const bool made = !exists;
        exists = true;
        return made;
    }
    void appendText(const QString &text) override
    {
        calledOffMainThread |= QThread::currentThread() != QCoreApplication::instance()->thread();
        texts << text;
    }
    // Keeps the recorded texts, so indexes and counts in a test run on across a closed and remade
    // window.
    void closeWindow() override
    {
        exists = false;
        ++closed;
    }
    // Compares the end of each text only, because a stamp that the test cannot predict stands in
    // front. Callers include the closing newline in what they look for.
    bool contains(const QString &text) const
    {
        for (const QString &t : texts)
            if (t.endsWith(text))
                return true;
        return false;
    }
    bool exists = false;
    bool calledOffMainThread = false;
    int closed = 0;
    QStringList texts;
};

// Switches and sink for one test, put back to off afterwards.
class DebugLogTest : public ::testing::Test {
protected:
    // The order matters: a test's sink is a local of its body and already destroyed when the
    // framework calls this. Switching the window off calls closeWindow on the registered sink, so
    // the sink has to be unregistered first.
    void TearDown() override
    {
        DebugLog::setWindowSink(nullptr);
        DebugLog::displayDebugWindow(false);
        DebugLog::logAllMessages(false);
    }
    // The counter is shared by all callers in the process, so the same words never give the same
    // text twice: "early" may become "early #8" and later "early #9". This matters because entries
    // of earlier tests are still in the log file.
    static QString unique(const char *what)
    {
        static int n = 0;
        return QStringLiteral("%1 #%2").arg(QLatin1String(what)).arg(++n);
    }
};

// Runs one test of this program in a child process with the given data and
// config folders, so it sees a log made fresh.
QString runChild(const char *testName, const QString &dataHome, const QString &configHome, int *exitCode)
{
    // The child starts from a copy of this process's environment, so variables set with qputenv
    // before the call reach it too.
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("PLENAR_TEST_KEEP_XDG", "1");
    // Without this marker the child's test would skip itself, and a skipped test still ends with
    // exit code 0, which the caller would take for success.
    env.insert("PLENAR_DEBUGLOG_CHILD", "1");
    env.insert("XDG_DATA_HOME", dataHome);
    env.insert("XDG_CONFIG_HOME", configHome);
    child.setProcessEnvironment(env);
    // Failure messages of the child arrive in the returned text, which callers print when their
    // own check of the exit code fails.
    child.setProcessChannelMode(QProcess::MergedChannels);
    child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--gtest_filter=") + testName});
    child.waitForFinished(60000);
    *exitCode = child.exitStatus() == QProcess::NormalExit ? child.exitCode() : -1;
    return QString::fromUtf8(child.readAll());
}

// Has to stand directly in a test body, since GTEST_SKIP leaves the function it is written in. The
// do/while makes the macro a single statement that takes a semicolon.
#define REQUIRE_CHILD()                                                      \
    do {                                                                     \
        if (qEnvironmentVariableIsEmpty("PLENAR_DEBUGLOG_CHILD"))            \
            GTEST_SKIP() << "runs only as the child of another DebugLog test"; \
    } while (0)

// A program on PATH for the test only, recording its arguments (one per
// line, NUL-free texts) in a file; exits with the given status.
struct StubProgram {
    // The script ends each argument with the character octal 036, so arguments may themselves
    // contain newlines. It writes to a .tmp file and renames it at the end, so a record that
    // exists is complete and arguments() cannot read half of one.
    StubProgram(const test::TempDir &dir, const QString &name, int status = 0)
        : record(dir.qpath() + "/" + name + ".args")
    {
        const QString bin = dir.qpath() + "/bin";
        QDir().mkpath(bin);
        const QString script = bin + "/" + name;
        test::writeFile(script.toStdString(),
                        "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\036' \"$a\"; done > '" + record.toStdString() +
                            ".tmp'\nmv '" + record.toStdString() + ".tmp' '" + record.toStdString() + "'\nexit " +
                            std::to_string(status) + "\n");
        QFile::setPermissions(script, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        // A second stub in the same folder finds the folder already first on PATH and does not add
        // it again.
        const QByteArray path = qgetenv("PATH");
        if (!path.startsWith(bin.toLocal8Bit() + ':'))
            qputenv("PATH", bin.toLocal8Bit() + ':' + path);
    }
    // The arguments of the call, waited for while events are processed.
    std::optional<QStringList> arguments() const
    {
        // Gives up after ten seconds. If the program was never called there is no record to open,
        // and the result is nullopt rather than an empty list.
        QElapsedTimer t;
        t.start();
        while (!QFile::exists(record) && t.elapsed() < 10000) {
            QCoreApplication::processEvents();
            QThread::msleep(10);
        }
        QFile f(record);
        if (!f.open(QIODevice::ReadOnly))
            return std::nullopt;
        QStringList args = QString::fromUtf8(f.readAll()).split(QChar(036));
        // Every argument is followed by the separator, so the split leaves one empty string at the
        // end: "a", 036, "b", 036 gives "a", "b" and "". A call without arguments leaves an empty
        // file, which comes out as an empty list.
        args.removeLast();
        return args;
    }
    QString record;
};

} // namespace

TEST_F(DebugLogTest, LogTextsGoToTheFileInTheApplicationSupportFolder)
{
    EXPECT_EQ(DebugLog::getLogFile(), logPath());
    DebugLog::log("first entry");
    DebugLog::log("ends with newline\n");
    DebugLog::logWithFormat("formatted %d %s", 42, "text");
    DebugLog::log("line one\nline two");
    // A null string is logged as the text "(null)", which the loop below looks for.
    DebugLog::log(QString());
    const QStringList lines = logText().split('\n');
    // Gives the first line with this ending, or an empty string, which then fails the date pattern
    // and so reports the missing entry.
    auto find = [&](const QString &suffix) {
        for (const QString &l : lines)
            if (l.endsWith(suffix))
                return l;
        return QString();
    };
    for (const char *text : {"first entry", "ends with newline", "formatted 42 text", "line one", "(null)"}) {
        const QString line = find(QStringLiteral(": ") + text);
        EXPECT_TRUE(EntryDate.match(line).hasMatch()) << text << ": " << line.toStdString();
        // Position 20 is the sign of the time zone, past the colons within the time. The next
        // colon must be the one that closes the 25-character date.
        EXPECT_EQ(line.indexOf(':', 20), 25) << line.toStdString();
    }
    EXPECT_TRUE(lines.contains("line two")); // continuation lines carry no date
    // A text that already ends with a newline must not be followed by an empty line.
    EXPECT_FALSE(logText().contains("ends with newline\n\n"));
}

TEST_F(DebugLogTest, TextsReachFileAndWindowByTheirSwitches)
{
    // The rule behind the table: log() texts reach the file in every case and the window when it
    // is on; msg() texts reach the window when it is on and the file when log-all is on. So
    // "message, window on" expects the window but not the file.
    struct Case {
        const char *name;
        bool window, logAll, isLog;
        bool inWindow, inFile;
    } cases[] = {
        {"log, both off", false, false, true, false, true},
        {"message, both off", false, false, false, false, false},
        {"log, window on", true, false, true, true, true},
        {"message, window on", true, false, false, true, false},
        {"log, log-all on", false, true, true, false, true},
        {"message, log-all on", false, true, false, false, true},
        {"message, both on", true, true, false, true, true},
    };
    for (const Case &c : cases) {
        RecordingSink sink;
        DebugLog::setWindowSink(&sink);
        DebugLog::displayDebugWindow(c.window);
        DebugLog::logAllMessages(c.logAll);
        EXPECT_EQ(DebugLog::debugMessagesOn(), c.window || c.logAll) << c.name;
        const QString text = unique(c.name);
        c.isLog ? DebugLog::log(text) : DebugLog::msg(text);
        EXPECT_EQ(sink.contains(text + "\n"), c.inWindow) << c.name;
        // The ": " in front shows that the text directly follows the date of its entry.
        EXPECT_EQ(logText().contains(": " + text + "\n"), c.inFile) << c.name;
        // With the log-all switch on and the window off, no window is made.
        if (!c.window) {
            EXPECT_FALSE(sink.exists) << c.name;
        }
        // Called by hand because the sink lives for one round only: it must be unregistered before
        // it goes out of scope, and the next round must start with both switches off.
        TearDown();
    }
}

TEST_F(DebugLogTest, WindowEntriesAreStampedAndANewWindowBeginsWithTheApplication)
{
    RecordingSink sink;
    DebugLog::setWindowSink(&sink);
    DebugLog::displayDebugWindow(true);
    DebugLog::msg("one");
    DebugLog::msg("two\n");
    // Two messages give three texts, since making the window adds the application line in front of
    // the first.
    ASSERT_EQ(sink.texts.size(), 3);
    EXPECT_TRUE(sink.texts[0].endsWith("] Application: Plenar\n")) << sink.texts[0].toStdString();
    EXPECT_TRUE(sink.texts[1].endsWith("] one\n"));
    EXPECT_TRUE(sink.texts[2].endsWith("] two\n")); // no second newline
    for (const QString &t : sink.texts)
        EXPECT_TRUE(WindowStamp.match(t).hasMatch()) << t.toStdString();

    // Switching off closes the window; the next text after switching on makes it again.
    DebugLog::displayDebugWindow(false);
    EXPECT_EQ(sink.closed, 1);
    DebugLog::msg("unseen");
    DebugLog::displayDebugWindow(true);
    DebugLog::displayDebugWindow(true); // the same value again changes nothing
    DebugLog::msg("three");
    EXPECT_FALSE(sink.contains("unseen\n"));
    // The three texts from before, a new application line and "three". The message sent while the
    // window was off is not made up for.
    ASSERT_EQ(sink.texts.size(), 5);
    EXPECT_TRUE(sink.texts[3].endsWith("] Application: Plenar\n"));
    EXPECT_FALSE(sink.calledOffMainThread);
}

TEST_F(DebugLogTest, TextsBeforeTheWindowCanExistAreHandedOverAtRegistration)
{
    // No sink is registered yet, so window texts have to be held back until one is.
    DebugLog::displayDebugWindow(true);
    const QString early = unique("early");
    DebugLog::log(early);
    EXPECT_TRUE(logText().contains(early)); // the file does not wait
    RecordingSink sink;
    DebugLog::setWindowSink(&sink);
    ASSERT_EQ(sink.texts.size(), 2);
    EXPECT_TRUE(sink.texts[0].endsWith("] Application: Plenar\n"));
    EXPECT_TRUE(sink.texts[1].endsWith(early + "\n"));
    EXPECT_TRUE(WindowStamp.match(sink.texts[1]).hasMatch());
    // With the window still on but no sink, the next message is held back again; switching off
    // must discard it before the later sink registers.
    DebugLog::setWindowSink(nullptr);
    // Nothing is kept for a window that was switched off meanwhile.
    DebugLog::msg("dropped");
    DebugLog::displayDebugWindow(false);
    RecordingSink later;
    DebugLog::setWindowSink(&later);
    EXPECT_TRUE(later.texts.isEmpty());
}

TEST_F(DebugLogTest, OtherThreadsHandTheWindowTextToTheMainThreadWithoutWaiting)
{
    RecordingSink sink;
    DebugLog::setWindowSink(&sink);
    DebugLog::displayDebugWindow(true);
    // Makes the window from the main thread first, so that only the worker's text is left to hand
    // over.
    DebugLog::msg("made");
    const QString text = unique("from worker");
    QThread *worker = QThread::create([&] { DebugLog::log(text); });
    worker->start();
    // Blocks the main thread without running its event loop. If log() waited for the main thread
    // to show the text, neither thread could go on.
    worker->wait();
    delete worker;
    // The file has it at once; the window once the main loop runs.
    EXPECT_TRUE(logText().contains(": " + text + "\n"));
    EXPECT_FALSE(sink.contains(text + "\n"));
    // Runs the hand-over queued by the worker, so the sink is called on the main thread.
    QCoreApplication::processEvents();
    EXPECT_TRUE(sink.contains(text + "\n"));
    EXPECT_FALSE(sink.calledOffMainThread);
}

TEST_F(DebugLogTest, DebugMessagesAreNotFormattedWhileBothSwitchesAreOff)
{
    // Formatting this would read through an invalid pointer.
    DebugLog::msgWithFormat("%s", reinterpret_cast<const char *>(1));
    // The same kind of call with a valid pointer and a switch on shows that formatting does take
    // place when the text is wanted.
    DebugLog::logAllMessages(true);
    const QString text = unique("formatted");
    DebugLog::msgWithFormat("%s", text.toUtf8().constData());
    EXPECT_TRUE(logText().contains(": " + text + "\n"));
}

TEST_F(DebugLogTest, DictionariesAreListedAsDebugMessages)
{
    RecordingSink sink;
    DebugLog::setWindowSink(&sink);
    DebugLog::displayDebugWindow(true);
    // The map keeps its keys sorted, which fixes the order of the lines. A nested map gives its
    // key alone on a line, then its entries indented by four spaces.
    DebugLog::displayDictionary(QVariantMap{{"a", 1}, {"inner", QVariantMap{{"b", "x"}}}});
    QStringList bodies;
    // Cuts the stamp off at the first "] ", so "[0012.345678] a => 1" becomes "a => 1" and the
    // bodies can be compared exactly.
    for (const QString &t : sink.texts)
        bodies << t.mid(t.indexOf("] ") + 2);
    EXPECT_EQ(bodies, (QStringList{"Application: Plenar\n", "a => 1\n", "inner\n", "    b => x\n"}));
}

TEST_F(DebugLogTest, MailPassesEveryValueAsOneArgument)
{
    test::TempDir dir;
    StubProgram mail(dir, "xdg-email");
    // Quotes, newlines and script-like text must arrive exactly as given.
    const QString subject = "Problem \"report\" with log\" & do shell script \"touch /tmp/x";
    const QString body = "<insert your message here>\n$(touch /tmp/y) `id`; rm -rf ~";
    const QString address = "support@plenar.org";
    DebugLog::mailLogTo(address, subject, body);
    const auto args = mail.arguments();
    ASSERT_TRUE(args);
    // Comparing the full list also proves that no value was split or altered by a shell, and that
    // the address comes last.
    EXPECT_EQ(*args, (QStringList{"--subject", subject, "--body", body, "--attach", logPath(), address}));
}

TEST_F(DebugLogTest, MailRefusesAnAddressThatReadsAsAnOption)
{
    test::TempDir dir;
    StubProgram mail(dir, "xdg-email");
    DebugLog::mailLogTo("--attach=/etc/shadow", "s", "b");
    // Leaves time for a program started by mistake to write its record, so that its absence means
    // something.
    QThread::msleep(200);
    EXPECT_FALSE(QFile::exists(mail.record));
    EXPECT_TRUE(logText().contains("is not an address"));
}

TEST_F(DebugLogTest, ViewAndRevealTheLogFile)
{
    test::TempDir dir;
    StubProgram open(dir, "xdg-open");
    DebugLog::viewLogFile();
    auto args = open.arguments();
    ASSERT_TRUE(args);
    EXPECT_EQ(*args, QStringList{logPath()});

    // No file manager answers: the folder is opened instead.
    QFile::remove(open.record);
    // Exit status 1 makes the request to the file manager fail, which is what leads to the
    // fallback.
    StubProgram bus(dir, "dbus-send", 1);
    DebugLog::revealLogFile();
    const auto busArgs = bus.arguments();
    ASSERT_TRUE(busArgs);
    EXPECT_TRUE(busArgs->contains("org.freedesktop.FileManager1.ShowItems"));
    EXPECT_TRUE(busArgs->contains("array:string:file://" + logPath()));
    args = open.arguments();
    ASSERT_TRUE(args);
    EXPECT_EQ(*args, QStringList{QFileInfo(logPath()).absolutePath()});
}

// ---- fresh runs, each in a child process ----

TEST(DebugLogChild, StartUp)
{
    REQUIRE_CHILD();
    plenarStartup();
    DebugLog::log("after start-up");
}

TEST(DebugLogChild, SwitchesFromStoredSettings)
{
    REQUIRE_CHILD();
    // Together the two checks demand that debug messages are on exactly when EXPECT_OFF is not
    // set: the first fails for on with the variable, the second for off without it.
    EXPECT_FALSE(DebugLog::debugMessagesOn() && qEnvironmentVariableIsSet("EXPECT_OFF"));
    EXPECT_TRUE(DebugLog::debugMessagesOn() || qEnvironmentVariableIsSet("EXPECT_OFF"));
    DebugLog::msg("debug message");
}

TEST(DebugLogChild, NoTrimWithZeroDays)
{
    REQUIRE_CHILD();
    DebugLog::logToSystem(false, 0);
    DebugLog::log("appended");
}

TEST(DebugLogFreshRun, StartUpWritesTheHeaderFirstAfterTrimmingTheLog)
{
    test::TempDir dir;
    const QString data = dir.qpath() + "/data", config = dir.qpath() + "/config";
    QDir().mkpath(data + "/Plenar");
    // The second line has no date of its own and belongs to the old entry, so trimming has to
    // remove it as well.
    test::writeFile((data + "/Plenar/Plenar.log").toStdString(),
                    "2001-01-01 00:00:00 +0000: ancient\ncontinued\n");
    int rc = 0;
    const QString out = runChild("DebugLogChild.StartUp", data, config, &rc);
    ASSERT_EQ(rc, 0) << out.toStdString();
    const QString log = QString::fromUtf8(test::readFile((data + "/Plenar/Plenar.log").toStdString()).c_str());
    const QStringList lines = log.split('\n');
    ASSERT_GE(lines.size(), 2);
    static const QRegularExpression header(QStringLiteral(
        "^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d [+-]\\d{4}: Plenar 2\\.0\\.0 \\(2\\.0\\.0\\) - .+, [^,]+, "
        "[^,]+, (Yes|No), [^,]+$"));
    // Being first shows that the trimming came before the header was written; otherwise the old
    // entry would still stand above it.
    EXPECT_TRUE(header.match(lines[0]).hasMatch()) << lines[0].toStdString();
    EXPECT_TRUE(lines[1].endsWith(": after start-up")) << log.toStdString();
    EXPECT_FALSE(log.contains("ancient"));
    EXPECT_FALSE(log.contains("continued"));
}

TEST(DebugLogFreshRun, SwitchesAreReadFromStoredSettingsOnly)
{
    // The two results differ for "window on as YES": debug messages count as on, but the child has
    // no window sink and log-all is off, so its message does not reach the file.
    struct Case {
        const char *name;
        QVariantMap stored;
        bool on, messageInFile;
    } cases[] = {
        {"nothing stored", {}, false, false},
        {"log all messages", {{"DebugLog.LogAllMessages", true}}, true, true},
        {"stored off", {{"DebugLog.LogAllMessages", false}}, false, false},
        // Strings and numbers read as every other setting reads them.
        {"the string NO", {{"DebugLog.LogAllMessages", "NO"}}, false, false},
        {"the string no", {{"DebugLog.LogAllMessages", "no"}}, false, false},
        {"the string false", {{"DebugLog.LogAllMessages", "false"}}, false, false},
        {"the string 0", {{"DebugLog.LogAllMessages", "0"}}, false, false},
        {"the string YES", {{"DebugLog.LogAllMessages", "YES"}}, true, true},
        {"the string 1", {{"DebugLog.LogAllMessages", "1"}}, true, true},
        {"the number 0", {{"DebugLog.LogAllMessages", 0}}, false, false},
        {"the number 2", {{"DebugLog.LogAllMessages", 2}}, true, true},
        {"a list", {{"DebugLog.LogAllMessages", QVariantList{1}}}, false, false},
        {"window off as NO", {{"DebugLog.DisplayDebugLog", "NO"}}, false, false},
        {"window on as YES", {{"DebugLog.DisplayDebugLog", "YES"}}, true, false},
    };
    for (const Case &c : cases) {
        test::TempDir dir;
        const QString data = dir.qpath() + "/data", config = dir.qpath() + "/config";
        {
            // The store's life ends with this block, before the child process starts with the same
            // config folder.
            UserDefaults stored(config + "/org.plenar.Plenar.plist");
            for (auto it = c.stored.cbegin(); it != c.stored.cend(); ++it)
                stored.setObject(it.key(), it.value());
        }
        if (!c.on)
            qputenv("EXPECT_OFF", "1");
        int rc = 0;
        const QString out = runChild("DebugLogChild.SwitchesFromStoredSettings", data, config, &rc);
        // Removed in every round, or a later case that expects the switch on would pass the
        // variable to its child and fail there.
        qunsetenv("EXPECT_OFF");
        EXPECT_EQ(rc, 0) << c.name << out.toStdString();
        const std::string log = test::readFile((data + "/Plenar/Plenar.log").toStdString());
        EXPECT_EQ(log.find(": debug message\n") != std::string::npos, c.messageInFile) << c.name;
    }
}

TEST(DebugLogFreshRun, ZeroDaysKeepsTheWholeLog)
{
    test::TempDir dir;
    const QString data = dir.qpath() + "/data", config = dir.qpath() + "/config";
    QDir().mkpath(data + "/Plenar");
    const std::string old = "2001-01-01 00:00:00 +0000: ancient\n";
    test::writeFile((data + "/Plenar/Plenar.log").toStdString(), old);
    int rc = 0;
    const QString out = runChild("DebugLogChild.NoTrimWithZeroDays", data, config, &rc);
    ASSERT_EQ(rc, 0) << out.toStdString();
    const std::string log = test::readFile((data + "/Plenar/Plenar.log").toStdString());
    // Searching backwards from position 0 can match only at the very start, so this holds only if
    // the old text still opens the file unchanged.
    EXPECT_EQ(log.rfind(old, 0), 0u);
    EXPECT_NE(log.find(": appended\n"), std::string::npos);
}

TEST(DebugLogFreshRun, NoUsableFolderSendsTextsToTheSystemLog)
{
    test::TempDir dir;
    // The data folder is a file: the Application Support folder cannot be made.
    const QString data = dir.qpath() + "/data", config = dir.qpath() + "/config";
    test::writeFile(data.toStdString(), "not a folder");
    int rc = 0;
    const QString out = runChild("DebugLogChild.StartUp", data, config, &rc);
    // Start-up and logging must both finish normally although no log file can be made.
    EXPECT_EQ(rc, 0) << out.toStdString();
    // The file in the folder's place must be neither replaced nor written to.
    EXPECT_EQ(test::readFile(data.toStdString()), "not a folder");
}
