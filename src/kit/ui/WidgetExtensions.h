#pragma once
// Small additions to pop-up buttons (QComboBox: an item's represented object
// is its data under Qt::UserRole; hidden items are hidden rows of its list)
// and toolbars (an item's identifier is its action's object name).
#include <QString>
#include <QVariant>
#include <limits>

class QComboBox;
class QLabel;
class QPushButton;
class QToolBar;

namespace plenar {

// The platform's not-found index.
constexpr qint64 NotFound = std::numeric_limits<qint64>::max();

// Invalid when no item is selected.
QVariant representedObjectOfSelectedItem(const QComboBox *popup);
// Selects the item representing the object, or none (index -1) when no item does.
bool selectItemWithRepresentedObject(QComboBox *popup, const QVariant &object);
qint64 numberOfVisibleItems(const QComboBox *popup);
qint64 numberOfVisibleEnabledItems(const QComboBox *popup);
// The highest index of an enabled, visible item; -1 when there is none.
qint64 indexOfFirstVisibleEnabledItem(const QComboBox *popup);
// With nothing selected the button shows the title instead of an item.
void synchronizeButtonAndSelection(QComboBox *popup, const QString &title);

bool isItemHidden(const QComboBox *popup, int index);
void setItemHidden(QComboBox *popup, int index, bool hidden);
bool isItemEnabled(const QComboBox *popup, int index);
void setItemEnabled(QComboBox *popup, int index, bool enabled);

// The first item with the identifier, else NotFound.
qint64 indexOfItemWithItemIdentifier(const QToolBar *toolbar, const QString &identifier);
void addItemWithItemIdentifier(QToolBar *toolbar, const QString &identifier);

// A button's key equivalent: "\r" makes it the window's default button,
// clicked by Return or Enter while its window is active; "" gives it none.
void setKeyEquivalent(QPushButton *button, const QString &key);
QString keyEquivalent(const QPushButton *button);

// An image view whose image failed to load gets it again from the resource
// (":/images/BannerPlenar.png"); what it finds goes to the log.
void reloadEmptyImage(QLabel *view, const QString &resourcePath);

} // namespace plenar
