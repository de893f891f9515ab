#pragma once
// One property-list dictionary fetched over HTTPS in the background. The
// object reports exactly once to its delegate and then goes away by itself;
// a cancelled download reports nothing.
#include "platform/core/Error.h"

#include <QByteArray>
#include <QNetworkRequest>
#include <QObject>
#include <QPointer>
#include <QSslConfiguration>
#include <QUrl>
#include <QVariantMap>
#include <functional>

class QNetworkAccessManager;
class QNetworkReply;

namespace plenar {

class AsyncDownloadObject;

class AsyncDownloadObjectCallback {
public:
    virtual ~AsyncDownloadObjectCallback() = default;
    // A network, HTTP, size or format failure.
    virtual void downloadObject(AsyncDownloadObject *object, const Error &didFailWithError) = 0;
    // Optional: only a delegate that answers true here hears of a finished
    // download, and then of neither a dictionary nor a format failure.
    virtual bool respondsToDidFinishWithDictionary() const { return false; }
    virtual void downloadObject(AsyncDownloadObject *object, const QVariantMap &didFinishWithDictionary)
    {
        Q_UNUSED(object);
        Q_UNUSED(didFinishWithDictionary);
    }
};

class AsyncDownloadObject : public QObject {
    Q_OBJECT
public:
    // Nothing the system fetches is larger; a bigger body is refused unread.
    static constexpr qint64 MaximumSize = 1 << 20;
    static constexpr int DefaultTimeoutMs = 10000;
    static const QString URLErrorDomain;           // "NSURLErrorDomain"
    static const QString FailingURLKey;            // "NSErrorFailingURLKey"
    static constexpr long InvalidFormatCode = -1;  // "Invalid dictionary format"
    static constexpr long TooLargeCode = -1103;    // the body exceeds MaximumSize

    // Start a download; none when it cannot be made (a URL that is not https).
    static AsyncDownloadObject *dictionaryFromURLRequest(const QNetworkRequest &request,
                                                         AsyncDownloadObjectCallback *delegate);
    // A request with the default cache policy and time-out.
    static AsyncDownloadObject *dictionaryFromURL(const QUrl &url, AsyncDownloadObjectCallback *delegate);

    void cancel();
    QUrl url() const { return url_; }

    // The TLS settings every download starts from (the system's by default).
    // Peers are always verified, whatever the configuration says.
    static void setSslConfiguration(const QSslConfiguration &configuration);
    static QSslConfiguration sslConfiguration();

private:
    AsyncDownloadObject(const QNetworkRequest &request, AsyncDownloadObjectCallback *delegate);
    static QNetworkAccessManager *manager();
    void received();
    void finished();
    void fail(const Error &error);
    void downloadDidFinish();
    void report(std::function<void()> call);
    Error urlError(long code, const QString &description, const QString &reason = {}) const;

    QUrl url_;
    QPointer<QNetworkReply> reply_;
    AsyncDownloadObjectCallback *delegate_;
    QPointer<QObject> delegateObject_; // set when the delegate is a QObject: tells when it is gone
    bool delegateIsObject_ = false;
    QByteArray body_;
    bool done_ = false;
    bool cancelled_ = false;
};

} // namespace plenar
