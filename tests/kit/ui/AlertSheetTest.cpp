#include "kit/ui/AlertSheet.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QKeyEvent>
#include <QLabel>
#include <QMainWindow>
#include <QTimer>
#include <gtest/gtest.h>
#include <functional>

using namespace plenar;

namespace {

// What the alert looked like when it came up.
struct Seen {
    // Tells an alert that never came from one that happens to match the defaults below.
    bool shown = false;
    QString text, informative;
    QStringList buttons, tips;
    QWidget *parent = nullptr;
    Qt::WindowModality modality = Qt::NonModal;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    // The state of the box when the alert came up, recorded before the test's action can toggle
    // it.
    bool hasCheckBox = false, checked = false;
    QString checkText, checkTip;
    // Starting from AutoText means that a label that isn't found can't pass for plain text.
    Qt::TextFormat textFormat = Qt::AutoText, informativeFormat = Qt::AutoText;
};

// Searches the top-level widgets, where a message box is listed even when it has a parent, since a
// dialog is a window of its own. Returns null when no box is visible.
QMessageBox *visibleAlert()
{
    for (QWidget *w : QApplication::topLevelWidgets())
        if (auto *box = qobject_cast<QMessageBox *>(w); box && box->isVisible())
            return box;
    return nullptr;
}

// Once the next alert is up: records it, then acts on it. An alert that
// never comes leaves seen->shown false; one left unanswered is rejected.
void whenAlertShows(Seen *seen, std::function<void(QMessageBox *)> act)
{
    // Timer and counter live on the heap because this function returns before the first tick.
    auto *timer = new QTimer;
    auto *tries = new int(0);
    QObject::connect(timer, &QTimer::timeout, [=] {
        QMessageBox *box = visibleAlert();
        if (!box) {
            if (++*tries > 300) {
                timer->deleteLater();
                delete tries;
            }
            return;
        }
        // Stopped before acting, so the same alert isn't handled twice; the counter can go because
        // no later tick reads it.
        timer->stop();
        timer->deleteLater();
        delete tries;
        seen->shown = true;
        seen->text = box->text();
        seen->informative = box->informativeText();
        for (QAbstractButton *b : box->buttons()) {
            seen->buttons << b->text();
            seen->tips << b->toolTip();
        }
        seen->parent = box->parentWidget();
        seen->modality = box->windowModality();
        seen->icon = box->icon();
        // Null when the alert has no check box, which leaves the check box fields at their
        // defaults.
        if (QCheckBox *c = box->checkBox()) {
            seen->hasCheckBox = true;
            seen->checked = c->isChecked();
            seen->checkText = c->text();
            seen->checkTip = c->toolTip();
        }
        // Qt's message box keeps its two texts in labels with these object names, so reading the
        // labels shows the format in effect for each. The informative label exists just when there
        // is an informative text.
        if (auto *l = box->findChild<QLabel *>(QStringLiteral("qt_msgbox_label")))
            seen->textFormat = l->textFormat();
        if (auto *l = box->findChild<QLabel *>(QStringLiteral("qt_msgbox_informativelabel")))
            seen->informativeFormat = l->textFormat();
        act(box);
        // Without this, an action that doesn't close the box would leave the blocked call waiting
        // for ever.
        if (box->isVisible())
            box->reject();
    });
    // Looks every 10 milliseconds and allows 300 empty looks, about three seconds of waiting.
    timer->start(10);
}

// Builds an action for whenAlertShows that presses the button with this title. With check set it
// flips the check box first, because the click closes the alert; a box that starts checked
// therefore ends unchecked. Both arguments are copied, as the action runs after this function has
// returned.
std::function<void(QMessageBox *)> click(const QString &title, bool check = false)
{
    return [=](QMessageBox *box) {
        if (check && box->checkBox())
            box->checkBox()->setChecked(!box->checkBox()->isChecked());
        for (QAbstractButton *b : box->buttons())
            if (b->text() == title) {
                // The alert is answered now, so the remaining buttons are left alone and the
                // failure below is skipped.
                b->click();
                return;
            }
        // The box stays open in this case; whenAlertShows then rejects it, so the test goes on and
        // reports the missing title.
        ADD_FAILURE() << "no button " << title.toStdString();
    };
}

class AlertSheetTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Fixes the answer to whether the application is active, so the tests don't depend on
        // which program has the focus. The background test replaces it.
        Alert::setApplicationActiveTest([] { return true; });
        window.setWindowTitle(QStringLiteral("Main"));
        window.resize(400, 300);
        window.show();
    }
    // The active test is shared by the whole process, so it is taken out again.
    void TearDown() override { Alert::setApplicationActiveTest({}); }
    QMainWindow window;
};

const QString OK = QStringLiteral("OK");
const QString Cancel = QStringLiteral("Cancel");

} // namespace

TEST_F(AlertSheetTest, EachButtonOfTheChainGivesItsAnswer)
{
    using Show = std::function<bool()>;
    // The tags would make Qt's automatic detection treat this as rich text, which gives the check
    // on the label format something to catch.
    const QString msg = QStringLiteral("Copy <b>everything</b>?");
    // The call is wrapped in a function so that it runs only after its answer has been scheduled.
    // The style number picks the icon: 0 gives Warning, 1 Information and 2 Critical. The first
    // button answers true and the second false.
    struct Case {
        const char *what;
        Show show;
        QString press;
        bool answer;
        QStringList buttons;
        QMessageBox::Icon icon;
        QString informative;
    } cases[] = {
        {"own titles, first", [&] { return showModalAlertSheetWithStyle(0, &window, msg, QStringLiteral("info"), QStringLiteral("Go"), QStringLiteral("Stop")); },
         QStringLiteral("Go"), true, {QStringLiteral("Go"), QStringLiteral("Stop")}, QMessageBox::Warning, QStringLiteral("info")},
        {"own titles, second", [&] { return showModalAlertSheetWithStyle(1, &window, msg, QStringLiteral("info"), QStringLiteral("Go"), QStringLiteral("Stop")); },
         QStringLiteral("Stop"), false, {QStringLiteral("Go"), QStringLiteral("Stop")}, QMessageBox::Information, QStringLiteral("info")},
        {"own title, no cancel", [&] { return showModalAlertSheetWithStyle(2, &window, msg, QStringLiteral("Go"), std::nullopt); },
         QStringLiteral("Go"), true, {QStringLiteral("Go")}, QMessageBox::Critical, QString()},
        {"OK only", [&] { return showModalAlertSheetWithStyle(0, &window, msg, QStringLiteral("i"), false); },
         OK, true, {OK}, QMessageBox::Warning, QStringLiteral("i")},
        {"OK of OK and Cancel", [&] { return showModalAlertSheetWithStyle(0, &window, msg, true); },
         OK, true, {OK, Cancel}, QMessageBox::Warning, QString()},
        {"Cancel of OK and Cancel", [&] { return showModalAlertSheetWithStyle(0, &window, msg, true); },
         Cancel, false, {OK, Cancel}, QMessageBox::Warning, QString()},
        {"critical OK", [&] { return showModalCriticalAlertSheetForWindow(&window, msg, true); },
         OK, true, {OK, Cancel}, QMessageBox::Critical, QString()},
        {"critical Cancel", [&] { return showModalCriticalAlertSheetForWindow(&window, msg, true); },
         Cancel, false, {OK, Cancel}, QMessageBox::Critical, QString()},
        {"critical, one button", [&] { return showModalCriticalAlertSheetForWindow(&window, msg, false); },
         OK, true, {OK}, QMessageBox::Critical, QString()},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Seen seen;
        whenAlertShows(&seen, click(c.press));
        EXPECT_EQ(c.show(), c.answer);
        // Without an alert the record holds nothing but defaults, so comparing it further would
        // say nothing.
        ASSERT_TRUE(seen.shown);
        EXPECT_EQ(seen.buttons, c.buttons);
        EXPECT_EQ(seen.icon, c.icon);
        EXPECT_EQ(seen.text, msg);
        EXPECT_EQ(seen.informative, c.informative);
        // A sheet: window-modal on the given window; markup stays text.
        EXPECT_EQ(seen.parent, &window);
        EXPECT_EQ(seen.modality, Qt::WindowModal);
        EXPECT_EQ(seen.textFormat, Qt::PlainText);
        // With no informative text there is no label to read, and the recorded format would still
        // be AutoText.
        if (!c.informative.isEmpty()) {
            EXPECT_EQ(seen.informativeFormat, Qt::PlainText);
        }
    }
    // Each call has to close its own alert before it returns.
    EXPECT_EQ(visibleAlert(), nullptr);
}

TEST_F(AlertSheetTest, EscapeAnswersTheSecondButtonAndReturnTheFirst)
{
    for (auto [key, answer] : {std::pair{Qt::Key_Escape, false}, std::pair{Qt::Key_Return, true}}) {
        Seen seen;
        // The key is copied under the same name because a structured binding can't be captured
        // directly before C++20.
        whenAlertShows(&seen, [key = key](QMessageBox *box) {
            QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier);
            // Sent to the box itself, so the key takes the same way through the dialog's default
            // and escape buttons as a typed one.
            QApplication::sendEvent(box, &press);
        });
        EXPECT_EQ(showModalAlertSheetWithStyle(0, &window, QStringLiteral("m"), true), answer);
        EXPECT_TRUE(seen.shown);
    }
}

TEST_F(AlertSheetTest, InBackgroundWithoutDelegateTheAlertStandsFree)
{
    // Takes the place of the answer from SetUp for the rest of this test, including the part with
    // a delegate.
    Alert::setApplicationActiveTest([] { return false; });
    for (const QString &press : {OK, Cancel}) {
        Seen seen;
        whenAlertShows(&seen, click(press));
        // Standing free changes the parent and the modality but not the answer: OK still gives
        // true and Cancel false.
        EXPECT_EQ(showModalAlertSheetWithStyle(0, &window, QStringLiteral("m"), true), press == OK);
        ASSERT_TRUE(seen.shown);
        EXPECT_EQ(seen.parent, nullptr);
        EXPECT_EQ(seen.modality, Qt::ApplicationModal);
    }

    // With a modal delegate the sheet is used all the same.
    QObject delegate;
    for (const QString &press : {OK, Cancel}) {
        Alert alert;
        alert.setMessageText(QStringLiteral("m"));
        alert.addButtonWithTitle(OK);
        alert.addButtonWithTitle(Cancel);
        Seen seen;
        whenAlertShows(&seen, click(press));
        EXPECT_EQ(alert.runSheetModalForWindow(&window, &delegate),
                  press == OK ? AlertFirstButtonReturn : AlertSecondButtonReturn);
        ASSERT_TRUE(seen.shown);
        EXPECT_EQ(seen.parent, &window);
        EXPECT_EQ(seen.modality, Qt::WindowModal);
    }
}

TEST_F(AlertSheetTest, ThreeButtonsAnswerTheirCodes)
{
    const QStringList titles{QStringLiteral("A"), QStringLiteral("B"), QStringLiteral("C")};
    for (qsizetype i = 0; i < titles.size(); ++i) {
        Alert alert;
        alert.setMessageText(QStringLiteral("m"));
        for (const QString &t : titles)
            alert.addButtonWithTitle(t);
        Seen seen;
        whenAlertShows(&seen, click(titles[i]));
        // The codes follow each other in the order the buttons were added: A gives
        // AlertFirstButtonReturn, B one more and C two more.
        EXPECT_EQ(alert.runSheetModalForWindow(&window), AlertFirstButtonReturn + i);
    }
}

TEST_F(AlertSheetTest, SuppressionBox)
{
    for (bool check : {true, false}) {
        SCOPED_TRACE(check);
        Seen seen;
        whenAlertShows(&seen, click(OK, check));
        // The result is the state of the check box, not the button: OK is pressed in both rounds,
        // and the answer is true just when the box was ticked.
        EXPECT_EQ(showModalSuppressibleWarningForWindow(&window, QStringLiteral("m"), QStringLiteral("i")), check);
        ASSERT_TRUE(seen.shown);
        EXPECT_TRUE(seen.hasCheckBox);
        // False in both rounds, as the record is taken before the click ticks the box.
        EXPECT_FALSE(seen.checked);
        EXPECT_EQ(seen.buttons, QStringList{OK});
        EXPECT_EQ(seen.icon, QMessageBox::Information);
    }

    // The final state is the starting one, flipped if toggle is set: checked and toggled ends
    // unchecked. The button pressed has no part in it, so the box is reported with the second
    // button too.
    struct Case {
        const char *what;
        bool suppressChecked, toggle;
        QString press;
        qint64 code;
        bool checked;
    } cases[] = {
        {"left checked, first", true, false, QStringLiteral("Keep"), AlertFirstButtonReturn, true},
        {"left checked, second", true, false, QStringLiteral("Drop"), AlertSecondButtonReturn, true},
        {"unchecked by the user", true, true, QStringLiteral("Keep"), AlertFirstButtonReturn, false},
        {"checked by the user", false, true, QStringLiteral("Drop"), AlertSecondButtonReturn, true},
        {"left unchecked", false, false, QStringLiteral("Keep"), AlertFirstButtonReturn, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Seen seen;
        whenAlertShows(&seen, click(c.press, c.toggle));
        // Returns the button's code together with the final state of the check box. The missing
        // informative text has to show as an empty one.
        const auto [code, checked] = showModalAlertSheetWithStyle(
            2, &window, QStringLiteral("m"), std::nullopt, QStringLiteral("Keep"), QStringLiteral("keeps it"),
            QStringLiteral("Drop"), QStringLiteral("drops it"), QStringLiteral("Always"), QStringLiteral("never ask"),
            c.suppressChecked);
        EXPECT_EQ(code, c.code);
        EXPECT_EQ(checked, c.checked);
        ASSERT_TRUE(seen.shown);
        EXPECT_EQ(seen.checked, c.suppressChecked);
        EXPECT_EQ(seen.buttons, (QStringList{QStringLiteral("Keep"), QStringLiteral("Drop")}));
        EXPECT_EQ(seen.tips, (QStringList{QStringLiteral("keeps it"), QStringLiteral("drops it")}));
        EXPECT_EQ(seen.checkText, QStringLiteral("Always"));
        EXPECT_EQ(seen.checkTip, QStringLiteral("never ask"));
        EXPECT_EQ(seen.informative, QString());
        EXPECT_EQ(seen.icon, QMessageBox::Critical);
    }

    // One button only when no second title is given.
    Seen seen;
    whenAlertShows(&seen, click(QStringLiteral("Keep")));
    // The result is ignored here, since this case is about which controls appear. The check box is
    // there even though neither its title nor its tip is given.
    showModalAlertSheetWithStyle(0, &window, QStringLiteral("m"), QStringLiteral("i"), QStringLiteral("Keep"),
                                 std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, false);
    EXPECT_EQ(seen.buttons, QStringList{QStringLiteral("Keep")});
    EXPECT_TRUE(seen.hasCheckBox);
}

TEST_F(AlertSheetTest, ASheetThatDoesNotWaitAnswersThroughItsCompletion)
{
    for (const QString &press : {QStringLiteral("One"), QStringLiteral("Two"), QStringLiteral("Three")}) {
        auto *alert = new Alert;
        alert->setMessageText(QStringLiteral("m"));
        for (const char *title : {"One", "Two", "Three"})
            alert->addButtonWithTitle(QString::fromLatin1(title));
        QPointer<QMessageBox> box = &alert->box();
        std::optional<qint64> answer;
        alert->beginSheetModalForWindow(&window, [&](qint64 code) {
            EXPECT_FALSE(box->isVisible()) << "ordered out first";
            answer = code;
        });
        ASSERT_TRUE(box->isVisible()) << "the call returns with the sheet up";
        EXPECT_EQ(box->parentWidget(), &window);
        EXPECT_EQ(box->windowModality(), Qt::WindowModal);
        EXPECT_FALSE(answer);
        click(press)(box);
        ASSERT_TRUE(answer);
        EXPECT_EQ(*answer, press == QStringLiteral("One")     ? AlertFirstButtonReturn
                           : press == QStringLiteral("Two") ? AlertSecondButtonReturn
                                                            : AlertThirdButtonReturn);
        QCoreApplication::processEvents();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        EXPECT_FALSE(box) << "the alert goes with its sheet";
    }

    // Its window going away takes it along, without an answer.
    auto other = std::make_unique<QMainWindow>();
    other->show();
    auto *alert = new Alert;
    QPointer<QMessageBox> box = &alert->box();
    bool answered = false;
    alert->beginSheetModalForWindow(other.get(), [&](qint64) { answered = true; });
    other.reset();
    EXPECT_FALSE(box);
    EXPECT_FALSE(answered);
}
