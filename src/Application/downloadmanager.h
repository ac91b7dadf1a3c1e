// The one place that fetches data over the network: HTTPS GETs with a time-out
// and a size limit, answered through plain callbacks in the GUI thread.
#ifndef APPLICATION_DOWNLOADMANAGER_H
#define APPLICATION_DOWNLOADMANAGER_H

#include <QHash>
#include <QList>
#include <QNetworkAccessManager>
#include <QSslConfiguration>
#include <QSslError>
#include <QUrl>

class QNetworkReply;

// Runs with the receiver given to download() and the finished reply, whose
// body is unread. The reply is deleted after the callback returns.
typedef void (*DownloadCallback)(QObject *receiver, QNetworkReply *reply);

class DownloadManager : public QObject
{
    Q_OBJECT

public:
    static constexpr int defaultTimeoutMilliseconds = 30000;
    static constexpr qint64 defaultSizeLimit = 64 * 1024 * 1024;

    // Created on first use as a child of the application, which destroys
    // it: the network thread ends before the process's exit handlers clean
    // up the TLS library that thread uses.
    static DownloadManager *instance();
    // Pending downloads end without their callbacks.
    ~DownloadManager() override;

    // Starts a GET of url unless one of the same URL is pending (then the
    // call does nothing and its callbacks never run). Exactly one callback
    // runs, later, from the event loop: onSuccess only for a 2xx answer over
    // HTTPS; a URL that is not HTTPS, a redirection to anything but HTTPS, an
    // error status, a time-out, an oversized body or a certificate error runs
    // onFailure.
    void download(const QUrl &url, QObject *receiver, DownloadCallback onSuccess, DownloadCallback onFailure);

    // Why a finished reply failed, for the user.
    static QString errorText(QNetworkReply *reply);
    // Writes what is left of the reply to target, beside it first and moved
    // over it only when complete, so a failed write keeps an older file.
    // False with the reason in error when it could not be written.
    static bool saveReply(QNetworkReply *reply, const QString &target, QString *error);

    void setTimeout(int milliseconds) { timeoutMilliseconds_ = milliseconds; }
    void setSizeLimit(qint64 bytes) { sizeLimit_ = bytes; }
    qint64 sizeLimit() const { return sizeLimit_; }
    // Adds certificate authorities to the system's for later downloads.
    // For tests with a local server; the program never calls it.
    void addCaCertificates(const QList<QSslCertificate> &certificates);
    int pendingCount() const { return pending_.size(); }

public Q_SLOTS:
    void downloadFinished(QNetworkReply *reply);
    void sslErrors(const QList<QSslError> &errors);

private:
    struct PendingDownload {
        QNetworkReply *reply;
        QUrl url;
        QObject *receiver;
        DownloadCallback onSuccess;
        DownloadCallback onFailure;
    };

    explicit DownloadManager(QObject *parent);
    static void fail(QNetworkReply *reply, const QString &why);
    void watchSize(QNetworkReply *reply);

    QNetworkAccessManager network_;
    QHash<QUrl, PendingDownload *> pending_;
    QSslConfiguration sslConfiguration_;
    int timeoutMilliseconds_ = defaultTimeoutMilliseconds;
    qint64 sizeLimit_ = defaultSizeLimit;
};

#endif
