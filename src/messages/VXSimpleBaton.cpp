/*
 * Lends one flag, guarded by a mutex, to a single holder at a time. A request never waits for the
 * holder: it is refused at once, and the notification sent after the hand-back tells the caller
 * when to ask again.
 */
#include "VXSimpleBaton.h"

#include "kit/DebugLog.h"
#include "kit/MainThread.h"

#include <QMutexLocker>
#include <mutex>
#include <stdexcept>

namespace plenar {

const QString VXSimpleBaton::AvailableNotification = QStringLiteral("VXSimpleBatonAvailableNotification");

VXSimpleBaton *VXSimpleBaton::sharedInstance()
{
    static std::once_flag once;
    static VXSimpleBaton *shared = nullptr;
    std::call_once(once, [] { shared = new VXSimpleBaton; });
    return shared;
}

bool VXSimpleBaton::request()
{
    {
        QMutexLocker lock(&mutex_);
        if (!inUse_) {
            inUse_ = true;
            return true;
        }
    }
    DebugLog::msg(QStringLiteral("VXSimpleBaton: request denied"));
    return false;
}

// The lock ends before the notification is queued, as request() takes the same mutex. Hand-backs
// in quick succession may share one notification, and several listeners may answer it, so each
// must request again.
void VXSimpleBaton::handback()
{
    {
        QMutexLocker lock(&mutex_);
        if (!inUse_)
            throw std::logic_error("VXSimpleBaton handed back without first being requested");
        inUse_ = false;
    }
    ThreadNotificationQueue::defaultQueue().enqueueNotification(
        Notification{AvailableNotification, this, {}}, NotificationQueue::PostWhenIdle,
        NotificationQueue::NotificationCoalescingOnName | NotificationQueue::NotificationCoalescingOnSender, {});
}

bool VXSimpleBaton::inUse() const
{
    QMutexLocker lock(&mutex_);
    return inUse_;
}

} // namespace plenar
