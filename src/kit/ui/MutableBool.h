/*
 * Holds one bool as a Qt property and tells listeners when it changes. The two factories hand the
 * new object to the caller, who owns it.
 */
#pragma once
// A boxed, observable boolean.
#include <QObject>
#include <memory>

namespace plenar {

class MutableBool : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool value READ value WRITE setValue NOTIFY valueChanged)
public:
    explicit MutableBool(QObject *parent = nullptr) : QObject(parent) {}
    explicit MutableBool(bool value, QObject *parent = nullptr) : QObject(parent), value_(value) {}

    static std::unique_ptr<MutableBool> newNo() { return std::make_unique<MutableBool>(false); }
    static std::unique_ptr<MutableBool> newYes() { return std::make_unique<MutableBool>(true); }

    bool value() const { return value_; }
    void setValue(bool value)
    {
        // Equal values send no signal, so two objects bound to each other both ways come to rest.
        if (value_ == value)
            return;
        // Stored before the signal, so a slot that reads value() sees the new one.
        value_ = value;
        Q_EMIT valueChanged(value);
    }

Q_SIGNALS:
    void valueChanged(bool value);

private:
    bool value_ = false;
};

} // namespace plenar
