#include "kit/DebugLog.h"
#include "kit/DebugLogWindowSink.h"
#include "kit/GlobalSetup.h"

#include "TestSupport.h"

#include <QCoreApplication>
#include <QFile>
#include <QRegularExpression>

using namespace plenar;

namespace {

QString logPath()
{
    return qEnvironmentVariable("XDG_DATA_HOME") + "/Plenar/Plenar.log";
}

QString logText()
{
    QFile f(logPath());
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(f.readAll());
}

const QRegularExpression EntryDate(QStringLiteral("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d [+-]\\d{4}: "));

} // namespace

TEST(DebugLog, LogTextsGoToTheFileInTheApplicationSupportFolder)
{
    EXPECT_EQ(DebugLog::getLogFile(), logPath());
    DebugLog::log("first entry");
    DebugLog::log("ends with newline\n");
    DebugLog::logWithFormat("formatted %d %s", 42, "text");
    DebugLog::log("line one\nline two");
    const QStringList lines = logText().split('\n');
    auto find = [&](const QString &suffix) {
        for (const QString &l : lines)
            if (l.endsWith(suffix))
                return l;
        return QString();
    };
    for (const char *text : {"first entry", "ends with newline", "formatted 42 text", "line one"}) {
        const QString line = find(QStringLiteral(": ") + text);
        EXPECT_TRUE(EntryDate.match(line).hasMatch()) << text << ": " << line.toStdString();
        EXPECT_EQ(line.indexOf(':', 20), 25) << line.toStdString();
    }
    EXPECT_TRUE(lines.contains("line two")); // continuation lines carry no date
    EXPECT_FALSE(logText().contains("ends with newline\n\n"));
}
