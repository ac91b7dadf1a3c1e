// A local HTTPS server for tests (https_server.py) over a folder, with a
// certificate authority made at test time that only the tests trust.
#ifndef TESTS_APPLICATION_HTTPS_TEST_SERVER_H
#define TESTS_APPLICATION_HTTPS_TEST_SERVER_H

#include <functional>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QSslCertificate>
#include <QTemporaryDir>
#include <QUrl>

#include <gtest/gtest.h>

// Starts a local HTTPS server for a test and lets the test wait on its events. The constructor
// makes a key and certificate, then launches the script, whose first output line gives the port
// for url(). Files written with put() land under the root folder handed to the script. WaitFor()
// tests the condition before the clock, so one that already holds succeeds even with a zero
// timeout, and it runs the event loop between tests.
inline bool WaitFor(const std::function<bool()> &condition, int milliseconds = 20000)
{
    QElapsedTimer clock;
    clock.start();
    while (!condition()) {
        if (clock.elapsed() > milliseconds) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}

struct HttpsServer {
    QTemporaryDir folder;
    QProcess process;
    int port = 0;
    QList<QSslCertificate> authority;

    HttpsServer()
    {
        QProcess openssl;
        openssl.start("openssl", {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                                  "-nodes", "-keyout", keyPath(), "-out", certificatePath(), "-days", "2", "-subj",
                                  "/CN=localhost", "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1"});
        // EXPECT is used throughout because ASSERT returns from the function, which a constructor
        // does not allow; later steps therefore still run after a failure.
        EXPECT_TRUE(openssl.waitForFinished(30000));
        EXPECT_EQ(0, openssl.exitCode()) << openssl.readAllStandardError().toStdString();
        authority = QSslCertificate::fromPath(certificatePath());
        EXPECT_EQ(1, authority.size());
        QDir().mkpath(root());
        process.start(PYTHON3_FOR_TESTS, {QStringLiteral(BYTELOUPE_SOURCE_DIR "/tests/src/Application/https_server.py"),
                                          certificatePath(), keyPath(), root()});
        EXPECT_TRUE(process.waitForReadyRead(30000)) << process.readAllStandardError().toStdString();
        // Text that is not a number becomes 0, which the next check rejects.
        port = process.readLine().trimmed().toInt();
        EXPECT_GT(port, 0);
    }
    ~HttpsServer()
    {
        // The process must end before the members go, since it was started on files inside the
        // temporary folder.
        process.kill();
        process.waitForFinished(5000);
    }
    QString certificatePath() const { return folder.filePath("cert.pem"); }
    QString keyPath() const { return folder.filePath("key.pem"); }
    QString root() const { return folder.filePath("www"); }
    QUrl url(const QString &path) const { return QUrl(QStringLiteral("https://127.0.0.1:%1%2").arg(port).arg(path)); }
    void put(const QString &path, const QByteArray &content)
    {
        const QString target = root() + path;
        QDir().mkpath(QFileInfo(target).absolutePath());
        QFile file(target);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(content);
    }
};

#endif
