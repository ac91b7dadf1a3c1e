#include "downloadmanager.h"

#include <cstdio>

#include <QCoreApplication>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QSaveFile>
#include <QTimer>

namespace {

// Reply properties: the URL the record is filed under (a followed redirection
// changes url()) and the reason a download was stopped here.
const char requestedUrlProperty[] = "byteloupeRequestedUrl";
const char failureProperty[] = "byteloupeFailure";
// The time-out the request was sent with, for the reason of a time-out.
const char timeoutProperty[] = "byteloupeTimeout";

// The reply of a request that is never sent; finishes with its error from
// the event loop, as a network reply would.
class RefusedReply : public QNetworkReply
{
public:
    RefusedReply(const QUrl &url, const QString &why, QObject *parent) : QNetworkReply(parent)
    {
        setUrl(url);
        setOperation(QNetworkAccessManager::GetOperation);
        setError(QNetworkReply::ProtocolUnknownError, why);
        setProperty(failureProperty, why);
        open(QIODevice::ReadOnly);
        setFinished(true);
    }
    void abort() override {}
    qint64 bytesAvailable() const override { return 0; }

protected:
    qint64 readData(char *, qint64) override { return -1; }
};

} // namespace

DownloadManager *DownloadManager::instance()
{
    static DownloadManager *manager = new DownloadManager(QCoreApplication::instance());
    return manager;
}

DownloadManager::DownloadManager(QObject *parent)
    : QObject(parent), sslConfiguration_(QSslConfiguration::defaultConfiguration())
{
    connect(&network_, &QNetworkAccessManager::finished, this, &DownloadManager::downloadFinished);
}

DownloadManager::~DownloadManager()
{
    // The network manager, destroyed after this body, deletes the replies
    // and may announce them: nothing of this object answers any more.
    network_.disconnect(this);
    for (PendingDownload *record : qAsConst(pending_)) {
        record->reply->disconnect(this);
        delete record;
    }
}

void DownloadManager::addCaCertificates(const QList<QSslCertificate> &certificates)
{
    sslConfiguration_.addCaCertificates(certificates);
}

void DownloadManager::download(const QUrl &url, QObject *receiver, DownloadCallback onSuccess,
                               DownloadCallback onFailure)
{
    if (pending_.contains(url)) return;
    QNetworkReply *reply = nullptr;
    if (url.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) != 0 || url.host().isEmpty()) {
        reply = new RefusedReply(url, tr("Only HTTPS addresses are downloaded: %1").arg(url.toString()), this);
        // Announced as the manager announces every reply: later, from the loop.
        QPointer<QNetworkReply> refused(reply);
        QTimer::singleShot(0, this, [this, refused] {
            if (refused) downloadFinished(refused);
        });
    } else {
        QNetworkRequest request(url);
        // Only to HTTPS, as the request itself; a few hops at most.
        request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
        request.setMaximumRedirectsAllowed(5);
        request.setTransferTimeout(timeoutMilliseconds_);
        request.setSslConfiguration(sslConfiguration_);
        reply = network_.get(request);
        reply->setProperty(timeoutProperty, timeoutMilliseconds_);
        connect(reply, &QNetworkReply::sslErrors, this, &DownloadManager::sslErrors);
        connect(reply, &QNetworkReply::redirected, reply, [reply](const QUrl &target) {
            // The policy refuses a step down as well; this names the reason.
            if (target.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) != 0)
                reply->setProperty(failureProperty, tr("Redirected to an address that is not HTTPS: %1")
                                                        .arg(target.toString()));
        });
        watchSize(reply);
    }
    reply->setProperty(requestedUrlProperty, url);
    pending_.insert(url, new PendingDownload{reply, url, receiver, onSuccess, onFailure});
}

void DownloadManager::watchSize(QNetworkReply *reply)
{
    const qint64 limit = sizeLimit_;
    auto tooLarge = [reply, limit](qint64 size) {
        if (size <= limit || reply->isFinished()) return;
        fail(reply, tr("The download is larger than %1 bytes.").arg(limit));
        reply->abort();
    };
    connect(reply, &QNetworkReply::metaDataChanged, reply, [reply, tooLarge] {
        const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
        if (length.isValid()) tooLarge(length.toLongLong());
    });
    connect(reply, &QNetworkReply::downloadProgress, reply, [tooLarge](qint64 received, qint64) { tooLarge(received); });
}

void DownloadManager::fail(QNetworkReply *reply, const QString &why)
{
    if (!reply->property(failureProperty).isValid()) reply->setProperty(failureProperty, why);
}

QString DownloadManager::errorText(QNetworkReply *reply)
{
    const QVariant why = reply->property(failureProperty);
    if (why.isValid()) return why.toString();
    if (reply->error() == QNetworkReply::InsecureRedirectError)
        return tr("Redirected to an address that is not HTTPS: %1")
            .arg(reply->attribute(QNetworkRequest::RedirectionTargetAttribute).toUrl().toString());
    // Only the transfer time-out aborts a reply without a reason of ours:
    // the size limit names its reason before it aborts.
    if (reply->error() == QNetworkReply::OperationCanceledError && reply->property(timeoutProperty).isValid())
        return tr("No data came for %1 ms; the download was stopped.").arg(reply->property(timeoutProperty).toInt());
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (reply->error() == QNetworkReply::NoError && status.isValid())
        return tr("The server answered %1 %2.")
            .arg(status.toInt())
            .arg(reply->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toString());
    return reply->errorString();
}

void DownloadManager::downloadFinished(QNetworkReply *reply)
{
    PendingDownload *record = pending_.value(reply->property(requestedUrlProperty).toUrl());
    if (!record || record->reply != reply) {
        reply->deleteLater();
        return;
    }
    // Success is a 2xx answer and nothing stopped here; a 3xx that was not
    // followed or an error page never reaches onSuccess.
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    const bool succeeded = reply->error() == QNetworkReply::NoError && status >= 200 && status < 300 &&
                           !reply->property(failureProperty).isValid();
    (succeeded ? record->onSuccess : record->onFailure)(record->receiver, reply);
    pending_.remove(record->url);
    delete record;
    reply->deleteLater();
}

void DownloadManager::sslErrors(const QList<QSslError> &errors)
{
    for (const QSslError &error : errors) fprintf(stderr, "SSL error: %s\n", error.errorString().toLocal8Bit().constData());
}

bool DownloadManager::saveReply(QNetworkReply *reply, const QString &target, QString *error)
{
    QSaveFile file(target);
    if (file.open(QIODevice::WriteOnly)) {
        char buffer[4096];
        while (!reply->atEnd()) {
            const qint64 count = reply->read(buffer, sizeof buffer);
            if (count < 0 || file.write(buffer, count) != count) {
                file.cancelWriting();
                break;
            }
        }
    }
    if (file.commit()) return true;
    if (error) *error = file.errorString();
    return false;
}
