/*
 * Builds a fixed-size panel with two menus and two buttons at set positions, the menus and buttons
 * disabled. The constructor makes each menu through makeMenu, which gives it its own item model,
 * an indenting delegate and four leading rows that SelectionController addresses by position.
 * Nothing here enables a widget or reacts to a choice.
 */
#include "StartPanel.h"

#include "app/selection/SelectionController.h"
#include "kit/Localized.h"
#include "kit/ui/WidgetExtensions.h"

#include <QStandardItemModel>
#include <QStyledItemDelegate>

namespace plenar {

namespace {

// Entries of the open menu drawn in from the left by their indentation level
// (a server's volumes under their server).
class IndentingDelegate : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;
    static constexpr int Step = 18;

    void paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const override
    {
        QStyleOptionViewItem indented = option;
        // Just the left edge moves, so the right edge stays put and the text gets narrower: level
        // 2 starts 36 pixels in. An entry without the role reads as level 0 and is drawn as usual.
        indented.rect.setLeft(option.rect.left() + Step * index.data(SelectionController::IndentationRole).toInt());
        QStyledItemDelegate::paint(painter, indented, index);
    }
    QSize sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const override
    {
        // The width grows by the same amount that paint takes away, so an indented entry still
        // asks for room for its whole text.
        const QSize size = QStyledItemDelegate::sizeHint(option, index);
        return {size.width() + Step * index.data(SelectionController::IndentationRole).toInt(), size.height()};
    }
};

QString text(const QString &key)
{
    return appLocalizedString(key);
}

} // namespace

StartPanel::StartPanel(QWidget *parent)
    : QWidget(parent),
      srcLabel_(new QLabel(text(QStringLiteral("StartPanelSourceLabel")), this)),
      srcButton_(makeMenu(QStringLiteral("srcButton"), QStringLiteral("SrcMenu"))),
      dstLabel_(new QLabel(text(QStringLiteral("StartPanelDestinationLabel")), this)),
      dstButton_(makeMenu(QStringLiteral("dstButton"), QStringLiteral("DstMenu"))),
      startButton_(new QPushButton(text(QStringLiteral("StartPanelStart")), this)),
      customizeButton_(new QPushButton(text(QStringLiteral("StartPanelCustomize")), this))
{
    setObjectName(QStringLiteral("startPanel"));
    setFixedSize(Width, Height);
    // Fixed frames, as laid out in the interface.
    constexpr int labelX = 40, menuX = 200, menuWidth = 360, rowHeight = 28;
    srcLabel_->setGeometry(labelX, 60, menuX - labelX - 10, rowHeight);
    srcButton_->setGeometry(menuX, 60, menuWidth, rowHeight);
    dstLabel_->setGeometry(labelX, 120, menuX - labelX - 10, rowHeight);
    dstButton_->setGeometry(menuX, 120, menuWidth, rowHeight);
    for (QLabel *label : {srcLabel_, dstLabel_})
        label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    customizeButton_->setObjectName(QStringLiteral("customizeButton"));
    // Both buttons are placed from the menus' right edge at 560: Customize spans 270 to 410 and
    // Start 420 to 560, leaving a gap of 10.
    customizeButton_->setGeometry(menuX + menuWidth - 290, 220, 140, 32);
    startButton_->setObjectName(QStringLiteral("startButton"));
    startButton_->setGeometry(menuX + menuWidth - 140, 220, 140, 32);
    for (QPushButton *button : {startButton_, customizeButton_}) {
        button->setEnabled(false);
        // Without this, Enter in a surrounding dialog could press one of these buttons.
        button->setAutoDefault(false);
    }
}

QComboBox *StartPanel::makeMenu(const QString &name, const QString &keyPrefix)
{
    auto *menu = new QComboBox(this);
    menu->setObjectName(name);
    menu->setModel(new QStandardItemModel(menu));
    menu->setItemDelegate(new IndentingDelegate(menu));
    menu->setIconSize(QSize(16, 16));
    // The leading items: prompt, no entries, none usable, and the tip for
    // disabled entries. Hidden, and never reached by keys.
    static const char *const roles[] = {"Prompt", "None", "NoneUsable", "SomeDisabled"};
    auto *model = static_cast<QStandardItemModel *>(menu->model());
    // The order of the roles fixes the row numbers. With the prefix "SrcMenu" the first row takes
    // its text from "SrcMenuPrompt" and its tooltip from "SrcMenuPromptTip".
    for (const char *role : roles) {
        const QString key = keyPrefix + QLatin1String(role);
        auto *item = new QStandardItem(text(key));
        item->setToolTip(text(key + QStringLiteral("Tip")));
        item->setEnabled(false);
        model->appendRow(item);
    }
    for (int i = 0; i < SelectionController::LeadingItemCount; ++i)
        setItemHidden(menu, i, true);
    // The prompt is hidden in the open list but can still be the current entry, so the closed menu
    // shows it.
    menu->setCurrentIndex(SelectionController::PromptItem);
    // Disabled until both lists have been seen.
    menu->setEnabled(false);
    return menu;
}

} // namespace plenar
