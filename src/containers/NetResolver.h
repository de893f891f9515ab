#pragma once
// Finds the network backup servers: browses for "_adisk._tcp." services,
// resolves each burst of them as one batch and reports the batch once it is
// complete; then watches the TXT records of the reported services.
#include "kit/Extensions.h"
#include "platform/bonjour/Bonjour.h"

#include <QList>
#include <QObject>

namespace plenar {

class NetResolverDelegate {
public:
    virtual ~NetResolverDelegate() = default;
    virtual void addServers(const QList<NetService *> &services) = 0;
    virtual void updateServer(NetService *service) = 0;
    virtual void removeServer(NetService *service) = 0;
    virtual void resolveStopped() = 0;
};

class NetResolver : public QObject {
    Q_OBJECT
public:
    // Resolvers live for the rest of the run.
    static NetResolver *new_(NetResolverDelegate *delegate);

    void start();
    void stop();
    void resolve();
    void checkResolved();

    void netServiceBrowserDidFindService(NetService *service, bool moreComing);
    void netServiceBrowserDidRemoveService(NetService *service, bool moreComing);
    void netServiceDidResolveAddress(NetService *service);
    void netServiceDidNotResolve(NetService *service);
    void netServiceDidUpdateTXTRecordData(NetService *service, const QByteArray &data);

    static constexpr double ResolveTimeout = 5.0;

private:
    explicit NetResolver(NetResolverDelegate *delegate);
    void watch(NetService *service);

    NetServiceBrowser *browser;
    NetResolverDelegate *delegate;
    QList<NetService *> incoming;
    QList<NetService *> resolving;
    QList<NetService *> resolved;
    QList<NetService *> services;
    Queue chunkSizes;
    quint64 remaining = 0;
};

} // namespace plenar
