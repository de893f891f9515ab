/*
 * Runs helper programs and makes temporary folders, mounts and loop devices whose destructors undo
 * them. Mounts are told apart by their id in /proc/self/mountinfo, which is read anew for each
 * question, so a guard can tell its own mount from a later one at the same path. The sweep over a
 * whole directory reads the same table and takes down what no guard did.
 */
#include "TestSupport.h"

#include <QCoreApplication>
#include <QDir>
#include <QProcess>
#include <QStandardPaths>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sched.h>
#include <sstream>
#include <sys/mount.h>
#include <vector>
#include <unistd.h>

namespace plenar::test {

bool isRoot() { return geteuid() == 0; }

int run(const QString &program, const QStringList &args, QString *output)
{
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(program, args);
    if (!p.waitForStarted(10000))
        return -1;
    // A program that reads standard input sees its end at once instead of waiting for input that
    // never comes.
    p.closeWriteChannel();
    p.waitForFinished(120000);
    if (output)
        *output = QString::fromLocal8Bit(p.readAll());
    return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
}

// Starts this same executable again with a filter that names the one test. The variable goes into
// a copy of the environment, so the parent's own stays as it was. Unlike in run(), output is
// written unchecked and must not be null.
int runTestInChild(const QString &test, const char *variable, const QString &value, QString *output)
{
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QString::fromLatin1(variable), value);
    child.setProcessEnvironment(env);
    child.setProcessChannelMode(QProcess::MergedChannels);
    child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--gtest_filter=") + test});
    const bool finished = child.waitForFinished(60000);
    *output = QString::fromUtf8(child.readAll());
    return finished && child.exitStatus() == QProcess::NormalExit ? child.exitCode() : -1;
}

QString findProgram(const QString &name)
{
    QString found = QStandardPaths::findExecutable(name);
    if (found.isEmpty())
        found = QStandardPaths::findExecutable(name, {QStringLiteral("/usr/sbin"), QStringLiteral("/sbin")});
    return found;
}

namespace {

struct MountLine {
    int id = -1;
    std::string point;
};

// Turns the escapes of the mount table back into bytes: in "a\040b" the digits 040 are octal for
// 32, a space, and i skips past them. A backslash without three octal digits after it is copied as
// it stands.
std::string decodeOctal(const std::string &field)
{
    std::string out;
    for (size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size()) {
            const std::string digits = field.substr(i + 1, 3);
            if (digits.size() == 3 && digits.find_first_not_of("01234567") == std::string::npos) {
                out += char(std::stoi(digits, nullptr, 8));
                i += 3;
                continue;
            }
        }
        out += field[i];
    }
    return out;
}

// The mount table, in the kernel's order (a later entry lies on top).
std::vector<MountLine> mountLines()
{
    std::vector<MountLine> lines;
    std::ifstream in("/proc/self/mountinfo");
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        MountLine m;
        std::string parent, dev, root, point;
        if (fields >> m.id >> parent >> dev >> root >> point) {
            m.point = decodeOctal(point);
            lines.push_back(m);
        }
    }
    return lines;
}

// Makes a path comparable with the table's text: "/tmp/a/" becomes "/tmp/a". Symbolic links are
// not resolved.
std::string cleanPath(const std::string &path)
{
    return QDir::cleanPath(QString::fromStdString(path)).toStdString();
}

// The last match wins, since a later mount on the same point covers the earlier ones; -1 when
// nothing is mounted there.
int topMountId(const std::string &point)
{
    int id = -1;
    for (const MountLine &m : mountLines())
        if (m.point == point)
            id = m.id;
    return id;
}

} // namespace

// Unmounts (lazily, deepest first) every mount below dir, and dir's own
// mounts too when withDir.
static void unmountAllIn(const std::string &dir, bool withDir)
{
    if (!isRoot() || dir.empty())
        return;
    const std::string base = cleanPath(dir);
    for (int round = 0; round < 100; ++round) {
        std::vector<MountLine> inside;
        // The slash in the prefix keeps siblings out: for base "/tmp/a", "/tmp/a/m" matches and
        // "/tmp/ab" does not.
        for (const MountLine &m : mountLines())
            if ((withDir && m.point == base) || m.point.rfind(base + "/", 0) == 0)
                inside.push_back(m);
        if (inside.empty())
            return;
        // Deepest first; of stacked ones the top first.
        std::stable_sort(inside.begin(), inside.end(),
                         [](const MountLine &a, const MountLine &b) { return a.point.size() > b.point.size(); });
        // A round that unmounts nothing would only meet the same list again, so it ends the sweep.
        bool progress = false;
        for (auto it = inside.begin(); it != inside.end(); ++it)
            progress |= umount2(it->point.c_str(), MNT_DETACH) == 0;
        if (!progress)
            return;
    }
}

void unmountAllUnder(const std::string &dir)
{
    unmountAllIn(dir, true);
}

TempDir::TempDir()
{
    std::string templ = QDir::tempPath().toStdString() + "/plenar-XXXXXX";
    if (!mkdtemp(templ.data()))
        throw std::runtime_error("mkdtemp failed");
    path_ = templ;
}

TempDir::~TempDir()
{
    unmountAllUnder(path_);
    // Clear immutable flags and give back rights a test may have taken away,
    // then remove the tree (never across a mount: tests unmount first).
    QStringList chattr{QStringLiteral("-R"), QStringLiteral("-f"), QStringLiteral("-ia"),
                       QString::fromStdString(path_)};
    // Has to come before chmod, because the kernel refuses to change the mode of an immutable
    // file.
    if (isRoot() && !findProgram(QStringLiteral("chattr")).isEmpty())
        run(QStringLiteral("chattr"), chattr);
    // Capital X lets directories be entered again without making plain data files executable; rm
    // needs that to empty them.
    run(QStringLiteral("chmod"), {QStringLiteral("-R"), QStringLiteral("u+rwX"), QString::fromStdString(path_)});
    run(QStringLiteral("rm"), {QStringLiteral("-rf"), QStringLiteral("--one-file-system"),
                               QString::fromStdString(path_)});
}

// A null value removes the variable, while an empty one sets it to an empty string. hadOld_ keeps
// the same distinction for the old value, so that the destructor restores "unset" as unset.
ScopedEnv::ScopedEnv(const char *name, const QByteArray &value)
    : name_(name), old_(qgetenv(name)), hadOld_(qEnvironmentVariableIsSet(name))
{
    if (value.isNull())
        qunsetenv(name);
    else
        qputenv(name, value);
}

ScopedEnv::~ScopedEnv()
{
    if (hadOld_)
        qputenv(name_.constData(), old_);
    else
        qunsetenv(name_.constData());
}

bool kernelHasFileSystem(const QString &type)
{
    std::ifstream in("/proc/filesystems");
    std::string line;
    while (std::getline(in, line)) {
        // A line is "nodev", a tab and the type, or just a tab and the type, so the type follows
        // the last tab. A type whose module is not loaded yet is not listed.
        const auto tab = line.rfind('\t');
        if (QString::fromStdString(tab == std::string::npos ? line : line.substr(tab + 1)) == type)
            return true;
    }
    return false;
}

void writeFile(const std::string &path, const std::string &bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
    if (!out)
        ADD_FAILURE() << "cannot write " << path;
}

// A file that cannot be opened reads as an empty string, with no failure recorded; loopBackingFile
// relies on this.
std::string readFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

static bool mountCommand(const QStringList &args)
{
    QString out;
    const int rc = run(QStringLiteral("mount"), args, &out);
    if (rc != 0)
        ADD_FAILURE() << "mount " << args.join(' ').toStdString() << ": " << out.toStdString();
    return rc == 0;
}

std::unique_ptr<Mount> Mount::loopImage(const std::string &fsType, int sizeMiB, const std::string &imagePath,
                                        const std::string &mountPoint, const std::string &extraOptions)
{
    QDir().mkpath(QString::fromStdString(mountPoint));
    const QString image = QString::fromStdString(imagePath);
    if (run(QStringLiteral("truncate"), {QStringLiteral("-s"), QStringLiteral("%1M").arg(sizeMiB), image}) != 0) {
        ADD_FAILURE() << "truncate " << imagePath;
        return nullptr;
    }
    QString out;
    int rc;
    // The quiet and force flags suit the ext tools; for mkfs.vfat, -F means the FAT size and would
    // take the next argument as its value.
    if (fsType == "vfat")
        rc = run(findProgram(QStringLiteral("mkfs.vfat")), {image}, &out);
    else
        rc = run(findProgram(QStringLiteral("mkfs.") + QString::fromStdString(fsType)),
                 {QStringLiteral("-q"), QStringLiteral("-F"), image}, &out);
    if (rc != 0) {
        ADD_FAILURE() << "mkfs." << fsType << ": " << out.toStdString();
        return nullptr;
    }
    // With extraOptions "ro" this becomes "loop,ro".
    std::string options = "loop";
    if (!extraOptions.empty())
        options += "," + extraOptions;
    if (!mountCommand({QStringLiteral("-o"), QString::fromStdString(options), image, QString::fromStdString(mountPoint)}))
        return nullptr;
    std::unique_ptr<Mount> m = adopt(mountPoint);
    run(QStringLiteral("findmnt"), {QStringLiteral("-n"), QStringLiteral("-o"), QStringLiteral("SOURCE"),
                                    QString::fromStdString(mountPoint)}, &out);
    m->device_ = out.trimmed().toStdString();
    return m;
}

std::unique_ptr<Mount> Mount::tmpfs(int sizeMiB, const std::string &mountPoint)
{
    QDir().mkpath(QString::fromStdString(mountPoint));
    if (!mountCommand({QStringLiteral("-t"), QStringLiteral("tmpfs"), QStringLiteral("-o"),
                       QStringLiteral("size=%1M").arg(sizeMiB), QStringLiteral("none"),
                       QString::fromStdString(mountPoint)}))
        return nullptr;
    return adopt(mountPoint);
}

std::unique_ptr<Mount> Mount::ramfs(const std::string &mountPoint)
{
    QDir().mkpath(QString::fromStdString(mountPoint));
    if (!mountCommand({QStringLiteral("-t"), QStringLiteral("ramfs"), QStringLiteral("none"),
                       QString::fromStdString(mountPoint)}))
        return nullptr;
    return adopt(mountPoint);
}

std::unique_ptr<Mount> Mount::adopt(const std::string &mountPoint)
{
    std::unique_ptr<Mount> m(new Mount);
    m->mountPoint_ = cleanPath(mountPoint);
    // Needs the cleaned path, as the table is searched by exact text. If nothing is mounted there
    // the id is -1, and the destructor then unmounts by path without comparing.
    m->mountId_ = topMountId(m->mountPoint_);
    return m;
}

std::unique_ptr<Mount> Mount::bindReadOnly(const std::string &source, const std::string &mountPoint)
{
    QDir().mkpath(QString::fromStdString(mountPoint));
    const QString mp = QString::fromStdString(mountPoint);
    if (!mountCommand({QStringLiteral("--bind"), QString::fromStdString(source), mp}))
        return nullptr;
    std::unique_ptr<Mount> m = adopt(mountPoint);
    // Read-only is set in a second step, because the kernel ignores that flag on the call that
    // creates a bind.
    if (!mountCommand({QStringLiteral("-o"), QStringLiteral("remount,bind,ro"), mp}))
        return nullptr; // destructor unmounts the bind
    return m;
}

// If the test unmounted id 57 and another mount now lies there as id 63, the ids differ and the
// newcomer is left alone.
Mount::~Mount()
{
    // Gone already (the test unmounted it), and perhaps another in its place.
    if (mountId_ >= 0 && topMountId(mountPoint_) != mountId_)
        return;
    // The plain unmount is tried first because it takes effect before it returns. If it is
    // refused, as when a file is still open, the mount is detached and finishes later.
    if (umount2(mountPoint_.c_str(), 0) != 0)
        umount2(mountPoint_.c_str(), MNT_DETACH);
    // mount -o loop sets autoclear, so the loop device goes with the mount.
}

std::string rootInOwnMountNamespace()
{
    if (!isRoot())
        return "needs root (mounts, a network namespace); CI runs as root";
    // Private propagation has to come before the sweep below: with shared mounts, its unmounts
    // would also reach the programs beside this one. unshare moves only the calling thread, so
    // call this before others are started.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return std::string("no mount namespace of its own: ") + std::strerror(errno);
    // The copies of what the programs beside it had mounted (their temporary
    // folders' volumes, their network namespaces) would go from this table
    // whenever they remove the folder or file under them: they go now.
    for (const std::string &dir : {QDir::tempPath().toStdString(), std::string("/run/netns")})
        unmountAllIn(dir, false);
    return {};
}

// Returns null without recording a test failure, unlike the Mount factories, so the caller has to
// check.
std::unique_ptr<LoopDevice> LoopDevice::attach(const std::string &imagePath)
{
    QString out;
    if (run(findProgram(QStringLiteral("losetup")),
            {QStringLiteral("-f"), QStringLiteral("--show"), QString::fromStdString(imagePath)}, &out) != 0)
        return nullptr;
    std::unique_ptr<LoopDevice> d(new LoopDevice);
    d->device_ = out.trimmed().toStdString();
    // Later compared as text with the path the kernel reports, which is absolute, so imagePath
    // must be absolute too.
    d->image_ = imagePath;
    return d;
}

std::string loopBackingFile(const std::string &device)
{
    // "/dev/loop7" gives "loop7", whose sysfs entry names the image. With no image attached that
    // file is missing and the result is empty.
    const std::string name = device.substr(device.rfind('/') + 1);
    return QString::fromStdString(readFile("/sys/block/" + name + "/loop/backing_file")).trimmed().toStdString();
}

LoopDevice::~LoopDevice()
{
    // Only while it still holds this image: it may have been let go and
    // taken by someone else since.
    if (loopBackingFile(device_) == image_)
        run(findProgram(QStringLiteral("losetup")), {QStringLiteral("-d"), QString::fromStdString(device_)});
}

} // namespace plenar::test
