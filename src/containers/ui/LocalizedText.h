#pragma once
#include "kit/Localized.h"

#include <QString>

namespace plenar {

// The text of a key whose table entry is a format with one "%@", filled with name.
inline QString localizedWithName(const QString &key, const QString &name)
{
    QString text = appLocalizedString(key);
    const qsizetype at = text.indexOf(QStringLiteral("%@"));
    if (at >= 0)
        text.replace(at, 2, name);
    return text;
}

} // namespace plenar
