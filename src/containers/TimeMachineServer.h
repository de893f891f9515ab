#pragma once
// One network backup server found by Bonjour; its children are the backup
// volumes it advertises.
#include "containers/CredentialManager.h"
#include "containers/FileContainer.h"

#include <QStringList>
#include <memory>

namespace plenar {

class TimeMachineServer;
class TimeMachineVolume;
using TimeMachineServerPtr = std::shared_ptr<TimeMachineServer>;

class TimeMachineServer : public FileContainer {
    Q_OBJECT
public:
    static TimeMachineServerPtr newWithName(const QString &name, const QString &address);
    ~TimeMachineServer() override;

    // Adds a TimeMachineVolume child where it sorts.
    void addVolume(const QString &volumeName);
    // Merges the advertised names (sorted in place) into the children: vanished
    // ones are sent goneAway and removed, new ones added. True when anything changed.
    bool updateVolumes(QStringList &names);
    // The service vanished: every child gives up its mount. The children stay.
    void goneAway();

    QString TMS_name() const { return name_; }
    void setTMS_name(const QString &name) { name_ = name; }
    QString TMS_address() const { return address_; }
    void setTMS_address(const QString &address) { address_ = address; }
    // The addresses its resolution found: a mount goes there without
    // resolving the name again.
    QStringList TMS_addresses() const { return addresses_; }
    void setTMS_addresses(const QStringList &addresses) { addresses_ = addresses; }
    CredentialManager *TMS_credentials() const { return credentials_.get(); }

    ContainerKind kind() const override { return ContainerKindServer; }
    bool isSelectable() const override { return false; }
    QString displayName() const override { return name_; }
    QString UUID() const override { return name_; }
    QVariant icon() const override;

private:
    TimeMachineServer(const QString &name, const QString &address);
    QString name_;
    QString address_;
    QStringList addresses_;
    std::unique_ptr<CredentialManager> credentials_;
};

} // namespace plenar
