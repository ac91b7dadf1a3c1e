// The owner of the user scripts folder: gives its path, creating it when
// missing, checks the names that become file names in it, and downloads
// script files into it over HTTPS through the download manager.
#ifndef SCRIPTEDITOR_SCRIPTMANAGER_H
#define SCRIPTEDITOR_SCRIPTMANAGER_H

#include <QDir>
#include <QObject>
#include <QUrl>

class QNetworkReply;

class ScriptManager : public QObject
{
    Q_OBJECT

public:
    // Created on first use; lives until the process ends.
    static ScriptManager *instance();
    // "Scripts" in the per-user data folder, created when missing.
    static QDir scriptsFolder();
    // Why a script name cannot be a file name in the scripts folder (empty,
    // a path separator, "..", a leading dot, a zero character), or an empty
    // text when it can.
    static QString nameProblem(const QString &name);
    // The file of a global script of that name.
    static QString scriptPath(const QString &name);
    // The name a downloaded file is saved under: the address's last path
    // segment, decoded; empty when it is not a plain file name.
    static QString downloadFileName(const QUrl &url);

    void downloadScript(const QUrl &url);

    // Download callbacks; the receiver is the instance.
    static void saveDownloadedScript(QObject *receiver, QNetworkReply *reply);
    static void downloadFailed(QObject *receiver, QNetworkReply *reply);

Q_SIGNALS:
    // A download has just written the file at path.
    void downloadedScript(QString path);
    // A download did not end in a file: the address and the reason.
    void scriptDownloadFailed(const QString &url, const QString &why);
    // The user kept the existing script of that name: nothing was written.
    void scriptDownloadDeclined(const QString &url);

private:
    ScriptManager() = default;
    void fail(const QUrl &url, const QString &why);
};

#endif
