#pragma once
// Every place a copy can come from or go to: a backup server, one of its
// backup volumes, or a mounted volume. All containers share one order.
#include "kit/Extensions.h"

#include <QList>
#include <QObject>
#include <QString>
#include <QVariant>
#include <algorithm>
#include <memory>

namespace plenar {

class DiscVolume;
class FileContainer;

using FileContainerPtr = std::shared_ptr<FileContainer>;
using FileContainerList = QList<FileContainerPtr>;

enum ContainerKind : qint32 {
    ContainerKindServer = 0,
    ContainerKindServerVolume = 1,
    ContainerKindDiscVolume = 2,
};

// The platform's locale-aware string comparison for the user's locale.
ComparisonResult localizedCompare(const QString &a, const QString &b);

// What the source and destination menus see of an entry.
class SelectionItem {
public:
    virtual ~SelectionItem() = default;
    virtual SelectionItem *child(quint64 index) const = 0;
    virtual bool isSelectable() const = 0;
    virtual QString displayName() const = 0;
    // An icon handed out by the installed ContainerIconProvider (a QIcon in
    // the widget layer); null when none is installed.
    virtual QVariant icon() const = 0;
    virtual QString UUID() const = 0;
    virtual quint64 childCount() const = 0;
};

// Icons come from the widget layer, which installs a provider; the model
// itself stays free of GUI types.
class ContainerIconProvider {
public:
    virtual ~ContainerIconProvider() = default;
    // The workspace's icon of a file or folder.
    virtual QVariant iconForFile(const QString &path) = 0;
    // A theme icon by name ("network-server", "folder-remote", ...).
    virtual QVariant iconNamed(const QString &name) = 0;

    static ContainerIconProvider *installed();
    // The provider stays owned by the caller; null removes it.
    static void install(ContainerIconProvider *provider);
};

// Abstract: only its subclasses are ever made (the compiler refuses a bare one).
class FileContainer : public QObject, public SelectionItem, public std::enable_shared_from_this<FileContainer> {
    Q_OBJECT
public:
    ~FileContainer() override;

    virtual ContainerKind kind() const = 0;

    quint64 childCount() const override;
    const FileContainerList &childEnumerator() const { return children_; }
    bool isValidIndex(quint64 index) const;
    FileContainer *child(quint64 index) const override;
    FileContainerPtr childAt(quint64 index) const;
    // Appends, then sorts all children again.
    void addChild(const FileContainerPtr &child);
    void removeChild(quint64 index);

    // The disc volume whose file system holds the container's data.
    virtual std::shared_ptr<DiscVolume> associatedDiscVolume();

    // The tie-break after kind and display name.
    virtual ComparisonResult secondaryCompare(const FileContainer &other) const;
    // Kind (unsigned), then localized display name, then secondaryCompare.
    ComparisonResult compare(const FileContainer &other) const;

    // Sorts any list of container pointers in container order (stable).
    template <typename List>
    static void sort(List &list)
    {
        std::stable_sort(list.begin(), list.end(),
                         [](const auto &a, const auto &b) { return a->compare(*b) < 0; });
    }
    // Binary search in a list sorted by compare(). Found: true and the
    // position; not found: false and the position to insert at.
    template <typename List>
    static bool searchFor(const FileContainer &value, const List &collection, quint64 *index)
    {
        return plenar::searchFor(collection, value, &compareWith<typename List::value_type>, index);
    }

protected:
    FileContainer();

private:
    template <typename Ptr>
    static ComparisonResult compareWith(const FileContainer &value, const Ptr &element)
    {
        return value.compare(*element);
    }

    FileContainerList children_;
};

} // namespace plenar
