/*
 * Holds the order that all containers share and the child lists kept in it. compare() ranks by
 * kind, then name, then the subclass's tie-break, and addChild() sorts with it after each
 * insertion. The installed icon provider is a single atomic pointer that is not owned here.
 */
#include "FileContainer.h"


#include <atomic>

namespace plenar {

ComparisonResult localizedCompare(const QString &a, const QString &b)
{
    return toComparisonResult(QString::localeAwareCompare(a, b));
}

namespace {
std::atomic<ContainerIconProvider *> g_iconProvider{nullptr};
}

ContainerIconProvider *ContainerIconProvider::installed()
{
    return g_iconProvider.load();
}

void ContainerIconProvider::install(ContainerIconProvider *provider)
{
    g_iconProvider.store(provider);
}

FileContainer::FileContainer() = default;
FileContainer::~FileContainer() = default;

quint64 FileContainer::childCount() const
{
    return quint64(children_.size());
}

bool FileContainer::isValidIndex(quint64 index) const
{
    return index < childCount();
}

// The pointer is only borrowed; use childAt() to keep the child alive after a removeChild().
FileContainer *FileContainer::child(quint64 index) const
{
    return isValidIndex(index) ? children_.at(qsizetype(index)).get() : nullptr;
}

FileContainerPtr FileContainer::childAt(quint64 index) const
{
    return isValidIndex(index) ? children_.at(qsizetype(index)) : nullptr;
}

// The child must not be null, since sorting compares through the pointers.
void FileContainer::addChild(const FileContainerPtr &child)
{
    children_.append(child);
    sort(children_);
}

void FileContainer::removeChild(quint64 index)
{
    if (isValidIndex(index))
        children_.removeAt(qsizetype(index));
}

std::shared_ptr<DiscVolume> FileContainer::associatedDiscVolume()
{
    return nullptr;
}

ComparisonResult FileContainer::secondaryCompare(const FileContainer &) const
{
    return OrderedSame;
}

ComparisonResult FileContainer::compare(const FileContainer &other) const
{
    const auto mine = quint32(kind());
    const auto theirs = quint32(other.kind());
    // Kind outranks the name: a server (0) comes before a disc volume (2) whatever they are
    // called.
    if (mine != theirs)
        return mine < theirs ? OrderedAscending : OrderedDescending;
    const ComparisonResult byName = localizedCompare(displayName(), other.displayName());
    if (byName != OrderedSame)
        return byName;
    return secondaryCompare(other);
}

} // namespace plenar
