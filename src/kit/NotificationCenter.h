#pragma once
// Named notifications with a sender and user information, delivered
// synchronously on the posting thread. Two centres: the default one and the
// workspace's (mounts and unmounts).
#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariantMap>
#include <functional>

namespace plenar {

struct Notification {
    QString name;
    QObject *object = nullptr;
    QVariantMap userInfo;
};

class NotificationCenter {
public:
    using Handler = std::function<void(const Notification &)>;
    using Token = quint64;

    static NotificationCenter &defaultCenter();
    static NotificationCenter &workspaceCenter();

    // An empty name matches every name, a null object every sender. The
    // observer goes away by itself when context is destroyed.
    Token addObserver(const QString &name, const QObject *object, QObject *context, Handler handler);
    void removeObserver(Token token);
    void removeObserver(const QObject *context);
    void post(const QString &name, QObject *object = nullptr, const QVariantMap &userInfo = {});

    NotificationCenter();
    ~NotificationCenter();
    NotificationCenter(const NotificationCenter &) = delete;
    NotificationCenter &operator=(const NotificationCenter &) = delete;

private:
    struct Private;
    Private *d;
};

} // namespace plenar
