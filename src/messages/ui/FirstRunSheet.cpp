/*
 * Builds the first-run dialog and ties it in both directions to its owner, which holds the answers
 * as tags. Owner signals reach the radio buttons through showTag, and clicks travel back through
 * the setters and change handlers. The dismiss button and reject() both lead to the owner's
 * dismiss(), so the dialog does not decide by itself when it ends.
 */
#include "FirstRunSheet.h"

#include "messages/VXFirstRun.h"

#include "kit/Localized.h"

#include <QButtonGroup>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QVBoxLayout>

namespace plenar {

namespace {

constexpr int TextWidth = 440;

QLabel *textLabel(const QString &key, QWidget *parent)
{
    auto *label = new QLabel(appLocalizedString(key), parent);
    label->setWordWrap(true);
    // Plain text keeps characters such as "<" in a translated string from being read as markup.
    label->setTextFormat(Qt::PlainText);
    // Wrapped text sets no width of its own: the sheet's width comes from here.
    label->setMinimumWidth(TextWidth);
    return label;
}

// One question with its Yes and No buttons (tags 1 and 2), none chosen at first.
QButtonGroup *question(const QString &key, const QString &name, QVBoxLayout *layout, QWidget *parent)
{
    auto *box = new QGroupBox(parent);
    box->setObjectName(name);
    auto *inner = new QVBoxLayout(box);
    inner->addWidget(textLabel(key, box));
    // The ids given to the buttons are the model's tags, so idClicked delivers a value that can be
    // stored as it is.
    auto *group = new QButtonGroup(box);
    auto *row = new QHBoxLayout;
    for (const auto &[tag, text] : {std::pair{int(VXFirstRun::TagYes), QStringLiteral("Yes")},
                                    std::pair{int(VXFirstRun::TagNo), QStringLiteral("No")}}) {
        auto *button = new QRadioButton(appLocalizedString(text), box);
        // The name uses the untranslated text, for example "checkingOnOffYes", and so stays the
        // same in every language.
        button->setObjectName(name + text);
        group->addButton(button, tag);
        row->addWidget(button);
    }
    row->addStretch();
    inner->addLayout(row);
    layout->addWidget(box);
    return group;
}

// The model's tag shown by the group: 0 leaves every button clear.
void showTag(QButtonGroup *group, int tag)
{
    // The ids are only 1 and 2, so tag 0 finds no button and falls through to the clearing below.
    // setChecked does not emit idClicked, so showing a tag does not send it back to the model.
    if (QAbstractButton *b = group->button(tag)) {
        b->setChecked(true);
        return;
    }
    // An exclusive group refuses to uncheck its checked button, so exclusivity has to be off
    // during the loop.
    group->setExclusive(false);
    for (QAbstractButton *b : group->buttons())
        b->setChecked(false);
    group->setExclusive(true);
}

} // namespace

FirstRunSheet::FirstRunSheet(VXFirstRun *owner, QWidget *parent) : QDialog(parent), owner_(owner)
{
    setObjectName(QStringLiteral("FirstRun"));
    setWindowTitle(appLocalizedString(QStringLiteral("FirstRunTitle")));
    auto *layout = new QVBoxLayout(this);
    QLabel *welcome = textLabel(QStringLiteral("FirstRunWelcome"), this);
    QFont bold = welcome->font();
    bold.setBold(true);
    welcome->setFont(bold);
    layout->addWidget(welcome);
    layout->addWidget(textLabel(QStringLiteral("FirstRunExplanation"), this));
    checkingOnOff_ = question(QStringLiteral("FirstRunCheckingQuestion"), QStringLiteral("checkingOnOff"), layout, this);
    statsOnOff_ = question(QStringLiteral("FirstRunStatsQuestion"), QStringLiteral("statsOnOff"), layout, this);
    layout->addWidget(textLabel(QStringLiteral("FirstRunLater"), this));

    dismiss_ = new QPushButton(appLocalizedString(QStringLiteral("FirstRunDismiss")), this);
    dismiss_->setObjectName(QStringLiteral("dismiss"));
    dismiss_->setDefault(true);
    auto *buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(dismiss_);
    layout->addLayout(buttons);
    // The dialog keeps to the size its contents ask for and cannot be resized by the user.
    layout->setSizeConstraint(QLayout::SetFixedSize);

    // Both ways: the controls show the model, and a choice goes to the model.
    showTag(checkingOnOff_, owner->checkingTag());
    showTag(statsOnOff_, owner->statsTag());
    // The signals below report changes only, so the state at opening is copied by hand first.
    dismiss_->setEnabled(owner->enableDismiss());
    connect(owner, &VXFirstRun::checkingTagChanged, this, [this](int tag) { showTag(checkingOnOff_, tag); });
    connect(owner, &VXFirstRun::statsTagChanged, this, [this](int tag) { showTag(statsOnOff_, tag); });
    connect(owner, &VXFirstRun::enableDismissChanged, dismiss_, &QWidget::setEnabled);
    // The tag is stored before the change handler runs, so the handler finds the new answer in the
    // model. With the owner as context, the connection ends when the owner goes.
    connect(checkingOnOff_, &QButtonGroup::idClicked, owner, [owner](int tag) {
        owner->setCheckingTag(tag);
        owner->checkingChange();
    });
    connect(statsOnOff_, &QButtonGroup::idClicked, owner, [owner](int tag) {
        owner->setStatsTag(tag);
        owner->statsChange();
    });
    connect(dismiss_, &QPushButton::clicked, owner, &VXFirstRun::dismiss);
}

// The plain close is left for an owner that is gone or does not count the sheet as shown.
// MessagesWidgets ends the sheet through done(), which does not pass through here again.
void FirstRunSheet::reject()
{
    // Escape and the close button end the sheet like the button does, so the
    // handler waiting for it runs.
    if (owner_ && owner_->sheetShown())
        owner_->dismiss();
    else
        QDialog::reject();
}

} // namespace plenar
