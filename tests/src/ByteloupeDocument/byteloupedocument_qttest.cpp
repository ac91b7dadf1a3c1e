// The document-window base class through a test window kind: title and
// modified mark, saving through the save file, the close question, keys,
// drops, the messages pane, scripts and the shared menus.
#include <errno.h>
#include <signal.h>
#include <string.h>
#include <sys/resource.h>

#include <QDesktopServices>
#include <QFile>
#include <QKeyEvent>
#include <QMimeData>
#include <QPointer>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include "ByteloupePreferences.h"
#include "LogModel.h"
#include "LogView.h"
#include "documentservices.h"
#include "formatsreader.h"
#include "koscript.h"
#include "qt_test_support.h"
#include "scripted_asker.h"
#include "testdocument.h"

namespace {

// What the application would give the windows, recorded.
struct FakeServices : DocumentServices {
    // Paths in call order, empty ones included, so a test can compare the whole sequence.
    QStringList recent;
    int newFiles = 0, newDiffs = 0, recentMenuFills = 0, recentClears = 0, downloadFills = 0;
    QList<QAction *> windows;
    // Both handles stay null until a test creates them, and whoever creates one also destroys it.
    HFORMATSREADER installed = nullptr;
    HSCRIPTCOLLECTION generic = nullptr;

    // The object is the current service from construction to destruction. It must therefore exist
    // before a window asks for services, and two of them must not overlap, because the destructor
    // of either one resets the current service to null.
    FakeServices() { DocumentServices::setCurrent(this); }
    ~FakeServices() override { DocumentServices::setCurrent(nullptr); }
    void addRecentFile(const QString &path) override { recent << path; }
    void newFileDocument() override { newFiles++; }
    void newDiffDocument() override { newDiffs++; }
    void fillRecentFilesMenu(QMenu *) override { recentMenuFills++; }
    void clearRecentFiles() override { recentClears++; }
    QList<QAction *> windowMenuActions(ByteloupeDocument *) override { return windows; }
    HFORMATSREADER installedGrammars() override { return installed; }
    void fillDownloadMenu(QMenu *) override { downloadFills++; }
    HSCRIPTCOLLECTION globalScriptCollection(SCRIPT_TYPE kind) override
    {
        // Other script kinds get null, so the global part of a script menu can come only from the
        // generic collection.
        return kind == SCRIPT_TYPE_GENERIC ? generic : nullptr;
    }
};

QByteArray FileContent(const QString &path)
{
    QFile file(path);
    // The marker text keeps a file that cannot be opened apart from one that exists but is empty.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

// Creates the file or replaces its content. The bytes are on disk on return because the local
// QFile closes itself. A failed open ends only this helper: the failure is recorded, but the
// calling test goes on.
void WriteFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(bytes);
}

void ShowMenu(QMenu *menu)
{
    // Emits the signal by name without opening a popup, so whatever fills the menu on showing runs
    // while the test keeps control.
    QMetaObject::invokeMethod(menu, "aboutToShow");
}

QStringList MenuTexts(QMenu *menu)
{
    QStringList texts;
    // Separators become "-", so one list comparison covers entries, order and grouping. Hidden
    // actions are listed too, since visibility is not looked at.
    for (QAction *action : menu->actions()) texts << (action->isSeparator() ? "-" : action->text());
    return texts;
}

// Stands in for the desktop's browser.
class UrlCatcher : public QObject
{
    Q_OBJECT

public:
    QList<QUrl> opened;
    Q_INVOKABLE void open(const QUrl &url) { opened << url; }
};

// Runs deferred deletions; true when the window is gone.
bool Deleted(const QPointer<TestDocument> &window)
{
    // Qt holds back objects passed to deleteLater() until control returns to an event loop, and
    // the tests run none of their own. Sending the events directly, with null for every receiver,
    // carries out the deletion at once, and the QPointer then reads null.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return window.isNull();
}

// Members are built in this order, so the services, the scripted answers and the folder are ready
// before the window is created.
struct DocumentTest : ::testing::Test {
    FakeServices services;
    ScriptedAsker asker;
    QTemporaryDir folder;
    QPointer<TestDocument> window = new TestDocument;

    // Deletes the window while the other members still exist. If the test already closed it, the
    // QPointer is null and the delete does nothing.
    ~DocumentTest() override { delete window; }
    QString file(const char *name) const { return folder.filePath(name); }
};

TEST_F(DocumentTest, TitleCarriesTheModifiedMarkAndUndoKeepsRedo)
{
    // "[*]" is Qt's placeholder for the modified mark; windowTitle() returns it unreplaced, so the
    // mark itself is checked through isWindowModified().
    EXPECT_EQ("Untitled[*] - Byteloupe", window->windowTitle());
    EXPECT_FALSE(window->isWindowModified());
    window->edit("a");
    window->edit("b");
    EXPECT_TRUE(window->isModified());
    EXPECT_TRUE(window->isWindowModified());
    window->undo()->undo();
    window->undo()->undo();
    EXPECT_FALSE(window->isModified());
    EXPECT_FALSE(window->isWindowModified());
    // Undoing everything returns to the unmodified state without dropping the commands: both stay
    // on the stack for redo.
    EXPECT_EQ(2, window->undo()->count());
    window->undo()->redo();
    EXPECT_TRUE(window->isModified());
    // One redo brings back the first edit only, so "a" is there and "b" is not.
    EXPECT_EQ("document content\na", window->content);
}

TEST_F(DocumentTest, FilePathIsCanonicalAndGoesToRecentFiles)
{
    WriteFile(file("data.tar.gz"), "x");
    QFile::link(file("data.tar.gz"), file("link"));
    // The link's own name has no suffix. The expected "gz" and title can only come from the
    // resolved target, and of "tar.gz" only the last part counts as the suffix.
    window->setWindowFilePath(file("link"));
    EXPECT_EQ(QFileInfo(file("data.tar.gz")).canonicalFilePath(), window->filePath());
    EXPECT_EQ("gz", window->fileSuffix());
    EXPECT_EQ("data.tar.gz[*] - Byteloupe", window->windowTitle());

    window->setWindowFilePath(file("missing"));
    // A file that does not exist has no canonical path, so the window falls back to an empty path
    // and the untitled name.
    EXPECT_EQ("", window->filePath());
    EXPECT_EQ("Untitled[*] - Byteloupe", window->windowTitle());
    // The empty path is reported to the services as well, so a receiver has to cope with it.
    EXPECT_EQ((QStringList{QFileInfo(file("data.tar.gz")).canonicalFilePath(), ""}), services.recent);
}

TEST_F(DocumentTest, SaveWithoutPathAsksAndWritesTheFile)
{
    window->edit("more");
    // With no file queued in the asker, the dialog counts as cancelled, and the edit must survive
    // that.
    window->form()->actionSave->trigger();  // the dialog is cancelled
    EXPECT_EQ(1, asker.fileDialogs);
    EXPECT_TRUE(window->isModified());

    asker.files.push_back(file("saved.bin"));
    window->form()->actionSave->trigger();
    EXPECT_EQ("document content\nmore", FileContent(file("saved.bin")));
    EXPECT_FALSE(window->isModified());
    // A successful save empties the undo stack, so edits made before it cannot be undone
    // afterwards.
    EXPECT_EQ(0, window->undo()->count());
    EXPECT_EQ(1, window->afterWrites);
    // After writing, the window opens the saved file again; the list records the path as it was
    // given, while filePath() is canonical.
    EXPECT_EQ(QStringList{file("saved.bin")}, window->opened);
    EXPECT_EQ(QFileInfo(file("saved.bin")).canonicalFilePath(), window->filePath());
    EXPECT_TRUE(asker.asked.empty());

    // Save again goes to the file without asking.
    window->edit("!");
    window->form()->actionSave->trigger();
    // The count is the cancelled dialog plus the answered one; this third save adds none because
    // the window now has a path.
    EXPECT_EQ(2, asker.fileDialogs);
    EXPECT_EQ("document content\nmore!", FileContent(file("saved.bin")));
}

TEST_F(DocumentTest, FailedWriteLeavesFileAndEditsAlone)
{
    WriteFile(file("old.bin"), "old");
    window->setWindowFilePath(file("old.bin"));
    window->edit("new");
    window->failWrite = true;
    // The write is made to fail inside the window kind, so the error text below ends after the
    // file name, with no system reason behind it.
    EXPECT_FALSE(window->saveToFile(window->filePath()));
    ASSERT_EQ(1u, asker.asked.size());
    EXPECT_EQ("Error saving file", asker.asked[0].title);
    EXPECT_EQ("Error saving file to '" + window->filePath() + "'", asker.asked[0].text);
    // The old content survives because new data goes to a temporary file first and replaces the
    // target only on commit.
    EXPECT_EQ("old", FileContent(file("old.bin")));
    EXPECT_TRUE(window->isModified());
    EXPECT_EQ(1, window->undo()->count());
    EXPECT_EQ(0, window->afterWrites);
    // The single remaining entry is old.bin itself; a second one would be a leftover temporary
    // file.
    EXPECT_EQ(1, QDir(folder.path()).entryList(QDir::Files).size()) << "no temporary file left";
}

TEST_F(DocumentTest, FailedCommitKeepsTheEditsAndTheMark)
{
    window->edit("new");
    window->blockTarget = true;
    window->blockedTarget = file("blocked.bin");
    // Here writing succeeds and the final rename onto the target fails, which has its own message
    // text.
    EXPECT_FALSE(window->saveToFile(file("blocked.bin")));
    ASSERT_EQ(1u, asker.asked.size());
    const QString text = "Error renaming temp file to '" + file("blocked.bin") + "': ";
    EXPECT_TRUE(asker.asked[0].text.startsWith(text)) << asker.asked[0].text.toStdString();
    // The reason after the prefix depends on the system, so the test only requires that there is
    // one.
    EXPECT_GT(asker.asked[0].text.size(), text.size());
    EXPECT_TRUE(window->isModified());
    EXPECT_EQ(1, window->undo()->count());
    // A failed commit stops before the reopen step, so the window neither opens the target nor
    // takes over its path.
    EXPECT_TRUE(window->opened.isEmpty());
    EXPECT_EQ("", window->filePath());
}

// The file is written, but a window that cannot open it again keeps its mark.
TEST_F(DocumentTest, SavedFileThatCannotBeReopenedKeepsTheMark)
{
    window->edit("new");
    window->failOpen = true;
    // The result tells whether the file was written, not whether it could be opened again, so it
    // is true here although the window stays modified.
    EXPECT_TRUE(window->saveToFile(file("saved.bin")));
    EXPECT_EQ("document content\nnew", FileContent(file("saved.bin")));
    EXPECT_EQ(QStringList{file("saved.bin")}, window->opened);
    EXPECT_TRUE(window->isModified());
    EXPECT_TRUE(window->isWindowModified());
}

TEST_F(DocumentTest, UnwritableTargetIsShown)
{
    window->edit("x");
    // The parent folder does not exist, so the failure comes when the save file is opened, before
    // any content is written.
    EXPECT_FALSE(window->saveToFile(file("no/such/folder/file.bin")));
    ASSERT_EQ(1u, asker.asked.size());
    EXPECT_EQ("Error saving file", asker.asked[0].title);
    // The system's reason follows the text.
    const QString text = "Error saving file to '" + file("no/such/folder/file.bin") + "': ";
    EXPECT_TRUE(asker.asked[0].text.startsWith(text)) << asker.asked[0].text.toStdString();
    EXPECT_GT(asker.asked[0].text.size(), text.size());
    EXPECT_TRUE(window->isModified());
}

TEST_F(DocumentTest, AWriteTheSystemRefusesSaysWhy)
{
    // The file size limit stands in for a full device: the write fails with
    // the system's reason, after part of the file went out.
    WriteFile(file("old.bin"), "old");
    window->setWindowFilePath(file("old.bin"));
    // 100000 bytes are far above the 4096 byte limit set below, so the file cannot be completed.
    window->edit(QByteArray(100000, 'x'));
    struct rlimit before;
    ASSERT_EQ(0, getrlimit(RLIMIT_FSIZE, &before));
    // SIGXFSZ ends the process by default when the limit is exceeded. Once it is ignored, the
    // write call returns EFBIG instead, which is the reason expected in the message.
    const sighandler_t handler = signal(SIGXFSZ, SIG_IGN);
    // Only the soft limit is lowered. The hard limit keeps its old value, so the process may raise
    // the soft one again without privileges.
    struct rlimit small = before;
    small.rlim_cur = 4096;
    ASSERT_EQ(0, setrlimit(RLIMIT_FSIZE, &small));
    const bool saved = window->saveToFile(window->filePath());
    // The limit and the signal handler apply to the whole process. Both are put back before the
    // result is checked, so a failing check cannot leave them changed for later tests.
    setrlimit(RLIMIT_FSIZE, &before);
    signal(SIGXFSZ, handler);
    EXPECT_FALSE(saved);
    ASSERT_EQ(1u, asker.asked.size());
    EXPECT_EQ(("Error saving file to '" + window->filePath() + "': " + QString::fromLocal8Bit(strerror(EFBIG)))
                  .toStdString(),
              asker.asked[0].text.toStdString());
    EXPECT_EQ("old", FileContent(file("old.bin")));
    EXPECT_TRUE(window->isModified());
    EXPECT_EQ(1, QDir(folder.path()).entryList(QDir::Files).size()) << "no temporary file left";
}

// Runs the close action through a table of answers. The window may go away if it is unmodified, if
// the user declines to save, or if saving succeeds; a cancelled question, a cancelled file dialog
// or a failed write keeps it open.
TEST(DocumentCloseTest, CloseAsksOnlyWhenModified)
{
    struct Case {
        const char *name;
        bool modify;
        QMessageBox::StandardButton answer;
        QString saveTo;  // empty: the save dialog is cancelled
        bool failWrite;
        bool closes;
        bool saved;
    };
    // NoButton marks the case where no question is expected, so no answer is queued for it.
    const Case cases[] = {
        {"unmodified", false, QMessageBox::NoButton, "", false, true, false},
        {"yes", true, QMessageBox::Yes, "target.bin", false, true, true},
        {"yes, dialog cancelled", true, QMessageBox::Yes, "", false, false, false},
        {"yes, write fails", true, QMessageBox::Yes, "target.bin", true, false, false},
        {"no", true, QMessageBox::No, "", false, true, false},
        {"cancel", true, QMessageBox::Cancel, "", false, false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Every case gets fresh helpers, so an answer left unused by one case cannot be taken by
        // the next.
        FakeServices services;
        ScriptedAsker asker;
        QTemporaryDir folder;
        QPointer<TestDocument> window = new TestDocument;
        // The spy keeps its recorded signals after the window is deleted, so the count can still
        // be read below.
        QSignalSpy closed(window.data(), &ByteloupeDocument::sigDocumentClosed);
        if (c.modify) window->edit("x");
        window->failWrite = c.failWrite;
        if (c.answer != QMessageBox::NoButton) asker.buttons.push_back(c.answer);
        if (!c.saveTo.isEmpty()) asker.files.push_back(folder.filePath(c.saveTo));
        window->form()->actionClose->trigger();
        // Deleted() also carries out the pending deletion, so closing is judged by the window
        // being gone, not just hidden.
        EXPECT_EQ(c.closes, Deleted(window));
        EXPECT_EQ(c.closes ? 1 : 0, closed.count());
        EXPECT_EQ(c.saved, QFile::exists(folder.filePath("target.bin")));
        const size_t questions = c.modify ? 1 : 0;
        // A lower bound, since the failed write shows an error message after the close question.
        ASSERT_GE(asker.asked.size(), questions);
        if (c.modify) {
            EXPECT_EQ("Save file?", asker.asked[0].title);
            EXPECT_EQ("Save binary file?", asker.asked[0].text);
        }
        // Needed for the cases that stay open; for the others the pointer is already null.
        delete window;
    }
}

TEST_F(DocumentTest, CloseQuestionNamesTheFile)
{
    WriteFile(file("named.bin"), "");
    window->setWindowFilePath(file("named.bin"));
    window->edit("x");
    asker.buttons.push_back(QMessageBox::Cancel);
    // Cancel makes the window refuse the close event, which close() reports as false.
    EXPECT_FALSE(window->close());
    ASSERT_EQ(1u, asker.asked.size());
    // With a path the question names the file; without one it is the plain "Save binary file?".
    EXPECT_EQ("Save binary file " + window->filePath() + "?", asker.asked[0].text);
}

TEST_F(DocumentTest, ControlWClosesAndOtherKeysPassOn)
{
    QKeyEvent other(QEvent::KeyPress, Qt::Key_W, Qt::AltModifier);
    QCoreApplication::sendEvent(window, &other);
    // Key events start out accepted, so this shows that the window passed the key on.
    EXPECT_FALSE(other.isAccepted());
    EXPECT_FALSE(Deleted(window));
    // Shift is held as well, so an additional modifier next to Control does not stop the shortcut.
    // The window is unmodified and closes without a question.
    QKeyEvent closeKey(QEvent::KeyPress, Qt::Key_W, Qt::ControlModifier | Qt::ShiftModifier);
    QCoreApplication::sendEvent(window, &closeKey);
    EXPECT_TRUE(Deleted(window));
}

TEST_F(DocumentTest, DroppedUrlsGoOutInOneSignal)
{
    QSignalSpy opened(window.data(), &ByteloupeDocument::sigOpenUrls);
    // Local and remote addresses are mixed and not sorted, so the comparison below also proves
    // that the drop order is kept and nothing is filtered out.
    const QList<QUrl> urls = {QUrl::fromLocalFile("/tmp/b"), QUrl("https://example.org/a.bin"),
                              QUrl::fromLocalFile("/tmp/a")};
    QMimeData data;
    data.setUrls(urls);
    QDragEnterEvent enter(QPoint(5, 5), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(window, &enter);
    EXPECT_TRUE(enter.isAccepted());
    QDropEvent drop(QPointF(5, 5), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(window, &drop);
    ASSERT_EQ(1, opened.count());
    EXPECT_EQ(urls, opened.at(0).at(0).value<QList<QUrl>>());
    // The second argument tells the receiver which window took the drop.
    EXPECT_EQ(window.data(), opened.at(0).at(1).value<ByteloupeDocument *>());

    QMimeData text;
    text.setText("not a file");
    QDragEnterEvent textEnter(QPoint(5, 5), Qt::CopyAction, &text, Qt::LeftButton, Qt::NoModifier);
    // Cleared by hand so that acceptance could only come from the window's handler.
    textEnter.setAccepted(false);
    QCoreApplication::sendEvent(window, &textEnter);
    EXPECT_FALSE(textEnter.isAccepted());
}

TEST_F(DocumentTest, ErrorsOpenTheMessagesPane)
{
    // The window has to be shown, because isVisible() is false for any child of a hidden window.
    window->show();
    LogSrcMessage(window->documentLogSource(), 0, nullptr, "MAP", 5, SEVERITY_WARNING, "just a warning");
    // A warning is stored without opening the pane; the row count of 2 further down covers it
    // together with the error.
    EXPECT_FALSE(window->messagesVisible());
    LogSrcMessage(window->documentLogSource(), 0, nullptr, "MAP", 6, SEVERITY_ERROR, "broken %d", 7);
    EXPECT_TRUE(window->messagesVisible());
    EXPECT_TRUE(window->pane->isVisible());
    EXPECT_GE(window->pane->minimumHeight(), 100);
    EXPECT_TRUE(window->pane->isAncestorOf(window->messagesView()->widget()));
    EXPECT_EQ(2, window->messages()->rowCount());
    EXPECT_EQ("Hide messages", window->form()->actionShow_Messages->text());

    // The same action hides and shows the pane, and its text names what the next trigger will do.
    window->form()->actionShow_Messages->trigger();
    EXPECT_FALSE(window->pane->isVisible());
    EXPECT_EQ("Show messages", window->form()->actionShow_Messages->text());
    window->form()->actionShow_Messages->trigger();
    EXPECT_TRUE(window->pane->isVisible());
}

TEST_F(DocumentTest, MessagesCanGoToTheirOwnWindow)
{
    // The value 2 sends messages to a separate window. The preferences are one shared instance, so
    // the test sets 0 again at the end to keep later tests on the built-in pane.
    ByteloupePreferences::instance()->setMsgShowIn(2);
    window->show();
    window->slotShowMessages();
    LogViewWindow *extra = window->messagesView()->extraWindow();
    ASSERT_NE(nullptr, extra);
    EXPECT_TRUE(extra->isVisible());
    EXPECT_FALSE(window->pane->isVisible());
    window->hideMessages();
    EXPECT_FALSE(extra->isVisible());
    ByteloupePreferences::instance()->setMsgShowIn(0);
    // The test removes the extra window itself, before the fixture deletes the document window.
    delete extra;
}

// Global generic scripts in the Script menu, run into the messages pane.
struct ScriptMenuTest : DocumentTest {
    HSCRIPTENGINE_MODULE lua = nullptr;
    std::vector<HSCRIPT> scripts;

    // The Lua module is created before any script that names it as its language. The collection
    // goes into the services, where globalScriptCollection() hands it to the window's menu.
    ScriptMenuTest()
    {
        EXPECT_EQ(RC_SUCCESS, ScriptEngineModuleCreate(&lua, SCRIPT_ENGINE_MODULE_MODE_OWN, SCRIPT_ENGINE_LUA,
                                                       nullptr, nullptr));
        EXPECT_EQ(RC_SUCCESS, ScriptCollectionCreate(&services.generic));
    }
    ~ScriptMenuTest() override
    {
        // Users go before what they use: first the window, then the collection, the scripts and
        // finally the engine. The base destructor then finds a null QPointer and deletes nothing.
        delete window;
        ScriptCollectionDestroy(services.generic);
        for (HSCRIPT script : scripts) ScriptDestroy(script);
        ScriptEngineModuleDestroy(lua);
    }
    HSCRIPT script(const char *name, const char *source, SCRIPT_TYPE kind)
    {
        HSCRIPT script = nullptr;
        EXPECT_EQ(RC_SUCCESS, ScriptCreate(&script));
        QKorvanithString nameText(name), sourceText(source);
        EXPECT_EQ(RC_SUCCESS, ScriptSetName(script, nameText.toHString()));
        EXPECT_EQ(RC_SUCCESS, ScriptSetSource(script, sourceText.toHString()));
        EXPECT_EQ(RC_SUCCESS, ScriptSetLanguage(script, SCRIPT_ENGINE_LUA));
        EXPECT_EQ(RC_SUCCESS, ScriptSetType(script, kind));
        // Kept for the destructor, because a script is destroyed separately from the collections
        // it was added to.
        scripts.push_back(script);
        return script;
    }
};

TEST_F(ScriptMenuTest, ListsWindowAndGlobalScriptsOnce)
{
    QMenu *menu = window->form()->menuScript;
    ShowMenu(menu);
    // Without scripts there is no leading separator either, just the fixed entries.
    EXPECT_EQ((QStringList{"Script Editor", "Open Script Page..."}), MenuTexts(menu));

    // The script joins its text at run time. "hello from Lua" does not occur in the source, so
    // finding it in the messages proves that the script ran.
    ScriptCollectionAddScript(services.generic, script("Hello", "print('hello from ' .. 'Lua')", SCRIPT_TYPE_GENERIC));
    ScriptCollectionAddScript(services.generic, script("Second", "print(2)", SCRIPT_TYPE_GENERIC));
    HSCRIPTCOLLECTION own = nullptr;
    ASSERT_EQ(RC_SUCCESS, ScriptCollectionCreate(&own));
    ScriptCollectionAddScript(own, script("File script", "", SCRIPT_TYPE_FILE));
    window->appendScripts(window->kindScripts, own);
    // The window keeps the script in its own list, so this temporary collection can go before the
    // menu is filled.
    ScriptCollectionDestroy(own);

    // Scripts of the window come first, then the global ones, then a separator before the fixed
    // entries.
    const QStringList expected = {"File script", "Hello", "Second", "-", "Script Editor", "Open Script Page..."};
    ShowMenu(menu);
    EXPECT_EQ(expected, MenuTexts(menu));
    // Shown a second time to prove that filling replaces the earlier script entries and does not
    // add to them.
    ShowMenu(menu);
    EXPECT_EQ(expected, MenuTexts(menu));

    // Index 1 is "Hello", the first global script, behind the window's "File script".
    menu->actions()[1]->trigger();
    ASSERT_EQ(1, window->messages()->rowCount());
    EXPECT_EQ("LUA", window->messages()->entry(0).module);
    EXPECT_TRUE(window->messages()->entry(0).message.contains("hello from Lua"));

    // The base window runs generic scripts only.
    ClearTraceLines();
    // Index 0 is the file script: it is listed, but triggering it only leaves a trace line with
    // its type number.
    menu->actions()[0]->trigger();
    EXPECT_EQ(1, CountTraceLines("Unexpected script type: '3'"));
}

TEST_F(DocumentTest, MenusHaveTheirEntriesAndStates)
{
    Ui::ByteloupeDocument *ui = window->form();
    QStringList titles;
    for (QAction *menu : ui->menuBar->actions()) titles << menu->text();
    EXPECT_EQ((QStringList{"File", "Edit", "View", "Grammar", "Script", "Window", "Help"}), titles);
    EXPECT_FALSE(ui->actionCheck_for_Updates->isEnabled());
    // These actions are hidden but stay in the menu, which is why "Duplicate", "Move to" and the
    // two page entries still appear in the File menu list below.
    for (QAction *hidden : {ui->actionDuplicate, ui->actionMove_to, ui->actionPage_Setup, ui->actionPrint})
        EXPECT_FALSE(hidden->isVisible()) << hidden->objectName().toStdString();
    for (QAction *marker : {ui->actionFileSeparator, ui->actionLastWindowAction, ui->actionScriptFirstSeparator,
                            ui->actionMenuGrammarSecondSeparator})
        EXPECT_TRUE(marker->isSeparator());
    EXPECT_EQ(QKeySequence("Ctrl+Alt+N"), ui->actionNew_diff->shortcut());
    EXPECT_EQ(QAction::AboutRole, ui->actionAbout->menuRole());
    EXPECT_EQ((QStringList{"New Grammar", "New File", "New Diff", "Open...", "Open recent", "Open installed", "Close",
                           "-", "Save", "Duplicate", "Save As...", "Move to", "Revert to", "-", "Page Setup...",
                           "Print..."}),
              MenuTexts(ui->menuFile));
}

TEST_F(DocumentTest, MenuEntriesMakeTheirRequests)
{
    Ui::ByteloupeDocument *ui = window->form();
    QSignalSpy requests(window.data(), &ByteloupeDocument::sigApplicationDelegate);
    // The kind numbers are what the application receives, so changing one means changing its
    // receiver too. Only the preferences request carries the window as its sender.
    struct Case { QAction *action; int kind; bool fromWindow; };
    const Case cases[] = {{ui->actionShow_Welcome_Panel, 1, false}, {ui->actionAbout, 2, false},
                          {ui->actionPreferences, 4, true}};
    for (const Case &c : cases) {
        c.action->trigger();
        auto request = requests.last().at(0).value<QSharedPointer<DocumentDelegate>>();
        ASSERT_TRUE(request);
        EXPECT_EQ(c.kind, request->kind);
        EXPECT_EQ(c.fromWindow ? window.data() : nullptr, request->sender);
        EXPECT_FALSE(request->data.isValid());
    }
    EXPECT_EQ(3, requests.count());
    // A default request has kind 0, which differs from the three kinds above.
    EXPECT_EQ(0, DocumentDelegate().kind);

    QSignalSpy editor(window.data(), &ByteloupeDocument::sigShowScriptEditor);
    QSignalSpy grammar(window.data(), &ByteloupeDocument::sigNewGrammar);
    QSignalSpy open(window.data(), &ByteloupeDocument::sigOpenFile);
    ui->actionScript_Editor->trigger();
    ui->actionNew_grammar->trigger();
    ui->actionNew_file->trigger();
    ui->actionNew_diff->trigger();
    ui->actionOpen->trigger();  // cancelled
    // The first trigger had no queued file and sent nothing, so two triggers give a single signal.
    asker.files.push_back("/tmp/chosen.bin");
    ui->actionOpen->trigger();
    EXPECT_EQ(1, editor.count());
    EXPECT_EQ(1, grammar.count());
    EXPECT_EQ(1, services.newFiles);
    EXPECT_EQ(1, services.newDiffs);
    ASSERT_EQ(1, open.count());
    EXPECT_EQ("/tmp/chosen.bin", open.at(0).at(0).toString());

    ShowMenu(ui->menuOpen_recent);
    ui->actionClear->trigger();
    EXPECT_EQ(1, services.recentClears);
    // One fill comes from showing the menu, the other from clearing the list.
    EXPECT_EQ(2, services.recentMenuFills);
    ShowMenu(ui->menuGrammarDownload);
    EXPECT_EQ(1, services.downloadFills);

    UrlCatcher catcher;
    // Qt now calls open() on the catcher for https addresses, so no browser starts. The handler is
    // global and is unset again before the local catcher goes out of scope.
    QDesktopServices::setUrlHandler("https", &catcher, "open");
    ui->actionWeb_Site->trigger();
    ui->actionThe_grammar_page->trigger();
    QDesktopServices::unsetUrlHandler("https");
    EXPECT_EQ((QList<QUrl>{QUrl(ByteloupeDocument::webSiteUrl), QUrl(ByteloupeDocument::grammarPageUrl)}),
              catcher.opened);
}

TEST_F(DocumentTest, OpenInstalledListsTheCatalogue)
{
    QMenu *menu = window->form()->menuOpen_installed;
    ASSERT_EQ(RC_SUCCESS, FormatsCreate(&services.installed));
    ShowMenu(menu);
    // A catalogue without formats leaves the menu empty, with no placeholder entry.
    EXPECT_TRUE(menu->actions().isEmpty());

    for (const char *name : {"PNG image", "ZIP archive"}) {
        FORMAT_RECORD *record = nullptr;
        FORMAT_NAME *formatName = nullptr;
        FORMAT_GRAMMAR *grammar = nullptr;
        QKorvanithString longName(name), url(QString("/grammars/%1.grammar").arg(name));
        ASSERT_EQ(RC_SUCCESS, FormatCreate(&record));
        ASSERT_EQ(RC_SUCCESS, FormatNameCreate(&formatName));
        ASSERT_EQ(RC_SUCCESS, FormatNameSetLongName(formatName, longName.toHString()));
        // Built from the inside out: name and grammar are attached to the record, and the finished
        // record is added to the catalogue. Only the catalogue is destroyed at the end.
        ASSERT_EQ(RC_SUCCESS, FormatAddName(record, formatName));
        ASSERT_EQ(RC_SUCCESS, FormatGrammarCreate(&grammar));
        ASSERT_EQ(RC_SUCCESS, FormatGrammarSetURL(grammar, url.toHString()));
        ASSERT_EQ(RC_SUCCESS, FormatAddGrammar(record, grammar));
        ASSERT_EQ(RC_SUCCESS, FormatsAddFormat(services.installed, record));
    }
    // Two showings again, so a refill that kept old entries would list four.
    ShowMenu(menu);
    ShowMenu(menu);
    EXPECT_EQ((QStringList{"PNG image", "ZIP archive"}), MenuTexts(menu));
    QSignalSpy open(window.data(), &ByteloupeDocument::sigOpenFile);
    // Index 1 is "ZIP archive"; opening it sends the grammar's address, not the name shown in the
    // menu.
    menu->actions()[1]->trigger();
    ASSERT_EQ(1, open.count());
    EXPECT_EQ("/grammars/ZIP archive.grammar", open.at(0).at(0).toString());
    FormatsDestroy(services.installed);
}

TEST_F(DocumentTest, WindowMenuListsEachDocumentOnceAndActivatesIt)
{
    TestDocument other;
    auto *entry = new QAction("other", window);
    // The entry carries its document as a QObject pointer, which is how triggering it finds the
    // window to bring up.
    entry->setData(QVariant::fromValue<QObject *>(&other));
    services.windows = {entry};
    QMenu *menu = window->form()->menuWindow;
    ShowMenu(menu);
    ShowMenu(menu);
    // The document entries follow the fixed ones, and the second showing does not repeat them.
    EXPECT_EQ((QStringList{"Minimize", "-", "Show Welcome Panel", "-", "other"}), MenuTexts(menu));
    other.showMinimized();
    entry->trigger();
    // Activating a minimized document has to restore it as well.
    EXPECT_FALSE(other.windowState() & Qt::WindowMinimized);
}

TEST_F(DocumentTest, RenameMovesTheFileAndFollowsIt)
{
    WriteFile(file("before.bin"), "b");
    window->setWindowFilePath(file("before.bin"));
    // The answer is a bare name; the renamed file is expected in the folder of the old one.
    asker.files.push_back("after.bin");
    window->form()->actionRename->trigger();
    EXPECT_FALSE(QFile::exists(file("before.bin")));
    // The window follows the file to its new path, and the title checked next changes with it.
    EXPECT_EQ(QFileInfo(file("after.bin")).canonicalFilePath(), window->filePath());
    EXPECT_EQ("after.bin[*] - Byteloupe", window->windowTitle());
}

}  // namespace

#include "byteloupedocument_qttest.moc"
