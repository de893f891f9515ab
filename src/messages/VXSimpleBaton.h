#pragma once
// A process-wide token that lets one presenter at a time show a modal message.
#include <QMutex>
#include <QObject>

namespace plenar {

class VXSimpleBaton : public QObject {
    Q_OBJECT
public:
    // The one token the system uses, made under a lock on first use.
    static VXSimpleBaton *sharedInstance();
    // An independent token.
    explicit VXSimpleBaton(QObject *parent = nullptr) : QObject(parent) {}

    // Takes the token if it is free.
    bool request();
    // Gives it back; "VXSimpleBatonAvailableNotification" follows once the
    // event loop is idle, one for several handbacks. Throws std::logic_error
    // when the token is not held.
    void handback();
    bool inUse() const;

    static const QString AvailableNotification;

private:
    mutable QMutex mutex_;
    bool inUse_ = false;
};

} // namespace plenar
