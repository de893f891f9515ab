#pragma once
// Locations the user granted through the confirmation panel, remembered
// between runs as bookmarks under "sandbox.bookmarks" in the user defaults.
// Only in use inside the sandbox. Main thread only.
//
// A bookmark here is a record of the granted path with the device and inode
// it named; resolving it checks that the path still names that very object, so
// a location moved away or replaced by another is not taken for the granted one.
#include "platform/core/Error.h"

#include <QByteArray>
#include <QMap>
#include <QString>
#include <QUrl>
#include <QVariantMap>
#include <optional>

namespace plenar {

class SandboxBookmarks {
public:
    static const QString DefaultsKey; // "sandbox.bookmarks"

    // Decides whether bookmarks are in use (in the sandbox, not the early one)
    // and starts with nothing loaded. Runs by itself on first use.
    static void initialize();
    static bool isEnabled();

    // The first call reads the store; later ones resolve again the pending
    // locations that exist now (after a mount).
    static void loadBookmarks();
    // Writes the store: the pending locations and every active one.
    static void saveBookmarks();
    // A location the user has just granted.
    static void addToCache(const QUrl &url);

    // Active locations (path to URL) and pending ones (path to bookmark data).
    static QMap<QString, QUrl> urlCache();
    static QVariantMap pendingStore();

    // Bookmark data of a location; empty, with the error, when it cannot be made.
    static QByteArray bookmarkDataForURL(const QUrl &url, Error *error = nullptr);
    // The location of the data while its path still names the same object.
    static std::optional<QUrl> resolveBookmarkData(const QByteArray &data, bool *isStale, Error *error = nullptr);
    // Access to a resolved location: it can be read now.
    static bool startAccessingSecurityScopedResource(const QUrl &url);
};

} // namespace plenar
