#pragma once
// The URLs that name a server's backup volume for mounting, and the server
// and share names read back out of a mounted volume's URL.
#include <QString>
#include <QVariantMap>
#include <optional>

namespace plenar {

class AFP_URLUtility {
public:
    static QString extendedStringByAddingPercentEscapesTo(const QString &string);
    static QString constructAfpURLWithServer(const QString &server, const QString &volume);
    static QString constructAfpURLWithUser(const QString &user, const QString &password, const QString &server,
                                           const QString &volume);
    // "Server" and "Volume"; nothing when the URL is not an AFP URL.
    static std::optional<QVariantMap> AFPServerNameAndVolumeFromURL(const QString &url);
};

} // namespace plenar
