#include "kit/ui/Insomnia.h"

#include "kit/ApplicationXtras.h"
#include "kit/DebugLog.h"

namespace plenar {

Insomnia::Insomnia(QObject *parent) : Insomnia(applicationName(), parent) {}

Insomnia::Insomnia(const QString &reason, QObject *parent) : QObject(parent), reasonMessage_(reason) {}

void Insomnia::setIsInsomniac(bool on)
{
    if (on == isInsomniac_)
        return;
    if (on) {
        const Error error = inhibitor_.acquire(reasonMessage_);
        if (error) {
            DebugLog::log(QStringLiteral("Could not keep the computer awake: %1").arg(error.fullDescription()));
            return;
        }
        DebugLog::msgWithFormat("Kept from idle sleep through %s\n",
                                qUtf8Printable(inhibitor_.heldThrough().join(QStringLiteral(", "))));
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
