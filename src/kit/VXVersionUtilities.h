#pragma once
// Versions of the form major.minor.patch. A null string, and every part that
// cannot be read, counts as 0.
#include <QString>

namespace plenar {

// -1 when a is older than b, 0 when they give the same three numbers, 1 when a is newer.
int compareVersionStrings(const QString &a, const QString &b);
bool isNewerVersionString(const QString &a, const QString &b);
bool isOlderVersionString(const QString &a, const QString &b);

class VXVersionUtilities {
public:
    static int compareVersion(const QString &a, const QString &b) { return compareVersionStrings(a, b); }
    static bool isOlderVersion(const QString &a, const QString &b) { return isOlderVersionString(a, b); }
    static bool isNewerVersion(const QString &a, const QString &b) { return isNewerVersionString(a, b); }
};

} // namespace plenar
