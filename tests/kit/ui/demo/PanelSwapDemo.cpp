// A window that swaps one panel for a larger one and holds the swap halfway,
// so the cross-fade can be looked at (scripts/screenshot-panel-swap.sh).
// Not part of the application.
#include "kit/ui/PanelView.h"

#include <QApplication>
#include <QLabel>
#include <QTimer>
#include <QVBoxLayout>
#include <QVariantAnimation>
#include <cstdio>

namespace {

QWidget *makePanel(const QString &title, const QString &text, QColor colour, QSize size)
{
    auto *panel = new QWidget;
    panel->setFixedSize(size);
    // A plain child widget paints its Window colour only when it fills its own background, so the
    // palette set below would not show without this.
    panel->setAutoFillBackground(true);
    QPalette p = panel->palette();
    p.setColor(QPalette::Window, colour);
    panel->setPalette(p);
    auto *layout = new QVBoxLayout(panel);
    auto *heading = new QLabel(title);
    QFont f = heading->font();
    f.setPointSize(22);
    f.setBold(true);
    heading->setFont(f);
    auto *body = new QLabel(text);
    body->setWordWrap(true);
    layout->addWidget(heading);
    layout->addWidget(body);
    layout->addStretch();
    return panel;
}

} // namespace

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    int holdSeconds = 10;
    const QStringList args = app.arguments();
    const int at = args.indexOf(QStringLiteral("--hold"));
    // The option needs a value after it, otherwise the 10 seconds stay. Text that is no number
    // becomes 0, which ends the hold at once.
    if (at >= 0 && at + 1 < args.size())
        holdSeconds = args.at(at + 1).toInt();

    QWidget window;
    window.setWindowTitle(QStringLiteral("Panel swap"));
    auto *banner = new QLabel(QStringLiteral("  Plenar"), &window);
    banner->setGeometry(0, 0, 360, 40);
    banner->setAutoFillBackground(true);
    QPalette bp = banner->palette();
    bp.setColor(QPalette::Window, QColor(40, 40, 60));
    bp.setColor(QPalette::WindowText, Qt::white);
    banner->setPalette(bp);
    auto *view = new plenar::PanelView(&window);
    view->setGeometry(0, 40, 360, 220);
    window.setGeometry(40, 40, 360, 260);

    QWidget *start = makePanel(QStringLiteral("Start"),
                               QStringLiteral("Choose a backup server and a destination disc."),
                               QColor(120, 180, 240), QSize(360, 220));
    QWidget *confirm = makePanel(QStringLiteral("Confirm"),
                                 QStringLiteral("The destination will be brought into line with the backups."),
                                 QColor(250, 170, 60), QSize(480, 380));
    view->showPanel(start);
    window.show();

    // Capturing locals by reference works because main() stays inside exec() while the timers run.
    QTimer::singleShot(500, &window, [&] {
        view->showPanel(confirm, [] { std::puts("done"); });
        // With no animation to hold, the lambda returns before the quit timer is set, and the
        // window stays until it is closed.
        QVariantAnimation *anim = view->animation();
        if (!anim)
            return;
        // Paused first, so the clock cannot move the animation on from the midpoint set next.
        anim->pause();
        anim->setCurrentTime(anim->duration() / 2);
        // No layout manages the banner, so its width has to be matched to the window's by hand.
        banner->resize(window.width(), banner->height());
        // The 300 ms leave time to repaint. Output to a pipe is buffered, so the flush gets the
        // word to a waiting reader at once.
        QTimer::singleShot(300, &window, [] {
            std::puts("halfway");
            std::fflush(stdout);
        });
        QTimer::singleShot(holdSeconds * 1000, &window, [anim] { anim->resume(); });
        // Both timers count from here: with the default hold the animation resumes after 10 s and
        // the program quits after 11.5 s.
        QTimer::singleShot(holdSeconds * 1000 + 1500, &app, &QApplication::quit);
    });
    return app.exec();
}
