#include "MainThread.h"

#include <QCoreApplication>
#include <QMetaProperty>
#include <QMutex>
#include <QRecursiveMutex>
#include <QThread>

namespace plenar {

namespace {

bool onMainThread()
{
    const QCoreApplication *app = QCoreApplication::instance();
    return !app || QThread::currentThread() == app->thread();
}

} // namespace

// Receives the content's NOTIFY signals directly, on whatever thread emits
// them. It has no moc data of its own: every method index past QObject's is
// one of the content's distinct notify signals. It lives as long as the
// content, so a signal in flight never meets a deleted relay; detaching takes
// the lock, so no call reaches a controller once it has let go.
class PropertyNotifyRelay : public QObject {
public:
    PropertyNotifyRelay(ObjectController *owner, QObject *observed) : owner_(owner), observed_(observed) {}

    int qt_metacall(QMetaObject::Call call, int id, void **args) override
    {
        id = QObject::qt_metacall(call, id, args);
        if (id < 0 || call != QMetaObject::InvokeMetaMethod)
            return id;
        QMutexLocker lock(&mutex_);
        if (owner_ && id < properties.size())
            owner_->propertySignalled(observed_, properties.at(id));
        return -1;
    }

    void detach()
    {
        QMutexLocker lock(&mutex_);
        owner_ = nullptr;
    }

    // Per relay slot: the signal and the property indices that it announces.
    // Fixed before the first connection is made.
    QList<int> signalIndexes;
    QList<QList<int>> properties;

private:
    QRecursiveMutex mutex_;
    ObjectController *owner_;
    QObject *const observed_;
};

ObjectController::ObjectController(QObject *parent) : QObject(parent) {}

ObjectController::~ObjectController()
{
    detachRelay();
}

void ObjectController::detachRelay()
{
    if (!relay_)
        return;
    relay_->detach();
    if (QObject *observed = content_.data())
        for (qsizetype slot = 0; slot < relay_->signalIndexes.size(); ++slot)
            QMetaObject::disconnect(observed, relay_->signalIndexes[slot], relay_,
                                    QObject::staticMetaObject.methodCount() + int(slot));
    relay_ = nullptr; // it goes with the content
}

QObject *ObjectController::content() const
{
    return content_.data();
}

void ObjectController::setContent(QObject *content)
{
    if (content == content_.data() && (relay_ != nullptr) == (content != nullptr))
        return;
    detachRelay();
    values_.clear();
    content_ = content;
    if (content) {
        relay_ = new PropertyNotifyRelay(this, content);
        QObject::connect(content, &QObject::destroyed, relay_, &QObject::deleteLater, Qt::DirectConnection);
        const QMetaObject *meta = content->metaObject();
        QList<int> &signals_ = relay_->signalIndexes;
        for (int i = 0; i < meta->propertyCount(); ++i) {
            const QMetaProperty p = meta->property(i);
            values_.insert(QString::fromLatin1(p.name()), p.read(content));
            if (!p.hasNotifySignal())
                continue;
            qsizetype slot = signals_.indexOf(p.notifySignalIndex());
            if (slot < 0) {
                slot = signals_.size();
                signals_.append(p.notifySignalIndex());
                relay_->properties.append(QList<int>());
            }
            relay_->properties[slot].append(i);
        }
        for (qsizetype slot = 0; slot < signals_.size(); ++slot)
            QMetaObject::connect(content, signals_[slot], relay_,
                                 QObject::staticMetaObject.methodCount() + int(slot), Qt::DirectConnection);
    }
    Q_EMIT contentChanged();
}

QVariant ObjectController::value(const QString &keyPath) const
{
    return values_.value(keyPath);
}

void ObjectController::propertySignalled(QObject *object, const QList<int> &properties)
{
    const QMetaObject *meta = object->metaObject();
    for (int index : properties) {
        const QMetaProperty p = meta->property(index);
        observeValueForKeyPath(QString::fromLatin1(p.name()), object,
                               QVariantMap{{QStringLiteral("new"), p.read(object)}}, nullptr);
    }
}

void ObjectController::observeValueForKeyPath(const QString &keyPath, QObject *object, const QVariantMap &change,
                                              void *context)
{
    if (!mainThread_ || onMainThread()) {
        handleChange(keyPath, object, change, context);
        return;
    }
    // Queued to this controller, which lives on the main thread: posted events
    // keep their order and are dropped if the controller goes away first.
    QMetaObject::invokeMethod(
        this,
        [this, keyPath, object = QPointer<QObject>(object), change, context] {
            observeValueForKeyPathHelper(keyPath, object, change, context);
        },
        Qt::QueuedConnection);
}

void ObjectController::observeValueForKeyPathHelper(const QString &keyPath, const QPointer<QObject> &object,
                                                    const QVariantMap &change, void *context)
{
    handleChange(keyPath, object.data(), change, context);
}

void ObjectController::handleChange(const QString &keyPath, QObject *, const QVariantMap &change, void *)
{
    const QVariant value = change.value(QStringLiteral("new"));
    values_.insert(keyPath, value);
    Q_EMIT valueChanged(keyPath, value);
}

ObjectControllerMainThread::ObjectControllerMainThread(QObject *parent) : ObjectController(parent)
{
    mainThread_ = true;
}

void ObjectControllerMainThread::changeKind(ObjectController *controller, bool mainThread)
{
    if (controller)
        controller->mainThread_ = mainThread;
}

} // namespace plenar
