/*
 * Tells whether Shift is held, asking an installed query first and otherwise the keyboard through
 * Qt. Both functions share one query, empty at the start.
 */
#include "kit/ui/AnimationShift.h"

#include <QGuiApplication>

namespace plenar {

namespace {
std::function<bool()> &shiftQuery()
{
    static std::function<bool()> query;
    return query;
}
} // namespace

bool animationShiftKeyDown()
{
    if (shiftQuery())
        return shiftQuery()();
    return QGuiApplication::queryKeyboardModifiers().testFlag(Qt::ShiftModifier);
}

void setAnimationShiftKeyQuery(std::function<bool()> query) { shiftQuery() = std::move(query); }

} // namespace plenar
