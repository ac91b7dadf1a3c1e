// The one script editor window: a tree of scripts (the global scripts of the
// scripts folder under "Global", the scripts of every open grammar under one
// item per grammar, both grouped by kind), the source of the chosen script,
// and the documentation of the scripting classes. It owns the global script
// collections, one per kind, that the document windows' Script menus list.
//
// Global scripts are files "<name>.script" in the scripts folder: their
// names are checked before they become file names, a taken name is refused,
// and removal asks first. Grammar scripts change in place; additions and
// removals go to the document controller as signals. The editor runs no
// scripts.
#ifndef SCRIPTEDITOR_SCRIPTEDITOR_H
#define SCRIPTEDITOR_SCRIPTEDITOR_H

#include <QList>
#include <QMainWindow>
#include <QMap>
#include <QTreeWidgetItem>

#include "LogView.h"
#include "ScriptInfo.h"
#include "kogrammar.h"
#include "log.h"
#include "scripts.h"

class ClassDocumentation;
class GrammarDocument;
class LogModel;
class QMenu;
class ScriptManager;

namespace Ui {
class ScriptEditor;
}


// A log view that is never shown: the messages of the script file reader
// collect in its model.
class LogViewStdout : public LogView
{
public:
    explicit LogViewStdout(LogModel *model) : LogView(model) {}
    ~LogViewStdout() override;
};

class ScriptEditor : public QMainWindow
{
    Q_OBJECT

public:
    enum ItemType { KindItem = 1000, GlobalItem = 1001, GrammarItem = 1002, ScriptItem = 1003 };
    enum ItemRole {
        ScriptRole = Qt::UserRole,
        FilePathRole = Qt::UserRole + 1,
        ScriptKindRole = Qt::UserRole + 2,
        GrammarRole = Qt::UserRole + 3,
    };
    enum ClassItemType { ClassItem = 1000, MemberItem = 1001 };
    enum ClassItemRole { ClassRole = Qt::UserRole + 4, MemberRole = Qt::UserRole + 5 };

    explicit ScriptEditor(QWidget *parent = nullptr);
    ~ScriptEditor() override;

    void bringToFront();
    // The global scripts of a kind 1 to 7 (loading them first); kept by the
    // editor, borrowed by the caller. Null for another kind.
    HSCRIPTCOLLECTION globalScriptCollection(SCRIPT_TYPE kind);
    // The text of a kind folder; empty for an unknown kind.
    static QString scriptTypeName(int kind);

    Ui::ScriptEditor *form() const { return form_; }
    QTreeWidgetItem *globalItem() const { return globalItem_; }
    ScriptInfo *scriptInfoDialog();
    LogModel *logModel() const { return logModel_; }
    ClassDocumentation *classDocumentation() const { return classes_; }
    // The menu the scripts tree offers for an item (null for none); the
    // caller owns it.
    QMenu *contextMenuFor(QTreeWidgetItem *item);
    // The kind folder of a kind under parent, made when missing.
    QTreeWidgetItem *kindItem(QTreeWidgetItem *parent, SCRIPT_TYPE kind);

Q_SIGNALS:
    void sigRequestGrammarsScriptCollection();
    void sigGrammarAddScript(QString grammarName, HSCRIPT script);
    void sigGrammarRemoveScript(QString grammarName, HSCRIPT script);
    void sigScriptNameChanged(HSCRIPT script, QString name);
    void sigProcResultsScriptAdded(HGRAMMAR grammar, HSCRIPT script);

public Q_SLOTS:
    void slotGrammarNameChanged(GrammarDocument *document, QString name);
    void slotScriptAdded(HSCRIPT script, HGRAMMAR grammar);
    void slotScriptEdited(HSCRIPT script);
    void slotGrammarsScriptCollection(QMap<HGRAMMAR, SCRIPT_COLLECTION_ARRAY> collections);
    void slotCreateResultsScript(HGRAMMAR grammar);
    void slotGrammarOpened(HGRAMMAR grammar);
    void slotGrammarClosed(HGRAMMAR grammar);
    void slotScriptItemPressed(QTreeWidgetItem *item, int column = 0);
    void slotClassItemPressed(QTreeWidgetItem *item, int column = 0);
    void slotAddScriptClicked(SCRIPT_TYPE kind = SCRIPT_TYPE_NONE);
    void slotRemoveScript();
    void slotScriptInfoClicked();
    void slotContextMenuReq(const QPoint &point);
    void slotScriptsCurrentItemChanged(QTreeWidgetItem *current, QTreeWidgetItem *previous);
    void slotClassesCurrentItemChanged(QTreeWidgetItem *current, QTreeWidgetItem *previous);
    void slotScriptsItemDoubleClicked(QTreeWidgetItem *item, int column);
    void slotScriptItemChanged(QTreeWidgetItem *item, int column);
    void slotScriptAdded(QString path);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void showEvent(QShowEvent *event) override;

private:
    void loadGlobalScripts();
    void addScriptFile(const QString &path);
    void addScriptItem(HSCRIPT script, QTreeWidgetItem *folder, const QString &path);
    void fillClassTree();
    bool isGlobal(QTreeWidgetItem *scriptItem) const;
    // Why a global script cannot take the name: invalid, or the file of
    // another script. self is the file the script has now (may be empty).
    QString globalNameProblem(const QString &name, const QString &self) const;
    // Moves a global script's file to the file of its new name.
    bool moveGlobalFile(QTreeWidgetItem *item, const QString &name);
    void writeGlobalScript(QTreeWidgetItem *item);

    Ui::ScriptEditor *form_;
    QTreeWidgetItem *globalItem_ = nullptr;
    ClassDocumentation *classes_ = nullptr;
    ScriptManager *scriptManager_ = nullptr;
    HLOG log_ = nullptr;
    HLOGSRC logSource_ = nullptr;
    LogModel *logModel_;
    LogViewStdout *logView_;
    ScriptInfo *dialog_ = nullptr;
    bool globalsLoaded_ = false;
    bool globalsLoading_ = false;
    bool classesFilled_ = false;
    HGRAMMAR pendingResultsGrammar_ = nullptr;
    HSCRIPTCOLLECTION collections_[8] = {};
    // The creation references of the scripts the editor read or made.
    QList<HSCRIPT> ownedScripts_;
};

#endif
