#include "MainThread.h"

#include <QCoreApplication>
#include <QMetaProperty>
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
// one of the content's distinct notify signals.
class PropertyNotifyRelay : public QObject {
public:
    explicit PropertyNotifyRelay(ObjectController *owner) : owner_(owner) {}

    int qt_metacall(QMetaObject::Call call, int id, void **args) override
    {
        id = QObject::qt_metacall(call, id, args);
        if (id < 0 || call != QMetaObject::InvokeMetaMethod)
            return id;
        owner_->propertySignalled(id);
        return -1;
    }

    // Per relay slot: the property indices that its signal announces.
    QList<QList<int>> properties;

private:
    ObjectController *owner_;
};

ObjectController::ObjectController(QObject *parent) : QObject(parent) {}

ObjectController::~ObjectController()
{
    delete relay_;
}

QObject *ObjectController::content() const
{
    return content_.data();
}

void ObjectController::setContent(QObject *content)
{
    if (content == content_.data() && content == observed_)
        return;
    delete relay_;
    relay_ = nullptr;
    values_.clear();
    content_ = content;
    observed_ = content;
    if (content) {
        relay_ = new PropertyNotifyRelay(this);
        const QMetaObject *meta = content->metaObject();
        QHash<int, int> slotOfSignal;
        for (int i = 0; i < meta->propertyCount(); ++i) {
            const QMetaProperty p = meta->property(i);
            values_.insert(QString::fromLatin1(p.name()), p.read(content));
            if (!p.hasNotifySignal())
                continue;
            const int signal = p.notifySignalIndex();
            auto it = slotOfSignal.find(signal);
            if (it == slotOfSignal.end()) {
                it = slotOfSignal.insert(signal, int(relay_->properties.size()));
                relay_->properties.append(QList<int>());
                QMetaObject::connect(content, signal, relay_, QObject::staticMetaObject.methodCount() + it.value(),
                                     Qt::DirectConnection);
            }
            relay_->properties[it.value()].append(i);
        }
    }
    Q_EMIT contentChanged();
}

QVariant ObjectController::value(const QString &keyPath) const
{
    return values_.value(keyPath);
}

void ObjectController::propertySignalled(int signalSlot)
{
    QObject *object = observed_;
    if (!object || !relay_ || signalSlot >= relay_->properties.size())
        return;
    const QMetaObject *meta = object->metaObject();
    for (int index : relay_->properties.at(signalSlot)) {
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
