#pragma once
// Driving modal windows in offscreen tests: the code under test blocks in its
// own modal loop, so the test acts from a timer once the window is up.
#include "containers/FileContainer.h"

#include <QIcon>
#include <QString>
#include <QWidget>
#include <functional>

namespace plenar::test {

// Calls action once, on the first modal window of that class (any when null)
// that becomes active. Gives up after timeoutMs, closing whatever is modal.
void whenModal(const char *className, std::function<void(QWidget *)> action, int timeoutMs = 10000);

// Types the text into the widget as key presses.
void typeText(QWidget *widget, const QString &text);

// A backup server as the credentials see it: its name and icon.
class TestServer : public FileContainer {
public:
    explicit TestServer(const QString &name) : name_(name) {}
    ContainerKind kind() const override { return ContainerKindServer; }
    bool isSelectable() const override { return false; }
    QString displayName() const override { return name_; }
    QVariant icon() const override { return QVariant::fromValue(QIcon()); }
    QString UUID() const override { return name_; }

private:
    QString name_;
};

} // namespace plenar::test
