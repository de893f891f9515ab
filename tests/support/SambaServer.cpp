/*
 * Runs real daemons for tests: a network namespace, an smbd inside it, and a session bus with gvfs
 * and, if asked for, a keyring. Each start function fills a half-built object step by step and on
 * failure returns null with the reason in *why, leaving the destructor to undo what was done so
 * far. Child processes inherit the network namespace and environment of the thread that starts
 * them, so the namespace has to be joined before the server is started. The last part runs the
 * test program again under another user and tells the child through environment variables which
 * cases and session it is to set up.
 */
#include "SambaServer.h"

#include "platform/netfs/SmbProbe.h"
#include "platform/volumes/MountTable.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QProcessEnvironment>
#include <QRandomGenerator>
#include <QThread>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

namespace plenar::test {

bool joinNetworkNamespace(const QString &name, std::string *why)
{
    const QByteArray path = "/run/netns/" + name.toUtf8();
    // The descriptor is needed only for the call to setns: a thread that has joined stays in the
    // namespace after it is closed.
    const int fd = ::open(path.constData(), O_RDONLY | O_CLOEXEC);
    // With CLONE_NEWNET the kernel refuses a descriptor that is some other kind of namespace.
    if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) {
        *why = "cannot join the network namespace " + name.toStdString() + ": " + std::strerror(errno);
        // Closed only after the message is built, because close may change errno.
        if (fd >= 0)
            ::close(fd);
        return false;
    }
    ::close(fd);
    return true;
}

std::unique_ptr<NetworkNamespace> NetworkNamespace::start(std::string *why)
{
    if (!isRoot()) {
        *why = "needs root (a network namespace); CI runs as root";
        return nullptr;
    }
    std::unique_ptr<NetworkNamespace> ns(new NetworkNamespace);
    // The process id and a random number padded to eight hex digits keep parallel runs apart, as
    // in plenar-smb-812-00001f3a.
    ns->name_ = QStringLiteral("plenar-smb-%1-%2").arg(getpid()).arg(QRandomGenerator::system()->generate(), 8, 16,
                                                                      QLatin1Char('0'));
    if (run(QStringLiteral("ip"), {QStringLiteral("netns"), QStringLiteral("add"), ns->name_}) != 0) {
        *why = "cannot make a network namespace";
        // The destructor deletes whatever name_ names. Cleared here, it leaves alone a namespace
        // that this object did not make.
        ns->name_.clear();
        return nullptr;
    }
    // With -n, ip works inside the new namespace, so this thread need not have joined it yet.
    const QStringList in{QStringLiteral("-n"), ns->name_};
    // The order counts: the veth pair must exist before its ends can be brought up or given an
    // address. Even loopback is down in a new namespace.
    const QList<QStringList> steps{{"link", "set", "lo", "up"},
                                   {"link", "add", "v0", "type", "veth", "peer", "name", "v1"},
                                   {"link", "set", "v0", "up"},
                                   {"link", "set", "v1", "up"},
                                   {"addr", "add", address(1) + QStringLiteral("/24"), "dev", "v0"},
                                   {"addr", "add", address(2) + QStringLiteral("/24"), "dev", "v1"}};
    for (const QStringList &step : steps) {
        QString out;
        if (run(QStringLiteral("ip"), in + step, &out) != 0) {
            *why = "ip " + step.join(' ').toStdString() + ": " + out.toStdString();
            // name_ is still set here, so destroying ns also deletes the half-configured
            // namespace.
            return nullptr;
        }
    }
    return ns;
}

NetworkNamespace::~NetworkNamespace()
{
    // This removes the name. The kernel keeps the namespace itself for as long as a thread or
    // process is still in it.
    if (!name_.isEmpty())
        run(QStringLiteral("ip"), {QStringLiteral("netns"), QStringLiteral("del"), name_});
}

// Checks pred every 20 ms and returns its last result. pred runs at least once, even with ms at 0,
// and its own running time can carry the wait past ms.
static bool sleepUntil(const std::function<bool()> &pred, int ms)
{
    QDeadlineTimer deadline(ms);
    while (!pred()) {
        // One more look after the deadline, so that a condition met since the last check still
        // counts.
        if (deadline.hasExpired())
            return pred();
        QThread::msleep(20);
    }
    return true;
}

// --- SambaServer

void makeReadableByServer(const QString &folder)
{
    // The capital X adds the execute bit only to folders and to files that already have one. The
    // folders above are not changed, so the server must already be able to pass through them.
    run(QStringLiteral("chmod"), {QStringLiteral("-R"), QStringLiteral("a+rX"), folder});
}

// Writes the configuration, adds the users, starts smbd and waits until it answers on its port.
// The calling thread must already be in the namespace that has o.address, since both smbd and the
// probe use the network of this thread.
std::unique_ptr<SambaServer> SambaServer::start(const Options &o, std::string *why)
{
    if (!isRoot()) {
        *why = "needs root (smbd); CI runs as root";
        return nullptr;
    }
    for (const char *tool : {"smbd", "smbpasswd"})
        if (findProgram(QString::fromLatin1(tool)).isEmpty()) {
            *why = std::string(tool) + " is not installed (samba)";
            return nullptr;
        }
    std::unique_ptr<SambaServer> s(new SambaServer);
    s->options_ = o;
    // Password database, locks, sockets and logs all go below this folder, so the server shares no
    // state with an installed Samba or with another test's server.
    const QString priv = s->dir_.qpath() + QStringLiteral("/priv");
    QDir().mkpath(priv + QStringLiteral("/ncalrpc"));
    // Bad User lets an unknown user name in as a guest, while a known name with a wrong password
    // is still refused. In log.%m the %m is Samba's own placeholder and is left alone by arg,
    // which replaces only numbered ones.
    QString conf = QStringLiteral("[global]\n"
                                  "  server role = standalone server\n"
                                  "  map to guest = Bad User\n"
                                  "  interfaces = %1\n"
                                  "  bind interfaces only = yes\n"
                                  "  smb ports = 445\n"
                                  "  disable netbios = yes\n"
                                  "  netbios name = %2\n"
                                  "  private dir = %3\n  lock directory = %3\n  state directory = %3\n"
                                  "  cache directory = %3\n  pid directory = %3\n  ncalrpc dir = %3/ncalrpc\n"
                                  "  log file = %3/log.%m\n"
                                  "  disable spoolss = yes\n  load printers = no\n  printcap name = /dev/null\n"
                                  "  multicast dns register = %4\n")
                       .arg(o.address, o.netbiosName, priv, o.advertise ? QStringLiteral("yes") : QStringLiteral("no"));
    // Minimum and maximum are set to the same dialect, which leaves just that one. The lines must
    // come before the first share, while the text is still in the [global] section.
    if (!o.protocol.isEmpty())
        conf += QStringLiteral("  server min protocol = %1\n  server max protocol = %1\n").arg(o.protocol);
    const QStringList users = o.users.keys();
    for (const SambaShare &share : o.shares) {
        conf += QStringLiteral("[%1]\n  path = %2\n  read only = yes\n  guest ok = %3\n")
                    .arg(share.name, QString::fromStdString(share.path),
                         share.guest ? QStringLiteral("yes") : QStringLiteral("no"));
        // Restricts a share that is closed to guests to the users of this server; a guest share
        // gets no such line, as it would shut the guests out.
        if (!share.guest && !users.isEmpty())
            conf += QStringLiteral("  valid users = %1\n").arg(users.join(QLatin1Char(' ')));
        // The time machine option belongs to the fruit module, so the module has to be loaded for
        // the share, ahead of streams_xattr, on which it builds.
        if (share.timeMachine)
            conf += QStringLiteral("  vfs objects = catia fruit streams_xattr\n  fruit:time machine = yes\n");
    }
    QFile f(s->configFile());
    if (!f.open(QIODevice::WriteOnly) || f.write(conf.toUtf8()) < 0) {
        *why = "cannot write the smbd configuration";
        return nullptr;
    }
    // Writes out what is still buffered; smbpasswd and smbd read the file from here on.
    f.close();
    for (auto it = o.users.constBegin(); it != o.users.constEnd(); ++it) {
        QProcess p;
        p.setProcessChannelMode(QProcess::MergedChannels);
        // The -c option points smbpasswd at this server's configuration and so at its private
        // password database. With -s it reads the password from standard input, twice, one line
        // each.
        p.start(findProgram(QStringLiteral("smbpasswd")),
                {QStringLiteral("-c"), s->configFile(), QStringLiteral("-a"), QStringLiteral("-s"), it.key()});
        p.waitForStarted();
        p.write((it.value() + QLatin1Char('\n') + it.value() + QLatin1Char('\n')).toUtf8());
        p.closeWriteChannel();
        p.waitForFinished(20000);
        if (p.exitCode() != 0) {
            *why = "smbpasswd: " + QString::fromLocal8Bit(p.readAll()).toStdString();
            return nullptr;
        }
    }
    s->smbd_ = std::make_unique<QProcess>();
    s->smbd_->setProcessChannelMode(QProcess::MergedChannels);
    // A file rather than a pipe: nobody has to read it while smbd runs, and it can be quoted below
    // if the start fails.
    s->smbd_->setStandardOutputFile(priv + QStringLiteral("/smbd.out"));
    // A session of its own: smbd ends by signalling its whole process group.
    s->smbd_->setChildProcessModifier([] { ::setsid(); });
    // In the foreground smbd remains the direct child of this program, so processes() can take its
    // process id as the root of the tree.
    s->smbd_->start(findProgram(QStringLiteral("smbd")),
                    {QStringLiteral("--foreground"), QStringLiteral("--no-process-group"), QStringLiteral("-s"),
                     s->configFile()});
    // This shows only that the program was launched; whether it listens is found out by the probe
    // below.
    if (!s->smbd_->waitForStarted(10000)) {
        *why = "smbd did not start";
        return nullptr;
    }
    const bool up = sleepUntil([&] {
        return s->smbd_->state() != QProcess::Running ||
               netfs::probeSmbDialects(o.address, 445, 300) != netfs::SmbDialects::Unreachable;
    }, 15000);
    // up is also true when the predicate saw smbd no longer running, so the state is looked at
    // again before the server counts as started.
    if (!up || s->smbd_->state() != QProcess::Running) {
        QFile out(priv + QStringLiteral("/smbd.out"));
        out.open(QIODevice::ReadOnly);
        *why = "smbd did not come up: " + out.readAll().toStdString();
        return nullptr;
    }
    return s;
}

QString SambaServer::configFile() const { return dir_.qpath() + QStringLiteral("/smb.conf"); }

// Returns smbd first and then its descendants, each after its parent. The list is empty once smbd
// itself has ended, even if children live on, so callers that end the server take the list
// beforehand.
QList<qint64> SambaServer::processes() const
{
    QList<qint64> all;
    if (!smbd_ || smbd_->state() != QProcess::Running)
        return all;
    all.append(smbd_->processId());
    // Children by their parent, from /proc: smbd forks one per connection and
    // starts its RPC helpers itself.
    QMap<qint64, qint64> parentOf;
    for (const QString &name : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        bool isPid = false;
        const qint64 pid = name.toLongLong(&isPid);
        if (!isPid)
            continue;
        QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
        // A process can end between the listing and this open; it is then left out.
        if (!stat.open(QIODevice::ReadOnly))
            continue;
        const QByteArray text = stat.readAll();
        // The program name stands in parentheses and may itself hold spaces or parentheses, so the
        // fields are counted from the last one. From "812 (smbd) S 640 ..." the rest is "S 640
        // ...", and field 1 is the parent, 640.
        const qsizetype close = text.lastIndexOf(')');
        const QList<QByteArray> fields = text.mid(close + 2).split(' ');
        if (fields.size() > 1)
            parentOf.insert(pid, fields.at(1).toLongLong());
    }
    // The list grows while it is walked, hence the index and the size read anew on each turn. With
    // 640 as smbd, 812 as its child and 820 as a child of 812, the first turn adds 812 and the
    // second 820.
    for (qsizetype i = 0; i < all.size(); ++i)
        for (auto it = parentOf.constBegin(); it != parentOf.constEnd(); ++it)
            if (it.value() == all.at(i) && !all.contains(it.key()))
                all.append(it.key());
    return all;
}

void SambaServer::signalAll(int signal) const
{
    for (qint64 pid : processes())
        ::kill(pid_t(pid), signal);
}

// Stopped processes keep their sockets open, so a client sees a server that hangs rather than a
// connection that is refused or closed.
void SambaServer::freeze() { signalAll(SIGSTOP); }

void SambaServer::thaw() { signalAll(SIGCONT); }

void SambaServer::kill()
{
    // Taken before the first signal, because processes() finds nothing once smbd is gone.
    const QList<qint64> all = processes();
    for (qint64 pid : all)
        ::kill(pid_t(pid), SIGKILL);
    // Collects the ended process, so that the QProcess no longer counts as running and the
    // destructor finds nothing left to signal.
    if (smbd_)
        smbd_->waitForFinished(5000);
}

SambaServer::~SambaServer()
{
    // Null when start gave up before it came to launching smbd.
    if (!smbd_)
        return;
    const QList<qint64> all = processes();
    // A process stopped by freeze() does not act on SIGTERM until it continues, so each one gets
    // SIGCONT as well.
    for (qint64 pid : all) {
        ::kill(pid_t(pid), SIGCONT);
        ::kill(pid_t(pid), SIGTERM);
    }
    if (!smbd_->waitForFinished(5000))
        kill();
    // Ends children that outlived smbd. They are known only from the list taken above, as
    // processes() is empty by now.
    for (qint64 pid : all)
        ::kill(pid_t(pid), SIGKILL);
}

// --- DesktopSession

static QString fuseType() { return QStringLiteral("fuse.gvfsd-fuse"); }

// The steps depend on each other: the folders and variables come first, then the bus that inherits
// them, then its address in the environment, and only then gvfs and the keyring, which are reached
// through that address.
std::unique_ptr<DesktopSession> DesktopSession::start(std::string *why, bool keyring)
{
    QStringList tools{QStringLiteral("dbus-daemon"), QStringLiteral("dbus-send"), QStringLiteral("fusermount3")};
    if (keyring)
        tools.append(QStringLiteral("gnome-keyring-daemon"));
    for (const QString &tool : tools)
        if (findProgram(tool).isEmpty()) {
            *why = tool.toStdString() + " is not installed";
            return nullptr;
        }
    for (const char *file : {"/usr/libexec/gvfsd", "/usr/libexec/gvfsd-fuse", "/usr/libexec/gvfsd-smb", "/dev/fuse"})
        if (!QFile::exists(QString::fromLatin1(file))) {
            *why = std::string(file) + " is missing (gvfs, gvfs-backends, gvfs-fuse, fuse3)";
            return nullptr;
        }
    std::unique_ptr<DesktopSession> s(new DesktopSession);
    s->home_ = s->dir_.qpath() + QStringLiteral("/home");
    s->runtime_ = s->dir_.qpath() + QStringLiteral("/run");
    for (const QString &d : {s->home_, s->runtime_}) {
        QDir().mkpath(d);
        // A runtime folder must belong to its user alone, with mode 0700.
        QFile::setPermissions(d, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
    s->envHome_ = std::make_unique<ScopedEnv>("HOME", s->home_.toUtf8());
    s->envRuntime_ = std::make_unique<ScopedEnv>("XDG_RUNTIME_DIR", s->runtime_.toUtf8());
    s->envDisplay_ = std::make_unique<ScopedEnv>("DISPLAY", QByteArray());
    s->envWayland_ = std::make_unique<ScopedEnv>("WAYLAND_DISPLAY", QByteArray());
    const QString socket = s->runtime_ + QStringLiteral("/bus");
    const QString conf = s->dir_.qpath() + QStringLiteral("/session.conf");
    QFile f(conf);
    f.open(QIODevice::WriteOnly);
    // The service folders named here let the bus find the installed service files; without them
    // the call that starts gvfs by name would fail. The policy lets any client own any name and
    // send to any other.
    f.write(QStringLiteral("<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN\" "
                           "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                           "<busconfig><type>session</type><keep_umask/><listen>unix:path=%1</listen>"
                           "<standard_session_servicedirs/><auth>EXTERNAL</auth>"
                           "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                           "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n")
                .arg(socket)
                .toUtf8());
    f.close();
    // Services the bus starts get its environment: HOME and XDG_RUNTIME_DIR are set by now.
    s->bus_ = std::make_unique<QProcess>();
    // Errors of the bus show up in the test's own output, while standard output stays readable
    // here for the address.
    s->bus_->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    s->bus_->setChildProcessModifier([] { ::setsid(); });
    // With --nofork the bus remains the child that the destructor can terminate. The address is
    // printed to descriptor 1, the channel read below.
    s->bus_->start(findProgram(QStringLiteral("dbus-daemon")),
                   {QStringLiteral("--config-file=") + conf, QStringLiteral("--nofork"), QStringLiteral("--print-address=1")});
    // The bus prints its address once it is set up, so the first output also serves as the sign
    // that it is ready.
    if (!s->bus_->waitForStarted(10000) || !s->bus_->waitForReadyRead(10000)) {
        *why = "the session bus did not start";
        return nullptr;
    }
    s->busAddress_ = QString::fromUtf8(s->bus_->readLine()).trimmed();
    // Must come before the dbus-send calls, whose --session option finds the bus through this
    // variable.
    s->envBus_ = std::make_unique<ScopedEnv>("DBUS_SESSION_BUS_ADDRESS", s->busAddress_.toUtf8());
    // gvfs runs from the start, as in a desktop session (it mounts its FUSE folder itself).
    QString out;
    // Owning the name is not enough, as the FUSE folder may be mounted a little later; hence the
    // second wait.
    if (run(QStringLiteral("dbus-send"),
            {QStringLiteral("--session"), QStringLiteral("--print-reply"), QStringLiteral("--dest=org.freedesktop.DBus"),
             QStringLiteral("/org/freedesktop/DBus"), QStringLiteral("org.freedesktop.DBus.StartServiceByName"),
             QStringLiteral("string:org.gtk.vfs.Daemon"), QStringLiteral("uint32:0")},
            &out) != 0 ||
        !s->waitForFuseFolder(10000)) {
        *why = "gvfs did not start: " + out.toStdString();
        return nullptr;
    }
    if (keyring) {
        QProcess k;
        k.setProcessChannelMode(QProcess::MergedChannels);
        // With --unlock the daemon reads the password from standard input up to its end, so the
        // channel has to be closed after writing.
        k.start(findProgram(QStringLiteral("gnome-keyring-daemon")),
                {QStringLiteral("--unlock"), QStringLiteral("--components=secrets")});
        k.waitForStarted();
        // Not empty: with an empty password the daemon would try to prompt.
        k.write("plenar-test-keyring");
        k.closeWriteChannel();
        k.waitForFinished(20000);
        // The keyring can be used only when its name has an owner on the bus, so that is what is
        // waited for, not just the end of the process started above.
        const bool owned = sleepUntil([] {
            QString out;
            run(QStringLiteral("dbus-send"),
                {QStringLiteral("--session"), QStringLiteral("--print-reply"), QStringLiteral("--dest=org.freedesktop.DBus"),
                 QStringLiteral("/org/freedesktop/DBus"), QStringLiteral("org.freedesktop.DBus.NameHasOwner"),
                 QStringLiteral("string:org.freedesktop.secrets")},
                &out);
            return out.contains(QLatin1String("boolean true"));
        }, 10000);
        if (!owned) {
            *why = "the keyring daemon did not start";
            return nullptr;
        }
        // The same password as the one written to the daemon; change both together.
        s->envKeyring_ = std::make_unique<ScopedEnv>("PLENAR_TEST_KEYRING_PASSWORD", QByteArray("plenar-test-keyring"));
    }
    return s;
}

static bool fuseMounted(const QString &folder)
{
    // Reads the mount table anew on each call, as the callers wait for it to change. The type
    // check keeps some other file system from passing for that of gvfs.
    const auto m = volumes::findMount(volumes::readMountTable(), folder);
    return m && m->fsType == fuseType();
}

bool DesktopSession::waitForFuseFolder(int ms) const
{
    return sleepUntil([this] { return fuseMounted(fuseFolder()); }, ms);
}

DesktopSession::~DesktopSession()
{
    // Null when start failed before it launched the bus.
    if (bus_) {
        bus_->terminate();
        if (!bus_->waitForFinished(5000))
            bus_->kill();
        // Returns at once if the bus has already ended; after kill() it collects the process.
        bus_->waitForFinished(2000);
    }
    // gvfs's FUSE daemon leaves with the bus and takes its folder along; one
    // that does not in time is unmounted here.
    if (!sleepUntil([this] { return !fuseMounted(fuseFolder()); }, 5000)) {
        // Both calls detach the mount even while it is in use. The second covers a failure of the
        // first, and neither result is checked, since the folder may go in between.
        run(QStringLiteral("fusermount3"), {QStringLiteral("-u"), QStringLiteral("-z"), fuseFolder()});
        ::umount2(QFile::encodeName(fuseFolder()).constData(), MNT_DETACH);
    }
}

// --- running cases as another user

bool isTestChild() { return qEnvironmentVariableIsSet("PLENAR_TEST_CHILD"); }

// Static members of the base class are shared by all suites derived from it, so a session must be
// ended before the next suite starts its own.
std::unique_ptr<DesktopSession> ChildCases::session_;
std::string ChildCases::why_;

void ChildCases::SetUpTestSuite()
{
    // A failure is not reported here: why_ keeps the reason, and SetUp fails each case with it.
    if (isTestChild() && qEnvironmentVariableIsSet("PLENAR_TEST_CHILD_SESSION"))
        session_ = DesktopSession::start(&why_, false);
}

void ChildCases::TearDownTestSuite() { session_.reset(); }

void ChildCases::SetUp()
{
    // GTEST_SKIP returns from SetUp, and the body of the case does not run.
    if (!isTestChild())
        GTEST_SKIP() << "run by another case of this program, in a child process";
    if (qEnvironmentVariableIsSet("PLENAR_TEST_CHILD_SESSION")) {
        // A fatal failure in SetUp also keeps the body from running, so a case that gets its
        // session from session() does not meet a null pointer here.
        ASSERT_TRUE(session_) << why_;
    }
}

// Gives -1 when the user is unknown, the folder cannot be made, or the child does not start,
// crashes or runs out of time. Needs a QCoreApplication, from which it takes the path of the
// program to run.
int runTestsAsUser(const QString &user, const QString &filter, const QMap<QString, QString> &env, QString *output)
{
    uid_t uid = geteuid();
    gid_t gid = getegid();
    if (!user.isEmpty()) {
        const passwd *pw = ::getpwnam(user.toLocal8Bit().constData());
        if (!pw)
            return -1;
        // Copied at once, because getpwnam returns a pointer to static storage that a later call
        // may overwrite.
        uid = pw->pw_uid;
        gid = pw->pw_gid;
    }
    const bool otherUser = uid != geteuid();
    QByteArray folder = QDir::tempPath().toLocal8Bit() + "/plenar-child-XXXXXX";
    // mkdtemp replaces the six X characters in place, so from here on the array holds the real
    // name.
    if (!::mkdtemp(folder.data()))
        return -1;
    const QString dir = QString::fromLocal8Bit(folder);
    const QString home = dir + QStringLiteral("/home"), runtime = dir + QStringLiteral("/run");
    QDir().mkpath(home);
    QDir().mkpath(runtime);
    for (const QString &d : {dir, home, runtime}) {
        ::chown(QFile::encodeName(d).constData(), uid, gid);
        ::chmod(QFile::encodeName(d).constData(), 0700);
    }
    QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
    // Left in place, these would lead the child to the caller's buses, displays and settings
    // instead of its own.
    for (const char *var : {"DBUS_SESSION_BUS_ADDRESS", "DBUS_SYSTEM_BUS_ADDRESS", "XDG_CONFIG_HOME", "XDG_DATA_HOME",
                            "XDG_CACHE_HOME", "DISPLAY", "WAYLAND_DISPLAY"})
        e.remove(QString::fromLatin1(var));
    e.insert(QStringLiteral("HOME"), home);
    e.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime);
    e.insert(QStringLiteral("PLENAR_TEST_CHILD"), QStringLiteral("1"));
    // Inserted last, so a variable given by the caller wins over the ones set above, HOME
    // included.
    for (auto it = env.constBegin(); it != env.constEnd(); ++it)
        e.insert(it.key(), it.value());
    QProcess p;
    p.setProcessEnvironment(e);
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.setWorkingDirectory(dir);
    // The user id is given up last, since without root the groups could no longer be changed. All
    // three ids (real, effective and saved) are set. _exit ends the forked child without running
    // the exit handlers copied from the parent.
    if (otherUser)
        p.setChildProcessModifier([uid, gid] {
            // Another user altogether: no groups of root's, no way back.
            if (::setgroups(0, nullptr) != 0 || ::setresgid(gid, gid, gid) != 0 || ::setresuid(uid, uid, uid) != 0)
                ::_exit(126);
        });
    // Cases whose names start with DISABLED_ run here too, if the filter matches them.
    p.start(QCoreApplication::applicationFilePath(),
            {QStringLiteral("--gtest_filter=") + filter, QStringLiteral("--gtest_also_run_disabled_tests")});
    int code = -1;
    // The child has four minutes. A crash has no exit code of its own and is reported as -1, apart
    // from the 1 that GoogleTest returns for failed cases.
    if (p.waitForStarted(10000) && p.waitForFinished(240000))
        code = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    else
        p.kill();
    if (output)
        *output = QString::fromLocal8Bit(p.readAll());
    // A mount left behind below the folder, such as a FUSE folder in run, is on another file
    // system, and rm does not go into it.
    run(QStringLiteral("rm"), {QStringLiteral("-rf"), QStringLiteral("--one-file-system"), dir});
    return code;
}

} // namespace plenar::test
