#pragma once
#include <QString>
#include <QStringList>

namespace plenar {

// The text of a key in the application's default string table; a key the
// table lacks yields the key itself. Safe from any thread.
QString appLocalizedString(const QString &key);

// The same for a named table ("VXMessages").
QString appLocalizedString(const QString &key, const QString &table);

// A text with object placeholders filled in one pass: "%@" takes the next
// argument, "%2$@" the second; "%%" is a percent sign. An argument is never
// read as a format itself; a placeholder without its argument stays empty.
QString formatWithObjects(const QString &format, const QStringList &arguments);

} // namespace plenar
