// The main window every document window derives from: the shared menus, the
// messages pane fed by the window's own engine log, the undo stack behind the
// modified mark, the file path and title, and the open, save and close flows
// carried out through virtual operations of the window kinds.
//
// Windows are top-level, delete themselves when closed and hand everything
// application-wide to the document controller through their signals. Every
// derived window emits sigDocumentClosed(this) first thing in its destructor.
#ifndef BYTELOUPEDOCUMENT_BYTELOUPEDOCUMENT_H
#define BYTELOUPEDOCUMENT_BYTELOUPEDOCUMENT_H

#include <QList>
#include <QMainWindow>
#include <QSharedPointer>
#include <QString>
#include <QUndoStack>
#include <QUrl>

#include "FileStamp.h"
#include "documentdelegate.h"
#include "gio.h"
#include "log.h"
#include "scripts.h"
#include "strutil.h"

class DocumentServices;
class LogModel;
class LogView;
class QAction;
class QSignalMapper;

namespace Ui {
class ByteloupeDocument;
}

class ByteloupeDocument : public QMainWindow
{
    Q_OBJECT

public:
    // Web pages the Help and Grammar menus open.
    static const char grammarPageUrl[];
    static const char scriptPageUrl[];
    static const char questionsUrl[];
    static const char bugTrackerUrl[];
    static const char tutorialsUrl[];
    static const char webSiteUrl[];

    explicit ByteloupeDocument(QWidget *parent = nullptr);
    ~ByteloupeDocument() override;

    // Attaches the window to the file at the path; overrides call this version.
    virtual bool openFile(HSTRING path);
    // Called by a save after the content was written, before the save file
    // replaces the target.
    virtual void afterWrite() = 0;
    // Reads the document content; overrides call this version.
    virtual bool loadDocument(HSTRING path);
    // The window's name in the Window menu.
    virtual QString displayName() = 0;
    // The window kind's entries of the Script menu.
    virtual QList<QAction *> scriptsForMenu() = 0;

    QString filePath() const { return documentPath; }
    QString fileSuffix() const;
    void bringToFront();
    bool isModified() const { return modified; }
    bool messagesVisible() const { return messagesShown; }
    QUndoStack *undo() { return &undoStack; }
    LogModel *messages() const { return logModel; }
    LogView *messagesView() const { return logView; }
    HLOGSRC documentLogSource() const { return logSource; }

    void setModified();
    // Clears the mark and drops every undo and redo step (after a load or a
    // save, or when the user throws the changes away).
    void resetModified();
    void updateTitle();
    // Writes the document to the path through a save file; true when the
    // file on disk now holds it. Over the window's own file that another
    // program changed since the window read it, the user is asked first; a
    // cancelled save writes nothing and gives false.
    bool saveToFile(const QString &path);
    void hideMessages();

Q_SIGNALS:
    void sigNewGrammar();
    void sigOpenFile(const QString &path);
    void sigOpenUrls(const QList<QUrl> &urls, ByteloupeDocument *window);
    void sigApplicationDelegate(QSharedPointer<DocumentDelegate> request);
    void sigShowScriptEditor();
    void sigDocumentClosed(ByteloupeDocument *window);

public Q_SLOTS:
    virtual void setWindowFilePath(const QString &path);
    void slotCleanChanged(bool clean);
    virtual void slotExecuteScript();
    void slotMenuFileOpen();
    void slotMenuFileRename();
    void slotMenuShowGrammarPage();
    void slotMenuScriptPage();
    void slotMenuFileNewDiff();
    void slotMenuFileNewFile();
    void slotMenuFileNewGrammar();
    void slotMenuOpenRecentAddRecentFiles();
    void slotMenuOpenRecentTriggered(QAction *action);
    void slotMenuOpenInstalledAddInstalled();
    void slotMenuOpenInstalledTriggered(const QString &path);
    void slotMenuFileOpenRecentClear();
    void slotMenuFileClose();
    void slotMenuFileSave();
    void slotMenuFileSaveAs();
    void slotMenuFileMoveTo();
    void slotMenuGrammarDownloadPrepare();
    void slotMenuScriptAboutToShow();
    void slotMenuWindowShowWelcomePanel();
    void slotMenuWindowTriggered(QAction *action);
    void slotMenuWindowAboutToShow();
    void slotMenuCheckForUpdates();
    void slotMenuQandA();
    void slotMenuReportBug();
    void slotMenuAbout();
    void slotMenuWindowMinimize();
    void slotMenuEditPreferencesTriggered();
    void slotScriptEditor();
    void slotMenuTutorials();
    void slotMenuWebSite();
    void slotMenuToggleMessages();
    void slotShowMessages();

protected:
    // Completes the menus; each kind calls it once while it is constructed
    // and adds its own entries after this version.
    virtual void setupMenus();
    // One action per script of the collection (none for a null collection).
    virtual void appendScripts(QList<QAction *> &list, HSCRIPTCOLLECTION collection);
    // The widget of the window's form that holds the messages pane.
    virtual QWidget *messagesPane() = 0;
    // A target path for a save; empty when the user cancelled.
    virtual QString askSaveFileName(const QString &folder) = 0;
    // "binary", "grammar", "diff": the word of the close question.
    virtual QString documentKind() = 0;
    // Writes the whole document to an open engine stream. A failure that is
    // not the stream's own (the document's source could not be read) puts
    // its reason for the user in writeFailure.
    virtual bool writeToStream(HGIO stream) = 0;

    void keyPressEvent(QKeyEvent *event) override;
    void closeEvent(QCloseEvent *event) override;
    void dragEnterEvent(QDragEnterEvent *event) override;
    void dragMoveEvent(QDragMoveEvent *event) override;
    void dropEvent(QDropEvent *event) override;

    // Notes the window's file as the window read it. A window kind takes the
    // stamp before it reads, so that a change during the read shows too.
    void noteFileRead(const FileStamp &stamp) { readStamp = stamp; }

    Ui::ByteloupeDocument *ui;
    LogModel *logModel;
    LogView *logView;
    bool messagesShown = false;
    bool messagesPaneUnbuilt = true;
    HLOG log = nullptr;
    HLOGSRC logSource = nullptr;
    HSTRINGFACTORY stringFactory = nullptr;
    QUndoStack undoStack;
    QString documentPath;  // canonical path of the document's file; empty without one
    QString writeFailure;  // set by writeToStream, read by the save that called it
    bool modified = false;
    DocumentServices *controller;  // not owned
    QSignalMapper *installedMapper;

private:
    void connectMenus();
    void setUpEngine();
    // The modified mark alone; the undo stack stays as it is.
    void clearModifiedMark();
    void openUrl(const char *address);
    // A box about a failed save: the text, then the reason when one is known.
    void showSaveFailure(const QString &text, HGIO stream);
    // False when the target is the window's own file, another program changed
    // or replaced it since the window read it, and the user does not want it
    // overwritten. A file that is gone is simply written again.
    bool confirmOverwrite(const QString &target);

    FileStamp readStamp;  // the window's file as last read or saved
};

#endif
