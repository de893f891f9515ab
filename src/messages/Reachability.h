#pragma once
// Whether a host can be reached without bringing a connection up first. There
// are no per-host reachability flags here: a name look-up and a route probe (a
// UDP socket connected to the address, which sends nothing) stand in for them.
#include <QObject>
#include <QString>
#include <functional>
#include <memory>
#include <optional>

#include <sys/socket.h>

class QSocketNotifier;

namespace plenar {

enum ReachabilityFlags : quint32 {
    kSCNetworkReachabilityFlagsTransientConnection = 1,
    kSCNetworkReachabilityFlagsReachable = 2,
    kSCNetworkReachabilityFlagsConnectionRequired = 4,
    kSCNetworkReachabilityFlagsConnectionOnTraffic = 8,
    kSCNetworkReachabilityFlagsInterventionRequired = 16,
    kSCNetworkReachabilityFlagsConnectionOnDemand = 32,
    kSCNetworkReachabilityFlagsIsLocalAddress = 65536,
    kSCNetworkReachabilityFlagsIsDirect = 131072,
};

enum NetworkStatus : int { NotReachable = 0, ReachableViaWiFi = 1 };

class Reachability : public QObject {
    Q_OBJECT
public:
    // Blocks while the name is looked up: never call it on the main thread
    // for a name that may need the network to resolve.
    static bool isHostSilentlyReachable(const QString &host);
    // The same question answered on a worker thread; the answer is delivered
    // on context's thread, and not at all when context is gone by then.
    static void isHostSilentlyReachable(const QString &host, QObject *context, std::function<void(bool)> answer);

    // Reachable, and with no connection to bring up nor the user to involve.
    static bool isSilentlyReachable(quint32 flags);
    // The log line for flags other than a plain "reachable"; empty for that.
    static QString reachabilityFlagsLine(quint32 flags, const char *caller);
    static void logReachabilityFlags(quint32 flags, const char *caller);

    // Targets. Null when the target cannot be made (an empty name).
    static std::unique_ptr<Reachability> reachabilityWithHostName(const QString &host);
    static std::unique_ptr<Reachability> reachabilityWithAddress(const sockaddr *address);
    static std::unique_ptr<Reachability> reachabilityForInternetConnection();
    static std::unique_ptr<Reachability> reachabilityForLocalWiFi();
    ~Reachability() override;

    // The target's flags now; none when they cannot be read.
    std::optional<quint32> flags() const;

    // Posts "kNetworkReachabilityChangedNotification" (object: this) on the
    // default centre whenever the machine's addresses or routes change.
    bool startNotifier();
    void stopNotifier();
    bool connectionRequired() const;
    NetworkStatus currentReachabilityStatus() const;
    static NetworkStatus localWiFiStatusForFlags(quint32 flags);
    static NetworkStatus networkStatusForFlags(quint32 flags);

    bool isLocalWiFi() const { return localWiFiRef_; }

    static const QString ChangedNotification;

private:
    Reachability() = default;
    void routesChanged();

    QString host_;
    sockaddr_storage address_{};
    bool hasAddress_ = false;
    bool localWiFiRef_ = false;
    int netlink_ = -1;
    QSocketNotifier *notifier_ = nullptr;
};

} // namespace plenar
