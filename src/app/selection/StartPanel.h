#pragma once
// The start panel as the main interface makes it: the source and destination
// menus with their labels, and the Start and Customize buttons under them.
// Each menu holds its four hidden leading items; the buttons start disabled
// and belong to the panel's controller.
#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QWidget>

namespace plenar {

class StartPanel : public QWidget {
    Q_OBJECT
public:
    explicit StartPanel(QWidget *parent = nullptr);

    QComboBox *srcButton() const { return srcButton_; }
    QComboBox *dstButton() const { return dstButton_; }
    QPushButton *startButton() const { return startButton_; }
    QPushButton *customizeButton() const { return customizeButton_; }

    static constexpr int Width = 600;
    static constexpr int Height = 300;

private:
    QComboBox *makeMenu(const QString &name, const QString &keyPrefix);

    QLabel *srcLabel_;
    QComboBox *srcButton_;
    QLabel *dstLabel_;
    QComboBox *dstButton_;
    QPushButton *startButton_;
    QPushButton *customizeButton_;
};

} // namespace plenar
