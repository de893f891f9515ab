#pragma once
// A real SMB server (Debian's smbd) for tests, with a configuration, folders
// and password database of its own, listening on one address of a network
// namespace that the test made and joined; and a desktop session of the
// test's own for GIO's SMB client (a session bus, an unlocked keyring, and
// the gvfs daemons that the bus starts on demand). Both need root.
//
// Test programs that use them run under tests/support/in-private-namespaces.sh:
// PID and mount namespaces of their own, so that every daemon dies with the
// program and every mount goes with it, however the program ends.
#include "TestSupport.h"

#include <QMap>
#include <QProcess>
#include <QString>
#include <memory>

namespace plenar::test {

// Moves the calling thread (and what it starts from now on) into the network
// namespace of that name (/run/netns/NAME).
bool joinNetworkNamespace(const QString &name, std::string *why);

// A network namespace of the test's own with a veth pair (169.254.20.1 and
// .2), for servers that need no Bonjour; the caller joins it.
class NetworkNamespace {
public:
    static std::unique_ptr<NetworkNamespace> start(std::string *why);
    ~NetworkNamespace();
    const QString &name() const { return name_; }
    static QString address(int n) { return QStringLiteral("169.254.20.%1").arg(n); }

private:
    NetworkNamespace() = default;
    QString name_;
};

struct SambaShare {
    QString name;
    std::string path;
    bool guest = true;  // otherwise only the server's users
    bool timeMachine = false; // Samba's Time Machine share options
};

// Lets the server read a folder that it is to serve: it serves guests as
// nobody and its users as themselves.
void makeReadableByServer(const QString &folder);

class SambaServer {
public:
    struct Options {
        QString address;         // the one address to listen on (port 445)
        QString protocol;        // empty: Samba's default; "NT1": SMB1 only; "SMB2_02": SMB 2.0.2 only
        bool advertise = false;  // register through the namespace's avahi-daemon
        QString netbiosName = QStringLiteral("PLENARTEST");
        QList<SambaShare> shares;
        QMap<QString, QString> users; // an existing Unix user (e.g. "backup") and its SMB password
    };
    // Null (with the reason in *why) when smbd cannot run here.
    static std::unique_ptr<SambaServer> start(const Options &options, std::string *why);
    ~SambaServer();

    const Options &options() const { return options_; }
    QString configFile() const;
    // Stops answering (every smbd process stopped) and goes on again.
    void freeze();
    void thaw();
    // Ends every smbd process at once, as a server that is switched off.
    void kill();
    // The processes of the server: smbd and every process it started.
    QList<qint64> processes() const;

private:
    SambaServer() = default;
    void signalAll(int signal) const;
    Options options_;
    TempDir dir_;
    std::unique_ptr<QProcess> smbd_;
};

// A desktop session of the test's own, with gvfs running. Starting it sets HOME,
// XDG_RUNTIME_DIR and DBUS_SESSION_BUS_ADDRESS for this process: start it
// before anything here talks to GIO or the keyring (GIO picks its vfs once).
class DesktopSession {
public:
    static std::unique_ptr<DesktopSession> start(std::string *why, bool keyring = true);
    // Stops the bus (its daemons leave with it) and unmounts gvfs's FUSE folder.
    ~DesktopSession();

    QString home() const { return home_; }
    QString runtimeDir() const { return runtime_; }
    QString fuseFolder() const { return runtime_ + QStringLiteral("/gvfs"); }
    QString busAddress() const { return busAddress_; }
    // Waits until gvfs's FUSE folder is mounted.
    bool waitForFuseFolder(int ms) const;

private:
    DesktopSession() = default;
    TempDir dir_;
    QString home_, runtime_, busAddress_;
    std::unique_ptr<QProcess> bus_;
    std::unique_ptr<ScopedEnv> envHome_, envRuntime_, envBus_, envDisplay_, envWayland_, envKeyring_;
};

// Runs this test program again as another user (or, with an empty user, as
// this one), with only the cases that match filter, the variables of env added (HOME and XDG_RUNTIME_DIR in a
// folder of that user's own unless env sets them) and the caller's network
// namespace. Its exit code (0 when every case passed); its output in *output.
int runTestsAsUser(const QString &user, const QString &filter, const QMap<QString, QString> &env,
                   QString *output);

// Whether this process runs such a child's cases (PLENAR_TEST_CHILD is set).
bool isTestChild();

// The base of the cases that a parent runs in a child with runTestsAsUser:
// skipped elsewhere; with a desktop session of the child's own when the
// parent set PLENAR_TEST_CHILD_SESSION.
class ChildCases : public ::testing::Test {
protected:
    static void SetUpTestSuite();
    static void TearDownTestSuite();
    void SetUp() override;
    static DesktopSession *session() { return session_.get(); }

private:
    static std::unique_ptr<DesktopSession> session_;
    static std::string why_;
};

} // namespace plenar::test
