#include "containers/SandboxUtil.h"

#include "containers/SandboxBookmarks.h"
#include "kit/PathAccess.h"

#include <atomic>

namespace plenar {

namespace {
std::atomic<SandboxAccessConfirmer *> installedConfirmer{nullptr};
}

SandboxAccessConfirmer *SandboxAccessConfirmer::installed() { return installedConfirmer.load(); }

void SandboxAccessConfirmer::install(SandboxAccessConfirmer *confirmer) { installedConfirmer.store(confirmer); }

bool SandboxUtil::checkAndConfirmAccess(const QString &path, bool readOnly)
{
    if (hasAccessRights(path, readOnly))
        return true;
    QString location = path;
    stripTrailingSlash(location);
    SandboxAccessConfirmer *confirmer = SandboxAccessConfirmer::installed();
    if (location.isEmpty() || location == QStringLiteral("/") || !confirmer)
        return false;
    const std::optional<QUrl> granted = confirmer->confirmAccess(location);
    if (!granted)
        return false;
    SandboxBookmarks::addToCache(*granted);
    // A grant does not change the file's own rights: a location that still
    // cannot be written is no use as a destination.
    return hasAccessRights(path, readOnly);
}

} // namespace plenar
