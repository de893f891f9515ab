// The confirmation and disc panels, driven offscreen.
#include "TestSupport.h"
#include "UiDriver.h"
#include "containers/ui/SandboxPanels.h"
#include "kit/Localized.h"

#include <QApplication>
#include <QDialogButtonBox>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <gtest/gtest.h>

using namespace plenar;
using namespace plenar::test;

namespace {

// Without a name the placeholder is replaced by nothing, which suits titles and button labels.
QString localized(const char *key, const QString &name = {})
{
    return appLocalizedString(QString::fromUtf8(key)).replace(QStringLiteral("%@"), name);
}

class SandboxPanelsTest : public ::testing::Test {
protected:
    // Lays out a folder with a space in its name and a subfolder, a sibling folder, a plain file
    // and a symbolic link to the first folder, so that wrong choices and other spellings of the
    // right one can be tried.
    void SetUp() override
    {
        disc = dir.qpath() + QStringLiteral("/Backup Disc");
        ASSERT_TRUE(QDir().mkpath(disc + QStringLiteral("/inside")));
        ASSERT_TRUE(QDir().mkpath(dir.qpath() + QStringLiteral("/Other")));
        writeFile(dir / "file.txt", "x");
        ASSERT_EQ(symlink((dir / "Backup Disc").c_str(), (dir / "link").c_str()), 0);
    }
    // Chooses an item of the panel's folder as a user would: picks it and presses the button.
    static void choose(QFileDialog *panel, const QString &name)
    {
        panel->selectFile(name);
        // Finds the button box by the object name Qt gives it inside its own file dialog, so this
        // works only with the widget dialog and not with a native one.
        auto *box = panel->findChild<QDialogButtonBox *>(QStringLiteral("buttonBox"));
        ASSERT_NE(box, nullptr);
        // Looks for the role and not the label, because the panels under test set their own accept
        // text.
        for (QAbstractButton *button : box->buttons())
            if (box->buttonRole(button) == QDialogButtonBox::AcceptRole)
                return button->click();
        ADD_FAILURE() << "the panel has no accept button";
    }

    TempDir dir;
    QString disc;
};

TEST_F(SandboxPanelsTest, NoConfirmationPanelForTheRootOrANonFileURL)
{
    EXPECT_EQ(confirmPanel(QUrl(QStringLiteral("https://example.invalid/disc"))), nullptr);
    EXPECT_EQ(confirmPanel(QUrl::fromLocalFile(QStringLiteral("/"))), nullptr);
    EXPECT_EQ(confirmPanel(QUrl::fromLocalFile(QStringLiteral("//"))), nullptr);
    // The root must be recognised by where the path leads: the link has a name and a parent folder
    // of its own, yet resolves to the root.
    ASSERT_EQ(symlink("/", (dir / "root").c_str()), 0);
    EXPECT_EQ(confirmPanel(QUrl::fromLocalFile(dir.qpath() + QStringLiteral("/root"))), nullptr);
}

TEST_F(SandboxPanelsTest, ConfirmationPanelOffersTheItemInItsFolder)
{
    // A trailing slash must not turn the disc itself into the panel's folder, and a path that does
    // not exist is treated as a file, since only an existing folder selects Directory mode.
    struct Case {
        QString path;
        QFileDialog::FileMode mode;
    } cases[] = {
        {disc, QFileDialog::Directory},
        {disc + QStringLiteral("/"), QFileDialog::Directory},
        {dir.qpath() + QStringLiteral("/file.txt"), QFileDialog::ExistingFile},
        {dir.qpath() + QStringLiteral("/missing"), QFileDialog::ExistingFile},
    };
    for (const Case &c : cases) {
        const auto panel = confirmPanel(QUrl::fromLocalFile(c.path));
        ASSERT_NE(panel, nullptr) << c.path.toStdString();
        EXPECT_EQ(panel->fileMode(), c.mode) << c.path.toStdString();
        // Both sides are made canonical because the temporary directory may itself be reached
        // through a symbolic link.
        EXPECT_EQ(QDir(panel->directory()).canonicalPath(), QDir(dir.qpath()).canonicalPath());
        EXPECT_EQ(panel->windowTitle(), localized("FileConfirmTitle"));
        EXPECT_EQ(panel->labelText(QFileDialog::Accept), localized("FileConfirmPrompt"));
        EXPECT_TRUE(panel->testOption(QFileDialog::ReadOnly)); // no new folders
    }
    const auto panel = confirmPanel(QUrl::fromLocalFile(disc));
    EXPECT_EQ(panel->message(), localized("FileConfirmMessage", QStringLiteral("Backup Disc")));
    EXPECT_TRUE(panel->message().contains(QStringLiteral("Backup Disc")));
}

TEST_F(SandboxPanelsTest, ConfirmationAcceptsTheVeryItemHoweverItIsWritten)
{
    const QString d = dir.qpath();
    // Acceptance depends on the resolved location, not on the text of the path: slashes, links and
    // dot segments do not matter, while a parent, a child or a sibling is refused. Backup and file
    // are mere beginnings of the asked names and must fail too, which rules out a prefix match.
    struct Case {
        QString asked, chosen;
        bool accepted;
    } cases[] = {
        {disc, disc, true},
        {disc, disc + QStringLiteral("/"), true},
        {disc + QStringLiteral("/"), disc, true},
        {disc, d + QStringLiteral("/link"), true},       // a symbolic link to it
        {d + QStringLiteral("/link/"), disc, true},      // asked through the link
        {disc, d + QStringLiteral("/./Backup Disc"), true},
        {disc, d + QStringLiteral("/Other"), false},
        {disc, disc + QStringLiteral("/inside"), false},
        {disc, d, false},
        {disc, d + QStringLiteral("/Backup"), false},
        {d + QStringLiteral("/file.txt"), d + QStringLiteral("/file.txt"), true},
        {d + QStringLiteral("/file.txt"), d + QStringLiteral("/file"), false},
    };
    for (const Case &c : cases) {
        // A delegate is bound to the one item it asks for, so each case needs its own.
        ConfirmSelectionPanelDelegate delegate(QUrl::fromLocalFile(c.asked));
        Error error;
        EXPECT_EQ(delegate.validateURL(nullptr, QUrl::fromLocalFile(c.chosen), &error), c.accepted)
            << c.asked.toStdString() << " <- " << c.chosen.toStdString();
        if (!c.accepted) {
            EXPECT_EQ(error.domain, ConfirmErrorDomain);
            EXPECT_EQ(error.code, -1);
            // cleanPath() drops a trailing slash; without that, fileName() would be empty for a
            // path such as "/Backup Disc/".
            EXPECT_EQ(error.description, QStringLiteral("Please select %1 or choose Cancel")
                                             .arg(QFileInfo(QDir::cleanPath(c.asked)).fileName()));
        }
    }
    ConfirmSelectionPanelDelegate delegate(QUrl::fromLocalFile(disc));
    // The error pointer is optional: a refusal without one must still return false.
    EXPECT_FALSE(delegate.validateURL(nullptr, QUrl(QStringLiteral("https://example.invalid/")), nullptr));
}

TEST_F(SandboxPanelsTest, UserMayChooseAgainAfterAWrongChoiceOnASheet)
{
    QWidget window;
    window.show();
    const auto panel = confirmPanel(QUrl::fromLocalFile(disc));
    ASSERT_NE(panel, nullptr);
    QString refusal;
    // The run is nested: sandboxRunModal() blocks, this handler picks the wrong folder, and the
    // refusal then opens a message box on top of the panel.
    whenModal("QFileDialog", [&](QWidget *w) {
        auto *shown = static_cast<QFileDialog *>(w);
        EXPECT_EQ(shown->parentWidget(), &window);
        EXPECT_EQ(shown->windowModality(), Qt::WindowModal);
        // Registered before the wrong choice is made, because clicking the accept button is what
        // brings up the message box.
        whenModal("QMessageBox", [&, shown](QWidget *m) {
            auto *box = static_cast<QMessageBox *>(m);
            refusal = box->text();
            // Dismissing the box lets the refused choice finish. The second choice is queued with
            // a zero timer so that it runs from the event loop and not from inside this handler.
            box->buttons().first()->click();
            // Still open: now the right one.
            QTimer::singleShot(0, shown, [&, shown] {
                EXPECT_TRUE(shown->isVisible());
                choose(shown, QStringLiteral("Backup Disc"));
            });
        });
        choose(shown, QStringLiteral("Other"));
    });
    // 1 stands for an accepted panel, and it is reached only through the second choice.
    EXPECT_EQ(sandboxRunModal(panel.get(), &window), 1);
    EXPECT_EQ(refusal, QStringLiteral("Please select Backup Disc or choose Cancel"));
    EXPECT_EQ(QDir(panel->URL().toLocalFile()).canonicalPath(), QDir(disc).canonicalPath());
}

TEST_F(SandboxPanelsTest, ConfirmerAnswersTheGrantedLocationOrNothing)
{
    SandboxPanelConfirmer *confirmer = SandboxPanelConfirmer::sharedConfirmer();
    EXPECT_EQ(SandboxAccessConfirmer::installed(), confirmer);
    QWidget window;
    window.show();
    // The confirmer is shared while the window is local to this test, so the pointer is cleared
    // again before the window goes away.
    confirmer->setWindow(&window);

    whenModal("QFileDialog", [&](QWidget *w) { choose(static_cast<QFileDialog *>(w), QStringLiteral("Backup Disc")); });
    const std::optional<QUrl> granted = confirmer->confirmAccess(disc);
    ASSERT_TRUE(granted);
    EXPECT_EQ(QDir(granted->toLocalFile()).canonicalPath(), QDir(disc).canonicalPath());

    whenModal("QFileDialog", [](QWidget *w) { static_cast<QFileDialog *>(w)->reject(); });
    // Rejecting the panel gives an empty optional. The next call gives one as well, but because
    // confirmPanel() makes no panel for the root.
    EXPECT_FALSE(confirmer->confirmAccess(disc));
    EXPECT_FALSE(confirmer->confirmAccess(QStringLiteral("/"))); // no panel at all
    confirmer->setWindow(nullptr);
}

TEST_F(SandboxPanelsTest, DiscPanelAcceptsOnlyAMountedVolume)
{
    PLENAR_REQUIRE_ROOT();
    const QString roots = dir.qpath() + QStringLiteral("/media");
    // Set before the panel is made, so that the temporary media folder counts as a place where
    // volumes appear.
    qputenv("PLENAR_VOLUME_ROOTS", roots.toLocal8Bit());
    const auto mount = Mount::tmpfs(1, (dir / "media") + "/Disc");
    ASSERT_NE(mount, nullptr);
    // Created after the mount, so the folder lies on the mounted volume; made earlier, it would be
    // hidden beneath it.
    ASSERT_TRUE(QDir().mkpath(roots + QStringLiteral("/Disc/folder")));
    ASSERT_TRUE(QDir().mkpath(roots + QStringLiteral("/plain")));

    const auto panel = diskPanel();
    EXPECT_EQ(panel->fileMode(), QFileDialog::Directory);
    EXPECT_EQ(panel->windowTitle(), localized("DiskSelectTitle"));
    EXPECT_EQ(panel->labelText(QFileDialog::Accept), localized("DiskSelectPrompt"));
    // Only the mount point itself passes, with or without a trailing slash. A folder inside the
    // volume, an unmounted neighbour and the folder that holds the volumes are all refused.
    struct Case {
        QString path;
        bool accepted;
    } cases[] = {
        {roots + QStringLiteral("/Disc"), true},
        {roots + QStringLiteral("/Disc/"), true},
        {roots + QStringLiteral("/Disc/folder"), false},
        {roots + QStringLiteral("/plain"), false}, // a folder, not a mounted volume
        {roots, false},
    };
    for (const Case &c : cases) {
        Error error;
        // Calls the delegate directly, so no dialog has to be shown or answered.
        EXPECT_EQ(panel->delegate()->validateURL(panel.get(), QUrl::fromLocalFile(c.path), &error), c.accepted)
            << c.path.toStdString();
        if (!c.accepted) {
            EXPECT_EQ(error.description, QStringLiteral("Please select a disk or choose Cancel"));
        }
    }
    // The variable belongs to the whole process and would otherwise carry over into later tests.
    qunsetenv("PLENAR_VOLUME_ROOTS");
}

} // namespace
