#pragma once
// The help book: HTML pages among the resources, opened in the user's browser.
#include <QString>
#include <QUrl>

namespace plenar {

class HelpBook {
public:
    // The book's resource folder (":/help", with index.html).
    explicit HelpBook(const QString &resourceFolder = QStringLiteral(":/help"));

    bool exists() const;
    // Copies the pages to a folder of their own and opens the anchor's place
    // there; false when there is no book or it cannot be copied.
    bool openAnchor(const QString &anchor) const;
    // The page that leads to the anchor, written on demand; empty on failure.
    QUrl urlForAnchor(const QString &anchor) const;

private:
    QString folder_;
};

} // namespace plenar
