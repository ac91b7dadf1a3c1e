/*
 * Keeps a tree of scripts in step with the engine's script objects, the files of the global
 * scripts and the open grammars. Items carry handles and file paths in their data roles; depth
 * tells what a script belongs to: script, then kind folder, then Global or a grammar. Global
 * scripts are read on first need and their changes written to their files, while scripts added to
 * or removed from a grammar are announced by signals. One reused dialog creates and edits scripts,
 * and its signals lead back into the tree. Adding, editing and removing act on the tree's current
 * item, so that must be right before they run.
 */
#include "ScriptEditor.h"

#include <QDir>
#include <QFile>
#include <QKeyEvent>
#include <QMenu>

#include "Asker.h"
#include "ClassDocumentation.h"
#include "GrammarDocument.h"
#include "LogModel.h"
#include "QKorvanithString.h"
#include "ScriptInfo.h"
#include "ScriptManager.h"
#include "WindowPlacement.h"
#include "gio.h"
#include "giofile.h"
#include "sem.h"
#include "trace.h"
#include "ui_ScriptEditor.h"

static const char TRACE_MODULE[] = "src/ScriptEditor/ScriptEditor";

namespace {

// Reports a failed code and turns it into false, so calls can be chained with && and stop at the
// first failure. Where the result is dropped, the call is made for the report alone.
bool Succeeded(RC rc)
{
    if (rc == RC_SUCCESS) return true;
    REPORT_RC(rc);
    return false;
}

// The handle travels as a void pointer in the item's data, and the item does not own it. An item
// without the role, such as a kind folder, gives null, as does a null item.
HSCRIPT ItemScript(const QTreeWidgetItem *item)
{
    return item ? static_cast<HSCRIPT>(item->data(0, ScriptEditor::ScriptRole).value<void *>()) : nullptr;
}

// Grammar items are found again by this handle rather than by their text, which changes when the
// grammar is renamed.
HGRAMMAR ItemGrammar(const QTreeWidgetItem *item)
{
    return item ? static_cast<HGRAMMAR>(item->data(0, ScriptEditor::GrammarRole).value<void *>()) : nullptr;
}

// An empty result means that the query failed or that the name itself is empty; callers do not
// tell the two apart.
QString ScriptName(HSCRIPT script)
{
    HSTRING name = nullptr;
    if (!Succeeded(ScriptQueryName(script, &name))) return QString();
    return QKorvanithString(name);
}

}  // namespace

LogViewStdout::~LogViewStdout() = default;

// The signals are connected before the log is set up, and the first log step that fails ends the
// constructor: Global is then not put in the tree and scriptManager_ stays null.
ScriptEditor::ScriptEditor(QWidget *parent)
    : QMainWindow(parent), form_(new Ui::ScriptEditor), logModel_(new LogModel), logView_(new LogViewStdout(logModel_))
{
    // Registers the compiled resource by name before the form is set up; resources linked in from
    // a static library are not reliably registered without this.
    Q_INIT_RESOURCE(ScriptEditor);
    form_->setupUi(this);
    // Stops QMainWindow from offering its built-in menu of toolbars and docks; the scripts tree
    // gets its own policy below.
    setContextMenuPolicy(Qt::NoContextMenu);
    // The filter is what saves edited source: eventFilter stores the text when the editor loses
    // focus.
    form_->textEditEditor->installEventFilter(this);
    form_->actionScriptInfo->setEnabled(false);
    globalItem_ = new QTreeWidgetItem(QStringList{tr("Global")}, GlobalItem);

    QTreeWidget *scripts = form_->treeWidgetScripts;
    scripts->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(scripts, &QTreeWidget::itemPressed, this, &ScriptEditor::slotScriptItemPressed);
    connect(form_->treeWidgetClasses, &QTreeWidget::itemPressed, this, &ScriptEditor::slotClassItemPressed);
    // The lambda drops the action's checked flag, so the slot runs with its default kind,
    // SCRIPT_TYPE_NONE, which means no kind was asked for.
    connect(form_->actionAddScript, &QAction::triggered, this, [this] { slotAddScriptClicked(); });
    connect(form_->actionScriptInfo, &QAction::triggered, this, &ScriptEditor::slotScriptInfoClicked);
    connect(scripts, &QWidget::customContextMenuRequested, this, &ScriptEditor::slotContextMenuReq);
    connect(scripts, &QTreeWidget::currentItemChanged, this, &ScriptEditor::slotScriptsCurrentItemChanged);
    connect(form_->treeWidgetClasses, &QTreeWidget::currentItemChanged, this,
            &ScriptEditor::slotClassesCurrentItemChanged);
    connect(scripts, &QTreeWidget::itemDoubleClicked, this, &ScriptEditor::slotScriptsItemDoubleClicked);
    // Fires for an edit in the tree and equally for setText or setData from code on an item in the
    // tree. Code that must not start a rename has to block the tree's signals first.
    connect(scripts, &QTreeWidget::itemChanged, this, &ScriptEditor::slotScriptItemChanged);

    // The order matters: the source and the model's destination are attached to a log that must
    // exist by then, and && skips the later steps once one has failed.
    if (!Succeeded(LogCreate(&log_)) || !Succeeded(LogSetSeverityMask(log_, 0x4000003F)) ||
        !Succeeded(LogSrcCreate(&logSource_)) || !Succeeded(LogAttachSrc(log_, logSource_)) ||
        !Succeeded(LogAttachDest(log_, logModel_->logDestination())))
        return;
    // From here the tree owns the item. It must be inserted before it is expanded, because
    // expansion is kept by the tree and has no effect on a detached item.
    scripts->insertTopLevelItem(0, globalItem_);
    globalItem_->setExpanded(true);
    scriptManager_ = ScriptManager::instance();
}

// Deleting form_ frees only the struct of pointers; the widgets are children of the window and go
// with the base class. The collections are destroyed before the scripts they list, and the log
// view before the model it was built on.
ScriptEditor::~ScriptEditor()
{
    // The editor's widgets outlive this body; their last focus changes must
    // not reach the write-back.
    form_->textEditEditor->removeEventFilter(this);
    delete form_;
    // The dialog was given log_, so it goes before the log does. Deleting it here also takes it
    // off the window's list of children, so it is not deleted twice.
    delete dialog_;
    for (HSCRIPTCOLLECTION &collection : collections_)
        if (collection && !Succeeded(ScriptCollectionDestroy(collection))) collection = nullptr;
    for (HSCRIPT script : ownedScripts_)
        if (ScriptDestroy(script) != RC_SUCCESS)
            TraceFatal(nullptr, TRACE_MODULE, __LINE__, "Error destroying '%s' by '%s'", "script", "ScriptDestroy");
    if (log_ && LogDestroy(log_) != RC_SUCCESS)
        TraceFatal(nullptr, TRACE_MODULE, __LINE__, "Error destroying '%s' by '%s'", "log", "LogDestroy");
    if (logSource_ && LogSrcDestroy(logSource_) != RC_SUCCESS)
        TraceFatal(nullptr, TRACE_MODULE, __LINE__, "Error destroying '%s' by '%s'", "log source", "LogSrcDestroy");
    delete logView_;
    delete logModel_;
    delete classes_;
}

// The kind's number is the index into the table: 4 gives "Process Results", while -1 and 8 give an
// empty string. slotScriptAdded compares folder labels with this text, so both must come from
// here.
QString ScriptEditor::scriptTypeName(int kind)
{
    static const char *const names[] = {"None", "Generic", "Grammar", "File", "Process Results", "Element",
                                        "Data type", "Selection"};
    if (kind < 0 || kind > 7) return QString();
    return tr(names[kind]);
}

void ScriptEditor::bringToFront()
{
    // Has to be read before show(), after which the window would count as visible and would not be
    // placed.
    const bool opening = !isVisible();
    raise();
    activateWindow();
    show();
    // An editor that opens does so inside the screen, whatever size or
    // place it had when it was closed (its frame is known once shown).
    if (opening) PlaceInsideScreen(this);
}

// Made on first use and then kept, so whatever a caller sets on it lasts until the next caller
// changes it. Callers must therefore set every property they depend on before each open().
ScriptInfo *ScriptEditor::scriptInfoDialog()
{
    if (!dialog_) {
        dialog_ = new ScriptInfo(log_, this);
        dialog_->setWindowModality(Qt::WindowModal);
        // The cast picks the overload taking a script and a grammar; another slotScriptAdded takes
        // a file path.
        connect(dialog_, &ScriptInfo::sigScriptAdded, this,
                static_cast<void (ScriptEditor::*)(HSCRIPT, HGRAMMAR)>(&ScriptEditor::slotScriptAdded));
        connect(dialog_, &ScriptInfo::sigScriptEdited, this, &ScriptEditor::slotScriptEdited);
    }
    return dialog_;
}

// Loading calls back into this method through addScriptFile and addScriptItem. The globalsLoading_
// test lets those inner calls go straight to the collection instead of starting a second load.
HSCRIPTCOLLECTION ScriptEditor::globalScriptCollection(SCRIPT_TYPE kind)
{
    if (kind < SCRIPT_TYPE_GENERIC || kind > SCRIPT_TYPE_SELECTION) {
        TraceFatal(nullptr, TRACE_MODULE, __LINE__, "Unknown script type '%d'", int(kind));
        return nullptr;
    }
    if (!globalsLoaded_ && !globalsLoading_) loadGlobalScripts();
    HSCRIPTCOLLECTION &collection = collections_[kind];
    // The reference points into collections_, so a new collection is kept for later calls. If its
    // type cannot be set it is destroyed and the slot cleared, and the next call tries again.
    if (!collection && Succeeded(ScriptCollectionCreate(&collection)) &&
        !Succeeded(ScriptCollectionSetType(collection, kind))) {
        ScriptCollectionDestroy(collection);
        collection = nullptr;
    }
    return collection;
}

// Classes and global scripts are loaded once, but the grammars are asked for at each show.
// Repeated answers do no harm, since slotGrammarOpened skips scripts that are already listed.
void ScriptEditor::showEvent(QShowEvent *event)
{
    if (!classesFilled_) fillClassTree();
    if (!globalsLoaded_) loadGlobalScripts();
    Q_EMIT sigRequestGrammarsScriptCollection();
    QMainWindow::showEvent(event);
}

void ScriptEditor::keyPressEvent(QKeyEvent *event)
{
    // The modifiers must be exactly Ctrl, so Ctrl+Shift+W is not taken. Other keys are ignored
    // here, which passes them on to a parent widget if there is one.
    if (event->key() == Qt::Key_W && event->modifiers() == Qt::ControlModifier) {
        close();
        return;
    }
    event->ignore();
}

// ------------------------------------------------------------ global scripts

void ScriptEditor::loadGlobalScripts()
{
    // Runs once. globalsLoading_ is set for the whole loop, because addScriptFile would otherwise
    // start loading again from inside it; globalsLoaded_ is set only at the end.
    if (globalsLoaded_ || globalsLoading_) return;
    globalsLoading_ = true;
    qDeleteAll(globalItem_->takeChildren());
    const QDir folder = ScriptManager::scriptsFolder();
    for (const QFileInfo &entry :
         folder.entryInfoList(QStringList{QStringLiteral("*.script")}, QDir::Files, QDir::NoSort))
        addScriptFile(entry.absoluteFilePath());
    globalsLoading_ = false;
    globalsLoaded_ = true;
}

void ScriptEditor::slotScriptAdded(QString path)
{
    addScriptFile(path);
}

// Reads one file into a new script and lists it under Global by its kind. A file that cannot be
// read, or whose kind cannot be queried, leaves no script and no item behind.
void ScriptEditor::addScriptFile(const QString &path)
{
    // The folder must be read before a single file is added, because the load clears everything
    // under Global. If the load already lists this file, the path test below catches the
    // duplicate.
    if (!globalsLoaded_ && !globalsLoading_) loadGlobalScripts();
    HSCRIPT script = nullptr;
    if (!Succeeded(ScriptCreate(&script))) return;
    QKorvanithString filePath(path);
    SCRIPT_TYPE kind = SCRIPT_TYPE_NONE;
    if (!Succeeded(ScriptReadFromFile(script, filePath.toHString(), log_)) ||
        !Succeeded(ScriptQueryType(script, &kind))) {
        ScriptDestroy(script);
        return;
    }
    QTreeWidgetItem *folder = kindItem(globalItem_, kind);
    // Paths are compared as plain strings, and the loader stores absolute ones. A caller has to
    // use the same spelling for a file to be recognised as listed.
    for (int index = 0; index < folder->childCount(); index++)
        if (folder->child(index)->data(0, FilePathRole).toString() == path) {
            ScriptDestroy(script);  // listed already; the listed script stays as it is
            return;
        }
    // Recorded before the item is made, so the destructor releases the script even if
    // addScriptItem refuses it.
    ownedScripts_ << script;
    addScriptItem(script, folder, path);
}

// The path decides what the script is: with one it is global and joins the collection of its kind,
// and with an empty one it belongs to a grammar and touches no collection. The data is set while
// the item is still outside the tree, so no itemChanged is sent for it.
void ScriptEditor::addScriptItem(HSCRIPT script, QTreeWidgetItem *folder, const QString &path)
{
    QTreeWidgetItem *item = new QTreeWidgetItem(QStringList{ScriptName(script)}, ScriptItem);
    item->setFlags(Qt::ItemIsSelectable | Qt::ItemIsEditable | Qt::ItemIsEnabled);
    item->setData(0, ScriptRole, QVariant::fromValue<void *>(script));
    if (!path.isEmpty()) {
        item->setData(0, FilePathRole, path);
        SCRIPT_TYPE kind = SCRIPT_TYPE_NONE;
        ScriptQueryType(script, &kind);
        // SCRIPT_TYPE_NONE has no collection and is kept away from globalScriptCollection, which
        // treats it as an unknown type. kind also stays NONE when the query above fails.
        HSCRIPTCOLLECTION collection = kind == SCRIPT_TYPE_NONE ? nullptr : globalScriptCollection(kind);
        // The collection comes first and the tree second, so a global script shown in the tree is
        // also in a collection.
        if (!collection || !Succeeded(ScriptCollectionAddScript(collection, script))) {
            if (!collection) REPORT_RC(RC_INVALID_PARAMETER);
            delete item;
            return;
        }
    }
    const QSignalBlocker blocker(form_->treeWidgetScripts);
    folder->addChild(item);
}

// Folders are found by the kind number in their data, not by their translated label. A new one is
// expanded only after it has joined the tree.
QTreeWidgetItem *ScriptEditor::kindItem(QTreeWidgetItem *parent, SCRIPT_TYPE kind)
{
    for (int index = 0; index < parent->childCount(); index++)
        if (parent->child(index)->data(0, ScriptKindRole).toInt() == int(kind)) return parent->child(index);
    QTreeWidgetItem *folder = new QTreeWidgetItem(QStringList{scriptTypeName(kind)}, KindItem);
    folder->setData(0, ScriptKindRole, int(kind));
    const QSignalBlocker blocker(form_->treeWidgetScripts);
    parent->addChild(folder);
    folder->setExpanded(true);
    return folder;
}

// Counts levels: a script item's parent is its kind folder and the folder's parent is Global or a
// grammar. Folders, top level items and null give false.
bool ScriptEditor::isGlobal(QTreeWidgetItem *item) const
{
    return item && item->type() == ScriptItem && item->parent() && item->parent()->parent() == globalItem_;
}

// The name is checked before a path is built from it. A script may keep its own file: with self
// ending in "sum.script", the name "sum" passes, while "mean" is refused if "mean.script" exists.
// An empty self, used for new scripts, refuses every name whose file exists.
QString ScriptEditor::globalNameProblem(const QString &name, const QString &self) const
{
    const QString why = ScriptManager::nameProblem(name);
    if (!why.isEmpty()) return why;
    const QString path = ScriptManager::scriptPath(name);
    if (path != self && QFileInfo::exists(path))
        return tr("A script named '%1' exists already in '%2'.").arg(name, ScriptManager::scriptsFolder().path());
    return QString();
}

// Does nothing for an item without a path, so eventFilter can call it for grammar scripts as well.
// A failed write is reported but not returned.
void ScriptEditor::writeGlobalScript(QTreeWidgetItem *item)
{
    QKorvanithString path(item->data(0, FilePathRole).toString());
    if (!path.isEmpty()) Succeeded(ScriptWriteToFile(ItemScript(item), path.toHString()));
}

// Writes the new file before removing the old one, so a failed write leaves the old file and the
// item's path as they were. An unchanged path returns true at once, without writing.
bool ScriptEditor::moveGlobalFile(QTreeWidgetItem *item, const QString &name)
{
    const QString oldPath = item->data(0, FilePathRole).toString();
    const QString newPath = ScriptManager::scriptPath(name);
    if (newPath == oldPath) return true;
    QKorvanithString target(newPath);
    if (!Succeeded(ScriptWriteToFile(ItemScript(item), target.toHString()))) return false;
    if (!oldPath.isEmpty()) QFile::remove(oldPath);
    // Changing the path role would send itemChanged and run slotScriptItemChanged, the caller, a
    // second time.
    const QSignalBlocker blocker(form_->treeWidgetScripts);
    item->setData(0, FilePathRole, newPath);
    return true;
}

// ------------------------------------------------------------ grammar scripts

void ScriptEditor::slotGrammarOpened(HGRAMMAR grammar)
{
    // Can be called again for a listed grammar: it reuses the top level item, matched by name
    // without regard to case, and adds only scripts not yet shown.
    if (!grammar) return;
    // The array's items are ours to free; the collections are the grammar's.
    struct Collections : SCRIPT_COLLECTION_ARRAY {
        // Zeroes the plain struct, so an early return does not hand an indeterminate pointer to
        // MemoryFree.
        Collections() : SCRIPT_COLLECTION_ARRAY() {}
        ~Collections() { MemoryFree(items); }
    } collections;
    HSTRING nameString = nullptr;
    if (!Succeeded(GrammarQueryScriptCollections(grammar, &collections)) ||
        !Succeeded(GrammarQueryName(grammar, &nameString)))
        return;
    const QString name = QKorvanithString(nameString);
    QTreeWidget *tree = form_->treeWidgetScripts;
    QTreeWidgetItem *grammarItem = nullptr;
    for (int index = 0; index < tree->topLevelItemCount() && !grammarItem; index++)
        if (tree->topLevelItem(index)->text(0).compare(name, Qt::CaseInsensitive) == 0)
            grammarItem = tree->topLevelItem(index);
    const QSignalBlocker blocker(tree);
    if (!grammarItem) {
        grammarItem = new QTreeWidgetItem(QStringList{name}, GrammarItem);
        grammarItem->setData(0, GrammarRole, QVariant::fromValue<void *>(grammar));
        tree->addTopLevelItem(grammarItem);
        grammarItem->setExpanded(true);
    }
    for (int c = 0; c < collections.count; c++) {
        HSCRIPTCOLLECTION collection = collections.items[c];
        int32 count = 0;
        // A collection whose count cannot be read is skipped. A script that fails below ends its
        // own collection only, and the next one is still read.
        if (!Succeeded(ScriptCollectionQueryScriptCount(collection, &count))) continue;
        for (int32 index = 0; index < count; index++) {
            HSCRIPT script = nullptr;
            SCRIPT_TYPE kind = SCRIPT_TYPE_NONE;
            if (!Succeeded(ScriptCollectionQueryScriptByIndex(collection, index, &script)) ||
                !Succeeded(ScriptQueryType(script, &kind)))
                break;
            const QString scriptName = ScriptName(script);
            // The folder follows the script's own kind, not the collection it came from.
            QTreeWidgetItem *folder = kindItem(grammarItem, kind);
            bool listed = false;
            for (int child = 0; child < folder->childCount() && !listed; child++)
                listed = folder->child(child)->text(0) == scriptName;
            // The empty path marks a grammar's script. It is not added to ownedScripts_, so the
            // editor never destroys it.
            if (!listed) addScriptItem(script, folder, QString());
        }
    }
}

void ScriptEditor::slotGrammarsScriptCollection(QMap<HGRAMMAR, SCRIPT_COLLECTION_ARRAY> collections)
{
    // Only the keys are used; slotGrammarOpened queries each grammar's collections afresh.
    for (auto entry = collections.cbegin(); entry != collections.cend(); ++entry) slotGrammarOpened(entry.key());
}

void ScriptEditor::slotGrammarClosed(HGRAMMAR grammar)
{
    if (!grammar) return;
    // The dialog goes first because it asks the grammar for its scripts, so the grammar must still
    // be alive when this slot runs.
    if (dialog_) dialog_->slotGrammarClosed(grammar);
    QTreeWidget *tree = form_->treeWidgetScripts;
    for (int index = 0; index < tree->topLevelItemCount(); index++)
        if (tree->topLevelItem(index) != globalItem_ && ItemGrammar(tree->topLevelItem(index)) == grammar) {
            // Deleting the item deletes its kind folders and script items with it. The scripts
            // themselves are not touched.
            delete tree->takeTopLevelItem(index);
            return;
        }
}

// The label has to follow the grammar's name, because the add and remove signals identify the
// grammar by this text.
void ScriptEditor::slotGrammarNameChanged(GrammarDocument *document, QString name)
{
    HGRAMMAR grammar = document ? document->grammar() : nullptr;
    if (!grammar) return;
    QTreeWidget *tree = form_->treeWidgetScripts;
    const QSignalBlocker blocker(tree);
    for (int index = 0; index < tree->topLevelItemCount(); index++)
        if (tree->topLevelItem(index) != globalItem_ && ItemGrammar(tree->topLevelItem(index)) == grammar)
            tree->topLevelItem(index)->setText(0, name);
}

// ------------------------------------------------------------ editing

void ScriptEditor::slotScriptsCurrentItemChanged(QTreeWidgetItem *current, QTreeWidgetItem *)
{
    // Takes keyboard moves and changes made by code through the same path as a mouse press.
    slotScriptItemPressed(current, 0);
}

void ScriptEditor::slotScriptItemPressed(QTreeWidgetItem *item, int)
{
    // For a folder or a top level item the editor keeps its text; eventFilter will not store it,
    // since the current item is then no script.
    if (!item || item->type() != ScriptItem) {
        form_->actionScriptInfo->setEnabled(false);
        return;
    }
    form_->actionScriptInfo->setEnabled(true);
    HSTRING source = nullptr;
    if (!Succeeded(ScriptQuerySource(ItemScript(item), &source))) return;
    form_->textEditEditor->setPlainText(QKorvanithString(source));
}

void ScriptEditor::slotScriptsItemDoubleClicked(QTreeWidgetItem *, int) {}

// Stores the text into whichever script is current when focus leaves, including when the user
// switches to another window. Focus must therefore leave before the current item changes, or the
// text would go to the wrong script. The event is passed on, so the editor still handles it.
bool ScriptEditor::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == form_->textEditEditor && event->type() == QEvent::FocusOut) {
        QTreeWidgetItem *item = form_->treeWidgetScripts->currentItem();
        HSCRIPT script = item && item->type() == ScriptItem ? ItemScript(item) : nullptr;
        if (script) {
            QKorvanithString text(form_->textEditEditor->toPlainText());
            if (Succeeded(ScriptSetSource(script, text.toHString()))) writeGlobalScript(item);
        }
    }
    return QMainWindow::eventFilter(watched, event);
}

void ScriptEditor::slotAddScriptClicked(SCRIPT_TYPE kind)
{
    ScriptInfo *dialog = scriptInfoDialog();
    QTreeWidgetItem *current = form_->treeWidgetScripts->currentItem();
    QTreeWidgetItem *folder = nullptr, *top = nullptr;
    // Finds the folder and the top level item from any depth. For a script in Global's Generic
    // folder, folder is Generic and top is Global; with Global itself or nothing current, both
    // stay null.
    if (current && current->type() == ScriptItem) {
        folder = current->parent();
        top = folder ? folder->parent() : nullptr;
    } else if (current && current->type() == KindItem) {
        folder = current;
        top = current->parent();
    } else if (current && current->type() == GrammarItem) {
        top = current;
    }
    HGRAMMAR grammar = top && top->type() == GrammarItem ? ItemGrammar(top) : nullptr;
    // A kind passed in wins over the folder's. If neither gives one it stays NONE, and the dialog
    // leaves the choice to the user.
    if (kind == SCRIPT_TYPE_NONE && folder) kind = SCRIPT_TYPE(folder->data(0, ScriptKindRole).toInt());
    // Left by slotCreateResultsScript and used once; clearing it keeps the next ordinary addition
    // from going to that grammar.
    if (pendingResultsGrammar_) {
        grammar = pendingResultsGrammar_;
        pendingResultsGrammar_ = nullptr;
    }
    dialog->setGrammar(grammar);
    // Must come before setFixedType, because setScript sets the kind box too and would undo the
    // fixed choice.
    dialog->setScript(nullptr);
    dialog->setNewScript(true);
    dialog->setFixedType(kind);
    // A script placed under "Global" becomes a file named after it.
    const bool global = !top || top == globalItem_;
    if (global)
        dialog->setNameCheck([this](const QString &name) { return globalNameProblem(name, QString()); });
    else
        dialog->setNameCheck(ScriptInfo::NameCheck());
    // Returns at once; an accepted script arrives later in slotScriptAdded.
    dialog->open();
}

// Selects the grammar's item first, since slotAddScriptClicked and later slotScriptAdded take the
// destination from the current item. A null grammar, or one not in the tree, leaves Global as the
// target.
void ScriptEditor::slotCreateResultsScript(HGRAMMAR grammar)
{
    pendingResultsGrammar_ = grammar;
    QTreeWidget *tree = form_->treeWidgetScripts;
    QTreeWidgetItem *target = globalItem_;
    HSTRING nameString = nullptr;
    if (grammar && Succeeded(GrammarQueryName(grammar, &nameString))) {
        const QString name = QKorvanithString(nameString);
        for (int index = 0; index < tree->topLevelItemCount(); index++)
            if (tree->topLevelItem(index)->text(0) == name) {
                target = tree->topLevelItem(index);
                break;
            }
    }
    tree->setCurrentItem(target);
    slotAddScriptClicked(SCRIPT_TYPE_PROCESS_RESULTS);
}

void ScriptEditor::slotScriptAdded(HSCRIPT script, HGRAMMAR grammar)
{
    // The editor keeps the dialog's creation reference.
    ownedScripts_ << script;
    SCRIPT_TYPE kind = SCRIPT_TYPE_NONE;
    if (!Succeeded(ScriptQueryType(script, &kind))) return;
    QTreeWidgetItem *current = form_->treeWidgetScripts->currentItem();
    QTreeWidgetItem *folder = nullptr;
    if (!current)
        folder = kindItem(globalItem_, kind);
    else if (current->type() == ScriptItem)
        folder = kindItem(current->parent()->parent(), kind);
    else if (current->type() == KindItem)
        folder = current->text(0) == scriptTypeName(kind) ? current : kindItem(current->parent(), kind);
    else
        folder = kindItem(current, kind);
    QTreeWidgetItem *top = folder->parent();

    QString path;
    if (top == globalItem_) {
        const QString name = ScriptName(script);
        // Checked again at the moment of writing, since the file could have appeared after the
        // dialog accepted the name.
        const QString why = globalNameProblem(name, QString());
        if (!why.isEmpty()) {
            // Never placed over another script's file.
            Asker::warning(this, tr("Script name"), why);
            // kindItem may have made this folder just now, so an empty one is taken away again.
            if (folder->childCount() == 0) delete folder;
            return;
        }
        path = ScriptManager::scriptPath(name);
        QKorvanithString filePath(path);
        Succeeded(ScriptWriteToFile(script, filePath.toHString()));
    } else {
        // The grammar is told by its label; path stays empty, so addScriptItem treats the script
        // as the grammar's.
        Q_EMIT sigGrammarAddScript(top->text(0), script);
        if (kind == SCRIPT_TYPE_PROCESS_RESULTS) Q_EMIT sigProcResultsScriptAdded(grammar, script);
    }
    addScriptItem(script, folder, path);
}

void ScriptEditor::slotScriptInfoClicked()
{
    QTreeWidgetItem *item = form_->treeWidgetScripts->currentItem();
    if (!item || item->type() != ScriptItem) return;
    ScriptInfo *dialog = scriptInfoDialog();
    dialog->setScript(ItemScript(item));
    dialog->setNewScript(false);
    if (isGlobal(item)) {
        // Passing the present file as self lets the user press OK without changing the name.
        const QString self = item->data(0, FilePathRole).toString();
        dialog->setNameCheck([this, self](const QString &name) { return globalNameProblem(name, self); });
    } else {
        dialog->setNameCheck(ScriptInfo::NameCheck());
    }
    dialog->open();
}

void ScriptEditor::slotScriptEdited(HSCRIPT script)
{
    // The item is found through the current one, so an edited script that is no longer current is
    // left alone.
    QTreeWidgetItem *item = form_->treeWidgetScripts->currentItem();
    if (!item || ItemScript(item) != script) return;
    const QString name = ScriptName(script);
    // A new text runs slotScriptItemChanged, which moves a global file.
    if (item->text(0) != name)
        item->setText(0, name);
    else if (isGlobal(item))
        writeGlobalScript(item);
}

void ScriptEditor::slotScriptItemChanged(QTreeWidgetItem *item, int)
{
    if (!item || item->type() != ScriptItem) return;
    HSCRIPT script = ItemScript(item);
    const QString name = item->text(0);
    if (isGlobal(item)) {
        const QString self = item->data(0, FilePathRole).toString();
        // Checked before the script is renamed, so a refused name only has to be taken back in the
        // tree. The blocker keeps that setText from running this slot again.
        const QString why = globalNameProblem(name, self);
        if (!why.isEmpty()) {
            const QSignalBlocker blocker(form_->treeWidgetScripts);
            item->setText(0, ScriptName(script));
            Asker::warning(this, tr("Script name"), why);
            return;
        }
    }
    QKorvanithString newName(name);
    if (!Succeeded(ScriptSetName(script, newName.toHString()))) return;
    // The file moves only after the script has its new name, so the script is written out in its
    // renamed state.
    if (isGlobal(item)) moveGlobalFile(item, name);
    Q_EMIT sigScriptNameChanged(script, name);
}

// Asks first, with No as the default button. For a global script the file and the collection entry
// go, but the object stays in ownedScripts_ until the editor is destroyed.
void ScriptEditor::slotRemoveScript()
{
    QTreeWidgetItem *item = form_->treeWidgetScripts->currentItem();
    if (!item || item->type() != ScriptItem || !item->parent()) return;
    const QString name = item->text(0);
    const QString question = isGlobal(item)
                                 ? tr("Remove the script '%1' and delete its file?").arg(name)
                                 : tr("Remove the script '%1' from the grammar '%2'?")
                                       .arg(name, item->parent()->parent()->text(0));
    if (Asker::question(this, tr("Remove script"), question, QMessageBox::Yes | QMessageBox::No,
                        QMessageBox::No) != QMessageBox::Yes)
        return;
    HSCRIPT script = ItemScript(item);
    QTreeWidgetItem *folder = item->parent();
    if (isGlobal(item)) {
        const QString path = item->data(0, FilePathRole).toString();
        if (!path.isEmpty()) QFile::remove(path);
        // Taken from the folder, not the script: the item stays in its folder when the dialog
        // changes the script's kind, and the folder names the collection it was added to.
        SCRIPT_TYPE kind = SCRIPT_TYPE(folder->data(0, ScriptKindRole).toInt());
        HSCRIPTCOLLECTION collection = globalScriptCollection(kind);
        if (collection) Succeeded(ScriptCollectionRemoveScript(collection, script));
    } else {
        Q_EMIT sigGrammarRemoveScript(folder->parent()->text(0), script);
    }
    // Deleting a folder deletes its children, so the last script goes with its folder; deleting
    // both would free the item twice.
    if (folder->childCount() == 1)
        delete folder;
    else
        delete item;
}

// The actions' slots work on the tree's current item, not on the item given here, so the two must
// be the same when an action is chosen. Global and grammar items offer an addition with no fixed
// kind.
QMenu *ScriptEditor::contextMenuFor(QTreeWidgetItem *item)
{
    if (!item) return nullptr;
    QMenu *menu = new QMenu(this);
    if (item->type() == ScriptItem) {
        connect(menu->addAction(tr("Edit Script Info")), &QAction::triggered, this,
                &ScriptEditor::slotScriptInfoClicked);
        connect(menu->addAction(tr("Remove script")), &QAction::triggered, this, &ScriptEditor::slotRemoveScript);
    } else {
        const SCRIPT_TYPE kind =
            item->type() == KindItem ? SCRIPT_TYPE(item->data(0, ScriptKindRole).toInt()) : SCRIPT_TYPE_NONE;
        connect(menu->addAction(tr("Add script")), &QAction::triggered, this,
                [this, kind] { slotAddScriptClicked(kind); });
    }
    return menu;
}

void ScriptEditor::slotContextMenuReq(const QPoint &point)
{
    QTreeWidget *tree = form_->treeWidgetScripts;
    QMenu *menu = contextMenuFor(tree->itemAt(point));
    if (!menu) return;
    // exec() returns only after the menu has closed, so deleting it next is in order. The point is
    // in viewport coordinates, which is why the viewport maps it.
    menu->exec(tree->viewport()->mapToGlobal(point));
    delete menu;
}

// ------------------------------------------------------------ classes

void ScriptEditor::fillClassTree()
{
    classesFilled_ = true;
    if (!classes_) classes_ = new ClassDocumentation;
    QTreeWidget *tree = form_->treeWidgetClasses;
    for (const QSharedPointer<ClassDoc> &doc : classes_->classes()) {
        QTreeWidgetItem *classItem = new QTreeWidgetItem(QStringList{doc->name}, ClassItem);
        // The item holds a shared pointer, so its record stays alive as long as the item does.
        classItem->setData(0, ClassRole, QVariant::fromValue(doc));
        for (const QSharedPointer<MemberDoc> &member : doc->members) {
            QTreeWidgetItem *memberItem = new QTreeWidgetItem(QStringList{member->name + member->argsString}, MemberItem);
            memberItem->setData(0, MemberRole, QVariant::fromValue(member));
            classItem->addChild(memberItem);
        }
        tree->addTopLevelItem(classItem);
    }
}

void ScriptEditor::slotClassesCurrentItemChanged(QTreeWidgetItem *current, QTreeWidgetItem *)
{
    slotClassItemPressed(current, 0);
}

void ScriptEditor::slotClassItemPressed(QTreeWidgetItem *item, int)
{
    if (!item) return;
    // ClassItem has the same number as KindItem, which causes no clash because the two are used in
    // different trees. The item's type guarantees that the role read here was set.
    if (item->type() == ClassItem)
        form_->textEditClasses->setHtml(ClassDocumentation::classText(*item->data(0, ClassRole).value<QSharedPointer<ClassDoc>>()));
    else if (item->type() == MemberItem)
        form_->textEditClasses->setHtml(
            ClassDocumentation::memberText(*item->data(0, MemberRole).value<QSharedPointer<MemberDoc>>()));
}
