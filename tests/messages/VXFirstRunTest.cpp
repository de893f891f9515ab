/*
 * Plays a user's first start: buttons on the sheet are clicked and the result is read back from
 * the preferences. A check either shows the sheet or calls its handler at once, depending on the
 * version stored from the last run. The counter called records the handler, which must run once
 * per check, after the dismissal if the sheet came up. The event loop is run after a dismissal
 * before that counter is read.
 */
#include "messages/VXFirstRun.h"
#include "messages/ui/FirstRunSheet.h"
#include "messages/ui/MessagesWidgets.h"

#include "MessagesTestSupport.h"

#include "kit/AppPreferences.h"
#include "platform/core/UserDefaults.h"

#include <QButtonGroup>
#include <QCoreApplication>
#include <QKeyEvent>
#include <QPushButton>
#include <QRadioButton>
#include <gtest/gtest.h>

using namespace plenar;

namespace {

UserDefaults &defaults()
{
    return UserDefaults::standard();
}

class VXFirstRunTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        env = std::make_unique<test::MessagesEnvironment>();
        // What the sheet writes, set the other way first.
        AppPreferences::setBool(false, QStringLiteral("VXMessages_CheckAutomatically"));
        AppPreferences::setBool(true, QStringLiteral("VXStatistics_Collect"));
        AppPreferences::setBool(true, QStringLiteral("VXStatistics_CollectNeedsInstall"));
        firstRun = std::make_unique<VXFirstRun>();
    }
    // VXFirstRun goes before the environment it was created in.
    void TearDown() override
    {
        firstRun.reset();
        env.reset();
    }
    // Works only if the stored version makes the sheet appear. The EXPECTs do not stop the test
    // and the result may be null, so callers assert it before using it.
    FirstRunSheet *startWithSheet()
    {
        firstRun->check([this] { ++called; });
        FirstRunSheet *sheet = env->widgets->firstRunSheet();
        EXPECT_TRUE(sheet && sheet->isVisible());
        EXPECT_EQ(called, 0);
        return sheet;
    }
    // The button ids are the VXFirstRun tags; 0 leaves that question as it is.
    void answer(FirstRunSheet *sheet, int checking, int stats)
    {
        if (checking)
            sheet->checkingOnOff()->button(checking)->click();
        if (stats)
            sheet->statsOnOff()->button(stats)->click();
    }
    // The order is checking, needs install, collect: {true, false, false} means yes to checking
    // and no to statistics.
    QList<bool> written() const
    {
        return {AppPreferences::boolForKey(QStringLiteral("VXMessages_CheckAutomatically")),
                AppPreferences::boolForKey(QStringLiteral("VXStatistics_CollectNeedsInstall")),
                AppPreferences::boolForKey(QStringLiteral("VXStatistics_Collect"))};
    }

    std::unique_ptr<test::MessagesEnvironment> env;
    std::unique_ptr<VXFirstRun> firstRun;
    int called = 0;
};

TEST_F(VXFirstRunTest, TheSheetComesForANewInstallationOrAnUpgradeFromBefore15)
{
    // The limit is 1.5: 1.4.2 brings the sheet, 1.5 and 1.5.0 do not. Older stored versions are
    // replaced by the running one, while the last row expects 3.1.0 to stay as stored.
    const struct {
        const char *last; // null: never run
        bool sheet;
        const char *storedAfter;
    } rows[] = {
        {nullptr, true, PLENAR_VERSION}, {"1.4.2", true, PLENAR_VERSION}, {"1.5", false, PLENAR_VERSION},
        {"1.5.0", false, PLENAR_VERSION}, {PLENAR_VERSION, false, PLENAR_VERSION}, {"3.1.0", false, "3.1.0"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.last ? row.last : "never run");
        // An invalid QVariant stands for an installation that has never run.
        defaults().setObject(VXFirstRun::LastVersionRunKey, row.last ? QVariant(QString::fromLatin1(row.last)) : QVariant());
        // An instance does its check once, so each row needs a new one.
        firstRun = std::make_unique<VXFirstRun>();
        called = 0;
        firstRun->check([this] { ++called; });
        FirstRunSheet *sheet = env->widgets->firstRunSheet();
        EXPECT_EQ(sheet && sheet->isVisible(), row.sheet);
        EXPECT_EQ(called, row.sheet ? 0 : 1);
        // The new version is already stored while the sheet is still waiting for its answers.
        EXPECT_EQ(firstRun->lastVersionRun(), QString::fromLatin1(row.storedAfter));
        if (sheet && sheet->isVisible()) {
            answer(sheet, VXFirstRun::TagYes, VXFirstRun::TagYes);
            sheet->dismissButton()->click();
            QCoreApplication::processEvents();
            EXPECT_EQ(called, 1);
        }
        // A second check in the same run answers at once.
        firstRun->check([this] { ++called; });
        // One call came from the first check, by way of the sheet or directly, and one from this
        // check.
        EXPECT_EQ(called, 2);
    }
}

TEST_F(VXFirstRunTest, DismissIsEnabledOnlyOnceBothQuestionsAreAnswered)
{
    FirstRunSheet *sheet = startWithSheet();
    ASSERT_TRUE(sheet);
    EXPECT_FALSE(sheet->dismissButton()->isEnabled());
    // QButtonGroup reports -1 when no button is checked.
    EXPECT_EQ(sheet->checkingOnOff()->checkedId(), -1) << "no answer chosen at first";
    answer(sheet, VXFirstRun::TagYes, 0);
    EXPECT_FALSE(sheet->dismissButton()->isEnabled());
    EXPECT_EQ(firstRun->checkingTag(), int(VXFirstRun::TagYes));
    answer(sheet, 0, VXFirstRun::TagNo);
    EXPECT_TRUE(sheet->dismissButton()->isEnabled());
    EXPECT_TRUE(firstRun->enableDismiss());
    // The model drives the controls too.
    firstRun->setCheckingTag(VXFirstRun::TagNone);
    // The statistics answer is still No, so clearing the other one is enough to disable the
    // button. checkDismiss works this out again after the tag was set.
    firstRun->checkDismiss();
    EXPECT_EQ(sheet->checkingOnOff()->checkedId(), -1);
    EXPECT_FALSE(sheet->dismissButton()->isEnabled());
}

TEST_F(VXFirstRunTest, TheAnswersBecomeSettings)
{
    // The statistics answer goes into two settings alike. Rows after the first start from what the
    // row before wrote: the last one finds {true, false, false} and must turn it into {false,
    // true, true}, so all three values have to be written.
    const struct {
        int checking, stats;
        QList<bool> written;
    } rows[] = {
        {VXFirstRun::TagYes, VXFirstRun::TagYes, {true, true, true}},
        {VXFirstRun::TagNo, VXFirstRun::TagNo, {false, false, false}},
        {VXFirstRun::TagYes, VXFirstRun::TagNo, {true, false, false}},
        {VXFirstRun::TagNo, VXFirstRun::TagYes, {false, true, true}},
    };
    for (const auto &row : rows) {
        // Without a stored version the next instance takes this for a new installation and shows
        // the sheet again.
        defaults().removeObject(VXFirstRun::LastVersionRunKey);
        firstRun = std::make_unique<VXFirstRun>();
        called = 0;
        FirstRunSheet *sheet = startWithSheet();
        ASSERT_TRUE(sheet);
        answer(sheet, row.checking, row.stats);
        sheet->dismissButton()->click();
        QCoreApplication::processEvents();
        EXPECT_EQ(written(), row.written) << row.checking << " " << row.stats;
        EXPECT_EQ(called, 1);
        EXPECT_FALSE(firstRun->sheetShown());
    }
}

// A question left open counts as No. Escape after Yes to checking gives {true, false, false};
// closing with nothing answered gives three times false.
TEST_F(VXFirstRunTest, EscapeOrTheCloseButtonDismissWithTheAnswersShown)
{
    const struct {
        const char *how;
        int checking;
        QList<bool> written;
    } rows[] = {{"escape", VXFirstRun::TagYes, {true, false, false}}, {"close button", 0, {false, false, false}}};
    for (const auto &row : rows) {
        SCOPED_TRACE(row.how);
        defaults().removeObject(VXFirstRun::LastVersionRunKey);
        // The first row leaves this false. Setting it to true again makes sure that the false
        // expected below was written by this row.
        AppPreferences::setBool(true, QStringLiteral("VXStatistics_Collect"));
        firstRun = std::make_unique<VXFirstRun>();
        called = 0;
        // Closing may delete the sheet, and the QPointer then turns null, which the later test of
        // sheet relies on.
        QPointer<FirstRunSheet> sheet = startWithSheet();
        ASSERT_TRUE(sheet);
        answer(sheet, row.checking, 0);
        if (QByteArray(row.how) == "escape") {
            QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
            // sendEvent delivers the key directly and returns when it is handled, so the sheet
            // needs no keyboard focus.
            QCoreApplication::sendEvent(sheet, &escape);
        } else {
            sheet->close();
        }
        QCoreApplication::processEvents();
        EXPECT_EQ(called, 1) << "the waiting handler ran";
        EXPECT_EQ(written(), row.written);
        EXPECT_FALSE(firstRun->sheetShown());
        // Nothing that follows runs it again.
        if (sheet)
            sheet->dismissButton()->click();
        // dismiss must also be harmless when called directly after the sheet is done: the handler
        // has been used up and the count stays at 1.
        firstRun->dismiss();
        QCoreApplication::processEvents();
        EXPECT_EQ(called, 1);
    }
}

} // namespace
