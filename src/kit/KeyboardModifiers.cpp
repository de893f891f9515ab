/*
 * Turns the modifier keys reported by an installed query function into a bit mask and tests it.
 * The key tests go through currentFlags, which asks the query anew on each call.
 */
#include "KeyboardModifiers.h"

#include <QMutex>
#include <QMutexLocker>

namespace plenar {

namespace {

QMutex queryMutex;
KeyboardModifiers::Query &query()
{
    static KeyboardModifiers::Query q;
    return q;
}

} // namespace

void KeyboardModifiers::setQuery(Query q)
{
    QMutexLocker lock(&queryMutex);
    query() = std::move(q);
}

quint32 KeyboardModifiers::currentFlags()
{
    Query q;
    {
        QMutexLocker lock(&queryMutex);
        // Copied under the lock but called after its release, so a query that itself calls
        // setQuery does not deadlock.
        q = query();
    }
    if (!q)
        return 0;
    const Qt::KeyboardModifiers mods = q();
    quint32 flags = 0;
    if (mods & Qt::ShiftModifier)
        flags |= ShiftKeyMask;
    if (mods & Qt::ControlModifier)
        flags |= ControlKeyMask;
    if (mods & Qt::AltModifier)
        flags |= OptionKeyMask;
    if (mods & Qt::MetaModifier)
        flags |= CommandKeyMask;
    return flags;
}

bool KeyboardModifiers::shiftKeyDown()
{
    return currentFlags() & ShiftKeyMask;
}

bool KeyboardModifiers::optionKeyDown()
{
    return currentFlags() & OptionKeyMask;
}

bool KeyboardModifiers::modifierKeysDown(quint32 mask)
{
    // With Shift and Option held, ShiftKeyMask alone does not match; a mask of 0 asks that none of
    // the four is held.
    return (currentFlags() & DeviceIndependentMask) == mask;
}

} // namespace plenar
