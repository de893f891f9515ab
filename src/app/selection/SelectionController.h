#pragma once
// The source and destination menus of the start panel: built from lists of
// containers, with the entries the delegate leaves out or disables, the
// current choice of each, and its repair when the chosen entry vanished or
// became unusable. Every change is put to the delegate before it holds.
// Main thread only.
#include "containers/FileContainer.h"

#include <QComboBox>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QWidget>

namespace plenar {

// What the menus ask of the rules.
class SelectionControllerDelegate {
public:
    // The optional operations, as answeredOperations() reports them.
    enum OptionalOperation : unsigned {
        SrcSelectionChanged = 1,
        DstSelectionChanged = 2,
        ConfirmSrcSelectionChange = 4,
        ConfirmDstSelectionChange = 8,
    };

    virtual ~SelectionControllerDelegate() = default;

    // True leaves the item, and with it all its children, out of the menu.
    // jobWindow is where a question may be attached as a sheet.
    virtual bool shouldExclude(const FileContainerPtr &item, bool checkingDst, const FileContainerPtr &otherSelection,
                               QWidget *jobWindow) = 0;
    // True shows the entry disabled. *reason (a null string for none) becomes
    // the entry's tool tip, disabled or not.
    virtual bool shouldDisable(const FileContainerPtr &item, bool checkingDst, const FileContainerPtr &otherSelection,
                               QString *reason) = 0;

    // Optional: called only when answeredOperations() names them.
    virtual void srcSelectionChanged(const FileContainerPtr &selection) { Q_UNUSED(selection) }
    virtual void dstSelectionChanged(const FileContainerPtr &selection) { Q_UNUSED(selection) }
    virtual bool confirmSrcSelectionChangeTo(const FileContainerPtr &to, const FileContainerPtr &from)
    {
        Q_UNUSED(to) Q_UNUSED(from) return true;
    }
    virtual bool confirmDstSelectionChangeTo(const FileContainerPtr &to, const FileContainerPtr &from,
                                             bool didAutoSelect)
    {
        Q_UNUSED(to) Q_UNUSED(from) Q_UNUSED(didAutoSelect) return true;
    }
    virtual unsigned answeredOperations() const { return 0; }
};

// A container for log lines: its class, display name and identity; never a
// mount URL or anything else that may carry a password. "(null)" for none.
QString describeContainer(const FileContainer *container);
inline QString describeContainer(const FileContainerPtr &container) { return describeContainer(container.get()); }

// The represented object of a menu entry: the container itself.
QVariant representedObject(const FileContainerPtr &container);
FileContainerPtr containerOf(const QVariant &representedObject);

// Any list of container pointers as a list of containers.
template <typename List>
FileContainerList containerList(const List &list)
{
    return FileContainerList(list.cbegin(), list.cend());
}

class SelectionController : public QObject {
    Q_OBJECT
public:
    // The leading items of each menu, supplied with the pop-up and hidden.
    enum LeadingItem : int {
        PromptItem = 0,     // the user has to choose
        NoEntriesItem = 1,  // the menu has no visible entry
        NoneEnabledItem = 2, // visible entries, none enabled
        DisabledTipItem = 3, // never selected: its tool tip explains disabled entries
        LeadingItemCount = 4,
    };
    // Item data roles beyond the represented object (Qt::UserRole).
    enum Role : int { IndentationRole = Qt::UserRole + 1 };

    explicit SelectionController(QObject *parent = nullptr);
    ~SelectionController() override;

    // Outlets: the two pop-ups, each over a QStandardItemModel holding the four
    // leading items. Choices made by the user (activated) reach the menu actions.
    void setSrcButton(QComboBox *button);
    void setDstButton(QComboBox *button);
    QComboBox *srcButton() const { return srcButton_; }
    QComboBox *dstButton() const { return dstButton_; }

    void setDelegate(SelectionControllerDelegate *delegate);
    SelectionControllerDelegate *delegate() const { return delegate_; }

    FileContainerPtr srcSelection() const { return srcSelection_; }
    void setSrcSelection(const FileContainerPtr &selection) { srcSelection_ = selection; }
    FileContainerPtr dstSelection() const { return dstSelection_; }
    void setDstSelection(const FileContainerPtr &selection) { dstSelection_ = selection; }

    bool isEnabled() const { return isEnabled_; }
    void setIsEnabled(bool enabled);

    // Once the outlets are connected: isEnabled is whether both pop-ups are.
    void awakeFromNib();

    // Both selections as given (no confirmation, no notification), both menus
    // built, then both pop-ups enabled.
    void buildSrc(const FileContainerList &src, const FileContainerPtr &srcSelection, const FileContainerList &dest,
                  const FileContainerPtr &dstSelection);
    void rebuildSrc(const FileContainerList &src);
    void rebuildDest(const FileContainerList &dest);
    void rebuildDest(const FileContainerList &dest, const FileContainerPtr &otherSelection);
    // No source, a placeholder shown, and srcSelectionChanged with none.
    void clearSrcSelection();

    // The pop-ups' actions: the entry the user chose.
    void srcMenuSelection();
    void dstMenuSelection();

private:
    void buildMenu(QComboBox *popup, const FileContainerList &containers, bool isDstMenu,
                   const FileContainerPtr &otherSelection);
    void addEntry(QComboBox *popup, const FileContainerPtr &container, bool isDstMenu,
                  const FileContainerPtr &otherSelection, int indentation);
    bool fixupSelection(FileContainerPtr &selection, QComboBox *popup, bool autoSelectSingleton,
                        bool *didAutoSelect = nullptr, bool toolTipRule = false);
    void applyToolTipRule(QComboBox *popup);
    void confirmAndNotifySrcChangeTo(FileContainerPtr selection, bool onRejectSelectNothing);
    void confirmAndNotifyDstChangeTo(FileContainerPtr selection, bool onRejectSelectNothing, bool didAutoSelect);
    QWidget *jobWindow() const;

    QPointer<QComboBox> srcButton_;
    QPointer<QComboBox> dstButton_;
    SelectionControllerDelegate *delegate_ = nullptr;
    FileContainerPtr srcSelection_;
    FileContainerPtr dstSelection_;
    bool delegateHasSrcSelectionChanged_ = false;
    bool delegateHasDstSelectionChanged_ = false;
    bool delegateHasConfirmSrcSelectionChangeTo_ = false;
    bool delegateHasConfirmDstSelectionChangeTo_ = false;
    bool isEnabled_ = false;
};

} // namespace plenar

Q_DECLARE_METATYPE(plenar::FileContainerPtr)
