/*
 * Takes a script from an address to a file in the user's script folder. downloadScript hands the
 * address to the download manager with two static callbacks, which get the instance back from the
 * receiver pointer. From there each path ends in one of three signals: written, declined or
 * failed. Both kinds of failure go through fail, which shows the warning first and then emits.
 */
#include "ScriptManager.h"

#include <QFileInfo>
#include <QNetworkReply>
#include <QStandardPaths>

#include "Asker.h"
#include "downloadmanager.h"
#include "trace.h"

static const char TRACE_MODULE[] = "src/ScriptEditor/ScriptManager";

ScriptManager *ScriptManager::instance()
{
    static ScriptManager *manager = new ScriptManager;
    return manager;
}

QDir ScriptManager::scriptsFolder()
{
    QDir folder(QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation) + QStringLiteral("/Scripts/"));
    if (!folder.exists() && !folder.mkpath(QStringLiteral(".")))
        TraceFatal(nullptr, TRACE_MODULE, __LINE__, "Error creating scripts path '%s'",
                   folder.absolutePath().toUtf8().constData());
    return folder;
}

QString ScriptManager::nameProblem(const QString &name)
{
    if (name.trimmed().isEmpty()) return tr("A script needs a name.");
    if (name.contains(QLatin1Char('/')) || name.contains(QLatin1Char('\\')))
        return tr("The name '%1' holds a path separator.").arg(name);
    // Two dots are refused wherever they stand, so "a..b" fails as well as "../a".
    if (name.contains(QLatin1String(".."))) return tr("The name '%1' holds \"..\".").arg(name);
    if (name.startsWith(QLatin1Char('.'))) return tr("The name '%1' begins with a dot.").arg(name);
    if (name.contains(QChar(0))) return tr("The name holds a zero character.");
    return QString();
}

QString ScriptManager::scriptPath(const QString &name)
{
    // The name is joined as it stands, so it must have passed nameProblem; "Foo" gives Foo.script
    // in the folder.
    return scriptsFolder().absoluteFilePath(name + QStringLiteral(".script"));
}

QString ScriptManager::downloadFileName(const QUrl &url)
{
    // The last segment is cut off while the path is still encoded. "x/a%2Fb" yields "a%2Fb", which
    // decodes to "a/b" and is refused; decoding first would have let it pass as "b". A path ending
    // in a slash gives an empty name, which is refused too.
    const QString encodedPath = QString::fromLatin1(url.path(QUrl::FullyEncoded).toLatin1());
    const QString name = QUrl::fromPercentEncoding(encodedPath.section(QLatin1Char('/'), -1).toLatin1());
    return nameProblem(name).isEmpty() ? name : QString();
}

void ScriptManager::downloadScript(const QUrl &url)
{
    DownloadManager::instance()->download(url, this, saveDownloadedScript, downloadFailed);
}

void ScriptManager::fail(const QUrl &url, const QString &why)
{
    const QString address = url.toDisplayString();
    Asker::warning(nullptr, tr("Download Script"), tr("The script '%1' could not be downloaded: %2").arg(address, why));
    Q_EMIT scriptDownloadFailed(address, why);
}

void ScriptManager::saveDownloadedScript(QObject *receiver, QNetworkReply *reply)
{
    ScriptManager *manager = qobject_cast<ScriptManager *>(receiver);
    if (!manager) return;
    // The name comes from the reply's address, which after a redirect can differ from the one
    // asked for.
    const QString name = downloadFileName(reply->url());
    if (name.isEmpty()) {
        manager->fail(reply->url(), tr("the address does not end in a plain file name."));
        return;
    }
    const QString target = scriptsFolder().absoluteFilePath(name);
    // The question comes only when the file exists, and anything but Yes leaves it untouched.
    if (QFileInfo::exists(target) &&
        Asker::current().message(Asker::Warning, nullptr, tr("Script already exists"),
                                 tr("Script '%1' already exists. Do you want to overwrite it?").arg(target),
                                 QMessageBox::Yes | QMessageBox::No, QMessageBox::No) != QMessageBox::Yes) {
        Q_EMIT manager->scriptDownloadDeclined(reply->url().toDisplayString());
        return;
    }

    QString why;
    if (!DownloadManager::saveReply(reply, target, &why)) {
        TraceFatal(nullptr, TRACE_MODULE, __LINE__, "Error writing downloaded script to '%s': '%s'",
                   target.toLocal8Bit().constData(), why.toLocal8Bit().constData());
        manager->fail(reply->url(), tr("it could not be written to '%1': %2").arg(target, why));
        return;
    }
    Q_EMIT manager->downloadedScript(target);
}

void ScriptManager::downloadFailed(QObject *receiver, QNetworkReply *reply)
{
    ScriptManager *manager = qobject_cast<ScriptManager *>(receiver);
    if (manager) manager->fail(reply->url(), DownloadManager::errorText(reply));
}
