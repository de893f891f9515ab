#pragma once
#include <QString>

namespace plenar {

// The text of a key in the application's default string table; a key the
// table lacks yields the key itself. Safe from any thread.
QString appLocalizedString(const QString &key);

// The same for a named table ("VXMessages").
QString appLocalizedString(const QString &key, const QString &table);

} // namespace plenar
