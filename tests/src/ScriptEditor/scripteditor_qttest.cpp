// The script editor over a scripts folder of the test's own: global scripts
// listed by kind, added, renamed, edited, removed and saved as files with
// checked names; grammar scripts following grammar documents; the global
// collections that the document windows' Script menus list.
#include <QAction>
#include <QDir>
#include <QFocusEvent>
#include <QGuiApplication>
#include <QMenu>
#include <QScreen>
#include <QSignalSpy>
#include <QTest>
#include <QTextEdit>
#include <QTreeWidget>

#include <gtest/gtest.h>

#include "GrammarDocument.h"
#include "QKorvanithString.h"
#include "ScriptEditor.h"
#include "ScriptInfo.h"
#include "ScriptManager.h"
#include "documentservices.h"
#include "grammarmgr.h"
#include "qstring_printer.h"
#include "qt_test_support.h"
#include "scripted_asker.h"
#include "structurereader.h"
#include "testdocument.h"
#include "ui_ScriptEditor.h"
#include "ui_ScriptInfo.h"

namespace {

// Writes a script file into the scripts folder; the file is named after the
// script unless fileName says otherwise.
QString WriteScript(const QString &name, SCRIPT_ENGINE_TYPE language, SCRIPT_TYPE type, const char *source,
                    const QString &fileName = QString())
{
    // Builds the script through the engine's own calls and writes it out, so the editor meets a
    // file in the format it reads itself. The path is returned for later checks.
    HSCRIPT script = nullptr;
    EXPECT_EQ(RC_SUCCESS, ScriptCreate(&script));
    QKorvanithString text(name), code(QString::fromUtf8(source));
    EXPECT_EQ(RC_SUCCESS, ScriptSetName(script, text.toHString()));
    EXPECT_EQ(RC_SUCCESS, ScriptSetLanguage(script, language));
    EXPECT_EQ(RC_SUCCESS, ScriptSetType(script, type));
    EXPECT_EQ(RC_SUCCESS, ScriptSetSource(script, code.toHString()));
    // The default path comes from scriptPath(), the same function by which the tests look a
    // script's file up.
    const QString path = fileName.isEmpty() ? ScriptManager::scriptPath(name)
                                            : ScriptManager::scriptsFolder().absoluteFilePath(fileName);
    QKorvanithString target(path);
    EXPECT_EQ(RC_SUCCESS, ScriptWriteToFile(script, target.toHString()));
    // The handle was needed just for writing; from here on the script exists as a file.
    ScriptDestroy(script);
    return path;
}

// The name and source of a script file.
QPair<QString, QString> ReadScript(const QString &path)
{
    // Reads the file with a handle of its own, so the tests see what was stored on disk and not
    // what the editor holds in memory.
    HSCRIPT script = nullptr;
    EXPECT_EQ(RC_SUCCESS, ScriptCreate(&script));
    QKorvanithString target(path);
    HSTRING name = nullptr, source = nullptr;
    QPair<QString, QString> read;
    // The chain stops at the first failure and leaves both texts empty, so null handles are not
    // converted and a comparison with the expected source fails.
    if (ScriptReadFromFile(script, target.toHString(), nullptr) == RC_SUCCESS &&
        ScriptQueryName(script, &name) == RC_SUCCESS && ScriptQuerySource(script, &source) == RC_SUCCESS)
        read = {QKorvanithString(name), QKorvanithString(source)};
    // The name and source have become Qt strings by now, so nothing returned depends on the
    // script.
    ScriptDestroy(script);
    return read;
}

QStringList ScriptFiles()
{
    // Sorted by name, so that two listings taken at different times can be compared directly.
    QStringList files = ScriptManager::scriptsFolder().entryList(QDir::Files, QDir::Name);
    return files;
}

// Every item below parent as "text" lines, children indented.
QStringList TreeText(QTreeWidgetItem *parent, int depth = 0)
{
    // The parent itself is left out. Each level adds two spaces, so a folder with one script gives
    // "Data type" and then "  Pair".
    QStringList lines;
    for (int index = 0; index < parent->childCount(); index++) {
        lines << QString(depth * 2, QLatin1Char(' ')) + parent->child(index)->text(0);
        lines += TreeText(parent->child(index), depth + 1);
    }
    return lines;
}

QTreeWidgetItem *Find(ScriptEditor &editor, const QString &text)
{
    // Searches all levels for the exact text and takes the first hit, so a test has to keep the
    // names it looks up distinct. Null means not listed.
    const QList<QTreeWidgetItem *> found =
        editor.form()->treeWidgetScripts->findItems(text, Qt::MatchExactly | Qt::MatchRecursive);
    return found.isEmpty() ? nullptr : found.first();
}

int CollectionCount(ScriptEditor &editor, SCRIPT_TYPE kind)
{
    // Starts at -1, which no count can be, so a query that leaves it untouched does not pass for
    // an empty collection.
    int32 count = -1;
    EXPECT_EQ(RC_SUCCESS, ScriptCollectionQueryScriptCount(editor.globalScriptCollection(kind), &count));
    return count;
}

// Adds a script through the dialog as the user would: the current item
// decides where, the fields are typed, OK is pressed.
void AddThroughDialog(ScriptEditor &editor, QTreeWidgetItem *current, const QString &name,
                      const char *kind = nullptr, const char *language = "Lua")
{
    // Must come before the slot, which takes the place of the new script from the current item.
    editor.form()->treeWidgetScripts->setCurrentItem(current);
    editor.slotAddScriptClicked();
    ScriptInfo *dialog = editor.scriptInfoDialog();
    dialog->form()->nameLineEdit->setText(name);
    // setCurrentText() on a fixed list picks the matching entry and changes nothing when there is
    // none.
    dialog->form()->languageComboBox->setCurrentText(QString::fromLatin1(language));
    // Without a kind the box keeps what the dialog chose, as it must under a kind folder, where
    // the box is locked.
    if (kind) dialog->form()->typeComboBox->setCurrentText(QString::fromLatin1(kind));
    // The dialog does not block in its slots, so a refused name leaves it open when this returns
    // and the caller has to cancel it.
    dialog->slotOkClicked();
}

// The fixture grammar with one data-type script, registered with the manager.
HGRAMMAR ReadScriptsGrammar(HGRAMMARMGR manager)
{
    QKorvanithString path(QStringLiteral(BYTELOUPE_TEST_DATA "/grammars/python-scripts.grammar"));
    char version[GRAMMAR_VERSION_BUFFER_SIZE] = "";
    HGRAMMAR grammar = nullptr;
    // The caller gets a reference of its own and has to release it with GrammarDestroy().
    EXPECT_EQ(RC_SUCCESS, GrammarManagerReadFile(manager, version, path.toHString(), nullptr, &grammar));
    return grammar;
}

void FocusOut(QWidget *widget)
{
    // Sends the event straight to the widget, so its handling is finished on return and does not
    // depend on the window having the real focus.
    QFocusEvent event(QEvent::FocusOut);
    QCoreApplication::sendEvent(widget, &event);
}

class ScriptEditorTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Empties the folder before each test of the fixture. scriptsFolder() is called again
        // after the removal because the folder has to be there once more when the editor reads it.
        QDir folder = ScriptManager::scriptsFolder();
        ASSERT_TRUE(folder.removeRecursively());
        folder = ScriptManager::scriptsFolder();
        ASSERT_TRUE(folder.exists());
        ASSERT_TRUE(folder.absolutePath().startsWith(TestHome()));
    }
};

}  // namespace

TEST_F(ScriptEditorTest, GlobalScriptsAreListedByKindOnceAndFeedTheCollections)
{
    WriteScript("Alpha", SCRIPT_ENGINE_LUA, SCRIPT_TYPE_GENERIC, "print('a')");
    WriteScript("Beta", SCRIPT_ENGINE_PYTHON, SCRIPT_TYPE_FILE, "def processByteArray(a): pass");
    WriteScript("Gamma", SCRIPT_ENGINE_LUA, SCRIPT_TYPE_FILE, "function processByteArray(a) end");
    // Has the script extension but breaks off inside its first tag, so it must be skipped without
    // a tree entry. The text file below has the wrong extension.
    QFile junk(ScriptManager::scriptsFolder().absoluteFilePath("junk.script"));
    ASSERT_TRUE(junk.open(QIODevice::WriteOnly));
    junk.write("<script name='broken'");
    junk.close();
    QFile other(ScriptManager::scriptsFolder().absoluteFilePath("notes.txt"));
    ASSERT_TRUE(other.open(QIODevice::WriteOnly));
    other.close();

    ScriptEditor editor;
    // Connected before the first show, because showing the editor is what sends the request.
    QSignalSpy requests(&editor, &ScriptEditor::sigRequestGrammarsScriptCollection);
    editor.show();
    EXPECT_EQ(1, requests.size());
    QStringList tree = TreeText(editor.globalItem());
    tree.sort();  // the folder lists its files in its own order
    // A space sorts before letters, so the indented scripts come ahead of the folders. Sorting
    // hides which script belongs to which folder; the counts below settle that with two file
    // scripts and one generic one.
    EXPECT_EQ((QStringList{"  Alpha", "  Beta", "  Gamma", "File", "Generic"}), tree);
    EXPECT_EQ(2, CollectionCount(editor, SCRIPT_TYPE_FILE));
    EXPECT_EQ(1, CollectionCount(editor, SCRIPT_TYPE_GENERIC));
    // A kind without scripts still has a collection, which is empty. SCRIPT_TYPE_NONE and the
    // value 8 below have none and give null.
    EXPECT_EQ(0, CollectionCount(editor, SCRIPT_TYPE_SELECTION));
    EXPECT_EQ(nullptr, editor.globalScriptCollection(SCRIPT_TYPE_NONE));
    EXPECT_EQ(nullptr, editor.globalScriptCollection(SCRIPT_TYPE(8)));

    // The folder is read once; a later file arrives only when announced, once.
    const QString later = WriteScript("Delta", SCRIPT_ENGINE_LUA, SCRIPT_TYPE_GENERIC, "print('d')");
    editor.hide();
    editor.show();
    // The request for the grammars' scripts goes out again with this second show, although the
    // folder is not read again.
    EXPECT_EQ(2, requests.size());
    EXPECT_EQ(nullptr, Find(editor, "Delta"));
    // Announced twice with the same path: the second call must add neither a tree item nor a
    // collection entry, so Generic ends with Alpha and Delta.
    editor.slotScriptAdded(later);
    editor.slotScriptAdded(later);
    ASSERT_NE(nullptr, Find(editor, "Delta"));
    EXPECT_EQ(2, Find(editor, "Generic")->childCount());
    EXPECT_EQ(2, CollectionCount(editor, SCRIPT_TYPE_GENERIC));
}

// The editor keeps its size and place while hidden; opened again it comes
// back inside the screen's available area.
TEST_F(ScriptEditorTest, ReopenedEditorComesBackInsideTheScreen)
{
    // The part of the screen that the desktop leaves to windows, without task bars and the like.
    const QRect available = QGuiApplication::primaryScreen()->availableGeometry();
    struct Case {
        const char *what;
        QRect left;  // where the editor was when it was closed
    };
    // The first case starts 100 pixels above the bottom and is 400 high, so moving it up is
    // enough. The second is 200 pixels higher than the area, so it has to shrink as well.
    const Case cases[] = {
        {"past the bottom", QRect(available.left(), available.bottom() - 100, 600, 400)},
        {"taller than the screen", QRect(available.left(), available.top(), 600, available.height() + 200)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ScriptEditor editor;
        editor.bringToFront();
        // Sets the area inside the window frame, while the check below uses the frame's own
        // rectangle: the title bar and borders must fit the screen too.
        editor.setGeometry(c.left);
        editor.close();
        editor.bringToFront();
        EXPECT_TRUE(available.contains(editor.frameGeometry()))
            << editor.frameGeometry().y() << " + " << editor.frameGeometry().height();
    }
}

TEST_F(ScriptEditorTest, DocumentScriptMenusListTheGlobalScripts)
{
    WriteScript("Say hello", SCRIPT_ENGINE_LUA, SCRIPT_TYPE_GENERIC, "print('hello')");
    WriteScript("Only for files", SCRIPT_ENGINE_LUA, SCRIPT_TYPE_FILE, "");
    ScriptEditor editor;
    // The services a document window asks for, reduced to the global scripts. The constructor
    // makes the object the current one and the destructor takes it back. It is declared between
    // editor and document, so the document is destroyed first and the editor last, and neither
    // pointer dangles.
    struct Services : DocumentServices {
        ScriptEditor *editor;
        explicit Services(ScriptEditor *e) : editor(e) { DocumentServices::setCurrent(this); }
        ~Services() override { DocumentServices::setCurrent(nullptr); }
        void addRecentFile(const QString &) override {}
        void newFileDocument() override {}
        void newDiffDocument() override {}
        void fillRecentFilesMenu(QMenu *) override {}
        void clearRecentFiles() override {}
        QList<QAction *> windowMenuActions(ByteloupeDocument *) override { return {}; }
        HFORMATSREADER installedGrammars() override { return nullptr; }
        void fillDownloadMenu(QMenu *) override {}
        HSCRIPTCOLLECTION globalScriptCollection(SCRIPT_TYPE kind) override
        {
            return editor->globalScriptCollection(kind);
        }
    } services(&editor);
    TestDocument document;
    // Stands for opening the menu, which is when its entries are made. The editor is not shown in
    // this test, so its collections must be available without that.
    Q_EMIT document.form()->menuScript->aboutToShow();
    QStringList entries;
    for (QAction *action : document.form()->menuScript->actions())
        if (!action->isSeparator()) entries << action->text();
    EXPECT_TRUE(entries.contains("Say hello"));
    EXPECT_FALSE(entries.contains("Only for files"));
}

TEST_F(ScriptEditorTest, NewGlobalScriptsBecomeFilesUnderCheckedNames)
{
    // Occupies a name for the refusals below and makes sure that the File folder exists from the
    // start.
    WriteScript("Taken", SCRIPT_ENGINE_LUA, SCRIPT_TYPE_FILE, "");
    ScriptedAsker asker;
    ScriptEditor editor;
    editor.show();
    QTreeWidgetItem *fileFolder = Find(editor, "File");
    ASSERT_NE(nullptr, fileFolder);

    // From a kind folder the kind is fixed.
    editor.form()->treeWidgetScripts->setCurrentItem(fileFolder);
    editor.slotAddScriptClicked();
    EXPECT_FALSE(editor.scriptInfoDialog()->form()->typeComboBox->isEnabled());
    EXPECT_EQ(QStringLiteral("File"), editor.scriptInfoDialog()->form()->typeComboBox->currentText());
    editor.scriptInfoDialog()->slotCancelClicked();

    // Letters outside ASCII and a space are valid in a name; they must survive in the file's name
    // as well as in its content.
    AddThroughDialog(editor, fileFolder, QStringLiteral("Größe zählen"));
    const QString path = ScriptManager::scriptPath(QStringLiteral("Größe zählen"));
    ASSERT_TRUE(QFile::exists(path));
    EXPECT_EQ(QStringLiteral("Größe zählen"), ReadScript(path).first);
    EXPECT_TRUE(ReadScript(path).second.contains("hello byte array"));  // the Lua file template
    QTreeWidgetItem *item = Find(editor, QStringLiteral("Größe zählen"));
    ASSERT_NE(nullptr, item);
    EXPECT_EQ(fileFolder, item->parent());
    // The item carries the path of its file, so the tree entry and the file stay linked.
    EXPECT_EQ(path, item->data(0, ScriptEditor::FilePathRole).toString());
    EXPECT_EQ(2, CollectionCount(editor, SCRIPT_TYPE_FILE));
    // An accepted name raises no message.
    EXPECT_TRUE(asker.asked.empty());

    // From "Global" a new kind folder appears.
    AddThroughDialog(editor, editor.globalItem(), QStringLiteral("Pick"), "Selection", "Python");
    ASSERT_NE(nullptr, Find(editor, "Selection"));
    EXPECT_EQ(1, Find(editor, "Selection")->childCount());

    const QStringList before = ScriptFiles();
    // The name becomes a file name, so empty and blank ones, separators, dots at the start and a
    // name in use are turned down. "../up", for instance, would land outside the scripts folder.
    const char *const refused[] = {"", "  ", "a/b", "..", "../up", "x\\y", ".hidden", "Taken"};
    for (const char *name : refused) {
        SCOPED_TRACE(name);
        // Cleared in each round, so the count below means one message for this very name.
        asker.asked.clear();
        AddThroughDialog(editor, fileFolder, QString::fromUtf8(name));
        EXPECT_EQ(1u, asker.asked.size());
        EXPECT_TRUE(editor.scriptInfoDialog()->isNewScript());  // still waiting for a usable name
        // Ends the pending entry, so the next name starts from a fresh dialog.
        editor.scriptInfoDialog()->slotCancelClicked();
    }
    EXPECT_EQ(before, ScriptFiles());
    // The existing script still has its empty source; had the new one replaced it, the template's
    // text would be here.
    EXPECT_EQ(QStringLiteral(""), ReadScript(ScriptManager::scriptPath("Taken")).second);
    EXPECT_EQ(2, fileFolder->childCount());
}

TEST_F(ScriptEditorTest, RenamingAGlobalScriptMovesItsFileUnlessTheNameIsRefused)
{
    WriteScript("First", SCRIPT_ENGINE_LUA, SCRIPT_TYPE_GENERIC, "print(1)");
    // Its name is the one that later renames collide with.
    WriteScript("Second", SCRIPT_ENGINE_LUA, SCRIPT_TYPE_GENERIC, "print(2)");
    ScriptedAsker asker;
    ScriptEditor editor;
    editor.show();
    QSignalSpy renamed(&editor, &ScriptEditor::sigScriptNameChanged);
    QTreeWidgetItem *item = Find(editor, "First");
    ASSERT_NE(nullptr, item);
    editor.form()->treeWidgetScripts->setCurrentItem(item);

    // Changing the item's text is what editing it in the tree does, so the editor has to react by
    // moving the file.
    item->setText(0, QStringLiteral("Renamed"));
    EXPECT_FALSE(QFile::exists(ScriptManager::scriptPath("First")));
    EXPECT_EQ(qMakePair(QStringLiteral("Renamed"), QStringLiteral("print(1)")),
              ReadScript(ScriptManager::scriptPath("Renamed")));
    // The stored path has to move along, or the item would go on pointing to a file that no longer
    // exists.
    EXPECT_EQ(ScriptManager::scriptPath("Renamed"), item->data(0, ScriptEditor::FilePathRole).toString());
    ASSERT_EQ(1, renamed.size());
    EXPECT_EQ(QStringLiteral("Renamed"), renamed[0][1].toString());

    // Each refusal puts the old text back. That is itself a change of the item, yet it must not
    // start another check: one message is expected, not two.
    for (const char *name : {"Second", "../Second", "a/b", ""}) {
        SCOPED_TRACE(name);
        asker.asked.clear();
        item->setText(0, QString::fromUtf8(name));
        EXPECT_EQ(QStringLiteral("Renamed"), item->text(0));
        EXPECT_EQ(1u, asker.asked.size());
    }
    // Still the one signal from the accepted name; refusals are not announced.
    EXPECT_EQ(1, renamed.size());
    // The collision with "Second" must not have overwritten that file.
    EXPECT_EQ(qMakePair(QStringLiteral("Second"), QStringLiteral("print(2)")),
              ReadScript(ScriptManager::scriptPath("Second")));

    // Through the dialog: the same check, then the same move.
    editor.slotScriptInfoClicked();
    editor.scriptInfoDialog()->form()->nameLineEdit->setText(QStringLiteral("Second"));
    asker.asked.clear();
    editor.scriptInfoDialog()->slotOkClicked();
    EXPECT_EQ(1u, asker.asked.size());
    // The refused OK left the dialog open on the same script, so a better name can be typed
    // straight away.
    editor.scriptInfoDialog()->form()->nameLineEdit->setText(QStringLiteral("Third"));
    editor.scriptInfoDialog()->slotOkClicked();
    EXPECT_EQ(QStringLiteral("Third"), item->text(0));
    // Neither "First" nor "Renamed" is left over: each rename moved the file instead of copying
    // it.
    EXPECT_EQ((QStringList{"Second.script", "Third.script"}), ScriptFiles());
    EXPECT_EQ(2, renamed.size());
}

TEST_F(ScriptEditorTest, EditedSourceIsSavedWhenTheEditorLosesFocus)
{
    const QString path = WriteScript("Edit me", SCRIPT_ENGINE_PYTHON, SCRIPT_TYPE_GENERIC, "print('old')");
    ScriptEditor editor;
    editor.show();
    QAction *info = editor.form()->actionScriptInfo;
    // The action needs a script. It is off while nothing is current and, below, while a folder is.
    EXPECT_FALSE(info->isEnabled());
    editor.form()->treeWidgetScripts->setCurrentItem(Find(editor, "Generic"));
    EXPECT_FALSE(info->isEnabled());
    editor.form()->treeWidgetScripts->setCurrentItem(Find(editor, "Edit me"));
    EXPECT_TRUE(info->isEnabled());
    EXPECT_EQ(QStringLiteral("print('old')"), editor.form()->textEditEditor->toPlainText());

    // Changing the text writes nothing yet; the loss of focus does. The check mark shows that
    // characters outside ASCII survive the trip through the file.
    editor.form()->textEditEditor->setPlainText(QStringLiteral("print('new ✓')"));
    FocusOut(editor.form()->textEditEditor);
    EXPECT_EQ(QStringLiteral("print('new ✓')"), ReadScript(path).second);
    // Leaving while a folder is current changes nothing.
    editor.form()->treeWidgetScripts->setCurrentItem(Find(editor, "Generic"));
    // With a folder current this text belongs to no script, and it must not end up in the one that
    // was current before.
    editor.form()->textEditEditor->setPlainText(QStringLiteral("lost"));
    FocusOut(editor.form()->textEditEditor);
    EXPECT_EQ(QStringLiteral("print('new ✓')"), ReadScript(path).second);
}

TEST_F(ScriptEditorTest, RemovingAsksFirstAndDropsTheFileAndTheEmptyFolder)
{
    // The one script of its kind, so removing it leaves its folder empty.
    const QString path = WriteScript("Doomed", SCRIPT_ENGINE_LUA, SCRIPT_TYPE_SELECTION, "");
    ScriptedAsker asker;
    ScriptEditor editor;
    editor.show();
    editor.form()->treeWidgetScripts->setCurrentItem(Find(editor, "Doomed"));
    // The answer has to be in place before the slot runs, because the question is asked within
    // that call.
    asker.buttons = {QMessageBox::No};
    editor.slotRemoveScript();
    ASSERT_EQ(1u, asker.asked.size());
    EXPECT_EQ(Asker::Question, asker.asked[0].kind);
    EXPECT_TRUE(asker.asked[0].text.contains("Doomed"));
    EXPECT_TRUE(QFile::exists(path));
    EXPECT_NE(nullptr, Find(editor, "Doomed"));
    EXPECT_EQ(1, CollectionCount(editor, SCRIPT_TYPE_SELECTION));

    asker.buttons = {QMessageBox::Yes};
    // After the refusal the item is still current, so this call concerns the same script.
    editor.slotRemoveScript();
    EXPECT_FALSE(QFile::exists(path));
    EXPECT_EQ(nullptr, Find(editor, "Doomed"));
    EXPECT_EQ(nullptr, Find(editor, "Selection"));
    // The kind's collection outlives its last script and is then empty.
    EXPECT_EQ(0, CollectionCount(editor, SCRIPT_TYPE_SELECTION));
}

TEST_F(ScriptEditorTest, GrammarScriptsFollowGrammarDocuments)
{
    HGRAMMARMGR manager = nullptr;
    ASSERT_EQ(RC_SUCCESS, GrammarManagerCreate(&manager));
    HGRAMMAR grammar = ReadScriptsGrammar(manager);
    ASSERT_NE(nullptr, grammar);
    ScriptedAsker asker;
    {
        // The inner block ends the editor and the document before the grammar and its manager are
        // torn down below.
        GrammarDocument document(nullptr, grammar);
        ScriptEditor editor;
        QSignalSpy added(&editor, &ScriptEditor::sigGrammarAddScript);
        QSignalSpy removed(&editor, &ScriptEditor::sigGrammarRemoveScript);
        QSignalSpy results(&editor, &ScriptEditor::sigProcResultsScriptAdded);
        editor.show();
        editor.slotGrammarOpened(document.grammar());
        editor.slotGrammarOpened(document.grammar());  // listed once
        QTreeWidgetItem *grammarItem = Find(editor, "Python scripts");
        ASSERT_NE(nullptr, grammarItem);
        EXPECT_EQ((QStringList{"Data type", "  Pair"}), TreeText(grammarItem));

        // A new grammar script goes to the controller, not to a file.
        const QStringList files = ScriptFiles();
        // The slash is refused for a global script but accepted here, as this name does not become
        // a file name.
        AddThroughDialog(editor, grammarItem, QStringLiteral("any/name"), "Process Results");
        EXPECT_EQ(files, ScriptFiles());
        ASSERT_EQ(1, added.size());
        // The signal names the grammar by its text, while the results signal below carries the
        // handle.
        EXPECT_EQ(QStringLiteral("Python scripts"), added[0][0].toString());
        ASSERT_EQ(1, results.size());
        EXPECT_EQ(document.grammar(), results[0][0].value<HGRAMMAR>());
        // A script of a grammar does not show up in the global collection of the same kind.
        EXPECT_EQ(0, CollectionCount(editor, SCRIPT_TYPE_PROCESS_RESULTS));

        // A results script asked for by a file window is placed under its grammar.
        editor.slotCreateResultsScript(document.grammar());
        // The slot opens the dialog with the kind already chosen and locked, as adding from a kind
        // folder does.
        EXPECT_EQ(QStringLiteral("Process Results"), editor.scriptInfoDialog()->form()->typeComboBox->currentText());
        EXPECT_FALSE(editor.scriptInfoDialog()->form()->typeComboBox->isEnabled());
        editor.scriptInfoDialog()->form()->nameLineEdit->setText(QStringLiteral("Results two"));
        editor.scriptInfoDialog()->slotOkClicked();
        EXPECT_EQ(2, results.size());
        // Both results scripts share one kind folder: the second use finds the folder of the
        // first.
        EXPECT_EQ(2, Find(editor, "Process Results")->childCount());

        editor.form()->treeWidgetScripts->setCurrentItem(Find(editor, "Pair"));
        asker.buttons = {QMessageBox::Yes};
        editor.slotRemoveScript();
        ASSERT_EQ(1, removed.size());
        EXPECT_EQ(QStringLiteral("Python scripts"), removed[0][0].toString());
        // "Pair" was the last script of its kind in this grammar, so its folder goes too.
        EXPECT_EQ(nullptr, Find(editor, "Data type"));

        editor.slotGrammarNameChanged(&document, QStringLiteral("Renamed grammar"));
        // The item found earlier is still the grammar's: it is given a new text and not built
        // anew.
        EXPECT_EQ(QStringLiteral("Renamed grammar"), grammarItem->text(0));
        editor.slotGrammarClosed(document.grammar());
        // With the grammar closed just the "Global" item is left at the top level.
        EXPECT_EQ(1, editor.form()->treeWidgetScripts->topLevelItemCount());
    }
    // The grammar leaves the manager while both still exist; then the test's reference is
    // released, and the manager goes last.
    GrammarManagerUnregisterGrammar(manager, nullptr, grammar);
    GrammarDestroy(grammar, nullptr);
    GrammarManagerDestroy(manager);
}

// The info dialog may be open about a grammar, or one of its scripts, when
// the grammar's window closes: the grammar and its scripts go, and so does
// the dialog, so that no later OK reaches them.
TEST_F(ScriptEditorTest, TheInfoDialogFollowsTheClosingOfItsGrammarsWindow)
{
    // The dialog can depend on the grammar in two ways: through the handle under which a new
    // script would be stored, or through an existing script that the grammar owns.
    enum Use { NewScript, ExistingScript };
    for (Use use : {NewScript, ExistingScript}) {
        SCOPED_TRACE(use);
        HGRAMMARMGR manager = nullptr;
        ASSERT_EQ(RC_SUCCESS, GrammarManagerCreate(&manager));
        HGRAMMAR grammar = ReadScriptsGrammar(manager);
        ASSERT_NE(nullptr, grammar);
        ScriptedAsker asker;
        ScriptEditor editor;
        // Made with new because the test itself deletes it later, in the middle of the editor's
        // life.
        auto *document = new GrammarDocument(nullptr, grammar);
        // The grammar goes with its window: the test's reference is dropped now.
        GrammarDestroy(grammar, nullptr);
        editor.show();
        editor.slotGrammarOpened(grammar);
        // What the controller does with a new results script: it reads the grammar's name.
        QStringList names;
        QObject::connect(&editor, &ScriptEditor::sigProcResultsScriptAdded, [&names](HGRAMMAR added, HSCRIPT) {
            HSTRING name = nullptr;
            if (GrammarQueryName(added, &name) == RC_SUCCESS) names << QKorvanithString(name);
        });
        // The dialog is fetched once and reused after the closing, so the checks below concern the
        // very object that was open.
        ScriptInfo *dialog = editor.scriptInfoDialog();
        QSignalSpy edited(dialog, &ScriptInfo::sigScriptEdited);
        if (use == NewScript) {
            editor.form()->treeWidgetScripts->setCurrentItem(Find(editor, "Python scripts"));
            // The kind is passed along here, so the dialog starts with it instead of deriving it
            // from the current item.
            editor.slotAddScriptClicked(SCRIPT_TYPE_PROCESS_RESULTS);
            EXPECT_EQ(grammar, dialog->grammar());
        } else {
            editor.form()->treeWidgetScripts->setCurrentItem(Find(editor, "Pair"));
            editor.slotScriptInfoClicked();
            ASSERT_NE(nullptr, dialog->script());
        }
        ASSERT_TRUE(dialog->isVisible());

        // The controller announces the closing from the window's destructor.
        QObject::connect(document, &ByteloupeDocument::sigDocumentClosed,
                         [&editor, grammar](ByteloupeDocument *) { editor.slotGrammarClosed(grammar); });
        // The destructor sends the closed signal, so the editor drops the grammar within this
        // statement and the checks below need no waiting.
        delete document;
        EXPECT_FALSE(dialog->isVisible());
        EXPECT_EQ(nullptr, dialog->grammar());
        EXPECT_EQ(nullptr, dialog->script());

        // An OK that still arrives stores and announces nothing.
        dialog->form()->nameLineEdit->setText(QStringLiteral("Late"));
        // Called directly although the dialog is hidden. With its grammar and script cleared it
        // has nothing to store to, so neither signal may appear.
        dialog->slotOkClicked();
        EXPECT_TRUE(names.isEmpty());
        EXPECT_EQ(0, edited.size());
        EXPECT_EQ(1, editor.form()->treeWidgetScripts->topLevelItemCount());
        // Just the manager is left to destroy: the grammar went with its document, unlike in the
        // test above, which kept its own reference.
        GrammarManagerDestroy(manager);
    }
}

TEST_F(ScriptEditorTest, ContextMenusAndCtrlW)
{
    WriteScript("Menu", SCRIPT_ENGINE_LUA, SCRIPT_TYPE_GENERIC, "");
    ScriptEditor editor;
    editor.show();
    struct Case {
        QTreeWidgetItem *item;
        QStringList entries;
    };
    // A script can be edited or removed, while folders and the "Global" item offer adding.
    const Case cases[] = {
        {Find(editor, "Menu"), {"Edit Script Info", "Remove script"}},
        {Find(editor, "Generic"), {"Add script"}},
        {editor.globalItem(), {"Add script"}},
    };
    for (const Case &c : cases) {
        // Each call builds a new menu that belongs to the caller, hence the delete at the end of
        // the loop.
        QMenu *menu = editor.contextMenuFor(c.item);
        QStringList entries;
        for (QAction *action : menu->actions()) entries << action->text();
        EXPECT_EQ(c.entries, entries);
        delete menu;
    }
    // Stands for a click beside the items, where there is no menu.
    EXPECT_EQ(nullptr, editor.contextMenuFor(nullptr));
    // "Add script" on a kind folder fixes the kind.
    QMenu *menu = editor.contextMenuFor(Find(editor, "Generic"));
    // The first entry is "Add script", as the table above shows. Triggering it directly spares
    // opening the menu, which would wait for the user.
    menu->actions()[0]->trigger();
    EXPECT_EQ(QStringLiteral("Generic"), editor.scriptInfoDialog()->form()->typeComboBox->currentText());
    EXPECT_FALSE(editor.scriptInfoDialog()->form()->typeComboBox->isEnabled());
    editor.scriptInfoDialog()->slotCancelClicked();
    delete menu;

    QTest::keyClick(&editor, Qt::Key_W, Qt::ControlModifier);
    EXPECT_FALSE(editor.isVisible());
    editor.bringToFront();
    EXPECT_TRUE(editor.isVisible());
    // Closing by the shortcut hides the editor without clearing it, so its tree is still filled
    // when it comes back.
    EXPECT_NE(nullptr, Find(editor, "Menu"));
}
