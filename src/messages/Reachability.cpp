/*
 * Works out whether a target has a usable network path by resolving its name if needed and asking
 * the kernel for a route, then expresses the outcome as flag bits. The factory functions fix a
 * target as either a host name or a socket address, flags() probes it afresh on each call, and
 * static functions turn the bits into a yes/no or a status. Separately, startNotifier listens to
 * the kernel's routing messages and posts a notification when they arrive; it carries no new
 * state, so an observer has to ask for the flags again.
 */
#include "Reachability.h"

#include "kit/DebugLog.h"
#include "kit/NotificationCenter.h"

#include <QCoreApplication>
#include <QPointer>
#include <QSocketNotifier>
#include <QThreadPool>

#include <arpa/inet.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cstring>

namespace plenar {

const QString Reachability::ChangedNotification = QStringLiteral("kNetworkReachabilityChangedNotification");

namespace {

constexpr quint32 NeedsConnectionOrUser = kSCNetworkReachabilityFlagsConnectionRequired |
                                          kSCNetworkReachabilityFlagsConnectionOnTraffic |
                                          kSCNetworkReachabilityFlagsInterventionRequired |
                                          kSCNetworkReachabilityFlagsConnectionOnDemand;

// Loopback and link-local addresses lie on an attached network by definition.
bool isLocalAddress(const sockaddr *sa)
{
    if (sa->sa_family == AF_INET) {
        const quint32 a = ntohl(reinterpret_cast<const sockaddr_in *>(sa)->sin_addr.s_addr);
        return (a >> 24) == 127 || (a >> 16) == 0xa9fe;
    }
    if (sa->sa_family == AF_INET6) {
        const in6_addr &a = reinterpret_cast<const sockaddr_in6 *>(sa)->sin6_addr;
        // An IPv4 address wrapped as ::ffff:a.b.c.d keeps its four bytes at 12 to 15, so the two
        // IPv4 tests are repeated on those bytes.
        return IN6_IS_ADDR_LOOPBACK(&a) || IN6_IS_ADDR_LINKLOCAL(&a) ||
               (IN6_IS_ADDR_V4MAPPED(&a) && (a.s6_addr[12] == 127 || (a.s6_addr[12] == 169 && a.s6_addr[13] == 254)));
    }
    return false;
}

// Knows two families only: anything but AF_INET6 gets the IPv4 size, so callers rule out other
// families before they copy with it.
socklen_t addressLength(const sockaddr *sa)
{
    return sa->sa_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
}

// The route probe: connecting a UDP socket picks a route and a source
// address without sending anything.
quint32 probeAddress(const sockaddr *sa)
{
    if (sa->sa_family != AF_INET && sa->sa_family != AF_INET6)
        return 0;
    sockaddr_storage target{};
    std::memcpy(&target, sa, addressLength(sa));
    auto *port = sa->sa_family == AF_INET ? &reinterpret_cast<sockaddr_in *>(&target)->sin_port
                                          : &reinterpret_cast<sockaddr_in6 *>(&target)->sin6_port;
    // Addresses from probeHost come with port 0, since its look-up names no service; a port that
    // is already set is kept.
    if (*port == 0)
        *port = htons(443);
    if (sa->sa_family == AF_INET && reinterpret_cast<sockaddr_in *>(&target)->sin_addr.s_addr == INADDR_ANY) {
        // The address of "the internet": reachable when some route leads off
        // this machine (192.0.2.1 is a documentation address).
        reinterpret_cast<sockaddr_in *>(&target)->sin_addr.s_addr = htonl(0xc0000201);
    }
    const int fd = ::socket(sa->sa_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return 0;
    const bool routed = ::connect(fd, reinterpret_cast<sockaddr *>(&target), addressLength(sa)) == 0;
    ::close(fd);
    if (!routed)
        return 0;
    // Results are thus 0 without a route, 2 for a routed address, or 2 + 65536 + 131072 = 196610
    // for a loopback or link-local one.
    quint32 flags = kSCNetworkReachabilityFlagsReachable;
    if (isLocalAddress(reinterpret_cast<sockaddr *>(&target)))
        flags |= kSCNetworkReachabilityFlagsIsLocalAddress | kSCNetworkReachabilityFlagsIsDirect;
    return flags;
}

// A name that does not resolve, or whose addresses all lack a route, reads
// as "not reachable" (no flags).
quint32 probeHost(const QString &host)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_flags = AI_ADDRCONFIG;
    addrinfo *found = nullptr;
    if (::getaddrinfo(host.toUtf8().constData(), nullptr, &hints, &found) != 0 || !found)
        return 0;
    quint32 flags = 0;
    // Stops at the first address with a route, so a host with an unroutable IPv6 address but a
    // routable IPv4 one still counts as reachable. The list is freed only after the loop, which
    // reads from it.
    for (addrinfo *ai = found; ai && !flags; ai = ai->ai_next)
        flags = probeAddress(ai->ai_addr);
    ::freeaddrinfo(found);
    return flags;
}

} // namespace

bool Reachability::isSilentlyReachable(quint32 flags)
{
    return (flags & kSCNetworkReachabilityFlagsReachable) && !(flags & NeedsConnectionOrUser);
}

QString Reachability::reachabilityFlagsLine(quint32 flags, const char *caller)
{
    if (flags == kSCNetworkReachabilityFlagsReachable)
        return {};
    const auto letter = [flags](quint32 flag, char c) { return (flags & flag) ? c : '-'; };
    const char letters[] = {'x',
                            letter(kSCNetworkReachabilityFlagsReachable, 'R'),
                            ' ',
                            letter(kSCNetworkReachabilityFlagsTransientConnection, 't'),
                            letter(kSCNetworkReachabilityFlagsConnectionRequired, 'c'),
                            letter(kSCNetworkReachabilityFlagsConnectionOnTraffic, 'C'),
                            letter(kSCNetworkReachabilityFlagsInterventionRequired, 'i'),
                            letter(kSCNetworkReachabilityFlagsConnectionOnDemand, 'D'),
                            letter(kSCNetworkReachabilityFlagsIsLocalAddress, 'l'),
                            letter(kSCNetworkReachabilityFlagsIsDirect, 'd')};
    // The array has no terminating zero, so its length is passed. Flags 196610 give "xR -----ld",
    // and 0 gives "x- -------".
    return QStringLiteral("%1: %2\n").arg(QString::fromUtf8(caller), QString::fromLatin1(letters, sizeof letters));
}

void Reachability::logReachabilityFlags(quint32 flags, const char *caller)
{
    const QString line = reachabilityFlagsLine(flags, caller);
    if (!line.isEmpty())
        DebugLog::log(line);
}

bool Reachability::isHostSilentlyReachable(const QString &host)
{
    const std::unique_ptr<Reachability> target = reachabilityWithHostName(host);
    if (!target)
        return false;
    const std::optional<quint32> flags = target->flags();
    if (!flags)
        return false;
    logReachabilityFlags(*flags, "isHostSilentlyReachable");
    return isSilentlyReachable(*flags);
}

void Reachability::isHostSilentlyReachable(const QString &host, QObject *context, std::function<void(bool)> answer)
{
    // The guard is read only just before the answer is called, so a context destroyed during the
    // look-up drops the answer.
    QPointer<QObject> guard(context);
    QThreadPool::globalInstance()->start([host, guard, answer = std::move(answer)]() mutable {
        const bool reachable = isHostSilentlyReachable(host);
        QObject *app = QCoreApplication::instance();
        if (!app)
            return;
        // Delivered on the main thread, where the context lives.
        QMetaObject::invokeMethod(
            app, [guard, answer = std::move(answer), reachable] {
                if (guard)
                    answer(reachable);
            },
            Qt::QueuedConnection);
    });
}

std::unique_ptr<Reachability> Reachability::reachabilityWithHostName(const QString &host)
{
    // A name with an embedded zero would be cut short there when passed to getaddrinfo as a C
    // string, and another host would be looked up.
    if (host.isEmpty() || host.contains(QChar(0)))
        return nullptr;
    std::unique_ptr<Reachability> r(new Reachability);
    r->host_ = host;
    return r;
}

std::unique_ptr<Reachability> Reachability::reachabilityWithAddress(const sockaddr *address)
{
    if (!address || (address->sa_family != AF_INET && address->sa_family != AF_INET6))
        return nullptr;
    std::unique_ptr<Reachability> r(new Reachability);
    std::memcpy(&r->address_, address, addressLength(address));
    r->hasAddress_ = true;
    return r;
}

std::unique_ptr<Reachability> Reachability::reachabilityForInternetConnection()
{
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = INADDR_ANY;
    return reachabilityWithAddress(reinterpret_cast<sockaddr *>(&any));
}

std::unique_ptr<Reachability> Reachability::reachabilityForLocalWiFi()
{
    sockaddr_in linkLocal{};
    linkLocal.sin_family = AF_INET;
    linkLocal.sin_addr.s_addr = htonl(0xa9fe0000); // 169.254.0.0
    std::unique_ptr<Reachability> r = reachabilityWithAddress(reinterpret_cast<sockaddr *>(&linkLocal));
    if (r)
        r->localWiFiRef_ = true;
    return r;
}

Reachability::~Reachability()
{
    stopNotifier();
}

std::optional<quint32> Reachability::flags() const
{
    if (hasAddress_)
        return probeAddress(reinterpret_cast<const sockaddr *>(&address_));
    if (host_.isEmpty())
        return std::nullopt;
    return probeHost(host_);
}

bool Reachability::startNotifier()
{
    if (netlink_ >= 0)
        return true;
    // Non-blocking, because routesChanged reads until nothing is left; a blocking socket would
    // hang there.
    const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0)
        return false;
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    local.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;
    if (::bind(fd, reinterpret_cast<sockaddr *>(&local), sizeof local) != 0) {
        ::close(fd);
        return false;
    }
    // Stored only once bind has succeeded, so netlink_ >= 0 means that the notifier is running,
    // and a failed start can be tried again.
    netlink_ = fd;
    notifier_ = new QSocketNotifier(fd, QSocketNotifier::Read, this);
    connect(notifier_, &QSocketNotifier::activated, this, &Reachability::routesChanged);
    return true;
}

void Reachability::stopNotifier()
{
    // The notifier goes before its descriptor is closed, so it never watches a closed or reused
    // number. Calling this when nothing runs does nothing, which lets the destructor call it in
    // any case.
    delete notifier_;
    notifier_ = nullptr;
    if (netlink_ >= 0)
        ::close(netlink_);
    netlink_ = -1;
}

void Reachability::routesChanged()
{
    // Contents are discarded: arrival alone counts as a change. Draining the socket folds waiting
    // messages into one notification and keeps the notifier from firing again for them.
    char buffer[8192];
    while (::recv(netlink_, buffer, sizeof buffer, 0) > 0) {
    }
    NotificationCenter::defaultCenter().post(ChangedNotification, this);
}

bool Reachability::connectionRequired() const
{
    return flags().value_or(0) & kSCNetworkReachabilityFlagsConnectionRequired;
}

NetworkStatus Reachability::currentReachabilityStatus() const
{
    const std::optional<quint32> f = flags();
    if (!f)
        return NotReachable;
    return localWiFiRef_ ? localWiFiStatusForFlags(*f) : networkStatusForFlags(*f);
}

NetworkStatus Reachability::localWiFiStatusForFlags(quint32 flags)
{
    return (flags & kSCNetworkReachabilityFlagsReachable) && (flags & kSCNetworkReachabilityFlagsIsDirect)
               ? ReachableViaWiFi
               : NotReachable;
}

NetworkStatus Reachability::networkStatusForFlags(quint32 flags)
{
    if (!(flags & kSCNetworkReachabilityFlagsReachable))
        return NotReachable;
    if (!(flags & kSCNetworkReachabilityFlagsConnectionRequired))
        return ReachableViaWiFi;
    // A needed connection still counts when it comes up by itself: 2 + 4 + 32 = 38 gives
    // ReachableViaWiFi, while adding 16 for user intervention gives 54 and NotReachable.
    // isSilentlyReachable is stricter and refuses both.
    if ((flags & (kSCNetworkReachabilityFlagsConnectionOnDemand | kSCNetworkReachabilityFlagsConnectionOnTraffic)) &&
        !(flags & kSCNetworkReachabilityFlagsInterventionRequired))
        return ReachableViaWiFi;
    return NotReachable;
}

} // namespace plenar
