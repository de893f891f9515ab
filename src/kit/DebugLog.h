#pragma once
// The application's one diagnostics channel. Log texts always reach the log
// file; debug messages reach the debug window when it is on and the file only
// when "DebugLog.LogAllMessages" is on. Any thread may log.
#include <QString>
#include <QVariantMap>

namespace plenar {

class DebugLogWindowSink;

class DebugLog {
public:
    static void log(const QString &text);
    static void logWithFormat(const char *format, ...) __attribute__((format(printf, 1, 2)));
    static void msg(const QString &text);
    // Returns at once, without formatting, while debug messages are off.
    static void msgWithFormat(const char *format, ...) __attribute__((format(printf, 1, 2)));
    static bool debugMessagesOn();

    static void displayDebugWindow(bool on);
    static void logAllMessages(bool on);
    static void logToSystem(bool useSystem, quint64 keepDays);
    static void standardHeader();
    static void displayDictionary(const QVariantMap &dict);
    static void displayDictionary(const QVariantMap &dict, const QString &prefix);

    static void mailLogTo(const QString &address, const QString &subject, const QString &content);
    static void viewLogFile();
    static void revealLogFile();

    // Full path of the log file; empty when texts go to the system log.
    static QString getLogFile();

    // The debug window's side (DebugLogWindowSink.h); main thread only. Texts
    // shown before a sink exists are handed to it here. Null unregisters.
    static void setWindowSink(DebugLogWindowSink *sink);
};

} // namespace plenar
