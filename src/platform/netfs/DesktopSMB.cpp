#include "DesktopSMB.h"

#include "SmbProbe.h"
#include "kit/DebugLog.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QThread>
#include <QUrl>

#include <gio/gio.h>

#include <cerrno>
#include <sys/statvfs.h>

namespace plenar::netfs {

int desktopMountStatus(const char *errorDomain, int errorCode, const QString &message, bool loginRefused)
{
    if (loginRefused)
        return EACCES;
    if (qstrcmp(errorDomain, g_quark_to_string(G_IO_ERROR)) != 0)
        return EIO;
    switch (errorCode) {
    case G_IO_ERROR_ALREADY_MOUNTED:
        return EEXIST;
    case G_IO_ERROR_PERMISSION_DENIED:
        return EACCES;
    case G_IO_ERROR_NOT_SUPPORTED:
        return ENODEV;
    case G_IO_ERROR_CANCELLED:
    case G_IO_ERROR_TIMED_OUT:
        return ETIMEDOUT;
    case G_IO_ERROR_HOST_NOT_FOUND:
    case G_IO_ERROR_HOST_UNREACHABLE:
    case G_IO_ERROR_NETWORK_UNREACHABLE:
    case G_IO_ERROR_CONNECTION_REFUSED:
        return EHOSTUNREACH;
    case G_IO_ERROR_NOT_FOUND:
        return ENOENT;
    case G_IO_ERROR_FAILED:
        break;
    default:
        return EIO;
    }
    // gvfs ends the message with the system's text of what its SMB library said.
    struct Mapping {
        int err, status;
    };
    static const Mapping mappings[] = {
        {ENOENT, ENOENT},           {EACCES, EACCES},           {EPERM, EACCES},
        {EHOSTUNREACH, EHOSTUNREACH}, {ENETUNREACH, EHOSTUNREACH}, {ECONNREFUSED, EHOSTUNREACH},
        {EHOSTDOWN, EHOSTUNREACH},  {ETIMEDOUT, ETIMEDOUT},     {ECONNABORTED, EIO},
        {ECONNRESET, EIO},
    };
    for (const Mapping &m : mappings)
        if (message.endsWith(QString::fromUtf8(g_strerror(m.err))))
            return m.status;
    return EIO;
}

QString desktopShareURI(const QString &host, const QString &share)
{
    // An IPv6 address goes in brackets, its interface (after "%") escaped.
    QString h = host;
    if (h.contains(QLatin1Char(':')))
        h = QStringLiteral("[%1]").arg(h.replace(QLatin1Char('%'), QStringLiteral("%25")));
    return QStringLiteral("smb://%1/%2").arg(h, QString::fromUtf8(QUrl::toPercentEncoding(share)));
}

namespace {

// A GLib main context of the call's own, so that GIO's answers arrive here
// and nothing else of the application runs while the caller waits.
class PrivateContext {
public:
    PrivateContext() : ctx_(g_main_context_new()) { g_main_context_push_thread_default(ctx_); }
    ~PrivateContext()
    {
        // GDBus hands the clean-up of what the call subscribed to back to
        // this context on a later turn: run it, or it is never freed.
        for (int i = 0; !abandoned_ && i < 100 && g_main_context_iteration(ctx_, FALSE); ++i) {
        }
        g_main_context_pop_thread_default(ctx_);
        // An operation given up on still refers to the context: it is kept for it.
        if (!abandoned_)
            g_main_context_unref(ctx_);
    }
    GMainContext *get() const { return ctx_; }
    // Runs the context until done() or ms pass; false on the time-out.
    template <typename Done>
    bool runUntil(Done done, int ms)
    {
        bool expired = false;
        GSource *timer = g_timeout_source_new(guint(ms));
        g_source_set_callback(
            timer, +[](gpointer flag) -> gboolean {
                *static_cast<bool *>(flag) = true;
                return G_SOURCE_REMOVE;
            },
            &expired, nullptr);
        g_source_attach(timer, ctx_);
        while (!done() && !expired)
            g_main_context_iteration(ctx_, TRUE);
        g_source_destroy(timer);
        g_source_unref(timer);
        return done();
    }
    void abandon() { abandoned_ = true; }

private:
    GMainContext *ctx_;
    bool abandoned_ = false;
};

struct MountCall {
    QByteArray user, password;
    bool guest = true;
    int asked = 0;
    bool refused = false;
    bool done = false;
    GError *error = nullptr;
};

void askPassword(GMountOperation *op, gchar *, gchar *, gchar *defaultDomain, GAskPasswordFlags flags, gpointer data)
{
    auto *call = static_cast<MountCall *>(data);
    // gvfs asks once before it tries, and again after the server refused what it got.
    if (++call->asked > 1) {
        call->refused = true;
        g_mount_operation_reply(op, G_MOUNT_OPERATION_ABORTED);
        return;
    }
    g_mount_operation_set_password_save(op, G_PASSWORD_SAVE_NEVER);
    if (call->guest) {
        if (flags & G_ASK_PASSWORD_ANONYMOUS_SUPPORTED) {
            g_mount_operation_set_anonymous(op, TRUE);
        } else {
            g_mount_operation_set_username(op, "guest");
            g_mount_operation_set_password(op, "");
        }
    } else {
        g_mount_operation_set_anonymous(op, FALSE);
        g_mount_operation_set_username(op, call->user.constData());
        g_mount_operation_set_password(op, call->password.constData());
        if ((flags & G_ASK_PASSWORD_NEED_DOMAIN) && defaultDomain)
            g_mount_operation_set_domain(op, defaultDomain);
    }
    g_mount_operation_reply(op, G_MOUNT_OPERATION_HANDLED);
}

void declineQuestion(GMountOperation *op, gchar *, GStrv, gpointer)
{
    g_mount_operation_reply(op, G_MOUNT_OPERATION_ABORTED);
}

QString folderOfMount(GMount *mount, QString *why)
{
    GFile *root = g_mount_get_root(mount);
    char *path = g_file_get_path(root);
    const QString folder = path ? QDir::cleanPath(QFile::decodeName(path)) : QString();
    if (!path)
        *why = QStringLiteral("the desktop's file-sharing service has no FUSE folder (gvfs-fuse is missing)");
    g_free(path);
    g_object_unref(root);
    return folder;
}

QString shareFolderOf(GFile *file, QString *why)
{
    GError *error = nullptr;
    GMount *mount = g_file_find_enclosing_mount(file, nullptr, &error);
    if (!mount) {
        *why = QString::fromUtf8(error ? error->message : "no mount");
        g_clear_error(&error);
        return {};
    }
    const QString folder = folderOfMount(mount, why);
    g_object_unref(mount);
    return folder;
}

constexpr int MountTimeoutMs = 90000;
constexpr int UnmountTimeoutMs = 120000;

// The FUSE folder of a share mounted again a moment after it went answers
// with errors, and so do its files and folders, while the kernel's cached
// entries of the earlier mount last (a second each); before that it may even
// answer for a while as the earlier mount, from such an entry. Only a folder
// that has answered throughout longer than an entry lasts is the new mount's.
bool waitUntilFolderAnswers(const QString &folder)
{
    constexpr int StepMs = 50, SteadyMs = 1500, LimitMs = 10000;
    const QByteArray path = QFile::encodeName(folder);
    QElapsedTimer waited, answering;
    waited.start();
    while (waited.elapsed() < LimitMs) {
        struct statvfs sv;
        if (::statvfs(path.constData(), &sv) != 0)
            answering.invalidate();
        else if (!answering.isValid())
            answering.start();
        else if (answering.elapsed() >= SteadyMs)
            return true;
        QThread::msleep(StepMs);
    }
    return false;
}

// The FUSE folder hears of an unmount a little after the one who asked for it,
// and until then still lists the share: a mount of it made at once would be
// taken for one there already.
void waitUntilFolderGone(const QString &folder)
{
    constexpr int StepMs = 20, LimitMs = 5000;
    QElapsedTimer waited;
    waited.start();
    while (desktopShareMountAt(folder) && waited.elapsed() < LimitMs)
        QThread::msleep(StepMs);
}

} // namespace

int DesktopSMB::mount(const NetFSMountRequest &r, NetFSMountReply *reply)
{
    auto answer = [&](int status, const QString &detail) {
        if (reply && status != 0)
            reply->detail = detail;
        return status;
    };
    QString why;
    if (!desktopMountingAvailable(&why))
        return answer(ENODEV, why);
    QString host = r.addresses.value(0);
    if (host.isEmpty())
        host = r.host.endsWith(QLatin1Char('.')) ? r.host.chopped(1) : r.host;
    if (host.isEmpty())
        return answer(EHOSTUNREACH, QStringLiteral("the server's address is not known"));
    const QString uri = desktopShareURI(host, r.share.volume);

    MountCall call;
    call.guest = r.user.isEmpty() || r.user == QLatin1String("guest");
    call.user = r.user.toUtf8();
    call.password = r.password.toUtf8();
    QString folder;
    {
        PrivateContext context;
        GFile *file = g_file_new_for_uri(uri.toUtf8().constData());
        GMountOperation *op = g_mount_operation_new();
        g_signal_connect(op, "ask-password", G_CALLBACK(askPassword), &call);
        g_signal_connect(op, "ask-question", G_CALLBACK(declineQuestion), &call);
        GCancellable *cancel = g_cancellable_new();
        g_file_mount_enclosing_volume(
            file, G_MOUNT_MOUNT_NONE, op, cancel,
            +[](GObject *source, GAsyncResult *result, gpointer data) {
                auto *c = static_cast<MountCall *>(data);
                g_file_mount_enclosing_volume_finish(G_FILE(source), result, &c->error);
                c->done = true;
            },
            &call);
        if (!context.runUntil([&] { return call.done; }, MountTimeoutMs)) {
            g_cancellable_cancel(cancel);
            // A cancelled mount answers soon; one that does not is left to finish on its own.
            if (!context.runUntil([&] { return call.done; }, 5000)) {
                context.abandon();
                call.password.fill('\0');
                return answer(ETIMEDOUT, QStringLiteral("the server did not answer within %1 s").arg(MountTimeoutMs / 1000));
            }
        }
        call.password.fill('\0');
        if (!call.error || g_error_matches(call.error, G_IO_ERROR, G_IO_ERROR_ALREADY_MOUNTED))
            folder = shareFolderOf(file, &why);
        g_object_unref(cancel);
        g_object_unref(op);
        g_object_unref(file);
    }
    if (call.error) {
        const QString message = QString::fromUtf8(call.error->message);
        int status = desktopMountStatus(g_quark_to_string(call.error->domain), call.error->code, message,
                                        call.refused);
        g_clear_error(&call.error);
        why = call.refused ? QStringLiteral("the server refused the name and password") : message;
        if (status == EIO || status == EHOSTUNREACH || status == ETIMEDOUT) {
            // Say why when the server tells: it may be gone, or speak only SMB1.
            QString probeWhy;
            const SmbDialects dialects = probeSmbDialects(host, 445, 3000, &probeWhy);
            if (dialects == SmbDialects::Smb1Only) {
                status = EPROTONOSUPPORT;
                why = QStringLiteral("%1 (the server offers only SMB1, NT1)").arg(message);
            } else if (dialects == SmbDialects::Unreachable) {
                status = EHOSTUNREACH;
                why = QStringLiteral("%1 (%2)").arg(message, probeWhy);
            }
        }
        if (status == EEXIST)
            return answer(EEXIST, message);
        return answer(status, why);
    }
    if (folder.isEmpty())
        return answer(ENODEV, why);
    if (!waitUntilFolderAnswers(folder))
        DebugLog::logWithFormat("desktop mount: %s does not answer yet", qUtf8Printable(folder));
    rememberDesktopShareFolder(uri, folder, desktopShareDisplayName(r.share.volume, r.share.server));
    DesktopShareMount record;
    record.path = folder;
    record.uri = uri;
    record.serverName = r.share.server;
    record.volumeName = r.share.volume;
    if (!writeDesktopMountRecord(r.mountPath, record))
        DebugLog::logWithFormat("desktop mount: cannot record %s in %s", qUtf8Printable(folder),
                                qUtf8Printable(r.mountPath));
    if (reply)
        reply->mountPoint = folder;
    return 0;
}

int unmountDesktopShare(const QString &uri, bool force)
{
    QString why;
    if (!desktopMountingAvailable(&why))
        return ENOTCONN;
    GFile *file = g_file_new_for_uri(uri.toUtf8().constData());
    GError *error = nullptr;
    GMount *mount = g_file_find_enclosing_mount(file, nullptr, &error);
    g_object_unref(file);
    if (!mount) {
        const bool gone = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_NOT_MOUNTED) ||
                          g_error_matches(error, G_IO_ERROR, G_IO_ERROR_NOT_FOUND);
        g_clear_error(&error);
        return gone ? EINVAL : EIO;
    }
    const QString folder = folderOfMount(mount, &why);
    struct UnmountCall {
        bool done = false;
        GError *error = nullptr;
    } call;
    PrivateContext context;
    g_mount_unmount_with_operation(
        mount, force ? G_MOUNT_UNMOUNT_FORCE : G_MOUNT_UNMOUNT_NONE, nullptr, nullptr,
        +[](GObject *source, GAsyncResult *result, gpointer data) {
            auto *c = static_cast<UnmountCall *>(data);
            g_mount_unmount_with_operation_finish(G_MOUNT(source), result, &c->error);
            c->done = true;
        },
        &call);
    g_object_unref(mount);
    // gvfs gives up on a server that does not answer after some 20 s.
    if (!context.runUntil([&] { return call.done; }, UnmountTimeoutMs)) {
        context.abandon();
        return ETIMEDOUT;
    }
    int status = 0;
    if (call.error) {
        if (g_error_matches(call.error, G_IO_ERROR, G_IO_ERROR_NOT_MOUNTED))
            status = EINVAL;
        else if (g_error_matches(call.error, G_IO_ERROR, G_IO_ERROR_BUSY))
            status = EBUSY;
        else
            status = EIO;
        DebugLog::logWithFormat("desktop unmount of %s: %s", qUtf8Printable(uri), call.error->message);
        g_clear_error(&call.error);
    }
    if (status == 0 && !folder.isEmpty())
        waitUntilFolderGone(folder);
    return status;
}

} // namespace plenar::netfs
