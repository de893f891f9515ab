#include "HelpBook.h"

#include <QDesktopServices>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QRegularExpression>
#include <QSaveFile>
#include <QStandardPaths>

namespace plenar {

HelpBook::HelpBook(const QString &resourceFolder) : folder_(resourceFolder) {}

bool HelpBook::exists() const
{
    return QFile::exists(folder_ + QStringLiteral("/index.html"));
}

QUrl HelpBook::urlForAnchor(const QString &anchor) const
{
    if (!exists())
        return {};
    // Anchors are names of our own; anything else could reach outside the page.
    static const QRegularExpression name(QStringLiteral("^[A-Za-z0-9_-]{1,64}$"));
    if (!name.match(anchor).hasMatch())
        return {};
    const QString target =
        QStandardPaths::writableLocation(QStandardPaths::CacheLocation) + QStringLiteral("/help");
    if (!QDir().mkpath(target))
        return {};
    // Fresh copies every time, so the pages match this version.
    QDirIterator it(folder_, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString source = it.next();
        const QString relative = source.mid(folder_.size() + 1);
        const QString dest = target + QLatin1Char('/') + relative;
        QDir().mkpath(QFileInfo(dest).path());
        QFile in(source);
        QSaveFile out(dest);
        if (!in.open(QIODevice::ReadOnly) || !out.open(QIODevice::WriteOnly))
            return {};
        out.write(in.readAll());
        if (!out.commit())
            return {};
    }
    // Openers of local files often drop the "#anchor" of a file URL; a small
    // page that moves on to the anchor keeps it.
    QSaveFile page(target + QStringLiteral("/anchor-%1.html").arg(anchor));
    if (!page.open(QIODevice::WriteOnly))
        return {};
    page.write(QStringLiteral("<!DOCTYPE html><html><head><meta charset=\"utf-8\">"
                              "<meta http-equiv=\"refresh\" content=\"0; url=index.html#%1\">"
                              "<title>Plenar Help</title></head><body>"
                              "<a href=\"index.html#%1\">Plenar Help</a></body></html>\n")
                   .arg(anchor)
                   .toUtf8());
    if (!page.commit())
        return {};
    return QUrl::fromLocalFile(page.fileName());
}

bool HelpBook::openAnchor(const QString &anchor) const
{
    const QUrl url = urlForAnchor(anchor);
    return !url.isEmpty() && QDesktopServices::openUrl(url);
}

} // namespace plenar
