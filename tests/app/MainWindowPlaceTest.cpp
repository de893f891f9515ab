/*
 * Tests where the main window appears, how an empty banner is filled and how the help book opens
 * at an anchor. The window test goes through three launches that share the stored corner, so their
 * order matters. The tests delete the application delegate when they are done with it, so that the
 * next launch or test does not meet the old one.
 */
#include "app/HelpBook.h"
#include "app/MainWindow.h"
#include "app/QMRAppDelegate.h"
#include "app/WindowStateEmulation.h"
#include "kit/AppPreferences.h"
#include "kit/DebugLog.h"
#include "platform/core/UserDefaults.h"

#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QScreen>
#include <gtest/gtest.h>
#include <limits>

using namespace plenar;

// The left and top edges belong to a screen, the right and bottom edges do not. For the first
// frame that means 0 <= x < 800 and 40 < y <= 600, so y 40 is off and 41 is on.
TEST(WindowStateEmulation, OnScreenTest)
{
    // Visible frames in stored (y-up) coordinates: x 0..800, y 40..600; a second screen to the right.
    const QList<QRectF> frames{QRectF(0, 40, 800, 560), QRectF(800, 0, 400, 300)};
    constexpr double far = std::numeric_limits<double>::max();
    struct Case {
        QPointF point;
        bool on;
    } cases[] = {
        {{100, 300}, true},
        {{100, 600}, true},  // exactly on the top edge
        {{100, 40}, false},  // exactly on the bottom edge
        {{100, 41}, true},
        {{100, 601}, false}, // one above the top edge
        {{0, 300}, true},    // left edge in
        {{799.5, 300}, true},
        {{1000, 300}, true}, // the second screen's top edge
        {{1200, 100}, false}, // right edge out
        {{-1, 300}, false},
        {{far, far}, false},  // no stored corner
    };
    for (const Case &c : cases)
        EXPECT_EQ(WindowStateEmulation::isPointOnScreen(c.point, frames), c.on)
            << c.point.x() << "," << c.point.y();
    // With no screens at all, no point is on screen.
    EXPECT_FALSE(WindowStateEmulation::isPointOnScreen({1, 1}, {}));
}

// Launches three times: with no corner stored, with the corner saved by the first launch, and with
// a corner far off any screen.
TEST(WindowStateEmulation, CornerSavedAtFirstCloseAndRestoredAtLaunch)
{
    // A corner left by an earlier run would keep the first launch from being centred.
    UserDefaults::standard().removeObject(QStringLiteral("MainWindowTopLeft"));
    const QRect avail = QGuiApplication::primaryScreen()->availableGeometry();
    QPoint centred;
    {
        MainInterface ui = loadMainInterface();
        finishLaunching(ui);
        // No corner stored: centred.
        centred = ui.window->frameGeometry().topLeft();
        // Halving the width and taking the centre both round to whole pixels, so a few pixels of
        // difference are allowed.
        EXPECT_NEAR(centred.x() + ui.window->frameGeometry().width() / 2, avail.center().x(), 10);

        ui.window->move(avail.x() + 30, avail.y() + 20);
        ASSERT_TRUE(ui.window->close());
        // The corner is stored with y pointing up, so it is converted back before it is compared
        // with a position on the screen.
        const QPointF stored = AppPreferences::pointForKey(QStringLiteral("MainWindowTopLeft"));
        EXPECT_EQ(WindowStateEmulation::fromStored(stored).toPoint(), QPoint(avail.x() + 30, avail.y() + 20));
        // Only the first close of the run saves it.
        ui.window->show();
        ui.window->move(avail.x() + 70, avail.y() + 60);
        ASSERT_TRUE(ui.window->close());
        // The second close was at another place, so an unchanged value shows that nothing was
        // saved again.
        EXPECT_EQ(AppPreferences::pointForKey(QStringLiteral("MainWindowTopLeft")), stored);
        // Window and delegate are both taken down here, so the next block is a launch of its own
        // with only the stored corner left over.
        ui.window.reset();
        delete ui.delegate;
    }
    {
        MainInterface ui = loadMainInterface();
        finishLaunching(ui);
        EXPECT_EQ(ui.window->frameGeometry().topLeft(), QPoint(avail.x() + 30, avail.y() + 20));
        ui.window.reset();
        delete ui.delegate;
    }
    {
        // A corner on no screen leaves the window centred.
        AppPreferences::setPoint({-5000, -5000}, QStringLiteral("MainWindowTopLeft"));
        // The corner is stored before the interface is loaded, so the launch finds it. The result
        // is compared with the place the first launch chose.
        MainInterface ui = loadMainInterface();
        finishLaunching(ui);
        EXPECT_EQ(ui.window->frameGeometry().topLeft(), centred);
        ui.window.reset();
        delete ui.delegate;
    }
}

TEST(MainWindowBanner, AnEmptyBannerIsReplacedFromTheResources)
{
    QMRAppDelegate *delegate = QMRAppDelegate::sharedInstance();
    QWidget window;
    QLabel banner(&window);
    // Both are set before awakeFromNib(), which looks at the banner and replaces its picture if it
    // is empty.
    delegate->setWindow(&window);
    delegate->setBannerImage(&banner);
    delegate->awakeFromNib();
    EXPECT_FALSE(banner.pixmap().isNull());
    // The size shows that the expected picture was loaded, not just any.
    EXPECT_EQ(banner.pixmap().size(), QSize(600, 110));
    QFile log(DebugLog::getLogFile());
    ASSERT_TRUE(log.open(QIODevice::ReadOnly));
    const QByteArray text = log.readAll();
    EXPECT_TRUE(text.contains(": original image: "));
    EXPECT_TRUE(text.contains(": replacement URL: qrc:/images/BannerPlenar.png"));
    EXPECT_TRUE(text.contains(" #1"));
    // Deleted while the window and the banner, which live on the stack, still exist.
    delete delegate;
}

namespace {

// Stands in for the desktop's file handler. QDesktopServices calls the slot by its name, so the
// class needs Q_OBJECT and the moc include at the end of the file.
class UrlRecorder : public QObject {
    Q_OBJECT
public:
    QList<QUrl> opened;
public Q_SLOTS:
    void open(const QUrl &url) { opened << url; }
};

} // namespace

TEST(HelpBook, AnchorOpensThePageAtItsPlace)
{
    UrlRecorder recorder;
    // From here on file URLs go to the recorder and no browser is started.
    QDesktopServices::setUrlHandler(QStringLiteral("file"), &recorder, "open");

    QMRAppDelegate::sharedInstance()->showSupportHelp();
    // Must hold before the first element is used.
    ASSERT_EQ(recorder.opened.size(), 1);
    const QString page = recorder.opened[0].toLocalFile();
    QFile f(page);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    // What is opened is not the book itself but a page pointing on to the anchor in index.html.
    EXPECT_TRUE(f.readAll().contains("url=index.html#copy"));
    // The book beside it has the anchor.
    QFile index(QFileInfo(page).dir().filePath(QStringLiteral("index.html")));
    ASSERT_TRUE(index.open(QIODevice::ReadOnly));
    EXPECT_TRUE(index.readAll().contains("id=\"copy\""));

    // No book, or a name that is not a plain anchor: nothing opens.
    EXPECT_FALSE(HelpBook(QStringLiteral(":/no-such-book")).openAnchor(QStringLiteral("copy")));
    // An empty name, a path upwards, a space, markup and a slash: each is refused.
    for (const char *bad : {"", "../x", "a b", "copy\"><script>", "a/b"})
        EXPECT_FALSE(HelpBook().openAnchor(QString::fromLatin1(bad))) << bad;
    // Still the one URL from the start, so the refused calls opened nothing.
    EXPECT_EQ(recorder.opened.size(), 1);
    // The recorder lives on the stack and must not be called after the test.
    QDesktopServices::unsetUrlHandler(QStringLiteral("file"));
    delete QMRAppDelegate::sharedInstance();
}

#include "MainWindowPlaceTest.moc"
