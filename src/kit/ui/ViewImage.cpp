#include "kit/ui/ViewImage.h"

#include "kit/KeyboardModifiers.h"

#include <QApplication>
#include <QEventLoop>
#include <QGraphicsOpacityEffect>
#include <QPainter>
#include <QVariantAnimation>
#include <QWidget>

namespace plenar {

QPixmap imageRepresentation(QWidget *view)
{
    // render() paints a hidden view as well, so its hidden flag is left alone
    // rather than flipped (showing a parentless view would open a window).
    // Transparent where the view draws nothing: the background is laid under
    // it separately, as the view's surroundings would show it.
    const qreal ratio = view->devicePixelRatioF();
    QPixmap image(view->size() * ratio);
    image.setDevicePixelRatio(ratio);
    image.fill(Qt::transparent);
    view->render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
    return image;
}

QColor findBackgroundColor(QWidget *view)
{
    for (QWidget *v = view; v; v = v->parentWidget()) {
        if (v->autoFillBackground())
            return v->palette().color(v->backgroundRole());
        if (v->isWindow())
            return v->palette().color(QPalette::Window);
    }
    return QApplication::palette().color(QPalette::Window);
}

QPixmap imageWithRespectTo(QWidget *view, QWidget *reference, bool includeBackground)
{
    const bool borrowPalette = !view->testAttribute(Qt::WA_SetPalette);
    if (borrowPalette)
        view->setPalette(reference->palette());
    QPixmap image = imageRepresentation(view);
    if (borrowPalette)
        view->setPalette(QPalette());
    if (!includeBackground)
        return image;

    // Colour behind, image over it: the colour shows only where the image is transparent.
    QPixmap opaque(image.size());
    opaque.setDevicePixelRatio(image.devicePixelRatio());
    opaque.fill(findBackgroundColor(reference));
    QPainter painter(&opaque);
    painter.drawPixmap(0, 0, image);
    painter.end();
    return opaque;
}

void swapIn(QWidget *in, QWidget *out)
{
    if (!in->window()->isVisible()) {
        in->setVisible(true);
        out->setVisible(false);
        return;
    }
    if (!in->isHidden() && out->isHidden())
        return;

    auto *fadeIn = new QGraphicsOpacityEffect(in);
    auto *fadeOut = new QGraphicsOpacityEffect(out);
    fadeIn->setOpacity(0.0);
    fadeOut->setOpacity(1.0);
    in->setGraphicsEffect(fadeIn);
    out->setGraphicsEffect(fadeOut);
    in->setVisible(true);

    QVariantAnimation fade;
    fade.setStartValue(0.0);
    fade.setEndValue(1.0);
    fade.setDuration(KeyboardModifiers::shiftKeyDown() ? 5000 : 500);
    fade.setEasingCurve(QEasingCurve::InQuad);
    QObject::connect(&fade, &QVariantAnimation::valueChanged, fadeIn, [fadeIn, fadeOut](const QVariant &v) {
        fadeIn->setOpacity(v.toDouble());
        fadeOut->setOpacity(1.0 - v.toDouble());
    });
    // The caller waits for the fade; the user's input waits with it.
    QEventLoop loop;
    QObject::connect(&fade, &QVariantAnimation::finished, &loop, &QEventLoop::quit);
    fade.start();
    loop.exec(QEventLoop::ExcludeUserInputEvents);

    out->setVisible(false);
    in->setGraphicsEffect(nullptr);
    out->setGraphicsEffect(nullptr);
}

} // namespace plenar
