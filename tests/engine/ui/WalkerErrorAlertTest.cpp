/*
 * Checks that alerting a walker error puts one critical message box on the main window and writes
 * matching lines to the debug log. Each test starts a polling timer first and then makes the alert
 * call; the timer fires while that call is running, copies what the box shows into a Seen and
 * presses its button. The fixture notes how long the log is during set-up, so the tests search
 * only the text added after that point.
 */
#include "engine/ui/WalkerErrorAlert.h"
#include "kit/DebugLog.h"
#include "kit/ui/AlertSheet.h"

#include "TestSupport.h"

#include <QAbstractButton>
#include <QApplication>
#include <QMainWindow>
#include <QMessageBox>
#include <QTimer>
#include <cerrno>

using namespace plenar;

namespace {

struct Seen {
    bool shown = false;
    QString text, informative;
    QWidget *parent = nullptr;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    int buttons = 0;
};

// Records the next alert that comes up, then presses its first button.
void answerNextAlert(Seen *seen)
{
    // The timer has no parent and deletes itself once it has answered. It holds seen as a bare
    // pointer, so the caller's Seen has to outlive the alert call.
    auto *timer = new QTimer;
    QObject::connect(timer, &QTimer::timeout, [=] {
        for (QWidget *w : QApplication::topLevelWidgets()) {
            auto *box = qobject_cast<QMessageBox *>(w);
            if (!box || !box->isVisible())
                continue;
            // Stopped before the click, so that no later tick can answer another alert and
            // overwrite what was recorded.
            timer->stop();
            timer->deleteLater();
            seen->shown = true;
            seen->text = box->text();
            seen->informative = box->informativeText();
            seen->parent = box->parentWidget();
            seen->icon = box->icon();
            seen->buttons = int(box->buttons().size());
            box->buttons().first()->click();
            return;
        }
    });
    timer->start(10);
}

QString logAfter(qint64 offset)
{
    const std::string all = test::readFile(DebugLog::getLogFile().toStdString());
    // substr throws when the start lies past the end, so the offset is held to the size; a log
    // shorter than the offset then gives an empty string.
    return QString::fromStdString(all.substr(std::min<size_t>(size_t(offset), all.size())));
}

class WalkerErrorAlertTest : public testing::Test {
protected:
    void SetUp() override
    {
        Alert::setApplicationActiveTest([] { return true; });
        window.resize(400, 300);
        window.show();
        DebugLog::log(QStringLiteral("start"));
        // Measured after the "start" line, so that line and everything before it stay out of
        // logAfter(offset).
        offset = qint64(test::readFile(DebugLog::getLogFile().toStdString()).size());
    }
    void TearDown() override { Alert::setApplicationActiveTest({}); }
    QMainWindow window;
    qint64 offset = 0;
};

} // namespace

TEST_F(WalkerErrorAlertTest, BusyBundlesShowTheSuggestionAndLogNoUnderlyingError)
{
    const WalkerError error = WalkerError::errorFromTimeoutList({QStringLiteral("Mac"), QStringLiteral("Book")});
    Seen seen;
    answerNextAlert(&seen);
    WalkerError::alertAndLog(error);
    ASSERT_TRUE(seen.shown);
    EXPECT_EQ(seen.text, error.description);
    EXPECT_EQ(seen.informative, error.recoverySuggestion());
    EXPECT_EQ(seen.parent, &window) << "a sheet on the main window";
    EXPECT_EQ(seen.icon, QMessageBox::Critical);
    EXPECT_EQ(seen.buttons, 1);

    const QString log = logAfter(offset);
    EXPECT_TRUE(log.contains(QStringLiteral("Walker error: ") + error.description));
    EXPECT_TRUE(log.contains(QStringLiteral("Underlying error: (null)")));
}

TEST_F(WalkerErrorAlertTest, WrappedAndUnwrappedErrorsAreLogged)
{
    const WalkerError wrapped = WalkerError::errorFromPosixError(ENOSPC, "/dest/item", false);
    Seen seen;
    answerNextAlert(&seen);
    WalkerError::alertAndLog(wrapped);
    ASSERT_TRUE(seen.shown);
    EXPECT_EQ(seen.text, wrapped.description);
    EXPECT_TRUE(seen.informative.isEmpty());
    QString log = logAfter(offset);
    EXPECT_TRUE(log.contains(QStringLiteral("Walker error: ") + wrapped.description));
    EXPECT_TRUE(log.contains(QStringLiteral("Underlying error: ") + wrapped.underlying->description));
    EXPECT_TRUE(log.contains(QStringLiteral("NSFilePathErrorKey = \"/dest/item\""))) << "the item is in the log";

    // An error that is not a WalkerError goes out under another prefix. The offset is still that
    // of set-up, so the log read below holds the first alert's lines too; the "Unwrapped error: "
    // prefix is what tells them apart.
    const Error plain = Error::fromErrno(EIO, QStringLiteral("/x"));
    Seen second;
    answerNextAlert(&second);
    WalkerError::alertAndLog(plain);
    ASSERT_TRUE(second.shown);
    EXPECT_EQ(second.text, plain.description);
    log = logAfter(offset);
    EXPECT_TRUE(log.contains(QStringLiteral("Unwrapped error: ") + plain.description));
}
