#pragma once
// The binary property-list form ("bplist00") as far as the reader needs it
// beside libplist: a check of a list's structure before libplist parses it,
// and the one-date lists through which dates outside libplist's 32-bit date
// calls pass in and out.
#include "PropertyList.h"

#include <QByteArray>
#include <QString>
#include <optional>

namespace plenar::binaryplist {

bool isBinary(const QByteArray &data);

// True when libplist may parse the data: every offset and reference lies
// inside it, no object contains itself, arrays and dictionaries nest no
// deeper than the limit, shared objects expand to no more values than the
// limit (libplist copies an object at each reference), and no key and no
// ASCII string holds a NUL (libplist asserts on the one and cuts the other
// short). Otherwise false with *error.
bool check(const QByteArray &data, const PropertyListLimits &limits, QString *error);

// Seconds since 2001-01-01 00:00:00 UTC of a list holding one date alone.
std::optional<double> dateOfList(const QByteArray &data);
// A list holding one date alone.
QByteArray listOfDate(double secondsSince2001);

} // namespace plenar::binaryplist
