#pragma once
// Whether a location (a volume's root) may be used, asking the user to grant
// it in the confirmation panel when it cannot be read (or written) now.
#include <QString>
#include <QUrl>
#include <optional>

namespace plenar {

// The confirmation panel as the model sees it; the widget layer provides it.
class SandboxAccessConfirmer {
public:
    virtual ~SandboxAccessConfirmer() = default;
    // Asks the user to choose exactly this location; the granted URL, or none
    // when the user cancelled (or no panel can be made for it).
    virtual std::optional<QUrl> confirmAccess(const QString &path) = 0;

    static SandboxAccessConfirmer *installed();
    // The confirmer stays owned by the caller; null removes it.
    static void install(SandboxAccessConfirmer *confirmer);
};

class SandboxUtil {
public:
    // Yes when the location can be read (and written, unless readOnly), at once
    // or after the user granted it; a grant is remembered as a bookmark.
    static bool checkAndConfirmAccess(const QString &path, bool readOnly);
};

} // namespace plenar
