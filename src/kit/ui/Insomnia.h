#pragma once
// Keeps the computer from idle sleep while isInsomniac is on.
#include "platform/power/IdleSleepInhibitor.h"

#include <QObject>
#include <QString>

namespace plenar {

class Insomnia : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool isInsomniac READ isInsomniac WRITE setIsInsomniac NOTIFY isInsomniacChanged)
    Q_PROPERTY(QString reasonMessage READ reasonMessage WRITE setReasonMessage)
public:
    // Named after the application.
    explicit Insomnia(QObject *parent = nullptr);
    explicit Insomnia(const QString &reason, QObject *parent = nullptr);
    // A held assertion is released with the object.
    ~Insomnia() override = default;

    bool isInsomniac() const { return isInsomniac_; }
    // On takes the assertion and stays off when that fails (the failure is
    // logged and the caller goes on); off releases it.
    void setIsInsomniac(bool on);
    bool stayAwake();
    void maySleepAgain() { setIsInsomniac(false); }

    QString reasonMessage() const { return reasonMessage_; }
    void setReasonMessage(const QString &reason) { reasonMessage_ = reason; }

    // logind's descriptor that holds the assertion, -1 when that is not held
    // (the desktop's inhibit may hold it alone).
    int assertionID() const { return inhibitor_.descriptor(); }

Q_SIGNALS:
    void isInsomniacChanged(bool on);

private:
    bool isInsomniac_ = false;
    IdleSleepInhibitor inhibitor_;
    QString reasonMessage_;
};

} // namespace plenar
