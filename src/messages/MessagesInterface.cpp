#include "MessagesInterface.h"

#include "platform/core/UserDefaults.h"

#include <atomic>

namespace plenar {

namespace {
std::atomic<MessagesInterface *> installed = nullptr;
}

MessagesInterface *MessagesInterface::shared()
{
    return installed.load();
}

void MessagesInterface::setShared(MessagesInterface *interface)
{
    installed.store(interface);
}

namespace MessagesSettings {
const QString ServerHostKey = QStringLiteral("PlenarServerHost");
const QString HomePageKey = QStringLiteral("PlenarHomePage");
const QString DownloadPageKey = QStringLiteral("PlenarDownloadPage");
} // namespace MessagesSettings

QUrl serverURL(const QString &encodedPath)
{
    const QVariant host = UserDefaults::standard().object(MessagesSettings::ServerHostKey);
    if (host.typeId() != QMetaType::QString || host.toString().trimmed().isEmpty())
        return {};
    QUrl url;
    url.setScheme(QStringLiteral("https"));
    // Only a host and a port: anything that would make it more than an
    // authority (a user, a path, a query) leaves the URL invalid.
    const QString authority = host.toString().trimmed();
    if (authority.contains(QLatin1Char('@')) || authority.contains(QLatin1Char('/')) ||
        authority.contains(QLatin1Char('?')) || authority.contains(QLatin1Char('#')))
        return {};
    url.setAuthority(authority, QUrl::StrictMode);
    url.setPath(encodedPath, QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty())
        return {};
    return url;
}

QUrl settingURL(const QString &key)
{
    return QUrl(UserDefaults::standard().object(key).toString(), QUrl::StrictMode);
}

} // namespace plenar
