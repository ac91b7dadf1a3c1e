// Opens, creates and keeps track of every document window, one list per
// kind (comparison, grammar, file), routes the windows' requests to the
// application, builds their Window and Open Recent menus, remembers window
// geometry and state in the recent files and opens dropped remote files by
// downloading them. A widget that is never shown: it only parents dialogs and
// actions. The windows are top-level and delete themselves when closed; the
// lists do not own them.
#ifndef APPLICATION_DOCUMENTCONTROLLER_H
#define APPLICATION_DOCUMENTCONTROLLER_H

#include <functional>
#include <memory>

#include <QList>
#include <QMap>
#include <QPointer>
#include <QSharedPointer>
#include <QString>
#include <QUrl>
#include <QWidget>

#include "GrammarSuggester.h"
#include "RecentFiles.h"
#include "documentdelegate.h"
#include "documentservices.h"
#include "kogrammar.h"
#include "scripts.h"


class ByteloupeDocument;
class GrammarDocument;
class GrammarManager;
class QNetworkReply;
class QTemporaryDir;
class ReferenceDocument;

class DocumentController : public QWidget, public DocumentServices
{
    Q_OBJECT

public:
    // Makes an empty comparison window; null when comparisons are not available.
    using DiffDocumentFactory = std::function<ByteloupeDocument *()>;
    static DiffDocumentFactory diffDocumentFactory;

    // The grammar side of a file window, as the controller uses it. Until a
    // file window applies grammars itself these default to a window without
    // grammar; without suggestGrammars the controller runs the suggester
    // itself, applying through setGrammar.
    struct FileWindowGrammar {
        std::function<HGRAMMAR(ReferenceDocument *)> grammar;
        std::function<void(ReferenceDocument *, HGRAMMAR)> setGrammar;
        // The applied grammar was changed in its grammar window.
        std::function<void(ReferenceDocument *)> grammarModified;
        // A grammar window closed; the window's list of grammars is refilled.
        std::function<void(ReferenceDocument *)> refreshGrammarCombo;
        std::function<void(ReferenceDocument *)> suggestGrammars;
    };
    static FileWindowGrammar fileWindowGrammar;
    // The global scripts of a kind, from the script editor; unset: none.
    static std::function<HSCRIPTCOLLECTION(SCRIPT_TYPE)> globalScripts;

    // The recent files live in dataFolder (empty: the application's data folder).
    explicit DocumentController(const QString &dataFolder = QString());
    ~DocumentController() override;

    // Opens the path in a new window, or brings the window that shows it
    // (compared by canonical path) to the front and gives null; null too when
    // the file cannot be opened.
    ByteloupeDocument *openFile(const QString &path, bool suggestGrammar);
    // True when the last openFile failed and said why in a box itself (a
    // grammar the reader refused); the caller then shows no box of its own.
    bool failureShown() const { return failureShown_; }
    ReferenceDocument *newFileDocumentWindow();
    ByteloupeDocument *newDiffDocumentWindow();
    // The file dialog "Open Files"; true when a new window was made.
    bool openWithDialog();
    int documentCount() const;
    // Whether a file or grammar window shows the file at the path.
    bool isOpen(const QString &path) const { return findOpen(path) != nullptr; }
    // Asks every window to close: comparisons, grammars, then files. A window
    // that refuses ends its own kind's list; true when none refused.
    bool closeAllDocuments();
    bool recentFilesFileExists() const { return recentFiles_.fileExists(); }
    RecentFiles *recentFiles() { return &recentFiles_; }
    // Starts a download of the URL; the file lands in a private temporary
    // folder and is opened.
    void download(const QUrl &url);
    QString downloadFolder() const;

    QList<ReferenceDocument *> fileDocuments() const { return fileDocuments_; }
    QList<ByteloupeDocument *> diffDocuments() const { return diffDocuments_; }
    // The grammar manager of the application, connected to this controller
    // and to the grammar windows' engine manager at its first use here.
    GrammarManager *grammarManager();

    // DocumentServices
    void addRecentFile(const QString &path) override;
    void newFileDocument() override { newFileDocumentWindow(); }
    void newDiffDocument() override { newDiffDocumentWindow(); }
    void fillRecentFilesMenu(QMenu *menu) override;
    void clearRecentFiles() override;
    QList<QAction *> windowMenuActions(ByteloupeDocument *window) override;
    HFORMATSREADER installedGrammars() override;
    void fillDownloadMenu(QMenu *menu) override;
    HSCRIPTCOLLECTION globalScriptCollection(SCRIPT_TYPE kind) override;
    QList<GrammarDocument *> grammarDocuments() override { return grammarDocuments_; }
    GrammarDocument *openGrammarDocumentForFile(const QString &path) override { return openGrammarDocument(path); }
    // The grammar window open for the path, else one opened for it; null when
    // the path is not a grammar file or cannot be read.
    GrammarDocument *openGrammarDocument(const QString &path);
    GrammarDocument *newGrammarDocument(const QString &extension) override;
    GrammarSuggestionSources *grammarSuggestionSources() override;

    // The name a downloaded file is saved under: the last segment of the
    // address, decoded, with path separators, NUL and leading dots made
    // harmless; "download" when nothing is left.
    static QString downloadFileName(const QUrl &url);
    static void downloadFinished(QObject *receiver, QNetworkReply *reply);
    static void downloadFailed(QObject *receiver, QNetworkReply *reply);

Q_SIGNALS:
    void sigGrammarOpened(HGRAMMAR grammar);
    void sigGrammarClosed(HGRAMMAR grammar);
    void sigGrammarDownloaded();
    void sigAllDocumentsClosed();
    void sigShowScriptEditor();
    // The script collections of every open grammar window's grammar; the
    // arrays live only while the signal is delivered (a direct connection).
    void sigGrammarsScriptCollection(QMap<HGRAMMAR, SCRIPT_COLLECTION_ARRAY> collections);
    void sigCreateResultsScript(HGRAMMAR grammar);
    void sigScriptNameChanged(HSCRIPT script, const QString &name);
    void sigProcResultsScriptAdded(HGRAMMAR grammar, HSCRIPT script);
    void sigApplicationDelegate(QSharedPointer<DocumentDelegate> request);

public Q_SLOTS:
    void slotDocumentClosed(ByteloupeDocument *window);
    void slotShowScriptEditor();
    void slotRequestGrammarsScriptCollection();
    void slotGrammarAddScript(const QString &name, HSCRIPT script);
    void slotGrammarRemoveScript(const QString &name, HSCRIPT script);
    void slotCreateResultsScriptRoute(HGRAMMAR grammar);
    void slotScriptNameChanged(HSCRIPT script, const QString &name);
    void slotProcResultsScriptAdded(HGRAMMAR grammar, HSCRIPT script);
    void slotOpenFile(const QString &path);
    void slotOpenUrls(const QList<QUrl> &urls, ByteloupeDocument *target);
    void slotNewGrammar();
    void slotApplicationDelegateRoute(QSharedPointer<DocumentDelegate> request);
    void slotGrammarChanged(QSharedPointer<DocumentDelegate> request);
    void slotGrammarDownloaded(QString &path);
    void slotGrammarDownloadFailedBecause(const QString &path, const QString &why);
    void slotActivateDocument();
    void slotOpenRecentFileTriggered();
    void slotMenuFileOpenRecentClear();

private:
    class SuggestionSources;

    void registerDocument(ByteloupeDocument *window);
    void forgetDocument(ByteloupeDocument *window);
    void suggestGrammars(ReferenceDocument *window);
    // The open file or grammar window of the file at the path, or null.
    ByteloupeDocument *findOpen(const QString &path) const;

    QList<ByteloupeDocument *> diffDocuments_;
    QList<GrammarDocument *> grammarDocuments_;
    QList<ReferenceDocument *> fileDocuments_;
    RecentFiles recentFiles_;
    std::unique_ptr<SuggestionSources> suggestionSources_;
    std::unique_ptr<QTemporaryDir> downloads_;  // made at the first download
    QList<QAction *> windowActions_;            // of the last Window menu
    QPointer<GrammarManager> connectedManager_;
    bool failureShown_ = false;
};

#endif
