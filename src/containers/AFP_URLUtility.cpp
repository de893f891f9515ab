#include "AFP_URLUtility.h"

#include "kit/DebugLog.h"

#include <QUrl>

namespace plenar {

QString AFP_URLUtility::extendedStringByAddingPercentEscapesTo(const QString &string)
{
    // What a URL allows unescaped, less ":@/.&=;".
    return QString::fromLatin1(string.toUtf8().toPercentEncoding("!$'()*+,?", "."));
}

static QString escapedServer(QString server)
{
    // The backslash marks a dot as part of the name. "my.nas" becomes "my\.nas" and then
    // "my%5C%2Enas"; escaping first would leave no dot to mark.
    server.replace(QLatin1Char('.'), QStringLiteral("\\."));
    return AFP_URLUtility::extendedStringByAddingPercentEscapesTo(server);
}

QString AFP_URLUtility::constructAfpURLWithServer(const QString &server, const QString &volume)
{
    // One arg() call fills both places. A chained second call would take the "%2" of an escaped
    // dot, "%2E", for its own marker.
    return QStringLiteral("afp://%1._afpovertcp._tcp.local./%2")
        .arg(escapedServer(server), extendedStringByAddingPercentEscapesTo(volume));
}

QString AFP_URLUtility::constructAfpURLWithUser(const QString &user, const QString &password, const QString &server,
                                                const QString &volume)
{
    return QStringLiteral("afp://%1:%2@%3._afpovertcp._tcp.local./%4")
        .arg(extendedStringByAddingPercentEscapesTo(user), extendedStringByAddingPercentEscapesTo(password),
             escapedServer(server), extendedStringByAddingPercentEscapesTo(volume));
}

// The URL as it may be logged: a user name and password become "***".
static QString withoutCredentials(const QString &url)
{
    const int hostStart = 6;
    const int slash = url.indexOf(QLatin1Char('/'), hostStart);
    // Searching back from the slash keeps an "@" in the path out of it; without a slash, -1 starts
    // at the last character.
    const int at = url.lastIndexOf(QLatin1Char('@'), slash < 0 ? -1 : slash);
    if (at < hostStart)
        return url;
    return url.left(hostStart) + QStringLiteral("***") + url.mid(at);
}

std::optional<QVariantMap> AFP_URLUtility::AFPServerNameAndVolumeFromURL(const QString &url)
{
    if (!url.startsWith(QStringLiteral("afp:"), Qt::CaseInsensitive))
        return std::nullopt;
    const QString afterScheme = url.mid(6); // after "afp://"
    const int pathStart = afterScheme.indexOf(QLatin1Char('/'));
    QString volume = pathStart < 0 ? QString() : QUrl::fromPercentEncoding(afterScheme.mid(pathStart).toUtf8());
    if (volume.startsWith(QLatin1Char('/')))
        volume.remove(0, 1);
    QString server = afterScheme;
    const int service = server.indexOf(QStringLiteral("._afpovertcp._tcp.local"), 0, Qt::CaseInsensitive);
    if (service >= 0)
        server.truncate(service);
    else if (pathStart >= 0)
        server.truncate(pathStart);
    const int at = server.indexOf(QLatin1Char('@'));
    if (at >= 0)
        server = server.mid(at + 1); // drops a user name and password
    // Decoding comes first because the backslash and dot arrive as "%5C%2E"; only then can "\." be
    // found and undone.
    server = QUrl::fromPercentEncoding(server.toUtf8());
    server.replace(QStringLiteral("\\."), QStringLiteral("."));
    DebugLog::logWithFormat("AFPServerNameAndVolumeFromURL: %s -> %s, %s", qUtf8Printable(withoutCredentials(url)),
                            qUtf8Printable(server), qUtf8Printable(volume));
    return QVariantMap{{QStringLiteral("Server"), server}, {QStringLiteral("Volume"), volume}};
}

} // namespace plenar
