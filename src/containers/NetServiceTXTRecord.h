#pragma once
// The TXT record last delivered for a service, kept on the service object
// itself, so it can never be read back for another service.
#include "platform/bonjour/Bonjour.h"

namespace plenar {

QByteArray trackedTXTRecordData(const NetService *service);
bool setTrackedTXTRecordData(NetService *service, const QByteArray *data);

} // namespace plenar
