#pragma once
// The reader's own parts beside libplist: the XML form read straight into
// QVariants, and the dates both forms keep exactly.
#include "PropertyList.h"

namespace plenar::xmlplist {

// The dates libplist's XML writer writes and reads back as themselves: from
// 1000-01-01 up to, not including, 10000-01-01 (UTC; four-digit years).
bool isKeptDate(qint64 msSinceEpoch);
// "the years 1000 to 9999"
QString keptYears();

// An XML property list; invalid, with *error, when it is malformed or past a limit.
QVariant read(const QByteArray &data, const PropertyListLimits &limits, QString *error);

} // namespace plenar::xmlplist
