#include "kit/ui/Insomnia.h"

#include <QDebug>
#include <QGuiApplication>

namespace plenar {

Insomnia::Insomnia(QObject *parent) : Insomnia(QGuiApplication::applicationDisplayName(), parent) {}

Insomnia::Insomnia(const QString &reason, QObject *parent) : QObject(parent), reasonMessage_(reason) {}

void Insomnia::setIsInsomniac(bool on)
{
    if (on == isInsomniac_)
        return;
    if (on) {
        const Error error = inhibitor_.acquire(reasonMessage_);
        if (error) {
            qWarning().noquote() << QStringLiteral("Could not keep the computer awake: %1").arg(error.fullDescription());
            return;
        }
    } else {
        inhibitor_.release();
    }
    isInsomniac_ = on;
    Q_EMIT isInsomniacChanged(on);
}

bool Insomnia::stayAwake()
{
    setIsInsomniac(true);
    return isInsomniac_;
}

} // namespace plenar
