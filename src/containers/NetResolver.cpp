/*
 * Services move between four lists: incoming while the browser still announces more, resolving
 * until each one answers, resolved until its batch is complete, and services once the delegate has
 * been told. The last announcement of a burst calls resolve(), which queues the burst's size;
 * checkResolved() then counts answers against these sizes and hands over the batch at zero. A
 * failure or a withdrawal counts as an answer too, so one dead server cannot hold back the others.
 * NetService pointers are shared by the lists and are never deleted here.
 */
#include "NetResolver.h"

#include "NetServiceTXTRecord.h"
#include "kit/DebugLog.h"

namespace plenar {

static QList<NetResolver *> &allResolvers()
{
    static QList<NetResolver *> list;
    return list;
}

NetResolver *NetResolver::new_(NetResolverDelegate *delegate) { return new NetResolver(delegate); }

NetResolver::NetResolver(NetResolverDelegate *d) : browser(new NetServiceBrowser(this)), delegate(d)
{
    allResolvers().append(this);
    connect(browser, &NetServiceBrowser::didFindService, this, &NetResolver::netServiceBrowserDidFindService);
    connect(browser, &NetServiceBrowser::didRemoveService, this, &NetResolver::netServiceBrowserDidRemoveService);
    connect(browser, &NetServiceBrowser::didNotSearch, this, [](const Error &e) {
        DebugLog::logWithFormat("Bonjour: %s (%s)\n", qUtf8Printable(e.description), qUtf8Printable(e.failureReason));
    });
}

void NetResolver::start() { browser->searchForServices(QStringLiteral("_adisk._tcp."), QString()); }

void NetResolver::stop()
{
    browser->stop();
    for (NetService *s : std::as_const(services)) {
        s->stopMonitoring();
        s->stop();
        disconnect(s, nullptr, this, nullptr);
    }
    for (NetService *s : std::as_const(resolving))
        disconnect(s, nullptr, this, nullptr);
    incoming.clear();
    resolving.clear();
    resolved.clear();
    services.clear();
    chunkSizes.empty();
    remaining = 0;
    // The delegate hears last, when the four lists and the counter are already reset.
    delegate->resolveStopped();
}

static void logService(const char *what, NetService *s, bool moreComing)
{
    DebugLog::msgWithFormat("%s: %s [host '%s', domain '%s']; moreComing: %s\n", what, qUtf8Printable(s->name()),
                            qUtf8Printable(s->hostName()), qUtf8Printable(s->domain()), moreComing ? "Yes" : "No");
}

void NetResolver::netServiceBrowserDidFindService(NetService *service, bool moreComing)
{
    logService("didFindService", service, moreComing);
    incoming.append(service);
    if (!moreComing)
        resolve();
}

void NetResolver::resolve()
{
    if (incoming.isEmpty())
        return;
    // Sizes are queued because a new burst may start while an earlier one is still waiting for
    // answers; checkResolved() takes them in the order they were added.
    chunkSizes.addValue(quint64(incoming.size()));
    for (NetService *s : std::as_const(incoming)) {
        watch(s);
        s->resolveWithTimeout(ResolveTimeout);
        resolving.append(s);
    }
    incoming.clear();
}

void NetResolver::watch(NetService *s)
{
    // Dropping old connections first keeps a service that is announced again from calling each
    // handler twice.
    disconnect(s, nullptr, this, nullptr);
    connect(s, &NetService::didResolveAddress, this, &NetResolver::netServiceDidResolveAddress);
    connect(s, &NetService::didNotResolve, this, [this](NetService *service) { netServiceDidNotResolve(service); });
    connect(s, &NetService::didUpdateTXTRecordData, this, &NetResolver::netServiceDidUpdateTXTRecordData);
}

void NetResolver::netServiceDidResolveAddress(NetService *service)
{
    if (!resolving.removeOne(service))
        return; // a late answer for a service no longer waited for
    resolved.append(service);
    checkResolved();
}

// A failed service leaves resolving without entering resolved, so it counts for the batch but is
// not reported.
void NetResolver::netServiceDidNotResolve(NetService *service)
{
    if (!resolving.removeOne(service))
        return;
    checkResolved();
}

// Must run exactly once for each service that leaves resolving. With a queued size of 3, the first
// answer loads remaining with 3 and leaves 2; the third brings it to 0 and reports whichever of
// the three resolved. If none did, the delegate is not called.
void NetResolver::checkResolved()
{
    if (remaining == 0 && !chunkSizes.removeValue(&remaining)) {
        DebugLog::log(QStringLiteral("NetResolver: fundamental screw-up in checkResolved\n"));
        return;
    }
    if (--remaining != 0)
        return;
    if (resolved.isEmpty())
        return;
    // The list is emptied before the delegate runs, so services resolved from then on go to a
    // later batch.
    const QList<NetService *> batch = std::exchange(resolved, {});
    delegate->addServers(batch);
    for (NetService *s : batch) {
        s->startMonitoring();
        services.append(s);
    }
}

void NetResolver::netServiceDidUpdateTXTRecordData(NetService *service, const QByteArray &data)
{
    if (!services.contains(service))
        return; // changes count only for reported services
    setTrackedTXTRecordData(service, &data);
    delegate->updateServer(service);
}

void NetResolver::netServiceBrowserDidRemoveService(NetService *service, bool moreComing)
{
    logService("didRemoveService", service, moreComing);
    service->stopMonitoring();
    disconnect(service, nullptr, this, nullptr);
    // A service withdrawn before its batch was reported is forgotten; while it
    // is being resolved its missing answer still counts for the batch.
    incoming.removeAll(service);
    resolved.removeAll(service);
    // Read before the delegate is called: the two results decide whether it hears of the removal
    // and whether the count must go down.
    const bool wasResolving = resolving.removeAll(service) > 0;
    const bool wasReported = services.removeAll(service) > 0;
    if (wasReported)
        delegate->removeServer(service);
    if (wasResolving) {
        service->stop();
        checkResolved();
    }
    // A removal can be the last event of a burst, in which case services found earlier in it are
    // still waiting in incoming.
    if (!moreComing)
        resolve();
}

} // namespace plenar
