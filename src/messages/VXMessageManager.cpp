/*
 * Passes settings straight through to a message checker, which holds their values, and steps in
 * only at the first unblock. That call is held until the first-run check calls back, and is then
 * repeated. Besides the two guarded pointers, firstCall_ is the only state kept here.
 */
#include "VXMessageManager.h"

#include "messages/VXFirstRun.h"
#include "messages/VXMessages.h"

#include <QCoreApplication>

namespace plenar {

VXMessageManager *VXMessageManager::sharedInstance()
{
    static QPointer<VXMessageManager> shared;
    if (!shared)
        shared = new VXMessageManager(VXMessages::sharedInstance(), VXFirstRun::sharedInstance(),
                                      QCoreApplication::instance());
    return shared;
}

VXMessageManager::VXMessageManager(VXMessages *messages, VXFirstRun *firstRun, QObject *parent)
    : QObject(parent), messages_(messages), firstRun_(firstRun)
{
}

void VXMessageManager::setBlockMessages(bool block)
{
    // firstCall_ is cleared before the check so that the repeated call from the callback skips
    // this branch and reaches messages_; left set, it would start the check again. A call with
    // true goes straight on and does not use up the first unblock.
    if (!block && firstCall_) {
        // Messages stay blocked until the first-run check is over.
        firstCall_ = false;
        const QPointer<VXMessageManager> self(this);
        firstRun_->check([self] {
            if (self)
                self->setBlockMessages(false);
        });
        return;
    }
    messages_->setBlockMessages(block);
}

bool VXMessageManager::blockMessages() const
{
    return messages_->blockMessages();
}

void VXMessageManager::setMessageID(const QString &messageID)
{
    messages_->setMessageID(messageID);
}

QString VXMessageManager::messageID() const
{
    return messages_->messageID();
}

void VXMessageManager::setAppStoreID(quint64 appStoreID)
{
    messages_->setAppStoreID(appStoreID);
}

quint64 VXMessageManager::appStoreID() const
{
    return messages_->appStoreID();
}

void VXMessageManager::setMessageOnlyWhenActive(bool flag)
{
    messages_->setMessageOnlyWhenActive(flag);
}

bool VXMessageManager::messageOnlyWhenActive() const
{
    return messages_->messageOnlyWhenActive();
}

void VXMessageManager::setModalMessaging(bool flag)
{
    messages_->setModalMessaging(flag);
}

bool VXMessageManager::modalMessaging() const
{
    return messages_->modalMessaging();
}

} // namespace plenar
