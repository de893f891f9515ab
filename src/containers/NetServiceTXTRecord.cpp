/*
 * Keeps the last delivered record in a dynamic property and falls back to the service's own record
 * without one.
 */
#include "NetServiceTXTRecord.h"

#include <QVariant>

namespace plenar {

static const char *const TrackedTXTRecord = "plenar.trackedTXTRecordData";

QByteArray trackedTXTRecordData(const NetService *service)
{
    const QVariant v = service->property(TrackedTXTRecord);
    return v.isValid() ? v.toByteArray() : service->TXTRecordData();
}

bool setTrackedTXTRecordData(NetService *service, const QByteArray *data)
{
    // An invalid QVariant removes the property; empty data is still stored.
    service->setProperty(TrackedTXTRecord, data ? QVariant(*data) : QVariant());
    return true;
}

} // namespace plenar
