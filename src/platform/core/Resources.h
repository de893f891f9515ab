#pragma once
// The application's built-in resources (":/strings", ":/defaults", ":/images",
// ":/help"). They live in a static library, so they are registered by hand.
#include <QString>
#include <QVariant>

namespace plenar {

// Registers the resource tree once; safe to call from any thread, any number of times.
void ensureResources();

// The property list at a resource path (":/defaults/DefaultPreferences.plist");
// invalid when it is missing or cannot be read.
QVariant resourcePropertyList(const QString &resourcePath);

} // namespace plenar
