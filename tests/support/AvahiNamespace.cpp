/*
 * Runs an avahi-daemon and a private D-Bus system bus inside a network namespace, and publishes
 * services through them from the test process. AvahiNamespace::start builds the parts in the order
 * they depend on each other: namespace and links, configuration files, bus, daemon; the destructor
 * takes them down in reverse. The test process itself stays outside the namespace and reaches the
 * bus through its socket file, which network namespaces do not hide. SuiteDaemon shares one
 * instance, or the reason there is none, across a test program. ServicePublisher is an Avahi
 * client driven by the Qt event loop, so its waits go through waitFor.
 */
#include "AvahiNamespace.h"

#include "platform/bonjour/AvahiQtPoll.h"
#include "platform/bonjour/Bonjour.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QThread>

#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/error.h>

#include <csignal>
#include <unistd.h>

namespace plenar::test {

// pred is called at least once, even with ms at 0, and once more after the deadline, so a change
// made by the last round of events still counts. It must therefore bear being called repeatedly.
bool waitFor(const std::function<bool()> &pred, int ms)
{
    QDeadlineTimer deadline(ms);
    while (!pred()) {
        if (deadline.hasExpired())
            return pred();
        // processEvents returns at once when nothing is pending; the short sleep after it keeps
        // the loop from spinning.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(5);
    }
    return true;
}

// Failures are logged here because start checks only the call that creates the namespace; a link
// command that fails shows up in the log alone.
static int ip(const QStringList &args)
{
    QString out;
    const int rc = run(QStringLiteral("ip"), args, &out);
    if (rc != 0)
        qWarning("ip %s: %s", qPrintable(args.join(' ')), qPrintable(out));
    return rc;
}

// why must not be null. Each early return after ns exists destroys the half-built object, and the
// destructor removes just the parts that were made.
std::unique_ptr<AvahiNamespace> AvahiNamespace::start(std::string *why, const Options &options)
{
    if (!isRoot()) {
        *why = "needs root (a network namespace for avahi-daemon); CI runs as root";
        return nullptr;
    }
    for (const char *tool : {"ip", "dbus-daemon", "avahi-daemon"})
        if (findProgram(QString::fromLatin1(tool)).isEmpty()) {
            *why = std::string(tool) + " is not installed";
            return nullptr;
        }
    // The constructor is private, so std::make_unique could not call it.
    std::unique_ptr<AvahiNamespace> ns(new AvahiNamespace);
    const QString dir = ns->dir_.qpath();
    // Unique on the machine even for programs in PID namespaces of their own.
    ns->netns_ = QStringLiteral("plenar-%1-%2").arg(getpid()).arg(QRandomGenerator::system()->generate(), 8, 16,
                                                                   QLatin1Char('0'));
    // With pid 4242 and random number 0xbeef the name is "plenar-4242-0000beef".
    const QString n = ns->netns_;
    if (ip({QStringLiteral("netns"), QStringLiteral("add"), n}) != 0) {
        *why = "cannot make a network namespace";
        return nullptr;
    }
    const QStringList in{QStringLiteral("-n"), n};
    // Even the loopback interface starts out down in a new namespace.
    ip(in + QStringList{"link", "set", "lo", "up"});
    QStringList allowed;
    for (int i = 0; i < options.interfaces; ++i) {
        const QString a = QStringLiteral("v%1").arg(2 * i), b = QStringLiteral("v%1").arg(2 * i + 1);
        ip(in + QStringList{"link", "add", a, "type", "veth", "peer", "name", b});
        // Both ends have to be brought up: a veth link has no carrier while its peer is down.
        for (const QString &end : {a, b}) {
            // Avahi sends each record in one packet of at most the link's MTU
            // ("Record too large, cannot send" beyond): the largest MTU lets
            // it carry TXT records as large as DNS allows, as a server's
            // fragmented answers reach it on a real network.
            ip(in + QStringList{"link", "set", end, "mtu", "65535"});
            ip(in + QStringList{"link", "set", end, "multicast", "on", "up"});
        }
        ip(in + QStringList{"addr", "add", QStringLiteral("169.254.%1.1/24").arg(10 + i), "dev", a});
        ip(in + QStringList{"addr", "add", QStringLiteral("169.254.%1.2/24").arg(10 + i), "dev", b});
        // The daemon is given just the even end of each pair; on both ends it would meet its own
        // traffic and show services again on the peer.
        allowed.append(a);
    }

    // The whole path has to fit into a Unix socket address, which holds 108 bytes on Linux, so the
    // temporary folder's path must stay short.
    const QString socket = dir + QStringLiteral("/system_bus_socket");
    QFile conf(dir + QStringLiteral("/dbus.conf"));
    conf.open(QIODevice::WriteOnly);
    // The machine's own bus policy files are not included, so this text has to grant everything
    // needed: avahi-daemon must be able to own its bus name, and clients to send to it.
    conf.write(QStringLiteral(
                   "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN\" "
                   "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                   "<busconfig><type>system</type><listen>unix:path=%1</listen><auth>EXTERNAL</auth>"
                   "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                   "<allow eavesdrop=\"true\"/><allow own=\"*\"/><allow user=\"*\"/></policy></busconfig>\n")
                   .arg(socket)
                   .toUtf8());
    // Closing writes out the buffered text before dbus-daemon reads the file.
    conf.close();
    QFile avahiConf(dir + QStringLiteral("/avahi.conf"));
    avahiConf.open(QIODevice::WriteOnly);
    avahiConf.write("[server]\nallow-interfaces=" + allowed.join(QLatin1Char(',')).toUtf8() +
                    "\nuse-ipv4=yes\nuse-ipv6=yes\nenable-dbus=yes\n"
                    "[wide-area]\nenable-wide-area=no\n"
                    "[publish]\npublish-workstation=no\npublish-hinfo=no\n");
    avahiConf.close();

    ns->busAddress_ = QStringLiteral("unix:path=") + socket;
    qputenv("DBUS_SYSTEM_BUS_ADDRESS", ns->busAddress_.toUtf8());
    QString out;
    // With --fork the command returns while the bus runs on in the background, so the printed pid
    // is the only handle left for stopping it.
    if (ns->runInside({QStringLiteral("dbus-daemon"), QStringLiteral("--config-file=") + conf.fileName(),
                       QStringLiteral("--fork"), QStringLiteral("--print-pid")},
                      &out) != 0) {
        *why = "dbus-daemon did not start: " + out.toStdString();
        return nullptr;
    }
    // The pid is taken from the last line, in case warnings come before it. Text that is no number
    // gives 0, which the destructor skips; kill with pid 0 would signal the test's whole process
    // group.
    ns->busPid_ = out.trimmed().section(QLatin1Char('\n'), -1).toLongLong();
    if (!waitFor([&] { return QFile::exists(socket); }, 5000)) {
        *why = "the private system bus did not come up";
        return nullptr;
    }
    if (!ns->startDaemon(why))
        return nullptr;
    return ns;
}

// Needs netns_, busAddress_ and avahi.conf in place, as start leaves them; restartDaemon relies on
// the same three.
bool AvahiNamespace::startDaemon(std::string *why, bool withoutEventLoop)
{
    // The daemon's pid file and socket folder are fixed paths: give this
    // daemon a private one (the namespace's own mount table), so daemons of
    // several test programs run side by side.
    daemon_ = std::make_unique<QProcess>();
    // readAll below reads standard output only, so error output is merged into it; otherwise log
    // messages written there would be missed.
    daemon_->setProcessChannelMode(QProcess::MergedChannels);
    // ip, sh and env each replace themselves with the next program, so the process held by daemon_
    // becomes avahi-daemon and stopDaemon signals it directly. The second "sh" fills $0, which
    // makes the bus address $1 and the configuration file $2.
    daemon_->start(QStringLiteral("ip"),
                   {QStringLiteral("netns"), QStringLiteral("exec"), netns_, QStringLiteral("sh"), QStringLiteral("-c"),
                    QStringLiteral("mkdir -p /run/avahi-daemon && mount -t tmpfs tmpfs /run/avahi-daemon && "
                                   "exec env DBUS_SYSTEM_BUS_ADDRESS=\"$1\" avahi-daemon -f \"$2\" "
                                   "--no-drop-root --no-chroot --no-rlimits"),
                    QStringLiteral("sh"), busAddress_, dir_.qpath() + QStringLiteral("/avahi.conf")});
    QByteArray log;
    // Output is collected across calls, as the message may arrive in pieces. A process that has
    // exited also ends the wait, so a daemon that fails early does not cost the full ten seconds.
    auto started = [&] {
        log += daemon_->readAll();
        return log.contains("Server startup complete") || daemon_->state() == QProcess::NotRunning;
    };
    bool up = false;
    // waitForReadyRead serves this one process only, so events for the Bonjour client stay queued
    // until the caller runs the event loop again.
    if (withoutEventLoop) {
        QDeadlineTimer deadline(10000);
        while (!(up = started()) && !deadline.hasExpired())
            daemon_->waitForReadyRead(100);
    } else {
        up = waitFor(started, 10000);
    }
    // started also answers true for a daemon that has exited, so the state is checked again before
    // calling it up.
    if (!up || daemon_->state() == QProcess::NotRunning) {
        *why = "avahi-daemon did not come up: " + log.toStdString();
        return false;
    }
    return true;
}

void AvahiNamespace::stopDaemon()
{
    if (!daemon_)
        return;
    // The daemon gets three seconds to end by itself before it is killed. The wait after that
    // collects the killed process, and returns at once if it had already ended.
    daemon_->terminate();
    if (!daemon_->waitForFinished(3000))
        daemon_->kill();
    daemon_->waitForFinished(1000);
    daemon_.reset();
}

// The bus and the namespace keep running, so a client's bus connection survives and only the
// daemon goes away and returns.
bool AvahiNamespace::restartDaemon(std::string *why, bool withoutEventLoop)
{
    stopDaemon();
    return startDaemon(why, withoutEventLoop);
}

bool AvahiNamespace::setInterfaceUp(const QString &name, bool up) const
{
    return ip({QStringLiteral("-n"), netns_, QStringLiteral("link"), QStringLiteral("set"), name,
               up ? QStringLiteral("up") : QStringLiteral("down")}) == 0;
}

// Returns the result of the command itself, which ip turns into. start already uses this for
// dbus-daemon, so netns_ and busAddress_ must be set first.
int AvahiNamespace::runInside(const QStringList &command, QString *output) const
{
    return run(QStringLiteral("ip"), QStringList{QStringLiteral("netns"), QStringLiteral("exec"), netns_,
                                                 QStringLiteral("env"),
                                                 QStringLiteral("DBUS_SYSTEM_BUS_ADDRESS=") + busAddress_} +
                                         command,
               output);
}

// The daemon stops while its bus still lives, then the bus, then the namespace they ran in. The
// checks let this run on an object that start gave up on halfway.
AvahiNamespace::~AvahiNamespace()
{
    stopDaemon();
    if (busPid_ > 0)
        ::kill(pid_t(busPid_), SIGTERM);
    if (!netns_.isEmpty())
        run(QStringLiteral("ip"), {QStringLiteral("netns"), QStringLiteral("del"), netns_});
}

QString AvahiNamespace::interfaceName(int index) const
{
    QString out;
    run(QStringLiteral("ip"), {QStringLiteral("-n"), netns_, QStringLiteral("-o"), QStringLiteral("link")}, &out);
    // "3: v0@v1: <BROADCAST,...": the name ends at "@" or ":".
    for (const QString &line : out.split(QLatin1Char('\n'))) {
        // "3: v0@v1: <BROADCAST" splits into "3", "v0@v1" and "<BROADCAST", so index 3 gives "v0".
        // "1: lo: <LOOPBACK" has no "@", and section then returns all of "lo". An index not in the
        // list gives an empty string.
        const QStringList f = line.split(QStringLiteral(": "));
        if (f.size() > 1 && f[0].trimmed().toInt() == index)
            return f[1].section(QLatin1Char('@'), 0, 0);
    }
    return {};
}

// --- SuiteDaemon

namespace {
// After a first start either this is set and the reason is empty, or this is null and the reason
// says why; PLENAR_REQUIRE_AVAHI_DAEMON depends on that.
std::unique_ptr<AvahiNamespace> suiteDaemon;
std::string suiteSkipReason;
} // namespace

void SuiteDaemon::start(const std::function<std::string()> &prepare, const AvahiNamespace::Options &options)
{
    // An empty std::function throws when called, hence the test for the default argument.
    suiteSkipReason = prepare ? prepare() : std::string();
    if (suiteSkipReason.empty())
        suiteDaemon = AvahiNamespace::start(&suiteSkipReason, options);
}

void SuiteDaemon::stop() { suiteDaemon.reset(); }

AvahiNamespace *SuiteDaemon::get() { return suiteDaemon.get(); }

const std::string &SuiteDaemon::skipReason() { return suiteSkipReason; }

bool SuiteDaemon::clientRunning(std::string *why)
{
    if (waitFor([] { return BonjourClient::shared().isRunning(); }, 5000))
        return true;
    *why = BonjourClient::shared().lastError().toStdString();
    return false;
}

// --- ServicePublisher

static void publisherClientCallback(AvahiClient *, AvahiClientState, void *) {}
// Neither callback does anything because waitRunning and publish poll the state instead.
static void groupCallback(AvahiEntryGroup *, AvahiEntryGroupState, void *) {}

ServicePublisher::ServicePublisher()
{
    int err = 0;
    // AVAHI_CLIENT_NO_FAIL lets the client be made before the daemon is there; it connects once
    // the daemon appears. For other failures client_ stays null, which waitRunning and the
    // destructor check.
    client_ = avahi_client_new(avahiQtPoll(), AVAHI_CLIENT_NO_FAIL, publisherClientCallback, this, &err);
}

ServicePublisher::~ServicePublisher()
{
    if (client_)
        avahi_client_free(client_); // frees its groups: the services are withdrawn
}

bool ServicePublisher::waitRunning()
{
    return client_ && waitFor([this] { return avahi_client_get_state(client_) == AVAHI_CLIENT_S_RUNNING; }, 5000);
}

// Avahi adds each string at the front of the list, so walking backwards keeps the given order: for
// {"a=1", "b=2"}, "b=2" goes in first and "a=1" lands before it. Lengths are passed along, so
// values may contain zero bytes. The caller frees the list; no strings give null, which is an
// empty list.
static AvahiStringList *txtList(const QList<QByteArray> &txt)
{
    AvahiStringList *l = nullptr;
    for (auto it = txt.rbegin(); it != txt.rend(); ++it)
        l = avahi_string_list_add_arbitrary(l, reinterpret_cast<const uint8_t *>(it->constData()), size_t(it->size()));
    return l;
}

bool ServicePublisher::publish(const QString &name, const QString &type, quint16 port, const QList<QByteArray> &txt)
{
    if (!waitRunning())
        return false;
    // Groups are kept by name alone, so publishing a name again replaces the earlier service, even
    // one of another type. Without this the old group would drop out of groups_ while still
    // published.
    withdraw(name);
    AvahiEntryGroup *g = avahi_entry_group_new(client_, groupCallback, this);
    if (!g)
        return false;
    AvahiStringList *l = txtList(txt);
    // Unspecified interface and protocol mean all that the daemon uses; the null domain and host
    // stand for its defaults.
    const int rc = avahi_entry_group_add_service_strlst(g, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, AvahiPublishFlags(0),
                                                        name.toUtf8().constData(), type.toUtf8().constData(), nullptr,
                                                        nullptr, port, l);
    avahi_string_list_free(l);
    // Adding only fills the group; the commit is what makes the daemon announce it.
    if (rc < 0 || avahi_entry_group_commit(g) < 0) {
        avahi_entry_group_free(g);
        return false;
    }
    // Stored before the wait, so that a group which is never established can still be withdrawn.
    groups_[name] = g;
    return waitFor([g] { return avahi_entry_group_get_state(g) == AVAHI_ENTRY_GROUP_ESTABLISHED; }, 5000);
}

bool ServicePublisher::updateTXT(const QString &name, const QString &type, const QList<QByteArray> &txt)
{
    auto it = groups_.find(name);
    if (it == groups_.end())
        return false;
    AvahiStringList *l = txtList(txt);
    // Interface, protocol, name, type and domain have to match those given in publish, as they
    // pick the service to change. No new commit is needed, and success means the daemon took the
    // record, not that browsers have seen it.
    const int rc = avahi_entry_group_update_service_txt_strlst(it->second, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC,
                                                               AvahiPublishFlags(0), name.toUtf8().constData(),
                                                               type.toUtf8().constData(), nullptr, l);
    avahi_string_list_free(l);
    return rc >= 0;
}

void ServicePublisher::withdraw(const QString &name)
{
    // An unknown name is ignored, which lets publish call this without checking.
    auto it = groups_.find(name);
    if (it == groups_.end())
        return;
    // Freeing the group withdraws its service. The entry must go with it, or updateTXT would find
    // a dangling pointer.
    avahi_entry_group_free(it->second);
    groups_.erase(it);
}

} // namespace plenar::test
