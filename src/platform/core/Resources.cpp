#include "Resources.h"

#include "PropertyList.h"

#include <QDir>
#include <QFile>

#include <mutex>

// Stands outside the namespace because Q_INIT_RESOURCE cannot be used inside one.
static void initPlenarResources()
{
    Q_INIT_RESOURCE(plenar);
}

namespace plenar {

void ensureResources()
{
    static std::once_flag once;
    std::call_once(once, [] { initPlenarResources(); });
}

QVariant resourcePropertyList(const QString &resourcePath)
{
    ensureResources();
    // Built in, so neither large nor hostile: a resource is read whole.
    QFile file(resourcePath);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return propertyListFromData(file.readAll());
}

} // namespace plenar
