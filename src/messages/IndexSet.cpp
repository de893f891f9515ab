/*
 * Keeps indexes as inclusive ranges in ascending order without overlap, which lets contains() and
 * addIndex() find their place by binary search. Every way of filling a set must keep that order,
 * so unarchive() checks it in stored data rather than sorting.
 */
#include "IndexSet.h"

#include "platform/core/PropertyList.h"

#include <QStringList>
#include <QVariantList>
#include <QVariantMap>
#include <algorithm>
#include <limits>

namespace plenar {

namespace {
const QString RangesKey = QStringLiteral("IndexSetRanges");
}

IndexSet IndexSet::withIndexesInRange(quint64 first, quint64 count)
{
    IndexSet set;
    // The length is capped so that the last index cannot wrap past the largest quint64: starting
    // one below it with a count of 5, min(4, 1) adds 1 and the range ends at the maximum.
    if (count > 0)
        set.ranges_.append({first, first + std::min(count - 1, std::numeric_limits<quint64>::max() - first)});
    return set;
}

bool IndexSet::contains(quint64 index) const
{
    // Finds the first range ending at or after the index; only that one can hold it. In (0-2 5)
    // the search for 4 lands on 5, which starts too late.
    const auto it = std::lower_bound(ranges_.cbegin(), ranges_.cend(), index,
                                     [](const Range &r, quint64 i) { return r.last < i; });
    return it != ranges_.cend() && it->first <= index;
}

void IndexSet::addIndex(quint64 index)
{
    if (contains(index))
        return;
    auto it = std::lower_bound(ranges_.begin(), ranges_.end(), index,
                               [](const Range &r, quint64 i) { return r.last < i; });
    // An index that touches a neighbour extends it, and one that closes a gap merges both: adding
    // 3 to (0-2 4-6) leaves (0-6). Neither + 1 can wrap here, since the previous range ends below
    // the index and the next begins above it.
    const bool joinsPrevious = it != ranges_.begin() && std::prev(it)->last + 1 == index;
    const bool joinsNext = it != ranges_.end() && index + 1 == it->first;
    if (joinsPrevious && joinsNext) {
        std::prev(it)->last = it->last;
        ranges_.erase(it);
    } else if (joinsPrevious) {
        std::prev(it)->last = index;
    } else if (joinsNext) {
        it->first = index;
    } else {
        ranges_.insert(it, {index, index});
    }
}

quint64 IndexSet::count() const
{
    quint64 n = 0;
    for (const Range &r : ranges_)
        n += r.last - r.first + 1;
    return n;
}

QString IndexSet::description() const
{
    QStringList parts;
    for (const Range &r : ranges_)
        parts << (r.first == r.last ? QString::number(r.first) : QStringLiteral("%1-%2").arg(r.first).arg(r.last));
    return QLatin1Char('(') + parts.join(QLatin1Char(' ')) + QLatin1Char(')');
}

QByteArray IndexSet::archive(const std::optional<IndexSet> &set)
{
    QVariantMap root;
    // No set gives an empty dictionary, an empty set gives the key with an empty array, and
    // unarchive() tells the two apart.
    if (set) {
        QVariantList ranges;
        // Each pair is wrapped in a QVariant of its own; appending a bare QVariantList would add
        // its two numbers singly.
        for (const Range &r : set->ranges_) // as signed 64-bit numbers, the property list's own
            ranges.append(QVariant(QVariantList{qint64(r.first), qint64(r.last)}));
        root.insert(RangesKey, ranges);
    }
    return xmlPropertyListData(root);
}

std::optional<IndexSet> IndexSet::unarchive(const QByteArray &data)
{
    const QVariant root = propertyListFromData(data);
    if (root.typeId() != QMetaType::QVariantMap)
        return std::nullopt;
    const QVariant ranges = root.toMap().value(RangesKey);
    if (ranges.typeId() != QMetaType::QVariantList)
        return std::nullopt;
    IndexSet set;
    for (const QVariant &r : ranges.toList()) {
        const QVariantList pair = r.toList();
        if (r.typeId() != QMetaType::QVariantList || pair.size() != 2 || pair[0].typeId() != QMetaType::LongLong ||
            pair[1].typeId() != QMetaType::LongLong)
            return std::nullopt;
        // The cast undoes the signed storage: a stored -1 is the largest quint64 again. The
        // comparisons below must therefore be made on the unsigned values.
        const quint64 first = quint64(pair[0].toLongLong());
        const quint64 last = quint64(pair[1].toLongLong());
        if (last < first || (!set.ranges_.isEmpty() && first <= set.ranges_.last().last))
            return std::nullopt;
        set.ranges_.append({first, last});
    }
    return set;
}

QString describe(const std::optional<IndexSet> &set)
{
    // An empty set reads "()", which keeps it distinct from no set.
    return set ? set->description() : QStringLiteral("(null)");
}

} // namespace plenar
