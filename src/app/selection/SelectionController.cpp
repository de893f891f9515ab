/*
 * Fills two pop-up menus with containers and keeps one selection for each. A rebuild goes through
 * buildMenu and then fixupSelection, which keeps the old choice or finds a replacement; a
 * replacement, like a choice made by the user, goes through a confirmAndNotify method before it is
 * stored. The destination menu is built against the source selection, so the source has to be
 * settled first. The delegate decides what is left out or disabled and may reject a selection. The
 * first four rows of each menu are placeholders and survive a rebuild.
 */
#include "SelectionController.h"

#include "app/QMRAppDelegate.h"
#include "containers/DiscVolume.h"
#include "containers/TimeMachineVolume.h"
#include "kit/DebugLog.h"
#include "kit/ui/WidgetExtensions.h"

#include <QIcon>
#include <QStandardItemModel>

namespace plenar {

QString describeContainer(const FileContainer *container)
{
    if (!container)
        return QStringLiteral("(null)");
    // The class name loses its namespace, so "plenar::DiscVolume" is logged as "DiscVolume".
    // Passing all three values to one arg() call keeps a "%1" inside a display name from being
    // replaced.
    QString text = QStringLiteral("<%1: %2 (%3)")
                       .arg(QString::fromLatin1(container->metaObject()->className()).section(QLatin1String("::"), -1),
                            container->displayName(), container->UUID());
    if (const auto *volume = qobject_cast<const TimeMachineVolume *>(container)) {
        text += QStringLiteral(" mountKind %1").arg(mountKindName(volume->mountKind()));
        if (!volume->mountPath().isEmpty())
            text += QStringLiteral(" at %1").arg(volume->mountPath());
    } else if (const auto *disc = qobject_cast<const DiscVolume *>(container)) {
        text += QStringLiteral(" at %1").arg(disc->rootPath());
    }
    return text + QLatin1Char('>');
}

QVariant representedObject(const FileContainerPtr &container)
{
    return QVariant::fromValue(container);
}

// Gives a null container for data of another kind or for none, as with a row that carries no
// container.
FileContainerPtr containerOf(const QVariant &representedObject)
{
    return representedObject.canConvert<FileContainerPtr>() ? representedObject.value<FileContainerPtr>()
                                                            : FileContainerPtr();
}

namespace {

QString displayNameOf(const FileContainerPtr &container)
{
    return container ? container->displayName() : QStringLiteral("(null)");
}

QString itemToolTip(const QComboBox *popup, int index)
{
    return popup->itemData(index, Qt::ToolTipRole).toString();
}

// The bytes live until the end of the full expression, so constData() may be used directly within
// a logging call but must not be kept.
QByteArray utf8(const QString &text)
{
    return text.toUtf8();
}

} // namespace

SelectionController::SelectionController(QObject *parent) : QObject(parent) {}

SelectionController::~SelectionController() = default;

void SelectionController::setSrcButton(QComboBox *button)
{
    srcButton_ = button;
    // activated comes only from the user's choices. The setCurrentIndex calls in fixupSelection do
    // not emit it and so do not lead back here.
    if (button)
        connect(button, &QComboBox::activated, this, &SelectionController::srcMenuSelection);
}

void SelectionController::setDstButton(QComboBox *button)
{
    dstButton_ = button;
    if (button)
        connect(button, &QComboBox::activated, this, &SelectionController::dstMenuSelection);
}

// The delegate is asked once, here, which optional operations it answers; a later change in its
// answer has no effect until it is set again. Without a delegate all four flags are false, and
// they guard the optional calls.
void SelectionController::setDelegate(SelectionControllerDelegate *delegate)
{
    delegate_ = delegate;
    const unsigned answered = delegate ? delegate->answeredOperations() : 0;
    delegateHasSrcSelectionChanged_ = answered & SelectionControllerDelegate::SrcSelectionChanged;
    delegateHasDstSelectionChanged_ = answered & SelectionControllerDelegate::DstSelectionChanged;
    delegateHasConfirmSrcSelectionChangeTo_ = answered & SelectionControllerDelegate::ConfirmSrcSelectionChange;
    delegateHasConfirmDstSelectionChangeTo_ = answered & SelectionControllerDelegate::ConfirmDstSelectionChange;
}

void SelectionController::setIsEnabled(bool enabled)
{
    if (srcButton_)
        srcButton_->setEnabled(enabled);
    if (dstButton_)
        dstButton_->setEnabled(enabled);
    isEnabled_ = enabled;
}

void SelectionController::awakeFromNib()
{
    isEnabled_ = srcButton_ && dstButton_ && srcButton_->isEnabled() && dstButton_->isEnabled();
}

void SelectionController::buildSrc(const FileContainerList &src, const FileContainerPtr &srcSelection,
                                   const FileContainerList &dest, const FileContainerPtr &dstSelection)
{
    // Both selections are in place before either menu is built. rebuildSrc may still replace the
    // source, and rebuildDest then works with the result.
    srcSelection_ = srcSelection;
    dstSelection_ = dstSelection;
    rebuildSrc(src);
    rebuildDest(dest);
    setIsEnabled(true);
}

void SelectionController::rebuildSrc(const FileContainerList &src)
{
    if (!srcButton_)
        return;
    // No other selection is passed, so the rules for source entries are not given the destination.
    buildMenu(srcButton_, src, false, nullptr);
    // Works on a copy, so that srcSelection_ still holds the previous choice when the delegate is
    // asked to confirm the change.
    FileContainerPtr selection = srcSelection_;
    if (fixupSelection(selection, srcButton_, true))
        confirmAndNotifySrcChangeTo(selection, true);
}

void SelectionController::rebuildDest(const FileContainerList &dest)
{
    rebuildDest(dest, srcSelection_);
}

// otherSelection is what the delegate's exclude and disable rules are given; srcSelection_ itself
// stays as it is.
void SelectionController::rebuildDest(const FileContainerList &dest, const FileContainerPtr &otherSelection)
{
    if (!dstButton_)
        return;
    buildMenu(dstButton_, dest, true, otherSelection);
    FileContainerPtr selection = dstSelection_;
    bool didAutoSelect = false;
    if (fixupSelection(selection, dstButton_, true, &didAutoSelect, true))
        confirmAndNotifyDstChangeTo(selection, true, didAutoSelect);
}

void SelectionController::clearSrcSelection()
{
    // With a null selection and no automatic choice, fixupSelection can only end on a placeholder,
    // so its result needs no check. The delegate is told but not asked.
    FileContainerPtr none;
    if (srcButton_)
        fixupSelection(none, srcButton_, false);
    srcSelection_.reset();
    if (delegateHasSrcSelectionChanged_)
        delegate_->srcSelectionChanged(nullptr);
}

void SelectionController::srcMenuSelection()
{
    if (!srcButton_)
        return;
    const FileContainerPtr chosen = containerOf(representedObjectOfSelectedItem(srcButton_));
    // Compares identity, not content: choosing the current entry again asks and notifies nothing.
    if (chosen.get() != srcSelection_.get())
        confirmAndNotifySrcChangeTo(chosen, false);
}

void SelectionController::dstMenuSelection()
{
    if (!dstButton_)
        return;
    const FileContainerPtr chosen = containerOf(representedObjectOfSelectedItem(dstButton_));
    if (chosen.get() != dstSelection_.get())
        confirmAndNotifyDstChangeTo(chosen, false, false);
}

QWidget *SelectionController::jobWindow() const
{
    return QMRAppDelegate::sharedInstance()->window();
}

// Excluding a container skips its children as well, while an excluded child drops only itself.
// Children are added at indentation 1; anything below them is not visited.
void SelectionController::buildMenu(QComboBox *popup, const FileContainerList &containers, bool isDstMenu,
                                    const FileContainerPtr &otherSelection)
{
    auto *model = qobject_cast<QStandardItemModel *>(popup->model());
    if (!model)
        return;
    // Removed from the end so that the remaining row numbers stay valid: with 7 rows, rows 6, 5
    // and 4 go and the placeholders 0 to 3 stay.
    for (int row = model->rowCount() - 1; row >= LeadingItemCount; --row)
        model->removeRow(row);
    popup->setIconSize(QSize(16, 16));
    // A question asked on the way may let the lists change: the copy holds.
    const FileContainerList list = containers;
    for (const FileContainerPtr &container : list) {
        if (!container)
            continue;
        if (delegate_ && delegate_->shouldExclude(container, isDstMenu, otherSelection, jobWindow()))
            continue;
        addEntry(popup, container, isDstMenu, otherSelection, 0);
        for (quint64 i = 0; i < container->childCount(); ++i) {
            const FileContainerPtr child = container->childAt(i);
            if (!child || (delegate_ && delegate_->shouldExclude(child, isDstMenu, otherSelection, jobWindow())))
                continue;
            addEntry(popup, child, isDstMenu, otherSelection, 1);
        }
    }
}

void SelectionController::addEntry(QComboBox *popup, const FileContainerPtr &container, bool isDstMenu,
                                   const FileContainerPtr &otherSelection, int indentation)
{
    auto *item = new QStandardItem(container->displayName());
    item->setIcon(qvariant_cast<QIcon>(container->icon()));
    item->setData(representedObject(container), Qt::UserRole);
    item->setData(indentation, IndentationRole);
    QString reason;
    const bool disabled = delegate_ && delegate_->shouldDisable(container, isDstMenu, otherSelection, &reason);
    item->setEnabled(!disabled);
    // Tests for null, not for empty: an empty string that is not null is still set as the tool
    // tip.
    if (!reason.isNull())
        item->setToolTip(reason);
    // appendRow hands the item to the model; without a suitable model it has to be deleted here.
    if (auto *model = qobject_cast<QStandardItemModel *>(popup->model()))
        model->appendRow(item);
    else
        delete item;
}

// Brings the pop-up and the selection into agreement and returns false only if the given selection
// could be kept. True does not mean a different value: a null selection that stays null also
// returns true. Example: the old choice is gone and one of three visible entries is enabled; with
// autoSelectSingleton that entry is chosen, without it the prompt is shown and the selection
// becomes null.
bool SelectionController::fixupSelection(FileContainerPtr &selection, QComboBox *popup, bool autoSelectSingleton,
                                         bool *didAutoSelect, bool toolTipRule)
{
    DebugLog::logWithFormat("fixup: %s, %s, %s", utf8(describeContainer(selection)).constData(),
                            utf8(popup->objectName()).constData(), autoSelectSingleton ? "Yes" : "No");
    if (didAutoSelect)
        *didAutoSelect = false;
    bool changed = true;
    // The order counts: selectItemWithRepresentedObject moves the pop-up to the entry first, and
    // only then does currentIndex() refer to it for the enabled test.
    if (selection && selectItemWithRepresentedObject(popup, representedObject(selection))
        && isItemEnabled(popup, popup->currentIndex())) {
        changed = false;
    } else {
        DebugLog::log(QStringLiteral("fixup required"));
        // Tested before the enabled count, because an empty menu has no enabled entries either and
        // would otherwise show the wrong placeholder.
        if (numberOfVisibleItems(popup) == 0) {
            popup->setCurrentIndex(NoEntriesItem);
            selection.reset();
        } else if (numberOfVisibleEnabledItems(popup) == 0) {
            DebugLog::log(QStringLiteral("setting no suitable"));
            popup->setCurrentIndex(NoneEnabledItem);
            selection.reset();
        } else if (numberOfVisibleEnabledItems(popup) == 1 && autoSelectSingleton) {
            const int index = int(indexOfFirstVisibleEnabledItem(popup));
            popup->setCurrentIndex(index);
            selection = containerOf(popup->itemData(index, Qt::UserRole));
            if (didAutoSelect)
                *didAutoSelect = true;
            DebugLog::logWithFormat("selecting %s", utf8(describeContainer(selection)).constData());
        } else {
            DebugLog::log(QStringLiteral("setting please select"));
            popup->setCurrentIndex(PromptItem);
            selection.reset();
        }
    }
    if (toolTipRule)
        applyToolTipRule(popup);
    return changed;
}

// Gives the closed pop-up the tip that fits its state. With five visible entries all enabled it
// takes the prompt's tip; with one of them disabled it takes that of DisabledTipItem, which is
// read without being selected. The two placeholder cases come first, since an empty menu would
// also pass the test for equal counts (0 and 0).
void SelectionController::applyToolTipRule(QComboBox *popup)
{
    const int index = popup->currentIndex();
    if (index == NoEntriesItem || index == NoneEnabledItem)
        popup->setToolTip(itemToolTip(popup, index));
    else if (numberOfVisibleEnabledItems(popup) == numberOfVisibleItems(popup))
        popup->setToolTip(itemToolTip(popup, PromptItem));
    else
        popup->setToolTip(itemToolTip(popup, DisabledTipItem));
}

// A null selection is not put to the delegate. After a rejection, a rebuild (onRejectSelectNothing
// true) falls back to no selection and reports that. A user's choice returns to the previous
// entry; if that is still usable nothing has changed and nothing is reported, otherwise the
// selection becomes null and is reported.
void SelectionController::confirmAndNotifySrcChangeTo(FileContainerPtr selection, bool onRejectSelectNothing)
{
    DebugLog::logWithFormat("src selection: %s", utf8(displayNameOf(selection)).constData());
    if (selection && delegateHasConfirmSrcSelectionChangeTo_
        && !delegate_->confirmSrcSelectionChangeTo(selection, srcSelection_)) {
        FileContainerPtr wanted = onRejectSelectNothing ? nullptr : srcSelection_;
        // Automatic choice is off here, since it could pick the very entry that was just rejected.
        if (!fixupSelection(wanted, srcButton_, false))
            return;
        selection = wanted;
    }
    DebugLog::logWithFormat("src changed to: %s, dst is: %s", utf8(displayNameOf(selection)).constData(),
                            utf8(displayNameOf(dstSelection_)).constData());
    // Stored before the notification, so that a delegate reading srcSelection() sees the new
    // value.
    srcSelection_ = selection;
    if (delegateHasSrcSelectionChanged_)
        delegate_->srcSelectionChanged(selection);
}

// Works like the source version, but also tells the delegate whether the entry was chosen
// automatically, and refreshes the pop-up's tool tip when a rejection is repaired.
void SelectionController::confirmAndNotifyDstChangeTo(FileContainerPtr selection, bool onRejectSelectNothing,
                                                      bool didAutoSelect)
{
    if (selection && delegateHasConfirmDstSelectionChangeTo_
        && !delegate_->confirmDstSelectionChangeTo(selection, dstSelection_, didAutoSelect)) {
        FileContainerPtr wanted = onRejectSelectNothing ? nullptr : dstSelection_;
        if (!fixupSelection(wanted, dstButton_, false, nullptr, true))
            return;
        selection = wanted;
    }
    DebugLog::logWithFormat("dst changed to: %s, src is: %s", utf8(displayNameOf(selection)).constData(),
                            utf8(displayNameOf(srcSelection_)).constData());
    dstSelection_ = selection;
    if (delegateHasDstSelectionChanged_)
        delegate_->dstSelectionChanged(selection);
}

} // namespace plenar
