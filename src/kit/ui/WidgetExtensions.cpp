/*
 * Helpers that keep extra state for stock Qt widgets in places Qt already offers: item data and
 * hidden list rows for a pop-up, an action's object name for a toolbar, a dynamic property and
 * child shortcuts for a button. Nothing is held here between calls, so each query reads the widget
 * afresh. The counting and searching functions for pop-ups build on the hidden and enabled tests.
 */
#include "WidgetExtensions.h"

#include "kit/DebugLog.h"

#include <QAction>
#include <QComboBox>
#include <QFile>
#include <QLabel>
#include <QPixmap>
#include <QPushButton>
#include <QShortcut>
#include <QUrl>
#include <QListView>
#include <QStandardItemModel>
#include <QToolBar>

namespace plenar {

QVariant representedObjectOfSelectedItem(const QComboBox *popup)
{
    const int i = popup->currentIndex();
    return i < 0 ? QVariant() : popup->itemData(i, Qt::UserRole);
}

bool selectItemWithRepresentedObject(QComboBox *popup, const QVariant &object)
{
    // The loop ends at the first match, so of two items with equal data the lower index wins. With
    // no match, -1 goes to setCurrentIndex and clears the old selection.
    int found = -1;
    for (int i = 0; i < popup->count() && found < 0; ++i)
        if (popup->itemData(i, Qt::UserRole) == object)
            found = i;
    popup->setCurrentIndex(found);
    return found >= 0;
}

bool isItemHidden(const QComboBox *popup, int index)
{
    // Hiding belongs to the pop-up's list view, not to its model. With a view that is no QListView
    // every item counts as visible, and setItemHidden does nothing.
    const auto *list = qobject_cast<const QListView *>(popup->view());
    return list && list->isRowHidden(index);
}

void setItemHidden(QComboBox *popup, int index, bool hidden)
{
    if (auto *list = qobject_cast<QListView *>(popup->view()))
        list->setRowHidden(index, hidden);
}

bool isItemEnabled(const QComboBox *popup, int index)
{
    const QAbstractItemModel *model = popup->model();
    return model->flags(model->index(index, popup->modelColumn())) & Qt::ItemIsEnabled;
}

void setItemEnabled(QComboBox *popup, int index, bool enabled)
{
    // Only a QStandardItemModel, which a QComboBox has by default, offers items to switch; with
    // another model the call changes nothing.
    if (auto *model = qobject_cast<QStandardItemModel *>(popup->model()))
        if (QStandardItem *item = model->item(index, popup->modelColumn()))
            item->setEnabled(enabled);
}

qint64 numberOfVisibleItems(const QComboBox *popup)
{
    qint64 n = 0;
    for (int i = 0; i < popup->count(); ++i)
        n += !isItemHidden(popup, i);
    return n;
}

qint64 numberOfVisibleEnabledItems(const QComboBox *popup)
{
    qint64 n = 0;
    for (int i = 0; i < popup->count(); ++i)
        n += !isItemHidden(popup, i) && isItemEnabled(popup, i);
    return n;
}

qint64 indexOfFirstVisibleEnabledItem(const QComboBox *popup)
{
    // Walks down from the end: with five items, 4 hidden and 3 disabled, the answer is 2.
    for (int i = popup->count() - 1; i >= 0; --i)
        if (!isItemHidden(popup, i) && isItemEnabled(popup, i))
            return i;
    return -1;
}

void synchronizeButtonAndSelection(QComboBox *popup, const QString &title)
{
    if (popup->currentIndex() < 0) {
        popup->setPlaceholderText(title);
    } else if (!popup->placeholderText().isEmpty()) {
        const int selected = popup->currentIndex();
        popup->setPlaceholderText(QString());
        // Setting the index it already has would be ignored, so the selection goes by way of -1 to
        // make the button show the item again. Handlers of currentIndexChanged see both changes.
        popup->setCurrentIndex(-1);
        popup->setCurrentIndex(selected);
    }
}

qint64 indexOfItemWithItemIdentifier(const QToolBar *toolbar, const QString &identifier)
{
    const QList<QAction *> items = toolbar->actions();
    for (qsizetype i = 0; i < items.size(); ++i)
        if (items[i]->objectName() == identifier)
            return i;
    // This is the largest qint64, not -1, so callers must compare with NotFound; a test for a
    // negative index would miss it.
    return NotFound;
}

void addItemWithItemIdentifier(QToolBar *toolbar, const QString &identifier)
{
    QAction *item = toolbar->addAction(identifier);
    item->setObjectName(identifier);
}

namespace {
const char *const KeyEquivalentProperty = "keyEquivalent";
const QString ReturnKey = QStringLiteral("\r");
} // namespace

void setKeyEquivalent(QPushButton *button, const QString &key)
{
    if (!button)
        return;
    button->setProperty(KeyEquivalentProperty, key);
    const bool isDefault = key == ReturnKey;
    button->setDefault(isDefault);
    // The shortcuts are made once, as direct children of the button, and later calls only switch
    // them on or off. Making them again would leave two shortcuts on one key, which Qt treats as
    // ambiguous and does not activate.
    const QList<QShortcut *> shortcuts = button->findChildren<QShortcut *>(QString(), Qt::FindDirectChildrenOnly);
    if (!shortcuts.isEmpty() || !isDefault) {
        for (QShortcut *shortcut : shortcuts)
            shortcut->setEnabled(isDefault);
        return;
    }
    for (Qt::Key keyCode : {Qt::Key_Return, Qt::Key_Enter}) {
        auto *shortcut = new QShortcut(QKeySequence(keyCode), button);
        shortcut->setContext(Qt::WindowShortcut);
        QObject::connect(shortcut, &QShortcut::activated, button, [button] {
            if (button->isEnabled() && button->isVisible())
                button->click();
        });
    }
}

QString keyEquivalent(const QPushButton *button)
{
    return button ? button->property(KeyEquivalentProperty).toString() : QString();
}

void reloadEmptyImage(QLabel *view, const QString &resourcePath)
{
    if (!view)
        return;
    const QPixmap original = view->pixmap();
    if (!original.isNull())
        return;
    DebugLog::logWithFormat("original image: %p #%ld", reinterpret_cast<void *>(quintptr(original.cacheKey())), 0L);
    // The URL serves the log and the test for existence; the pixmap itself loads from the path.
    // ":/images/a.png" is logged as "qrc:/images/a.png".
    const QUrl url = QFile::exists(resourcePath) ? QUrl(QStringLiteral("qrc") + resourcePath) : QUrl();
    DebugLog::logWithFormat("replacement URL: %s", qPrintable(url.toString()));
    const QPixmap replacement(url.isEmpty() ? QString() : resourcePath);
    DebugLog::logWithFormat("replacement image: %p #%ld", reinterpret_cast<void *>(quintptr(replacement.cacheKey())),
                            long(replacement.isNull() ? 0 : 1));
    view->setPixmap(replacement);
}

} // namespace plenar
