/*
 * Sends log texts to a debug window, to a log file or, when no file can be used, to the system
 * log. log and msg both end in internalLog, which offers the text to the window first and then
 * writes it out if asked. Window work belongs to the main thread: other threads queue their texts
 * there, and texts that come before a sink is set wait in a pending list that setWindowSink hands
 * over. All of this shares one LogState, made on first use by ensureDebugLog, with one mutex for
 * the file fields and another for the window fields.
 */
#include "DebugLog.h"

#include "ApplicationXtras.h"
#include "DebugLogWindowSink.h"
#include "Extensions.h"
#include "LogTrim.h"
#include "MacOSVersion.h"
#include "platform/core/UserDefaults.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <QMutexLocker>
#include <QProcess>
#include <QStringList>
#include <QThread>
#include <QUrl>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <fcntl.h>
#include <mutex>
#include <time.h>
#include <syslog.h>
#include <unistd.h>

namespace plenar {

namespace {

// Texts for the window kept while no window can exist; beyond this many the
// oldest go (they are in the file when they matter).
constexpr qsizetype MaxPendingWindowTexts = 10000;

// Made once and never deleted here, so a thread or static destructor that logs late still finds
// it.
struct LogState {
    // The two switches are atomic because each message reads them, from whatever thread, without
    // taking a mutex.
    std::atomic<bool> displayDebugWindow{false};
    std::atomic<bool> logAllMessages{false};

    QMutex fileMutex; // guards the three below
    bool useSystem = false;
    bool haveLogFile = false;
    QString logFile;
    // Used under fileMutex as well. 0 turns trimming off.
    quint64 keepDays = 60;

    // Set once inside call_once and only read afterwards, so they need no mutex.
    qint64 startSeconds = 0;
    qint64 startMicroseconds = 0;

    QMutex windowMutex; // guards the two below
    DebugLogWindowSink *sink = nullptr;
    QStringList pendingWindowTexts;
};

// Null until ensureDebugLog has run. Code that uses it directly, such as setDisplayDebugWindow,
// must be called after that.
LogState *state = nullptr;

void setDisplayDebugWindow(bool on);

// The window's stamps count on a clock that a change of the time of day
// leaves alone (one that goes on while the computer sleeps).
struct timespec elapsedClock()
{
    struct timespec ts;
    clock_gettime(CLOCK_BOOTTIME, &ts);
    return ts;
}

LogState &ensureDebugLog()
{
    static std::once_flag once;
    std::call_once(once, [] {
        state = new LogState;
        const struct timespec start = elapsedClock();
        state->startSeconds = start.tv_sec;
        state->startMicroseconds = start.tv_nsec / 1000;
        // Read before the defaults are registered: only stored values count.
        UserDefaults &defaults = UserDefaults::standard();
        // setDisplayDebugWindow uses state directly, since calling ensureDebugLog again from
        // within call_once would deadlock. The switch starts as false, so neither value read here
        // leads to closing a window.
        setDisplayDebugWindow(boolValue(defaults.persistentObject(QStringLiteral("DebugLog.DisplayDebugLog"))));
        state->logAllMessages = boolValue(defaults.persistentObject(QStringLiteral("DebugLog.LogAllMessages")));
    });
    return *state;
}

bool onMainThread()
{
    // False as long as no application object exists, even on the thread that will create it; texts
    // of that time go to the pending list.
    QCoreApplication *app = QCoreApplication::instance();
    return app && QThread::currentThread() == app->thread();
}

QString withNewline(const QString &text)
{
    return text.endsWith(QLatin1Char('\n')) ? text : text + QLatin1Char('\n');
}

QString timeStamp(const LogState &s)
{
    const struct timespec now = elapsedClock();
    qint64 seconds = now.tv_sec - s.startSeconds;
    qint64 micro = now.tv_nsec / 1000 - s.startMicroseconds;
    // Borrows a second when the microseconds fall below those of the start. From 10 s 900000 to 12
    // s 100000 the differences are 2 and -800000, which become 1 and 200000: "[0001.200000] ".
    if (micro < 0) {
        micro += 1000000;
        seconds -= 1;
    }
    return QString::asprintf("[%04lu.%06lu] ", static_cast<unsigned long>(seconds), static_cast<unsigned long>(micro));
}

void internalMsg(const QString &text);

// On the main thread, with a sink: the window exists and shows the text.
void showInWindow(DebugLogWindowSink *sink, const QString &entry)
{
    // msg comes back through internalMsg to this function, so the application line is appended
    // before entry. showFeedback must return false by then, or the calls would not end.
    if (sink->showFeedback())
        DebugLog::msg(QStringLiteral("Application: %1\n").arg(applicationName()));
    sink->appendText(entry);
}

void internalMsg(const QString &text)
{
    LogState &s = ensureDebugLog();
    if (!s.displayDebugWindow)
        return;
    if (!onMainThread()) {
        if (QCoreApplication *app = QCoreApplication::instance()) {
            // The text is captured by value, since the caller's string may be gone when the main
            // thread gets to it. The stamp is made there too, so it shows when the text was
            // handled.
            QMetaObject::invokeMethod(app, [text] { internalMsg(text); }, Qt::QueuedConnection);
            return;
        }
    }
    const QString entry = timeStamp(s) + withNewline(text);
    DebugLogWindowSink *sink;
    {
        QMutexLocker lock(&s.windowMutex);
        // Another thread gets this far only when there is no application object; it must not touch
        // the sink, so its text waits.
        sink = onMainThread() ? s.sink : nullptr;
        if (!sink) {
            s.pendingWindowTexts.append(entry);
            if (s.pendingWindowTexts.size() > MaxPendingWindowTexts)
                s.pendingWindowTexts.removeFirst();
            return;
        }
    }
    // Called after the mutex is released: showInWindow can come back to internalMsg, which takes
    // the same non-recursive mutex.
    showInWindow(sink, entry);
}

QString debugLogFilePath()
{
    const QUrl folder = applicationUserSupportDirectoryURL();
    if (folder.isEmpty())
        return {};
    return folder.toLocalFile() + QLatin1Char('/') + applicationName() + QStringLiteral(".log");
}

QString getLogFile(LogState &s)
{
    // Held through the lookup and the trimming, so no other thread gets the path before trimming
    // is done. Code called from here must not write a log entry, as that would lock this mutex
    // again.
    QMutexLocker lock(&s.fileMutex);
    if (s.useSystem)
        return {};
    if (!s.haveLogFile) {
        // Set before the attempt, so lookup and trimming happen once, whether they succeed or not.
        // A keepDays given to logToSystem therefore counts only before the first use of the file.
        s.haveLogFile = true;
        s.logFile = debugLogFilePath();
        if (s.logFile.isEmpty()) {
            s.useSystem = true;
        } else if (s.keepDays != 0 && !trimLogFile(s.logFile, s.keepDays)) {
            s.useSystem = true;
            // An empty path makes writeToFile use the system log, even if logToSystem later sets
            // useSystem back to false.
            s.logFile.clear();
        }
    }
    return s.logFile;
}

void toSystemLog(const QByteArray &utf8)
{
    // The fixed "%s" keeps percent signs in the text from being read as format directives.
    syslog(LOG_NOTICE, "%s", utf8.constData());
}

// "2012-03-04 05:06:07 +0000"
QByteArray dateDescription()
{
    const QDateTime now = QDateTime::currentDateTime();
    const int offset = now.offsetFromUtc();
    // The sign is split off so that division works on a positive number: -12600 seconds gives 3
    // hours and 30 minutes, printed as "-0330".
    const int absOffset = offset < 0 ? -offset : offset;
    return (now.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss ")) +
            QString::asprintf("%c%02d%02d", offset < 0 ? '-' : '+', absOffset / 3600, (absOffset % 3600) / 60))
        .toUtf8();
}

void writeToFile(LogState &s, const QString &text)
{
    // A null string is logged as "(null)", while an empty one leaves just the date.
    const QByteArray utf8 = text.isNull() ? QByteArrayLiteral("(null)") : text.toUtf8();
    const QString path = getLogFile(s);
    if (path.isEmpty()) {
        toSystemLog(utf8);
        return;
    }
    // Opened anew for each entry, so a file removed in between is created again. O_APPEND puts
    // each write at the current end, and O_CLOEXEC keeps the descriptor out of programs started
    // meanwhile.
    const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) {
        toSystemLog(utf8);
        return;
    }
    // One write per entry, so texts of different threads stay whole.
    QByteArray entry = dateDescription() + ": " + utf8;
    if (!entry.endsWith('\n'))
        entry += '\n';
    const char *p = entry.constData();
    qsizetype left = entry.size();
    while (left > 0) {
        // write may take only part of the entry; the loop goes on with the rest. An interrupted
        // call is repeated, and any other error drops what is left.
        const ssize_t n = ::write(fd, p, static_cast<size_t>(left));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        p += n;
        left -= n;
    }
    ::close(fd);
}

void internalLog(const QString &text, bool writeToLog)
{
    LogState &s = ensureDebugLog();
    internalMsg(text);
    if (writeToLog)
        writeToFile(s, text);
}

void setDisplayDebugWindow(bool on)
{
    LogState &s = *state;
    // exchange returns the earlier value, so the code below runs only on a change from on to off,
    // and only one of several threads switching off at once gets there.
    if (s.displayDebugWindow.exchange(on) == on || on)
        return;
    // Switched off: the window goes, and with it what waited for it.
    auto close = [] {
        LogState &st = *state;
        DebugLogWindowSink *sink;
        {
            QMutexLocker lock(&st.windowMutex);
            st.pendingWindowTexts.clear();
            sink = st.sink;
        }
        // Called without the mutex, so closing the window may log or reset the sink without a
        // deadlock.
        if (sink)
            sink->closeWindow();
    };
    if (onMainThread())
        close();
    else if (QCoreApplication *app = QCoreApplication::instance())
        QMetaObject::invokeMethod(app, close, Qt::QueuedConnection);
    else
        close();
}

QString vformat(const char *format, va_list args)
{
    return QString::vasprintf(format, args);
}

void listDictionary(const QVariantMap &dict, const QString &prefix)
{
    // A nested dictionary prints its key and then its content four spaces further in: {a: {b: 1}}
    // gives "a" and then "    b => 1".
    for (auto it = dict.cbegin(); it != dict.cend(); ++it) {
        if (it.value().typeId() == QMetaType::QVariantMap) {
            DebugLog::msg(QStringLiteral("%1%2\n").arg(prefix, it.key()));
            listDictionary(it.value().toMap(), prefix + QStringLiteral("    "));
        } else {
            DebugLog::msg(QStringLiteral("%1%2 => %3\n").arg(prefix, it.key(), it.value().toString()));
        }
    }
}

} // namespace

void DebugLog::log(const QString &text)
{
    internalLog(text, true);
}

void DebugLog::logWithFormat(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    const QString text = vformat(format, args);
    va_end(args);
    // The finished text is passed on as plain text, so percent signs that came in through an
    // argument are not formatted again.
    log(text);
}

void DebugLog::msg(const QString &text)
{
    LogState &s = ensureDebugLog();
    // Unlike log, this reaches the file or the system log only while logAllMessages is on.
    internalLog(text, s.logAllMessages);
}

void DebugLog::msgWithFormat(const char *format, ...)
{
    // Spares the formatting when the text would go nowhere. The caller's arguments are still
    // evaluated.
    if (!debugMessagesOn())
        return;
    va_list args;
    va_start(args, format);
    const QString text = vformat(format, args);
    va_end(args);
    msg(text);
}

bool DebugLog::debugMessagesOn()
{
    LogState &s = ensureDebugLog();
    return s.displayDebugWindow || s.logAllMessages;
}

void DebugLog::displayDebugWindow(bool on)
{
    // setDisplayDebugWindow needs state to exist.
    ensureDebugLog();
    setDisplayDebugWindow(on);
}

void DebugLog::logAllMessages(bool on)
{
    ensureDebugLog().logAllMessages = on;
}

void DebugLog::logToSystem(bool useSystem, quint64 keepDays)
{
    LogState &s = ensureDebugLog();
    QMutexLocker lock(&s.fileMutex);
    s.useSystem = useSystem;
    s.keepDays = keepDays;
}

void DebugLog::standardHeader()
{
    ensureDebugLog();
    const QString model = MacOSVersion::model();
    log(QStringLiteral("%1 %2 (%3) - %4, %5, %6, %7, %8\n")
            .arg(applicationName(), QStringLiteral(PLENAR_VERSION), QStringLiteral(PLENAR_VERSION),
                 MacOSVersion::number(), MacOSVersion::architecture(),
                 model.isEmpty() ? QStringLiteral("(null)") : model,
                 MacOSVersion::inSandbox() ? QStringLiteral("Yes") : QStringLiteral("No"),
                 MacOSVersion::memoryModel()));
}

void DebugLog::displayDictionary(const QVariantMap &dict)
{
    ensureDebugLog();
    if (!onMainThread() && QCoreApplication::instance()) {
        // Queued as one call with a copy of the dictionary, so its lines stay together in the
        // window and the caller's dictionary may go.
        QMetaObject::invokeMethod(QCoreApplication::instance(), [dict] { listDictionary(dict, QString()); },
                                  Qt::QueuedConnection);
        return;
    }
    listDictionary(dict, QString());
}

void DebugLog::displayDictionary(const QVariantMap &dict, const QString &prefix)
{
    // Stays on the calling thread; from another thread each line is queued by itself, and other
    // texts can come in between.
    listDictionary(dict, prefix);
}

void DebugLog::mailLogTo(const QString &address, const QString &subject, const QString &content)
{
    // Every value is one argument of its own: nothing in them can become a
    // command or an option. An address that looks like an option is refused.
    if (address.startsWith(QLatin1Char('-'))) {
        log(QStringLiteral("Mail not composed: the address \"%1\" is not an address\n").arg(address));
        return;
    }
    QStringList args{QStringLiteral("--subject"), subject, QStringLiteral("--body"), content};
    const QString path = getLogFile();
    if (!path.isEmpty())
        args << QStringLiteral("--attach") << path;
    args << address;
    QProcess::startDetached(QStringLiteral("xdg-email"), args);
}

void DebugLog::viewLogFile()
{
    const QString path = getLogFile();
    // The path is empty while entries go to the system log, so there is no file to open.
    if (path.isEmpty())
        return;
    QProcess::startDetached(QStringLiteral("xdg-open"), {path});
}

void DebugLog::revealLogFile()
{
    const QString path = getLogFile();
    QCoreApplication *app = QCoreApplication::instance();
    if (path.isEmpty() || !app)
        return;
    // The file manager's own reveal; without one, the folder is opened.
    // dbus-send splits array items at commas, so those are escaped too.
    const QString uri = QUrl::fromLocalFile(path).toString(QUrl::FullyEncoded).replace(QLatin1Char(','), QStringLiteral("%2C"));
    const QString folder = QFileInfo(path).absolutePath();
    auto *reveal = new QProcess(app);
    // Handles a run that started: a failed reply or a crash opens the folder instead.
    QObject::connect(reveal, &QProcess::finished, reveal, [reveal, folder](int code, QProcess::ExitStatus status) {
        if (status != QProcess::NormalExit || code != 0)
            QProcess::startDetached(QStringLiteral("xdg-open"), {folder});
        reveal->deleteLater();
    });
    QObject::connect(reveal, &QProcess::errorOccurred, reveal, [reveal, folder](QProcess::ProcessError error) {
        // finished is not emitted for a program that never started, so the fallback and the
        // cleanup are done here. Other errors are left to finished, or the folder could open
        // twice.
        if (error == QProcess::FailedToStart) {
            QProcess::startDetached(QStringLiteral("xdg-open"), {folder});
            reveal->deleteLater();
        }
    });
    // With --print-reply, dbus-send waits for the answer, here up to 5 seconds, so its exit code
    // tells whether the file manager did the job.
    reveal->start(QStringLiteral("dbus-send"),
                  {QStringLiteral("--session"), QStringLiteral("--print-reply"), QStringLiteral("--reply-timeout=5000"),
                   QStringLiteral("--dest=org.freedesktop.FileManager1"), QStringLiteral("/org/freedesktop/FileManager1"),
                   QStringLiteral("org.freedesktop.FileManager1.ShowItems"), QStringLiteral("array:string:") + uri,
                   QStringLiteral("string:")});
}

QString DebugLog::getLogFile()
{
    // The qualified name picks the function of the namespace; unqualified, the call would find
    // this member, which takes no argument.
    return plenar::getLogFile(ensureDebugLog());
}

void DebugLog::setWindowSink(DebugLogWindowSink *sink)
{
    // Must run on the main thread, as it appends to the sink directly. The pointer is kept without
    // ownership, so the caller has to pass null before the sink is destroyed.
    LogState &s = ensureDebugLog();
    QStringList pending;
    {
        QMutexLocker lock(&s.windowMutex);
        s.sink = sink;
        // Without a sink the pending texts stay for the next one.
        if (!sink)
            return;
        // Taken out under the mutex but shown after it is released, because msg below locks it
        // again.
        pending.swap(s.pendingWindowTexts);
    }
    // With the window switched off, the texts just taken are dropped.
    if (!s.displayDebugWindow || pending.isEmpty())
        return;
    if (sink->showFeedback())
        msg(QStringLiteral("Application: %1\n").arg(applicationName()));
    for (const QString &entry : std::as_const(pending))
        sink->appendText(entry);
}

} // namespace plenar
