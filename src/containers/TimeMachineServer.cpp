/*
 * Keeps a server's child volumes in step with the names it advertises. updateVolumes() compares
 * sorted names with the sorted children and changes only what differs, so volumes that stay keep
 * their objects and mounts.
 */
#include "TimeMachineServer.h"

#include "TimeMachineVolume.h"

namespace plenar {

TimeMachineServerPtr TimeMachineServer::newWithName(const QString &name, const QString &address)
{
    return TimeMachineServerPtr(new TimeMachineServer(name, address));
}

// The credential manager receives a half-built server; name_ and address_ are declared before it
// and so are already set.
TimeMachineServer::TimeMachineServer(const QString &name, const QString &address)
    : name_(name), address_(address), credentials_(CredentialManager::newForServer(this))
{
}

TimeMachineServer::~TimeMachineServer() = default;

QVariant TimeMachineServer::icon() const
{
    ContainerIconProvider *p = ContainerIconProvider::installed();
    return p ? p->iconNamed(QStringLiteral("network-server")) : QVariant();
}

void TimeMachineServer::addVolume(const QString &volumeName)
{
    // shared_from_this() needs a shared_ptr owner, so this cannot be called from the constructor.
    addChild(TimeMachineVolume::newWithParent(std::static_pointer_cast<TimeMachineServer>(shared_from_this()),
                                              volumeName));
}

bool TimeMachineServer::updateVolumes(QStringList &names)
{
    std::sort(names.begin(), names.end(),
              [](const QString &a, const QString &b) { return localizedCompare(a, b) < 0; });
    // Both lists are walked from the end, so adding or removing a child leaves the lower indexes
    // valid. Children A, C and names B, C: C matches, B is added after A, then A is dropped.
    qint64 i = qint64(childCount()) - 1;
    qint64 j = qint64(names.size()) - 1;
    bool changed = false;
    auto dropChild = [this](qint64 index) {
        // Others may still hold the volume, so its mount is ended here, not left to the
        // destructor.
        if (auto *v = qobject_cast<TimeMachineVolume *>(child(quint64(index))))
            v->goneAway();
        removeChild(quint64(index));
    };
    while (i >= 0 || j >= 0) {
        if (i < 0) {
            for (; j >= 0; --j)
                addVolume(names.at(j));
            return true;
        }
        if (j < 0) {
            for (; i >= 0; --i)
                dropChild(i);
            return true;
        }
        const ComparisonResult r = localizedCompare(names.at(j), child(quint64(i))->displayName());
        if (r < 0) {
            dropChild(i--);
            changed = true;
        } else if (r == 0) {
            --i;
            --j;
        } else {
            addVolume(names.at(j--));
            changed = true;
        }
    }
    return changed;
}

void TimeMachineServer::goneAway()
{
    for (const FileContainerPtr &c : childEnumerator())
        if (auto *v = qobject_cast<TimeMachineVolume *>(c.get()))
            v->goneAway();
}

} // namespace plenar
