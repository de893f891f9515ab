/*
 * Fetches a property list over HTTPS and hands its delegate one outcome. A factory function checks
 * the URL and the constructor starts the request; received() gathers the body, and finished()
 * leads to fail() or downloadDidFinish(). Both set done_, which settles the outcome, and report
 * through a queued call that ends by deleting the object. cancel() may come at any point before
 * that and silences the report.
 */
#include "AsyncDownloadObject.h"

#include "kit/DebugLog.h"
#include "platform/core/PropertyList.h"

#include <QCoreApplication>
#include <QMutex>
#include <QMutexLocker>
#include <QNetworkAccessManager>
#include <QNetworkReply>

#include <utility>

namespace plenar {

const QString AsyncDownloadObject::URLErrorDomain = QStringLiteral("NSURLErrorDomain");
const QString AsyncDownloadObject::FailingURLKey = QStringLiteral("NSErrorFailingURLKey");

namespace {

QMutex sslMutex;
// Callers must hold sslMutex while they use the reference.
std::optional<QSslConfiguration> &sslOverride()
{
    static std::optional<QSslConfiguration> configuration;
    return configuration;
}

QString sizeText()
{
    return QStringLiteral("%1 MiB").arg(AsyncDownloadObject::MaximumSize >> 20);
}

} // namespace

void AsyncDownloadObject::setSslConfiguration(const QSslConfiguration &configuration)
{
    QMutexLocker lock(&sslMutex);
    sslOverride() = configuration;
}

QSslConfiguration AsyncDownloadObject::sslConfiguration()
{
    QMutexLocker lock(&sslMutex);
    QSslConfiguration configuration = sslOverride().value_or(QSslConfiguration::defaultConfiguration());
    // Set last, so that it overrides whatever mode the stored configuration carries. A download
    // copies the settings when it starts; later changes do not reach it.
    configuration.setPeerVerifyMode(QSslSocket::VerifyPeer);
    return configuration;
}

QNetworkAccessManager *AsyncDownloadObject::manager()
{
    // One for the run, on the main thread, where every download starts.
    static QPointer<QNetworkAccessManager> shared;
    // The manager is a child of the application and goes with it; the QPointer then turns null,
    // and the next call makes a new one.
    if (!shared)
        shared = new QNetworkAccessManager(QCoreApplication::instance());
    return shared;
}

AsyncDownloadObject *AsyncDownloadObject::dictionaryFromURLRequest(const QNetworkRequest &request,
                                                                   AsyncDownloadObjectCallback *delegate)
{
    const QUrl url = request.url();
    if (!url.isValid() || url.scheme() != QLatin1String("https") || url.host().isEmpty() ||
        !QCoreApplication::instance()) {
        DebugLog::logWithFormat("download not started: \"%s\" is not an https URL\n",
                                qPrintable(url.toDisplayString()));
        return nullptr;
    }
    return new AsyncDownloadObject(request, delegate);
}

AsyncDownloadObject *AsyncDownloadObject::dictionaryFromURL(const QUrl &url, AsyncDownloadObjectCallback *delegate)
{
    return dictionaryFromURLRequest(QNetworkRequest(url), delegate);
}

AsyncDownloadObject::AsyncDownloadObject(const QNetworkRequest &request, AsyncDownloadObjectCallback *delegate)
    : url_(request.url()), delegate_(delegate)
{
    // The delegate class need not derive from QObject, hence the cast at run time. The flag is
    // needed beside the pointer because a null delegateObject_ alone could mean either a plain
    // delegate or a QObject that has been destroyed.
    if (auto *object = dynamic_cast<QObject *>(delegate)) {
        delegateObject_ = object;
        delegateIsObject_ = true;
    }
    QNetworkRequest r(request);
    // Zero means the caller set no time-out; any other value is kept. The time counts while no
    // data moves, so a slow but steady transfer is not cut off after 10 s.
    if (r.transferTimeout() == 0)
        r.setTransferTimeout(DefaultTimeoutMs);
    // Never from https to http.
    r.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
    r.setSslConfiguration(sslConfiguration());
    reply_ = manager()->get(r);
    reply_->setParent(this);
    // An announced length over the limit ends the download before its body is read. The header may
    // be absent, so received() counts the bytes as well.
    connect(reply_, &QNetworkReply::metaDataChanged, this, [this] {
        const QVariant length = reply_->header(QNetworkRequest::ContentLengthHeader);
        if (length.isValid() && length.toLongLong() > MaximumSize)
            fail(urlError(TooLargeCode, QStringLiteral("The download is larger than %1").arg(sizeText()),
                          QStringLiteral("announced %1 bytes").arg(length.toLongLong())));
    });
    connect(reply_, &QNetworkReply::readyRead, this, &AsyncDownloadObject::received);
    connect(reply_, &QNetworkReply::finished, this, &AsyncDownloadObject::finished);
}

Error AsyncDownloadObject::urlError(long code, const QString &description, const QString &reason) const
{
    Error e = Error::make(URLErrorDomain, code, description, reason);
    e.userInfo.insert(FailingURLKey, url_.toString());
    return e;
}

void AsyncDownloadObject::received()
{
    if (done_ || !reply_)
        return;
    // Read one byte past the limit at most: enough to know it was passed.
    body_ += reply_->read(MaximumSize + 1 - body_.size());
    // With 1,000,000 bytes gathered, the read above takes at most 48,577 more. That makes
    // 1,048,577, one past the limit, and fails; a body of exactly 1,048,576 bytes is accepted.
    if (body_.size() > MaximumSize)
        fail(urlError(TooLargeCode, QStringLiteral("The download is larger than %1").arg(sizeText())));
}

void AsyncDownloadObject::finished()
{
    if (done_ || !reply_)
        return;
    if (reply_->error() != QNetworkReply::NoError) {
        // The code is Qt's own error number, and the HTTP status, if a response came, goes in
        // beside it: a 404 gives code 203 with 404 under "HTTPStatusCode".
        Error e = urlError(long(reply_->error()), reply_->errorString());
        const QVariant status = reply_->attribute(QNetworkRequest::HttpStatusCodeAttribute);
        if (status.isValid())
            e.userInfo.insert(QStringLiteral("HTTPStatusCode"), status);
        fail(e);
        return;
    }
    // Takes what is still buffered in the reply. This last read can pass the limit and fail, so
    // done_ is tested again before the body is parsed.
    received();
    if (!done_)
        downloadDidFinish();
}

void AsyncDownloadObject::fail(const Error &error)
{
    if (done_)
        return;
    done_ = true;
    if (reply_) {
        // abort() emits finished() at once, so the reply is disconnected first and done_ is
        // already set; otherwise the failure would run back into this object.
        reply_->disconnect(this);
        reply_->abort();
    }
    report([this, error] { delegate_->downloadObject(this, error); });
}

void AsyncDownloadObject::downloadDidFinish()
{
    done_ = true;
    if (!delegate_->respondsToDidFinishWithDictionary()) {
        deleteLater();
        return;
    }
    QString reason;
    PropertyListLimits limits;
    limits.maxBytes = MaximumSize;
    const QVariant root = propertyListFromData(body_, &reason, limits);
    body_.clear();
    if (root.typeId() == QMetaType::QVariantMap) {
        report([this, dictionary = root.toMap()] { delegate_->downloadObject(this, dictionary); });
        return;
    }
    // A root that was read but is, say, an array gets its reason here; for an invalid root the
    // reason stays as the parser left it.
    if (root.isValid())
        reason = QStringLiteral("the property list is not a dictionary");
    report([this, e = urlError(InvalidFormatCode, QStringLiteral("Invalid dictionary format"), reason)] {
        delegate_->downloadObject(this, e);
    });
}

void AsyncDownloadObject::report(std::function<void()> call)
{
    // On a later turn of the event loop, outside the network code, so the
    // delegate may run a modal loop of its own.
    QMetaObject::invokeMethod(
        this,
        [this, call = std::move(call)] {
            // Tested when the call runs, not when it is queued, because a cancel or the end of a
            // QObject delegate may fall in between. The object is deleted either way, and only
            // after the delegate has returned.
            if (!cancelled_ && (!delegateIsObject_ || delegateObject_))
                call();
            deleteLater();
        },
        Qt::QueuedConnection);
}

void AsyncDownloadObject::cancel()
{
    if (cancelled_)
        return;
    cancelled_ = true;
    // If the outcome was already settled, deletion is under way or follows from the queued report,
    // so only the flag is needed. Otherwise nothing is queued, and the request must be stopped and
    // the object deleted here.
    const bool reporting = std::exchange(done_, true);
    if (reporting) // the queued report drops itself and the object
        return;
    if (reply_) {
        reply_->disconnect(this);
        reply_->abort();
    }
    deleteLater();
}

} // namespace plenar
