#include "BundleAction.h"

#include <QCollator>
#include <QFile>
#include <QStringList>
#include <algorithm>

namespace plenar {

namespace {

QString decoded(const std::string &name)
{
    return QFile::decodeName(QByteArray::fromStdString(name));
}

int compareText(const QString &a, const QString &b)
{
    thread_local QCollator collator = [] {
        QCollator c;
        c.setCaseSensitivity(Qt::CaseInsensitive);
        return c;
    }();
    const int r = collator.compare(a, b);
    return r < 0 ? -1 : (r > 0 ? 1 : 0);
}

// The name less its last component: "/" for every bundle at the top.
QString folderPart(const QString &name)
{
    const qsizetype slash = name.lastIndexOf(QLatin1Char('/'));
    if (slash < 0)
        return {};
    return slash == 0 ? QStringLiteral("/") : name.left(slash);
}

QString lastComponent(const QString &name)
{
    return name.mid(name.lastIndexOf(QLatin1Char('/')) + 1);
}

// A leading point marks a hidden name, not an extension.
qsizetype extensionPoint(const QString &component)
{
    const qsizetype dot = component.lastIndexOf(QLatin1Char('.'));
    return dot > 0 ? dot : -1;
}

QString extensionOf(const QString &component)
{
    const qsizetype dot = extensionPoint(component);
    return dot < 0 ? QString() : component.mid(dot + 1);
}

QString withoutExtension(const QString &component)
{
    const qsizetype dot = extensionPoint(component);
    return dot < 0 ? component : component.left(dot);
}

void sortNames(std::vector<std::string> &names)
{
    // Ties under the comparison are ordered by their bytes, so a plan never
    // depends on the order the listings came in.
    std::stable_sort(names.begin(), names.end(), [](const std::string &a, const std::string &b) {
        const int r = compareBundleNames(a, b);
        return r != 0 ? r < 0 : a < b;
    });
}

} // namespace

int compareBundleNames(const std::string &a, const std::string &b)
{
    return compareText(decoded(a), decoded(b));
}

unsigned renameMatchScore(const std::string &s, const std::string &d)
{
    const QString src = decoded(s), dst = decoded(d);
    if (compareText(folderPart(src), folderPart(dst)) != 0)
        return 0;
    const QString srcLast = lastComponent(src), dstLast = lastComponent(dst);
    if (compareText(extensionOf(srcLast), extensionOf(dstLast)) != 0)
        return 0;
    const QString a = withoutExtension(srcLast), b = withoutExtension(dstLast);
    unsigned n = 0;
    while (n < unsigned(a.size()) && n < unsigned(b.size()) && a[n].toCaseFolded() == b[n].toCaseFolded())
        ++n;
    return n;
}

BundleAction::BundleAction(bool isSync, bool isCopy, bool isRename, bool isDelete, const std::string &srcName,
                           const std::string &dstName)
    : isSync_(isSync), isCopy_(isCopy), isRename_(isRename), isDelete_(isDelete), srcName_(srcName),
      dstName_(dstName)
{
}

BundleAction BundleAction::newSyncAction(const std::string &name) { return {true, false, false, false, name, name}; }
BundleAction BundleAction::newSyncAction(const std::string &srcName, const std::string &dstName)
{
    return {true, false, false, false, srcName, dstName};
}
BundleAction BundleAction::newCopyAction(const std::string &name) { return {false, true, false, false, name, name}; }
BundleAction BundleAction::newRenameAction(const std::string &srcName, const std::string &dstName)
{
    return {false, false, true, false, srcName, dstName};
}
BundleAction BundleAction::newDeleteAction(const std::string &name) { return {false, false, false, true, {}, name}; }

QString BundleAction::description() const
{
    if (isSync_)
        return QStringLiteral("[sync: %1]").arg(decoded(srcName_));
    if (isCopy_)
        return QStringLiteral("[copy: %1]").arg(decoded(srcName_));
    if (isDelete_)
        return QStringLiteral("[delete: %1]").arg(decoded(dstName_));
    if (isRename_)
        return QStringLiteral("[rename: %1 -> %2]").arg(decoded(dstName_), decoded(srcName_));
    return QStringLiteral("[invalid]");
}

QString BundleAction::description(const std::vector<BundleAction> &actions)
{
    QStringList parts;
    for (const BundleAction &a : actions)
        parts << a.description();
    return QLatin1Char('(') + parts.join(QStringLiteral(", ")) + QLatin1Char(')');
}

std::vector<BundleAction> BundleAction::computeActions(const std::optional<std::vector<std::string>> &process,
                                                       bool isPartial, const std::vector<std::string> &srcItems,
                                                       const std::vector<std::string> &dstItems)
{
    std::vector<std::string> S = process ? *process : srcItems;
    std::vector<std::string> D = dstItems;
    sortNames(S);
    sortNames(D);
    const std::vector<std::string> jobNames = S;

    std::vector<BundleAction> syncs, renames;

    // Same names. Among destination names equal to a source name, the one
    // spelt exactly alike is taken: on a case-sensitive disc the others are
    // different bundles.
    for (size_t i = 0, j = 0; i < S.size() && j < D.size();) {
        const int r = compareBundleNames(S[i], D[j]);
        if (r < 0) {
            ++i;
        } else if (r > 0) {
            ++j;
        } else {
            size_t pick = j;
            for (size_t k = j; k < D.size() && compareBundleNames(S[i], D[k]) == 0; ++k) {
                if (D[k] == S[i]) {
                    pick = k;
                    break;
                }
            }
            // The destination's own spelling goes with it: on a disc that
            // tells cases apart, the bundle is found, and renamed, under it.
            syncs.push_back(newSyncAction(S[i], D[pick]));
            S.erase(S.begin() + i);
            D.erase(D.begin() + pick);
        }
    }

    // A partial job leaves alone every destination bundle it does not cover:
    // such a bundle is another backup, neither to be deleted nor reused.
    if (isPartial)
        std::erase_if(D, [&](const std::string &d) {
            return std::find(jobNames.begin(), jobNames.end(), d) == jobNames.end();
        });

    // Like names: the last of a run of candidates that score at least as well
    // as the first one.
    for (size_t i = 0, j = 0; i < S.size() && j < D.size();) {
        const unsigned score = renameMatchScore(S[i], D[j]);
        if (score > 0) {
            while (j + 1 < D.size() && renameMatchScore(S[i], D[j + 1]) >= score)
                ++j;
            renames.push_back(newRenameAction(S[i], D[j]));
            S.erase(S.begin() + i);
            D.erase(D.begin() + j);
            continue;
        }
        if (compareBundleNames(S[i], D[j]) > 0)
            ++j;
        else
            ++i; // also for names equal but scoring 0 (nothing before the extension)
    }

    // Same folders: any leftover destination bundle is reused for a source
    // bundle in its folder.
    for (size_t i = 0, j = 0; i < S.size() && j < D.size();) {
        const int r = compareText(folderPart(decoded(S[i])), folderPart(decoded(D[j])));
        if (r < 0) {
            ++i;
        } else if (r > 0) {
            ++j;
        } else {
            renames.push_back(newRenameAction(S[i], D[j]));
            S.erase(S.begin() + i);
            D.erase(D.begin() + j);
        }
    }

    std::vector<BundleAction> actions;
    for (const std::string &d : D)
        actions.push_back(newDeleteAction(d));
    actions.insert(actions.end(), renames.begin(), renames.end());
    actions.insert(actions.end(), syncs.begin(), syncs.end());
    for (const std::string &s : S)
        actions.push_back(newCopyAction(s));
    return actions;
}

} // namespace plenar
