/*
 * Gathers the facts of a mounted volume into a VolumeInfo: sizes and flags from statvfs,
 * capabilities from a table by type with probes at the path, identity from the block device or the
 * network source. volumeInfoAt finds the mount and hands it to readVolumeInfo, which draws on the
 * helpers here. Results are not cached, so a call asks the file system again and may wait on a
 * slow one.
 */
#include "VolumeInfo.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QUrl>

#include <acl/libacl.h>
#include <blkid.h>
#include <cerrno>
#include <sys/acl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace plenar::volumes {

static QString canonicalOrClean(const QString &path)
{
    // The canonical path is empty for a path that does not exist; then only the text is tidied.
    const QString canonical = QFileInfo(path).canonicalFilePath();
    return canonical.isEmpty() ? QDir::cleanPath(path) : canonical;
}

QStringList volumeRoots()
{
    QStringList roots{QStringLiteral("/media"), QStringLiteral("/run/media"), QStringLiteral("/mnt")};
    const QString extra = qEnvironmentVariable("PLENAR_VOLUME_ROOTS");
    // Relative folders are dropped. The others have their links resolved, because the mount table
    // lists resolved paths.
    for (const QString &dir : extra.split(QLatin1Char(':'), Qt::SkipEmptyParts))
        if (QDir::isAbsolutePath(dir))
            roots.append(canonicalOrClean(dir));
    return roots;
}

bool isPathUnder(const QString &path, const QString &root)
{
    const QString p = QDir::cleanPath(path);
    const QString r = QDir::cleanPath(root);
    // Appending a slash to "/" would give "//", which no cleaned path here starts with, so the
    // root has its own case.
    if (r == QLatin1String("/"))
        return p.startsWith(QLatin1Char('/'));
    return p == r || p.startsWith(r + QLatin1Char('/'));
}

QString applicationMountFolder()
{
    return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
}

bool isBrowsableMountPoint(const QString &mountPoint)
{
    const QString mp = QDir::cleanPath(mountPoint);
    if (mp == QLatin1String("/"))
        return false;
    const QString own = applicationMountFolder();
    // The folder is tried as given and with links resolved, since the table shows the resolved
    // form. An empty folder must be left out: every absolute path would count as lying under it.
    if (!own.isEmpty() && (isPathUnder(mp, own) || isPathUnder(mp, canonicalOrClean(own))))
        return false;
    // A mount at "/mnt" itself is not offered through that root, while one at "/mnt/usb" is.
    for (const QString &root : volumeRoots())
        if (mp != root && isPathUnder(mp, root))
            return true;
    return false;
}

QString displayNameAtPath(const QString &path)
{
    const QString clean = QDir::cleanPath(path);
    const QString name = QFileInfo(clean).fileName();
    // Cleaning drops a trailing slash, so "/mnt/usb/" gives "usb". Only a path without a last
    // component falls back to the whole path.
    return name.isEmpty() ? clean : name;
}

bool isRemoteFileSystemType(const QString &fsType)
{
    // Matched by exact name; a type not listed counts as local, and readVolumeInfo then looks for
    // its block device.
    static const QStringList remote{
        QStringLiteral("cifs"),        QStringLiteral("smb3"),        QStringLiteral("smbfs"),
        QStringLiteral("nfs"),         QStringLiteral("nfs4"),        QStringLiteral("ncpfs"),
        QStringLiteral("afs"),         QStringLiteral("ceph"),        QStringLiteral("9p"),
        QStringLiteral("glusterfs"),   QStringLiteral("lustre"),      QStringLiteral("davfs"),
        QStringLiteral("fuse.sshfs"),  QStringLiteral("fuse.smbnetfs"), QStringLiteral("fuse.glusterfs"),
        QStringLiteral("fuse.curlftpfs"), QStringLiteral("fuse.davfs2"), QStringLiteral("fuse.rclone"),
        QStringLiteral("fuse.s3fs"),   QStringLiteral("fuse.gvfsd-fuse"),
    };
    return remote.contains(fsType);
}

bool isNativeFileSystemType(const QString &fsType)
{
    // The Linux file systems that keep every kind of metadata a copy carries:
    // owners and modes, nanosecond times, hard and symbolic links, extended
    // attributes, POSIX ACLs and files far beyond 2 TB.
    static const QStringList native{QStringLiteral("ext4"), QStringLiteral("xfs"), QStringLiteral("btrfs"),
                                    QStringLiteral("f2fs")};
    return native.contains(fsType);
}

namespace {

// No and Yes are settled by the type alone; Probed means the volume is asked at its path.
enum class Probe { No, Yes, Probed };

struct TableRow {
    bool caseSensitive, casePreserving, symbolicLinks, hardLinks;
    Probe xattrs, acls, files2TB;
};

bool probeXattrs(const QByteArray &path)
{
    // A size of 0 asks only for the length. The attribute need not exist: its absence is a
    // different error from "not supported" and so counts as support.
    if (lgetxattr(path.constData(), "user.plenar-probe", nullptr, 0) >= 0)
        return true;
    return errno != ENOTSUP && errno != EOPNOTSUPP;
}

bool probeAcls(const QByteArray &path)
{
    // The access ACL is made up from the mode where none is stored; the
    // default ACL of a folder is refused outright without ACL support.
    acl_t acl = acl_get_file(path.constData(), ACL_TYPE_DEFAULT);
    // A folder without a default ACL still yields an empty one, so a non-null result is enough. It
    // must be given back with acl_free.
    if (acl) {
        acl_free(acl);
        return true;
    }
    return errno != ENOTSUP && errno != EOPNOTSUPP;
}

bool probeFiles2TB(const QByteArray &path)
{
    // A signed file size needs 42 bits to reach 2 TiB.
    errno = 0;
    const long bits = pathconf(path.constData(), _PC_FILESIZEBITS);
    return bits >= 42;
}

TableRow rowFor(const QString &fsType)
{
    // The rows below follow the field order of TableRow: case-sensitive, case-preserving, symbolic
    // links, hard links, then extended attributes, ACLs and files of 2 TB.
    const Probe Y = Probe::Yes, N = Probe::No, P = Probe::Probed;
    // ext4 and f2fs made with casefold fold case only in folders marked so
    // (chattr +F): the volume as a whole is neither case-sensitive throughout
    // nor known to ignore case, and it is answered by its type here.
    if (isNativeFileSystemType(fsType) || fsType == QLatin1String("ext2") || fsType == QLatin1String("ext3")
        || fsType == QLatin1String("tmpfs"))
        return {true, true, true, true, Y, Y, Y};
    if (fsType == QLatin1String("vfat") || fsType == QLatin1String("msdos"))
        return {false, fsType == QLatin1String("vfat"), false, false, N, N, N};
    if (fsType == QLatin1String("exfat"))
        return {false, true, false, false, N, N, Y};
    if (fsType == QLatin1String("cifs") || fsType == QLatin1String("smb3"))
        // The server decides about case; assume the stricter answer.
        return {false, true, false, false, P, P, P};
    // The prefix takes in "fuseblk" as well as "fuse.sshfs" and its like.
    if (fsType.startsWith(QLatin1String("fuse")))
        return {true, true, true, false, P, P, P};
    // ntfs3, nfs and anything unknown: POSIX names and links, the rest probed.
    return {true, true, true, true, P, P, P};
}

bool decide(Probe p, bool (*probe)(const QByteArray &), const QByteArray &path)
{
    // The probe runs only for Probed, so a type settled by the table never touches the path.
    return p == Probe::Yes || (p == Probe::Probed && probe(path));
}

} // namespace

VolumeCapabilities capabilitiesFor(const QString &fsType, const QString &path)
{
    const TableRow row = rowFor(fsType);
    const QByteArray p = QFile::encodeName(path);
    VolumeCapabilities c;
    c.caseSensitive = row.caseSensitive;
    c.casePreserving = row.casePreserving;
    c.symbolicLinks = row.symbolicLinks;
    c.hardLinks = row.hardLinks;
    c.extendedAttributes = decide(row.xattrs, probeXattrs, p);
    c.accessControlLists = decide(row.acls, probeAcls, p);
    c.files2TB = decide(row.files2TB, probeFiles2TB, p);
    return c;
}

QString fileSystemUUID(const QString &devicePath)
{
    if (devicePath.isEmpty())
        return {};
    const QByteArray dev = QFile::encodeName(devicePath);
    QString uuid;
    // The probe is null when the device cannot be opened; the search through udev's links below
    // then takes over, as it does when no UUID is found.
    if (blkid_probe pr = blkid_new_probe_from_filename(dev.constData())) {
        blkid_probe_enable_superblocks(pr, 1);
        blkid_probe_set_superblocks_flags(pr, BLKID_SUBLKS_UUID);
        const char *value = nullptr;
        // Only 0 is a clear result; nothing found and conflicting signatures are both other
        // values. The value belongs to the probe, so it is copied before the probe is freed.
        if (blkid_do_safeprobe(pr) == 0 && blkid_probe_lookup_value(pr, "UUID", &value, nullptr) == 0 && value)
            uuid = QString::fromUtf8(value);
        blkid_free_probe(pr);
    }
    if (!uuid.isEmpty())
        return uuid;
    // Without the right to read the device: udev's links name it.
    const QString target = canonicalOrClean(devicePath);
    // The links lead to device nodes, which are listed only with the System filter.
    QDirIterator it(QStringLiteral("/dev/disk/by-uuid"), QDir::System | QDir::Files | QDir::NoDotAndDotDot);
    while (it.hasNext()) {
        it.next();
        // Both sides are compared with links resolved, so a device given as a /dev/mapper link
        // still matches. The link's own name is the UUID.
        if (QFileInfo(it.filePath()).canonicalFilePath() == target)
            return it.fileName();
    }
    return {};
}

QString blockDeviceOf(const MountEntry &mount)
{
    struct stat st;
    // The source is believed only when it is a block device at this moment; otherwise the device
    // number decides.
    if (mount.source.startsWith(QLatin1String("/dev/"))
        && stat(QFile::encodeName(mount.source).constData(), &st) == 0 && S_ISBLK(st.st_mode))
        return mount.source;
    // Major 0 marks an anonymous device, as tmpfs and network mounts have. btrfs mounts carry such
    // a number too, so the source has to be tried before this test.
    if (mount.devMajor == 0)
        return {};
    QFile uevent(QStringLiteral("/sys/dev/block/%1:%2/uevent").arg(mount.devMajor).arg(mount.devMinor));
    if (!uevent.open(QIODevice::ReadOnly))
        return {};
    // The line "DEVNAME=loop3" gives "/dev/loop3"; the prefix is 8 characters long.
    for (const QByteArray &line : uevent.readAll().split('\n'))
        if (line.startsWith("DEVNAME="))
            return QStringLiteral("/dev/") + QFile::decodeName(line.mid(8));
    return {};
}

QString fileSystemUUIDOfDevice(unsigned major, unsigned minor)
{
    // With the source left empty, blockDeviceOf goes by the number alone.
    MountEntry m;
    m.devMajor = major;
    m.devMinor = minor;
    return fileSystemUUID(blockDeviceOf(m));
}

bool parseUncSource(const QString &source, QString *server, QString *share)
{
    if (!source.startsWith(QLatin1String("//")))
        return false;
    // Searched from index 2, past the leading slashes. In "//user:pw@host/share/sub/" it finds 14,
    // so the host part is "user:pw@host", cut to "host" below, and the rest becomes "share/sub".
    const qsizetype slash = source.indexOf(QLatin1Char('/'), 2);
    if (slash < 0)
        return false;
    QString host = source.mid(2, slash - 2);
    const qsizetype at = host.lastIndexOf(QLatin1Char('@'));
    if (at >= 0)
        host = host.mid(at + 1);
    // Decoded only after the user part is cut, so an escaped "%40" in the name is not taken for
    // the "@" that ends it.
    host = QUrl::fromPercentEncoding(host.toUtf8());
    QString rest = source.mid(slash + 1);
    while (rest.endsWith(QLatin1Char('/')))
        rest.chop(1);
    // On failure server and share are left as they were, since both are set only after this test.
    if (host.isEmpty() || rest.isEmpty())
        return false;
    *server = host;
    *share = rest;
    return true;
}

QString uncSource(const QString &server, const QString &share)
{
    // A Bonjour name may hold any character; these three would be read
    // back as something else.
    QString host;
    // "%" is escaped along with the two separators, or a name that holds "%40" itself would come
    // back with an "@". "a/b" becomes "a%2Fb".
    for (const QChar c : server) {
        if (c == QLatin1Char('%') || c == QLatin1Char('@') || c == QLatin1Char('/'))
            host += QLatin1Char('%') + QString::number(c.unicode(), 16).toUpper();
        else
            host += c;
    }
    // Both values go into one arg call, which fills the places in a single pass. With two calls,
    // the "%2" of an escaped "%2F" in the host would be taken for the share's place.
    return QStringLiteral("//%1/%2").arg(host, share);
}

std::optional<VolumeInfo> readVolumeInfo(const MountEntry &mount, Error *error)
{
    // A trigger for a mount yet to be made: looking at it would make it, and
    // wait for a server that may not answer.
    if (mount.isAutomountTrigger()) {
        if (error)
            *error = Error::fromErrno(ENOTSUP, mount.mountPoint);
        return std::nullopt;
    }
    const QByteArray p = QFile::encodeName(mount.mountPoint);
    struct statvfs sv;
    if (statvfs(p.constData(), &sv) != 0) {
        if (error)
            *error = Error::fromErrno(errno, mount.mountPoint);
        return std::nullopt;
    }
    VolumeInfo v;
    v.mount = mount;
    v.path = mount.mountPoint;
    v.displayName = displayNameAtPath(mount.mountPoint);
    v.fsType = mount.fsType;
    // Block counts are in units of f_frsize, not f_bsize, and are widened before multiplying:
    // 1000000 blocks of 4096 bytes make 4096000000.
    v.totalBytes = quint64(sv.f_blocks) * sv.f_frsize;
    v.freeBytes = quint64(sv.f_bavail) * sv.f_frsize;
    v.ioSize = quint32(sv.f_bsize);
    // The counts are unsigned: a file system that reports more free files than files in all would
    // otherwise wrap to a huge number.
    v.resourceCount = sv.f_files >= sv.f_ffree ? quint64(sv.f_files - sv.f_ffree) : 0;
    v.readOnly = (sv.f_flag & ST_RDONLY) != 0;
    v.browsable = isBrowsableMountPoint(mount.mountPoint);
    v.remote = isRemoteFileSystemType(mount.fsType);
    v.cifs = mount.fsType == QLatin1String("cifs") || mount.fsType == QLatin1String("smb3");
    // A source that does not parse clears the flag, so cifs being true means that server and share
    // are both set. remote stays true.
    if (v.cifs && !parseUncSource(mount.source, &v.cifsServer, &v.cifsShare))
        v.cifs = false;
    // A remote volume keeps device and uuid empty; there is no local device to ask.
    if (!v.remote) {
        v.device = blockDeviceOf(mount);
        v.uuid = fileSystemUUID(v.device);
    }
    // A failure here does not fail the whole read; rootOwner just stays unset.
    struct stat st;
    if (stat(p.constData(), &st) == 0)
        v.rootOwner = uint(st.st_uid);
    // A folder needs both rights to be of use: reading lists the names, executing lets one reach
    // them.
    v.readable = access(p.constData(), R_OK | X_OK) == 0;
    v.writable = access(p.constData(), W_OK) == 0;
    v.capabilities = capabilitiesFor(mount.fsType, mount.mountPoint);
    return v;
}

std::optional<VolumeInfo> volumeInfoAt(const QString &mountPoint, Error *error)
{
    // Only an exact mount point is found; a folder inside a volume gives EINVAL.
    const auto mount = findMount(readMountTable(), mountPoint);
    if (!mount) {
        if (error)
            *error = Error::fromErrno(EINVAL, mountPoint);
        return std::nullopt;
    }
    return readVolumeInfo(*mount, error);
}

} // namespace plenar::volumes
