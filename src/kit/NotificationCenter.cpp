/*
 * Keeps a list of observers and calls the matching ones, in order of registration, on the thread
 * that posts. One mutex guards the list and the token counter; post() copies the matching handlers
 * under it, then releases it before calling them. An observer leaves by token, by context, or when
 * its context emits destroyed.
 */
#include "NotificationCenter.h"

#include <QMutex>
#include <QMutexLocker>

#include <vector>

namespace plenar {

namespace {

struct Observer {
    NotificationCenter::Token token = 0;
    QString name;
    const QObject *object = nullptr;
    // Tells an observer registered without a context from one whose context has died, since the
    // QPointer is null in both cases.
    bool hasContext = false;
    QPointer<QObject> context;
    // Keeps the address after the QPointer has been cleared, for comparison only.
    const QObject *contextKey = nullptr;
    QMetaObject::Connection destroyedConnection;
    NotificationCenter::Handler handler;
};

} // namespace

struct NotificationCenter::Private {
    QMutex mutex;
    // Starts at 1, so token 0 names no observer.
    Token nextToken = 1;
    std::vector<Observer> observers;

    // The caller must hold the mutex; it is not recursive, so taking it here would deadlock
    // post().
    bool contains(Token token)
    {
        for (const Observer &o : observers)
            if (o.token == token)
                return true;
        return false;
    }
};

// The shared centres are never destroyed: objects going away at exit still
// remove themselves from them.
NotificationCenter &NotificationCenter::defaultCenter()
{
    static NotificationCenter *center = new NotificationCenter;
    return *center;
}

NotificationCenter &NotificationCenter::workspaceCenter()
{
    static NotificationCenter *center = new NotificationCenter;
    return *center;
}

NotificationCenter::NotificationCenter() : d(new Private) {}

NotificationCenter::~NotificationCenter()
{
    // The connections capture this centre, so a context that outlives it must not call back into
    // it.
    for (Observer &o : d->observers)
        QObject::disconnect(o.destroyedConnection);
    delete d;
}

NotificationCenter::Token NotificationCenter::addObserver(const QString &name, const QObject *object,
                                                          QObject *context, Handler handler)
{
    QMutexLocker lock(&d->mutex);
    Observer o;
    o.token = d->nextToken++;
    o.name = name;
    o.object = object;
    o.hasContext = context != nullptr;
    o.context = context;
    o.contextKey = context;
    o.handler = std::move(handler);
    if (context) {
        const Token token = o.token;
        // Captures the token rather than the entry, because entries move when the vector grows or
        // shrinks. With no receiver given, the lambda runs directly on the thread that destroys
        // the context.
        o.destroyedConnection = QObject::connect(context, &QObject::destroyed, [this, token] { removeObserver(token); });
    }
    d->observers.push_back(std::move(o));
    return d->observers.back().token;
}

void NotificationCenter::removeObserver(Token token)
{
    QMutexLocker lock(&d->mutex);
    for (auto it = d->observers.begin(); it != d->observers.end(); ++it) {
        if (it->token == token) {
            QObject::disconnect(it->destroyedConnection);
            d->observers.erase(it);
            return;
        }
    }
}

void NotificationCenter::removeObserver(const QObject *context)
{
    // Observers without a context have a null contextKey, so a null argument would otherwise
    // remove all of them.
    if (!context)
        return;
    QMutexLocker lock(&d->mutex);
    for (auto it = d->observers.begin(); it != d->observers.end();) {
        if (it->contextKey == context) {
            QObject::disconnect(it->destroyedConnection);
            it = d->observers.erase(it);
        } else {
            ++it;
        }
    }
}

void NotificationCenter::post(const QString &name, QObject *object, const QVariantMap &userInfo)
{
    // Handlers run without the lock held, so they may add or remove observers
    // and post again; one removed during this delivery is not called.
    std::vector<std::pair<Token, Handler>> matching;
    {
        QMutexLocker lock(&d->mutex);
        for (const Observer &o : d->observers) {
            if (!o.name.isEmpty() && o.name != name)
                continue;
            if (o.object && o.object != object)
                continue;
            if (o.hasContext && !o.context)
                continue;
            // An observer added by a handler during this delivery is not in the copy and first
            // hears the next post.
            matching.emplace_back(o.token, o.handler);
        }
    }
    const Notification note{name, object, userInfo};
    for (const auto &[token, handler] : matching) {
        {
            QMutexLocker lock(&d->mutex);
            if (!d->contains(token))
                continue;
        }
        handler(note);
    }
}

} // namespace plenar
