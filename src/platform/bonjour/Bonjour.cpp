/*
 * Finds, resolves and monitors services through avahi-client and reports them as Qt signals. One
 * shared BonjourClient holds the connection to the daemon, and the callbacks in BonjourAccess turn
 * Avahi's userdata back into the object concerned. A browser gathers what it hears in pending_ and
 * sends it out in flush(), once a burst is over. Each service keeps the interface and protocol
 * pairs it was seen on, and its resolver and record browser each work on one of them. When the
 * daemon goes away, browsers drop their services, and they browse again once it is back.
 */
#include "Bonjour.h"

#include "AvahiQtPoll.h"

#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-common/address.h>
#include <avahi-common/domain.h>
#include <avahi-common/error.h>
#include <net/if.h>
#include <avahi-common/strlst.h>

namespace plenar {

static const QString BonjourDomain = QStringLiteral("BonjourErrorDomain");

static Error avahiError(int code, const QString &what)
{
    return Error::make(BonjourDomain, code, what, QString::fromUtf8(avahi_strerror(code)));
}

// The separator keeps pairs apart that would otherwise join to the same text, such as "a" with
// "bc" and "ab" with "c". The type is left out, since a browser looks for one type at a time.
static QString serviceKey(const QString &name, const QString &domain)
{
    return name + QLatin1Char('\x1f') + domain;
}

// Avahi takes plain function pointers, so these are static and find their object through userdata.
struct BonjourAccess {
    static void client(AvahiClient *c, AvahiClientState state, void *userdata)
    {
        auto *self = static_cast<BonjourClient *>(userdata);
        // Called from inside avahi_client_new too, before it has answered:
        // with the daemon there already, browsing starts in this very call.
        if (!self->client_ && state != AVAHI_CLIENT_FAILURE)
            self->client_ = c;
        // Compared after the switch, so that runningChanged goes out only on a real change and not
        // for each state Avahi reports.
        const bool wasRunning = self->running_;
        switch (state) {
        case AVAHI_CLIENT_S_RUNNING:
            self->running_ = true;
            break;
        case AVAHI_CLIENT_FAILURE:
            self->lastError_ = QString::fromUtf8(avahi_strerror(avahi_client_errno(c)));
            self->running_ = false;
            // Only a lost connection leads to a new client; after another failure the client stays
            // and just counts as not running.
            if (avahi_client_errno(c) == AVAHI_ERR_DISCONNECTED) {
                // The daemon went away: start over and wait for it to return.
                if (self->client_ == c) {
                    // The client cannot be freed inside its own callback, so that waits for the
                    // event loop. Before then, runningChanged(false) below lets searching browsers
                    // free what they hold in it, while client() already returns null.
                    self->client_ = nullptr;
                    QTimer::singleShot(0, self, [self, c] {
                        avahi_client_free(c);
                        self->connectToDaemon();
                    });
                }
            }
            break;
        case AVAHI_CLIENT_CONNECTING:
            self->lastError_ = QStringLiteral("avahi-daemon is not running");
            self->running_ = false;
            break;
        default:
            break;
        }
        if (self->running_ != wasRunning)
            Q_EMIT self->runningChanged(self->running_);
    }

    static void resolve(AvahiServiceResolver *, AvahiIfIndex interface, AvahiProtocol, AvahiResolverEvent event,
                        const char *, const char *, const char *, const char *host, const AvahiAddress *address,
                        uint16_t port, AvahiStringList *txt, AvahiLookupResultFlags, void *userdata)
    {
        auto *s = static_cast<NetService *>(userdata);
        if (event != AVAHI_RESOLVER_FOUND) {
            AvahiClient *c = BonjourClient::shared().client();
            s->finishResolve(false, avahiError(c ? avahi_client_errno(c) : AVAHI_ERR_FAILURE,
                                               QStringLiteral("The service could not be resolved.")));
            return;
        }
        s->hostName_ = QString::fromUtf8(host);
        s->port_ = port;
        if (address) {
            char buf[AVAHI_ADDRESS_STR_MAX];
            avahi_address_snprint(buf, sizeof buf, address);
            QString a = QString::fromUtf8(buf);
            // A link-local IPv6 address is reachable only through its interface: it is named.
            char ifname[IF_NAMESIZE];
            // Link-local means fe80::/10: first byte 0xfe and the top two bits of the second equal
            // to 10, so 0x80 to 0xbf pass and 0xc0 does not. The result looks like "fe80::1%eth0".
            if (address->proto == AVAHI_PROTO_INET6 && address->data.ipv6.address[0] == 0xfe &&
                (address->data.ipv6.address[1] & 0xc0) == 0x80 && interface >= 0 &&
                if_indextoname(unsigned(interface), ifname))
                a += QLatin1Char('%') + QString::fromLatin1(ifname);
            // A new address goes to the front; one already known keeps its place and is not
            // repeated.
            if (!s->addresses_.contains(a))
                s->addresses_.prepend(a);
        }
        // Prepending reverses Avahi's list: c, b, a becomes a, b, c. The order matters because,
        // for a repeated key, dictionaryFromTXTRecordData keeps the first.
        QList<QByteArray> strings;
        for (AvahiStringList *l = txt; l; l = avahi_string_list_get_next(l))
            strings.prepend(QByteArray(reinterpret_cast<const char *>(avahi_string_list_get_text(l)),
                                       int(avahi_string_list_get_size(l))));
        s->txt_ = NetService::dataFromTXTRecordStrings(strings);
        s->finishResolve(true);
    }

    static void record(AvahiRecordBrowser *, AvahiIfIndex, AvahiProtocol, AvahiBrowserEvent event, const char *,
                       uint16_t, uint16_t, const void *rdata, size_t size, AvahiLookupResultFlags, void *userdata)
    {
        auto *s = static_cast<NetService *>(userdata);
        // For example, if the cache gives the new record and then the one it replaced, the first
        // is taken and the second dropped; once this event has come, every new record is looked
        // at.
        if (event == AVAHI_BROWSER_CACHE_EXHAUSTED)
            s->monitorCacheDone_ = true;
        if (event != AVAHI_BROWSER_NEW || !rdata)
            return;
        // For a second or more after a change, the daemon's cache holds the
        // record replaced beside the new one. It gives what it holds newest
        // first: of those, only the first counts; after them, each new one.
        if (!s->monitorCacheDone_ && std::exchange(s->monitorCacheHeard_, true))
            return;
        const QByteArray data(static_cast<const char *>(rdata), int(size));
        // Data equal to what the resolver or an earlier record gave is not reported again.
        if (data == s->txt_)
            return;
        s->txt_ = data;
        Q_EMIT s->didUpdateTXTRecordData(s, data);
    }

    static void browse(AvahiServiceBrowser *, AvahiIfIndex interface, AvahiProtocol protocol,
                       AvahiBrowserEvent event, const char *name, const char *type, const char *domain,
                       AvahiLookupResultFlags, void *userdata)
    {
        auto *b = static_cast<NetServiceBrowser *>(userdata);
        switch (event) {
        case AVAHI_BROWSER_NEW: {
            const QString key = serviceKey(QString::fromUtf8(name), QString::fromUtf8(domain));
            // Avahi reports a service once for each interface and protocol; only the first report
            // makes an object and an event, the others just add a place.
            NetService *s = b->services_.value(key);
            if (!s) {
                s = new NetService(QString::fromUtf8(name), QString::fromUtf8(type), QString::fromUtf8(domain), b);
                b->services_.insert(key, s);
                b->pending_.append({true, s});
            }
            s->addInstance(interface, protocol);
            break;
        }
        case AVAHI_BROWSER_REMOVE: {
            const QString key = serviceKey(QString::fromUtf8(name), QString::fromUtf8(domain));
            NetService *s = b->services_.value(key);
            // A service seen in two places goes through both branches: the first removal leaves
            // one place and only notes it in thinned_, the second leaves none and queues the
            // removal.
            if (s && s->removeInstance(interface, protocol)) {
                b->services_.remove(key);
                b->pending_.append({false, s});
            } else if (s) {
                b->thinned_.insert(s);
            }
            break;
        }
        case AVAHI_BROWSER_ALL_FOR_NOW:
            // The initial answers are complete, so they go out at once; later changes wait for the
            // short quiet period instead.
            b->cacheDone_ = true;
            b->flushTimer_.stop();
            b->flush();
            return;
        case AVAHI_BROWSER_CACHE_EXHAUSTED:
            // Returns without touching the timer, as this event brings no service and must not
            // hold back a flush.
            return;
        case AVAHI_BROWSER_FAILURE: {
            AvahiClient *c = BonjourClient::shared().client();
            Q_EMIT b->didNotSearch(avahiError(c ? avahi_client_errno(c) : AVAHI_ERR_FAILURE,
                                              QStringLiteral("Browsing for services failed.")));
            return;
        }
        }
        // Until the daemon has given its cached answers, the burst stays open
        // (bounded, should the end never be signalled).
        b->flushTimer_.start(b->cacheDone_ ? NetServiceBrowser::BurstQuietMs : 2000);
    }
};

// --- BonjourClient

BonjourClient &BonjourClient::shared()
{
    // Never deleted, so browsers and services destroyed late in the process can still ask it for
    // the client.
    static BonjourClient *instance = new BonjourClient;
    return *instance;
}

BonjourClient::BonjourClient() { connectToDaemon(); }

void BonjourClient::connectToDaemon()
{
    int err = 0;
    // With AVAHI_CLIENT_NO_FAIL a client is made even when no daemon runs, and it connects once
    // one appears. A client that is not null therefore does not mean a running daemon; running_
    // tells that.
    client_ = avahi_client_new(avahiQtPoll(), AVAHI_CLIENT_NO_FAIL, BonjourAccess::client, this, &err);
    if (!client_)
        lastError_ = QString::fromUtf8(avahi_strerror(err));
}

// --- NetService

NetService::NetService(const QString &name, const QString &type, const QString &domain, QObject *parent)
    : QObject(parent), name_(name), type_(type), domain_(domain)
{
    resolveTimer_.setSingleShot(true);
    connect(&resolveTimer_, &QTimer::timeout, this, [this] {
        finishResolve(false, Error::make(BonjourDomain, AVAHI_ERR_TIMEOUT, QStringLiteral("The service could not be resolved."),
                                         QString::fromUtf8(avahi_strerror(AVAHI_ERR_TIMEOUT))));
    });
}

NetService::~NetService() { stop(); }

void NetService::addInstance(int interface, int protocol)
{
    // Each pair is held once, so a single removal report is enough to take it out.
    if (!instances_.contains({interface, protocol}))
        instances_.append({interface, protocol});
}

bool NetService::removeInstance(int interface, int protocol)
{
    instances_.removeAll({interface, protocol});
    return instances_.isEmpty();
}

void NetService::followInstances()
{
    if (instances_.isEmpty())
        return;
    // The resolver moves only if its own place is gone. Seen on interfaces 2 and 3 and resolved on
    // 2, the service is resolved on 3 once 2 drops out. The timer is not restarted, so the time
    // limit first given still holds.
    if (resolver_ && !instances_.contains(resolverInstance_)) {
        avahi_service_resolver_free(std::exchange(resolver_, nullptr));
        if (!startResolver()) {
            resolveTimer_.stop();
            Q_EMIT didNotResolve(this, avahiError(AVAHI_ERR_FAILURE, QStringLiteral("The service could not be resolved.")));
        }
    }
    // The monitor has a place of its own, which can differ from the resolver's, and so it is
    // checked separately.
    if (monitor_ && !instances_.contains(monitorInstance_)) {
        avahi_record_browser_free(monitor_);
        monitor_ = nullptr;
        startRecordBrowser();
    }
}

QList<int> NetService::interfaces() const
{
    QList<int> list;
    for (const Instance &i : instances_)
        if (!list.contains(i.first))
            list.append(i.first);
    return list;
}

std::optional<int> NetService::interfaceInUse() const
{
    if (resolver_)
        return resolverInstance_.first;
    if (monitor_)
        return monitorInstance_.first;
    return std::nullopt;
}

NetService::Instance NetService::firstInstance() const
{
    // A service that no browser has placed is looked up on any interface and protocol.
    return instances_.isEmpty() ? Instance{AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC} : instances_.first();
}

bool NetService::startResolver()
{
    AvahiClient *c = BonjourClient::shared().client();
    if (!c)
        return false;
    // Resolved where the address is one a file-sharing client can use: over
    // IPv4 when the service is seen there (servers rarely listen on
    // link-local IPv6, and a host's IPv4 address is published over IPv4).
    resolverInstance_ = firstInstance();
    // With IPv6 listed first and IPv4 second, the IPv4 entry is taken; without an IPv4 entry, the
    // first one stays.
    for (const Instance &i : std::as_const(instances_))
        if (i.second == AVAHI_PROTO_INET) {
            resolverInstance_ = i;
            break;
        }
    // The protocol is passed twice: once for the network to ask over and once for the kind of
    // address wanted.
    resolver_ = avahi_service_resolver_new(c, resolverInstance_.first, resolverInstance_.second,
                                           name_.toUtf8().constData(), type_.toUtf8().constData(),
                                           domain_.toUtf8().constData(), resolverInstance_.second,
                                           AvahiLookupFlags(0), BonjourAccess::resolve, this);
    return resolver_ != nullptr;
}

void NetService::resolveWithTimeout(double seconds)
{
    if (resolver_)
        return; // one result per resolution
    if (!startResolver()) {
        AvahiClient *c = BonjourClient::shared().client();
        const int code = c ? avahi_client_errno(c) : AVAHI_ERR_NO_DAEMON;
        const Error e = avahiError(code, QStringLiteral("The service could not be resolved."));
        // Sent from the event loop, so a caller does not get the failure while still inside its
        // own call.
        QTimer::singleShot(0, this, [this, e] { Q_EMIT didNotResolve(this, e); });
        return;
    }
    // Whole milliseconds, so 2.5 seconds become 2500.
    resolveTimer_.start(int(seconds * 1000));
}

void NetService::finishResolve(bool ok, const Error &error)
{
    resolveTimer_.stop();
    // Both the resolver's callback and the timeout end up here; a null resolver means the result
    // has been given already, or stop() came first.
    if (!resolver_)
        return;
    // Freed later: this may run inside the resolver's own callback.
    AvahiServiceResolver *r = resolver_;
    // Cleared before the signal goes out, so a slot that calls stop() does not free the resolver a
    // second time, and one that resolves again is not turned away.
    resolver_ = nullptr;
    // The timer has no receiver object, so the resolver is freed even if the service is deleted in
    // between.
    QTimer::singleShot(0, [r] { avahi_service_resolver_free(r); });
    if (ok)
        Q_EMIT didResolveAddress(this);
    else
        Q_EMIT didNotResolve(this, error);
}

void NetService::startMonitoring()
{
    if (!monitor_)
        startRecordBrowser();
}

bool NetService::startRecordBrowser()
{
    AvahiClient *c = BonjourClient::shared().client();
    if (!c)
        return false;
    char full[AVAHI_DOMAIN_NAME_MAX];
    // The join escapes dots inside the name, so that a service called "a.b" stays a single label
    // in front of its type and domain.
    if (avahi_service_name_join(full, sizeof full, name_.toUtf8().constData(), type_.toUtf8().constData(),
                                domain_.toUtf8().constData()) < 0)
        return false;
    monitorInstance_ = firstInstance();
    // A new record browser hears the daemon's cache from the start, so both flags begin again with
    // it.
    monitorCacheDone_ = monitorCacheHeard_ = false;
    monitor_ = avahi_record_browser_new(c, monitorInstance_.first, monitorInstance_.second, full, 1 /* IN */,
                                        16 /* TXT */, AvahiLookupFlags(0), BonjourAccess::record, this);
    return monitor_ != nullptr;
}

void NetService::stopMonitoring()
{
    if (monitor_) {
        avahi_record_browser_free(monitor_);
        monitor_ = nullptr;
    }
}

// Ends everything without a signal. The pointers are cleared as they are freed, so it can be
// called again, as the destructor does after an earlier stop.
void NetService::stop()
{
    stopMonitoring();
    resolveTimer_.stop();
    if (resolver_) {
        avahi_service_resolver_free(resolver_);
        resolver_ = nullptr;
    }
}

QByteArray NetService::dataFromTXTRecordStrings(const QList<QByteArray> &strings)
{
    QByteArray out;
    for (const QByteArray &s : strings) {
        // The length goes into one byte, so longer strings are cut at 255. "a=1" becomes the byte
        // 3 followed by its three characters.
        const QByteArray part = s.left(255);
        out.append(char(part.size()));
        out.append(part);
    }
    return out;
}

QMap<QString, QByteArray> NetService::dictionaryFromTXTRecordData(const QByteArray &txt)
{
    QMap<QString, QByteArray> dict;
    int i = 0;
    while (i < txt.size()) {
        // Read as unsigned, since lengths above 127 would otherwise come out negative. If the
        // length runs past the end, mid() gives what is left and the loop ends.
        const int len = quint8(txt.at(i++));
        const QByteArray entry = txt.mid(i, len);
        i += len;
        if (entry.isEmpty())
            continue;
        // The first "=" divides the entry: "a=1=2" gives key "a" with value "1=2". An entry
        // without "=" is a key with a null value, and "=x" has no key and is skipped.
        const int eq = entry.indexOf('=');
        const QString key = QString::fromUtf8(eq < 0 ? entry : entry.left(eq));
        if (key.isEmpty() || dict.contains(key))
            continue; // the first occurrence of a key counts
        dict.insert(key, eq < 0 ? QByteArray() : entry.mid(eq + 1));
    }
    return dict;
}

// --- NetServiceBrowser

NetServiceBrowser::NetServiceBrowser(QObject *parent) : QObject(parent)
{
    flushTimer_.setSingleShot(true);
    connect(&flushTimer_, &QTimer::timeout, this, &NetServiceBrowser::flush);
    // The connection lasts as long as the browser, so a search still wanted resumes by itself when
    // the daemon returns.
    connect(&BonjourClient::shared(), &BonjourClient::runningChanged, this, [this](bool running) {
        if (!searching_)
            return;
        if (running) {
            startBrowsing();
        } else {
            // The daemon went away: what it announced is gone with it. The
            // browser goes now, while its client still exists.
            if (browser_)
                avahi_service_browser_free(std::exchange(browser_, nullptr));
            dropAll();
        }
    });
}

NetServiceBrowser::~NetServiceBrowser()
{
    // Freeing a client also frees the browsers made from it, so without a client there is nothing
    // to free here.
    if (browser_ && BonjourClient::shared().client())
        avahi_service_browser_free(browser_);
}

void NetServiceBrowser::searchForServices(const QString &type, const QString &domain)
{
    type_ = type;
    domain_ = domain;
    // Set even when the daemon is not running: didNotSearch is reported then, but browsing begins
    // as soon as the daemon appears.
    searching_ = true;
    if (BonjourClient::shared().isRunning()) {
        startBrowsing();
    } else {
        const QString why = BonjourClient::shared().lastError();
        Q_EMIT didNotSearch(Error::make(BonjourDomain, AVAHI_ERR_NO_DAEMON,
                                        QStringLiteral("Bonjour is not available."),
                                        why.isEmpty() ? QStringLiteral("avahi-daemon is not running") : why));
    }
}

void NetServiceBrowser::startBrowsing()
{
    // A search may be asked for while one is running; the guard keeps the existing browser from
    // being replaced without being freed.
    if (browser_)
        return;
    cacheDone_ = false;
    QByteArray type = type_.toUtf8();
    // A type may come with a final dot: "_http._tcp." is passed on as "_http._tcp".
    if (type.endsWith('.'))
        type.chop(1);
    const QByteArray domain = domain_.toUtf8();
    // Covers all interfaces and both protocols, which is why one service can be reported several
    // times. A null domain stands for the daemon's default one.
    browser_ = avahi_service_browser_new(BonjourClient::shared().client(), AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC,
                                         type.constData(), domain.isEmpty() ? nullptr : domain.constData(),
                                         AvahiLookupFlags(0), BonjourAccess::browse, this);
    if (!browser_) {
        AvahiClient *c = BonjourClient::shared().client();
        Q_EMIT didNotSearch(avahiError(c ? avahi_client_errno(c) : AVAHI_ERR_FAILURE,
                                       QStringLiteral("Browsing for services failed.")));
    }
}

void NetServiceBrowser::flush()
{
    // A service no longer seen where it was, but still elsewhere, once the
    // burst is over (a service withdrawn goes from every place in one).
    for (NetService *s : std::exchange(thinned_, {}))
        if (services_.value(serviceKey(s->name(), s->domain())) == s)
            s->followInstances();
    // Taken after the loop over thinned_, because a service noted there may also wait here for
    // removal and must still exist when its name is read. Exchanging the list first leaves this
    // loop unaffected by what slots add or clear.
    const QList<Event> events = std::exchange(pending_, {});
    for (int i = 0; i < events.size(); ++i) {
        // Tells the receiver whether more of the same burst follows: three events carry true,
        // true, false.
        const bool more = i + 1 < events.size();
        if (events[i].found) {
            Q_EMIT didFindService(events[i].service, more);
        } else {
            Q_EMIT didRemoveService(events[i].service, more);
            // Stopped at once, so Avahi no longer calls into it; deleted later, so receivers can
            // still use the pointer while the signal is handled.
            events[i].service->stop();
            events[i].service->deleteLater();
        }
    }
}

void NetServiceBrowser::dropAll()
{
    flushTimer_.stop();
    // With every place gone there is none for a service to move to.
    thinned_.clear();
    // Services whose discovery is still pending were never announced: they
    // go silently; every announced one is reported removed.
    QSet<NetService *> unannounced;
    // Say A is announced, B newly found, C found and withdrawn in the same burst, and D announced
    // with its removal waiting. B and C are unannounced and go without a signal; the removals sent
    // are D, then A.
    for (const Event &e : std::as_const(pending_))
        if (e.found)
            unannounced.insert(e.service);
    QList<Event> removals;
    for (const Event &e : std::as_const(pending_))
        if (!e.found && !unannounced.contains(e.service))
            removals.append(e);
    // Services found and withdrawn within the burst are no longer in services_, so the loop over
    // that map would miss them.
    for (const Event &e : std::as_const(pending_))
        if (!e.found && unannounced.contains(e.service)) {
            e.service->stop();
            e.service->deleteLater();
        }
    for (NetService *s : std::as_const(services_)) {
        if (unannounced.contains(s)) {
            s->stop();
            s->deleteLater();
        } else {
            removals.append({false, s});
        }
    }
    // Emptied before flush() emits, so that slots no longer find the dropped services in the map.
    services_.clear();
    pending_ = removals;
    flush();
}

void NetServiceBrowser::stop()
{
    // Cleared so that a returning daemon does not start the search again.
    searching_ = false;
    flushTimer_.stop();
    pending_.clear();
    thinned_.clear();
    if (browser_) {
        if (BonjourClient::shared().client())
            avahi_service_browser_free(browser_);
        browser_ = nullptr;
    }
    // Unlike dropAll(), this sends no didRemoveService: whoever stops the search must let go of
    // the services, which are deleted from the event loop.
    for (NetService *s : std::as_const(services_)) {
        s->stop();
        s->deleteLater();
    }
    services_.clear();
}

} // namespace plenar
