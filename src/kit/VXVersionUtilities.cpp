#include "VXVersionUtilities.h"

#include <array>
#include <cctype>
#include <limits>

namespace plenar {

namespace {

using Version = std::array<quint64, 3>;

// "%llu.%llu.%llu" semantics: each number may follow blanks; reading stops at
// the first character that does not fit. Signs are not taken (so "-1" reads
// as 0, not as a wrapped huge number); an overlong number saturates.
Version readVersion(const QString &text)
{
    Version v{0, 0, 0};
    const QByteArray utf8 = text.toUtf8();
    const char *p = utf8.constData();
    for (int part = 0; part < 3; ++part) {
        if (part > 0) {
            if (*p != '.')
                break;
            ++p;
        }
        while (*p && std::isspace(static_cast<unsigned char>(*p)))
            ++p;
        if (!std::isdigit(static_cast<unsigned char>(*p)))
            break;
        quint64 n = 0;
        while (std::isdigit(static_cast<unsigned char>(*p))) {
            const quint64 digit = static_cast<quint64>(*p - '0');
            if (n > (std::numeric_limits<quint64>::max() - digit) / 10)
                n = std::numeric_limits<quint64>::max();
            else
                n = n * 10 + digit;
            ++p;
        }
        v[part] = n;
    }
    return v;
}

} // namespace

int compareVersionStrings(const QString &a, const QString &b)
{
    const Version va = readVersion(a), vb = readVersion(b);
    for (int i = 0; i < 3; ++i) {
        if (va[i] != vb[i])
            return va[i] < vb[i] ? -1 : 1;
    }
    return 0;
}

bool isNewerVersionString(const QString &a, const QString &b)
{
    return compareVersionStrings(a, b) == 1;
}

bool isOlderVersionString(const QString &a, const QString &b)
{
    return compareVersionStrings(a, b) == -1;
}

} // namespace plenar
