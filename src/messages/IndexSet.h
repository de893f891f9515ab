#pragma once
// A set of unsigned indexes kept as sorted, disjoint ranges, and its archive
// (the stored form of the messages seen).
#include <QByteArray>
#include <QList>
#include <QString>
#include <optional>

namespace plenar {

class IndexSet {
public:
    IndexSet() = default;
    // 0 to count − 1.
    static IndexSet withIndexesInRange(quint64 first, quint64 count);

    bool contains(quint64 index) const;
    void addIndex(quint64 index);
    bool isEmpty() const { return ranges_.isEmpty(); }
    quint64 count() const;
    bool operator==(const IndexSet &other) const { return ranges_ == other.ranges_; }

    // "(0-2 5 7-9)".
    QString description() const;

    // The archive of a set, or of no set at all; unarchiving data that holds
    // no set, or nothing readable, gives none.
    static QByteArray archive(const std::optional<IndexSet> &set);
    static std::optional<IndexSet> unarchive(const QByteArray &data);

private:
    struct Range {
        quint64 first;
        quint64 last;
        bool operator==(const Range &) const = default;
    };
    QList<Range> ranges_;
};

QString describe(const std::optional<IndexSet> &set);

} // namespace plenar
