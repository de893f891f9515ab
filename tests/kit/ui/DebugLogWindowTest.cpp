/*
 * Follows a debug text from DebugLog, on whichever thread it was logged, to the window that a
 * DebugLogWindowController provides. The fixture switches the display on before each test and off
 * after it, and each test makes its own controller, so a test starts with a new window. The tests
 * compare the window's plain text line by line, with the time stamps checked and cut off first.
 */
#include "kit/ui/DebugLogWindow.h"

#include "kit/DebugLog.h"

#include "WallClockStep.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QRegularExpression>
#include <QThread>
#include <gtest/gtest.h>

using namespace plenar;

namespace {

// The window's lines without their time stamps; every line must carry one.
QStringList linesOf(const DebugLogWindow *w)
{
    QStringList out;
    static const QRegularExpression stamp(QStringLiteral("^\\[\\d{4,}\\.\\d{6}\\] "));
    for (const QString &line : w->textArea()->toPlainText().split(QLatin1Char('\n'))) {
        // The newline that ends the last text leaves an empty piece after the split. Skipping it
        // also hides blank lines between texts, so a test that cares about those has to look at
        // the plain text itself.
        if (line.isEmpty())
            continue;
        const auto m = stamp.match(line);
        EXPECT_TRUE(m.hasMatch()) << line.toStdString();
        out << line.mid(m.capturedLength());
    }
    return out;
}

class DebugLogWindowTest : public ::testing::Test {
protected:
    void SetUp() override { DebugLog::displayDebugWindow(true); }
    void TearDown() override { DebugLog::displayDebugWindow(false); }
    // The line a new window opens with, before any logged text, so each expected list begins with
    // it.
    const QString app = QStringLiteral("Application: ") + QCoreApplication::applicationName();
};

} // namespace

TEST_F(DebugLogWindowTest, TextsFromBeforeTheWindowArriveWhenItRegisters)
{
    // No controller exists yet, so both texts have to be kept until one is made.
    DebugLog::log(QStringLiteral("early\n"));
    DebugLog::msg(QStringLiteral("second"));
    DebugLogWindowController controller;
    ASSERT_TRUE(controller.window());
    EXPECT_TRUE(controller.window()->isVisible());
    // One newline each, whether the text brought its own or not.
    EXPECT_EQ(linesOf(controller.window()), (QStringList{app, QStringLiteral("early"), QStringLiteral("second")}));
    EXPECT_FALSE(controller.window()->textArea()->toPlainText().contains(QStringLiteral("\n\n")));
}

TEST_F(DebugLogWindowTest, ClosingOnlyHidesAndTheNextTextBringsItBack)
{
    DebugLogWindowController controller;
    DebugLog::msg(QStringLiteral("one"));
    // A QPointer turns null when its object is deleted, so checking it again after close() proves
    // that the window was hidden and not destroyed.
    QPointer<DebugLogWindow> w = controller.window();
    ASSERT_TRUE(w);
    EXPECT_FALSE(w->close());
    ASSERT_TRUE(w);
    EXPECT_FALSE(w->isVisible());
    EXPECT_TRUE(windowDelegate(w)->windowOnlyHides(w));

    DebugLog::log(QStringLiteral("two"));
    EXPECT_EQ(controller.window(), w.data());
    EXPECT_TRUE(w->isVisible());
    EXPECT_EQ(linesOf(w), (QStringList{app, QStringLiteral("one"), QStringLiteral("two")}));
}

TEST_F(DebugLogWindowTest, SwitchingOffRemovesTheWindowAndANewOneStartsAfresh)
{
    DebugLogWindowController controller;
    DebugLog::msg(QStringLiteral("one"));
    QPointer<DebugLogWindow> first = controller.window();
    ASSERT_TRUE(first);
    DebugLog::displayDebugWindow(false);
    // No events are processed in between, so the window has to be deleted within the call that
    // switches the display off.
    EXPECT_FALSE(first);
    // A text logged while the display is off is dropped, not saved up: the next window shows only
    // its opening line and "three".
    DebugLog::msg(QStringLiteral("unseen"));
    EXPECT_FALSE(controller.window());

    DebugLog::displayDebugWindow(true);
    DebugLog::msg(QStringLiteral("three"));
    ASSERT_TRUE(controller.window());
    EXPECT_EQ(linesOf(controller.window()), (QStringList{app, QStringLiteral("three")}));
}

TEST_F(DebugLogWindowTest, TextsFromAnotherThreadAreShownOnTheMainThread)
{
    DebugLogWindowController controller;
    DebugLog::msg(QStringLiteral("main"));
    QThread *t = QThread::create([] {
        for (int i = 0; i < 20; ++i)
            DebugLog::msg(QStringLiteral("worker %1").arg(i));
    });
    t->start();
    // The main thread is blocked here while the worker logs, so logging must not wait for the main
    // thread, or neither would ever go on.
    t->wait();
    delete t;
    QElapsedTimer timer;
    timer.start();
    // 22 lines are the opening line, "main" and the 20 from the worker. They arrive only as this
    // thread processes events, and the time limit turns a lost text into a failure instead of a
    // hang.
    while (linesOf(controller.window()).size() < 22 && timer.elapsed() < 5000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    const QStringList lines = linesOf(controller.window());
    ASSERT_EQ(lines.size(), 22);
    for (int i = 0; i < 20; ++i)
        EXPECT_EQ(lines[i + 2], QStringLiteral("worker %1").arg(i));
}

TEST_F(DebugLogWindowTest, StampsCountOnWhenTheTimeOfDayIsStepped)
{
    using namespace std::chrono_literals;
    DebugLogWindowController controller;
    for (const std::chrono::seconds step : {-3600s, 86400s}) {
        test::WallClockStep sync(step);
        DebugLog::msg(QStringLiteral("after a step of %1 s").arg(step.count()));
    }
    ASSERT_TRUE(controller.window());
    // Requiring "after" passes over the opening line. A stamp with a minus sign would not match
    // either, so the count of 2 below also catches a stamp that went below zero.
    static const QRegularExpression stamp(QStringLiteral("^\\[(\\d{4,})\\.\\d{6}\\] after"));
    int seen = 0;
    for (const QString &line : controller.window()->textArea()->toPlainText().split(QLatin1Char('\n'))) {
        const auto m = stamp.match(line);
        if (!m.hasMatch())
            continue;
        ++seen;
        // The seconds since the log was made: this program's run, not the step.
        EXPECT_LT(m.captured(1).toULongLong(), 3000u) << line.toStdString();
    }
    EXPECT_EQ(seen, 2);
}
