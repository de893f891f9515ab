/*
 * Runs a caller's block at once or holds it back until the first-run sheet has ended. check()
 * compares the running version with the recorded one and keeps the block in handler_ while the
 * sheet is open. dismiss() stores the two answers and asks the interface to close the sheet, whose
 * end callback leads to didEndSheet(), where the block is released. The tags feed checkDismiss(),
 * which decides whether dismissing is enabled.
 */
#include "VXFirstRun.h"

#include "messages/MessagesInterface.h"

#include "kit/AppPreferences.h"
#include "kit/DebugLog.h"
#include "kit/VXVersionUtilities.h"
#include "platform/core/UserDefaults.h"

#include <QCoreApplication>
#include <QPointer>
#include <utility>

namespace plenar {

const QString VXFirstRun::LastVersionRunKey = QStringLiteral("VXFirstRun.LastVersionRun");

VXFirstRun *VXFirstRun::sharedInstance()
{
    static QPointer<VXFirstRun> shared;
    if (!shared)
        shared = new VXFirstRun(QCoreApplication::instance());
    return shared;
}

VXFirstRun::VXFirstRun(QObject *parent) : QObject(parent)
{
    setEnableDismiss(false);
    setCheckingTag(TagNone);
    setStatsTag(TagNone);
}

QString VXFirstRun::lastVersionRun() const
{
    const QVariant v = UserDefaults::standard().object(LastVersionRunKey);
    // A value of another type reads as empty, the same as no recorded version.
    return v.typeId() == QMetaType::QString ? v.toString() : QString();
}

void VXFirstRun::setLastVersionRun(const QString &version)
{
    UserDefaults::standard().setObject(LastVersionRunKey, version);
}

void VXFirstRun::check(std::function<void()> block)
{
    if (doneCheck_) {
        block();
        return;
    }
    doneCheck_ = true;
    const QString running = QStringLiteral(PLENAR_VERSION);
    AppPreferences::firstRunOfVersion(running, lastVersionRun());
    // The migration may have brought a last version over.
    const QString last = lastVersionRun();
    // last was read before the new version is recorded, so the 1.5 test below still sees the
    // previous one: 1.4 leads to the sheet, 1.6 does not.
    if (isNewerVersionString(running, last)) {
        setLastVersionRun(running);
        if (isOlderVersionString(last, QStringLiteral("1.5"))) {
            if (MessagesInterface *ui = MessagesInterface::shared()) {
                // State is set before the sheet begins, since didEndSheet ignores a call that
                // comes while sheetShown_ is false.
                handler_ = std::move(block);
                sheetShown_ = true;
                const QPointer<VXFirstRun> self(this);
                ui->beginFirstRunSheet(this, [self] {
                    if (self)
                        self->didEndSheet();
                });
                return;
            }
            DebugLog::log(QStringLiteral("first run: no window to show the first-run sheet in\n"));
        }
    }
    block();
}

void VXFirstRun::checkDismiss()
{
    setEnableDismiss(checkingTag_ != TagNone && statsTag_ != TagNone);
}

void VXFirstRun::dismiss()
{
    if (!sheetShown_ || dismissed_)
        return;
    dismissed_ = true;
    // Only TagYes counts as consent; TagNo and TagNone are both stored as false.
    const bool checking = checkingTag_ == TagYes;
    const bool stats = statsTag_ == TagYes;
    AppPreferences::setBool(checking, QStringLiteral("VXMessages_CheckAutomatically"));
    AppPreferences::setBool(stats, QStringLiteral("VXStatistics_CollectNeedsInstall"));
    AppPreferences::setBool(stats, QStringLiteral("VXStatistics_Collect"));
    if (MessagesInterface *ui = MessagesInterface::shared())
        ui->endFirstRunSheet();
    else
        didEndSheet();
}

void VXFirstRun::didEndSheet()
{
    if (!sheetShown_)
        return;
    sheetShown_ = false;
    // The handler is moved out before it runs, so it is called once and handler_ is already empty
    // if it calls back into this object.
    if (std::function<void()> handler = std::exchange(handler_, {}))
        handler();
}

void VXFirstRun::setEnableDismiss(bool flag)
{
    enableDismiss_ = flag;
    Q_EMIT enableDismissChanged(flag);
}

void VXFirstRun::setCheckingTag(int tag)
{
    checkingTag_ = tag;
    Q_EMIT checkingTagChanged(tag);
}

void VXFirstRun::setStatsTag(int tag)
{
    statsTag_ = tag;
    Q_EMIT statsTagChanged(tag);
}

} // namespace plenar
