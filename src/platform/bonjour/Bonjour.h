#pragma once
// Network-service browsing, resolving and TXT-record monitoring over
// avahi-client, on the main thread's event loop.
#include "platform/core/Error.h"

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <optional>

struct AvahiClient;
struct AvahiServiceBrowser;
struct AvahiServiceResolver;
struct AvahiRecordBrowser;

namespace plenar {

// The process's one connection to avahi-daemon (found through the system
// bus, DBUS_SYSTEM_BUS_ADDRESS). It waits for a daemon that is not there yet.
class BonjourClient : public QObject {
    Q_OBJECT
public:
    static BonjourClient &shared();
    AvahiClient *client() const { return client_; }
    bool isRunning() const { return running_; }
    QString lastError() const { return lastError_; }

Q_SIGNALS:
    void runningChanged(bool running);

private:
    BonjourClient();
    void connectToDaemon();
    friend struct BonjourAccess;
    AvahiClient *client_ = nullptr;
    bool running_ = false;
    QString lastError_;
};

// One advertised service. Made by NetServiceBrowser, which hands out the same
// object for every interface and protocol the service is seen on.
class NetService : public QObject {
    Q_OBJECT
public:
    NetService(const QString &name, const QString &type, const QString &domain, QObject *parent = nullptr);
    ~NetService() override;

    QString name() const { return name_; }
    QString type() const { return type_; }
    QString domain() const { return domain_; }
    // Known once resolved.
    QString hostName() const { return hostName_; }
    quint16 port() const { return port_; }
    QStringList addresses() const { return addresses_; }
    // The TXT record in DNS wire form: length-prefixed strings.
    QByteArray TXTRecordData() const { return txt_; }

    static QMap<QString, QByteArray> dictionaryFromTXTRecordData(const QByteArray &txt);
    static QByteArray dataFromTXTRecordStrings(const QList<QByteArray> &strings);

    // Exactly one of didResolveAddress or didNotResolve follows.
    void resolveWithTimeout(double seconds);
    void startMonitoring();
    void stopMonitoring();
    // Ends a resolution in progress (no result follows) and the monitoring.
    void stop();

    // Where the browser sees the service (interface, protocol). Resolution
    // and monitoring use the first place; when it goes while the service is
    // still seen elsewhere, they move there.
    void addInstance(int interface, int protocol);
    bool removeInstance(int interface, int protocol); // true when none is left
    // Moves resolution and monitoring off a place the service left.
    void followInstances();
    // The interfaces (indexes) where the service is seen, first seen first.
    QList<int> interfaces() const;
    // The interface resolution or monitoring uses now, when either runs.
    std::optional<int> interfaceInUse() const;

Q_SIGNALS:
    void didResolveAddress(plenar::NetService *service);
    void didNotResolve(plenar::NetService *service, const plenar::Error &error);
    void didUpdateTXTRecordData(plenar::NetService *service, const QByteArray &data);

private:
    friend struct BonjourAccess;
    using Instance = QPair<int, int>; // interface, protocol
    void finishResolve(bool ok, const Error &error = {});
    Instance firstInstance() const;
    bool startResolver();
    bool startRecordBrowser();

    QString name_, type_, domain_, hostName_;
    quint16 port_ = 0;
    QStringList addresses_;
    QByteArray txt_;
    QList<Instance> instances_;
    AvahiServiceResolver *resolver_ = nullptr;
    Instance resolverInstance_;
    AvahiRecordBrowser *monitor_ = nullptr;
    Instance monitorInstance_;
    bool monitorCacheDone_ = false, monitorCacheHeard_ = false; // the daemon's cached records given, the first heard
    QTimer resolveTimer_;
};

// Browses for one service type. Events come in bursts: moreComing is false on
// the last event of a burst (the end of the daemon's cached answers, or a short
// quiet spell after later changes). A removed service is deleted once the
// didRemoveService handlers have returned.
class NetServiceBrowser : public QObject {
    Q_OBJECT
public:
    explicit NetServiceBrowser(QObject *parent = nullptr);
    ~NetServiceBrowser() override;

    void searchForServices(const QString &type, const QString &domain);
    void stop();
    QList<NetService *> services() const { return services_.values(); }

    // Quiet spell that ends a burst of later changes.
    static constexpr int BurstQuietMs = 100;

Q_SIGNALS:
    void didFindService(plenar::NetService *service, bool moreComing);
    void didRemoveService(plenar::NetService *service, bool moreComing);
    void didNotSearch(const plenar::Error &error);

private:
    friend struct BonjourAccess;
    void startBrowsing();
    void flush();
    void dropAll();

    struct Event {
        bool found;
        NetService *service;
    };
    QString type_, domain_;
    bool searching_ = false;
    bool cacheDone_ = false;
    AvahiServiceBrowser *browser_ = nullptr;
    QMap<QString, NetService *> services_;
    QList<Event> pending_;
    QSet<NetService *> thinned_; // lost a place in this burst, still seen elsewhere
    QTimer flushTimer_;
};

} // namespace plenar
