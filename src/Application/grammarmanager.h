// The grammars that are not open in a window: the grammar folder with its
// installed catalogue, the web catalogue and downloads into the folder.
#ifndef APPLICATION_GRAMMARMANAGER_H
#define APPLICATION_GRAMMARMANAGER_H

#include <QAction>
#include <QDir>
#include <QObject>
#include <QUrl>

#include "formatsreader.h"
#include "grammarmgr.h"

class QMenu;
class QNetworkReply;

class GrammarManager : public QObject
{
    Q_OBJECT

public:
    // The catalogue is fetched from https://<host>/formats.xml; the host is
    // the setting of this key ("host" or "host:port").
    static const char catalogueHostKey[];
    static const char defaultCatalogueHost[];

    // Created on first use: reads the grammar folder and requests the catalogue.
    static GrammarManager *instance();
    static void destroyInstance();
    // Borrowed; null without an instance.
    static HGRAMMARMGR engineGrammarManager();
    // "Grammars" in the data folder, made when missing.
    static QDir grammarsFolder();
    static QUrl catalogueUrl();

    // Borrowed.
    HFORMATSREADER installedGrammars() const { return installedCatalogue; }
    HFORMATSREADER webGrammars() const { return webCatalogue; }
    QString installedGrammarForExtension(const QString &extension) const;
    QUrl catalogueGrammarForExtension(const QString &extension) const;
    // One entry per catalogue grammar whose name is not installed, in
    // catalogue order.
    void fillDownloadMenu(QMenu *menu);
    // Reads the file's header and lists it, unless a record of the path exists.
    void addInstalledGrammar(const QString &path);

    static void catalogueDownloaded(QObject *receiver, QNetworkReply *reply);
    static void catalogueDownloadFailed(QObject *receiver, QNetworkReply *reply);
    static void grammarFileDownloaded(QObject *receiver, QNetworkReply *reply);
    static void grammarFileDownloadFailed(QObject *receiver, QNetworkReply *reply);

    // The name a downloaded file is saved under: the URL's last path segment,
    // decoded; empty when it is empty, hidden, "..", holds a slash or a
    // backslash, or does not end in ".grammar".
    static QString downloadFileName(const QUrl &url);

Q_SIGNALS:
    void grammarDownloaded(QString &path);
    // path: the URL's path, decoded; why: the reason for the user.
    void grammarDownloadFailed(QString &path);
    void grammarDownloadFailedBecause(const QString &path, const QString &why);
    // The user kept the installed file of that name: nothing was written.
    void grammarDownloadDeclined(const QString &path);

public Q_SLOTS:
    void downloadGrammarSlot(QUrl &url);

private:
    GrammarManager();
    ~GrammarManager() override;
    void scanGrammarsFolder();
    void announceFailure(QString path, const QString &why);

    HFORMATSREADER webCatalogue = nullptr;
    HFORMATSREADER installedCatalogue = nullptr;
    HGRAMMARMGR engineManager = nullptr;
};

// A Download menu entry: its trigger asks for its URL's grammar.
class GrammarDownloadAction : public QAction
{
    Q_OBJECT

public:
    explicit GrammarDownloadAction(QObject *parent);
    void setUrl(const QUrl &url) { url_ = url; }
    QUrl url() const { return url_; }

Q_SIGNALS:
    void downloadGrammar(QUrl &url);

public Q_SLOTS:
    void trigger();

private:
    QUrl url_;
};

#endif
