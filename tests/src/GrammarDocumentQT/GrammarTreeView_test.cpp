/*
 * Checks a grammar tree view through its menus, keys, drags and in-place renaming, with no menu or
 * box being shown. The fixture reads a grammar file, lets a host build a model on it and hangs
 * that model into a view whose menu step is replaced. A context menu request then runs from a
 * point in the view, over the filled menu, to a scripted choice, which comes back as a signal
 * carrying an action record. The view itself only reports the choice; a test that wants the
 * grammar changed connects the signal to the model. Grammar files must be opened before the model
 * or its rows are used.
 */
#include <QDragEnterEvent>
#include <QLineEdit>
#include <QMenu>
#include <QMimeData>
#include <QTest>

#include <gtest/gtest.h>

#include "GrammarTreeView.h"
#include "QKorvanithString.h"
#include "grammar_fixture.h"
#include "scripted_asker.h"
#include "scripts.h"
#include "structure.h"

namespace {

// A view whose context menu is read instead of shown; it may choose an entry by text path.
class MenuView : public GrammarTreeView
{
public:
    QStringList shown;      // the top-level entries of the last menu
    QStringList choosePath; // e.g. {"Append", "Number"}
    // Counts requests that got as far as a menu. The list of shown entries keeps its last content
    // when no menu comes up, so only this number can prove that nothing was offered.
    int menus = 0;
    using GrammarTreeView::dragEnterEvent;
    using GrammarTreeView::keyPressEvent;

protected:
    // Stands in for the user: it records the top-level entries, then walks choosePath one menu
    // level per step. With {"Append", "Number"} it finds "Append", goes down into its submenu and
    // returns the "Number" action found there. An empty path returns null, as does a menu closed
    // without a choice.
    QAction *runMenu(QMenu *menu, const QPoint &) override
    {
        menus++;
        shown.clear();
        for (QAction *action : menu->actions()) shown << action->text();
        QMenu *current = menu;
        QAction *chosen = nullptr;
        for (const QString &step : choosePath) {
            // Cleared for each step, so that a step without a match cannot return the action found
            // one level higher.
            chosen = nullptr;
            for (QAction *action : current->actions())
                if (action->text() == step) chosen = action;
            if (!chosen) return nullptr;
            if (chosen->menu()) current = chosen->menu();
        }
        return chosen;
    }
};

// Writes the enabled state into the text, so one list comparison covers the order, the wording and
// the greyed entries of a menu.
QStringList Entries(QMenu *menu)
{
    QStringList texts;
    for (QAction *action : menu->actions()) texts << action->text() + (action->isEnabled() ? "" : " (off)");
    return texts;
}

// Matches only entries that open a submenu and returns null when none has the title. Callers use
// the result at once, so the title must be one the filled menu holds.
QMenu *SubMenu(QMenu *menu, const QString &title)
{
    for (QAction *action : menu->actions())
        if (action->menu() && action->text() == title) return action->menu();
    return nullptr;
}

struct ViewFixture : public ::testing::Test {
    ScriptedAsker asker;  // boxes are answered, never shown
    GrammarHost host;
    HGRAMMAR grammar = nullptr;
    GrammarTreeModel *model = nullptr;
    MenuView view;

    // The ASSERT leaves only this helper when the grammar cannot be read; model then stays null.
    // The fixed size and the expanded rows matter to at(), which needs each row laid out to find
    // its place.
    void open(const char *file)
    {
        grammar = ReadGrammar(file);
        ASSERT_NE(nullptr, grammar);
        model = host.setGrammar(grammar);
        view.setModel(model);
        view.resize(400, 600);
        view.expandAll();
    }
    // Takes things down from the outside in: the view lets go of the model, the model goes, and
    // the grammar it was built on goes last.
    void TearDown() override
    {
        view.setModel(nullptr);
        host.model.reset();
        if (grammar) GrammarDestroy(grammar, nullptr);
    }
    // The centre of the row in viewport coordinates, the form in which the tests pass points to
    // slotContextMenuReq() and to mouse clicks. The row's parents must be expanded, since a row in
    // a collapsed branch has no rectangle.
    QPoint at(const QModelIndex &index) { return view.visualRect(index).center(); }
};

TEST_F(ViewFixture, MenusOfferWhatTheRowAllows)
{
    open("png.grammar");
    // Three kinds of row give three menus: the start structure cannot be removed, another
    // structure can, and an element can also have something inserted.
    QModelIndex start = model->index(0, 0), chunk = model->index(1, 0);
    view.slotContextMenuReq(at(start));
    EXPECT_EQ(QStringList({"Append"}), view.shown);
    view.slotContextMenuReq(at(chunk));
    EXPECT_EQ(QStringList({"Append", "Remove"}), view.shown);
    view.slotContextMenuReq(at(model->index(0, 0, chunk)));
    EXPECT_EQ(QStringList({"Insert", "Append", "Remove"}), view.shown);
    int before = view.menus;
    // The view is 600 high and the rows of this grammar end well above 590, so the point hits no
    // row and the counter must stand still.
    view.slotContextMenuReq(QPoint(5, 590));  // empty space
    EXPECT_EQ(before, view.menus);
}

TEST_F(ViewFixture, ElementMenuListsKindsAndReferencedStructures)
{
    open("png.grammar");
    QMenu menu;
    view.fillElementMenu(&menu, true);
    EXPECT_EQ(QStringList({"Binary", "Custom", "Grammar Reference", "Number", "Offset", "Script", "String",
                           "Structure", "Structure Reference"}),
              Entries(&menu));
    // The start structure is no target; the others in grammar order.
    EXPECT_EQ(QStringList({"Chunk", "IHDR"}), Entries(SubMenu(&menu, "Offset")));
    EXPECT_EQ(QStringList({"Chunk", "IHDR"}), Entries(SubMenu(&menu, "Structure Reference")));
    EXPECT_EQ(QStringList({"No custom (scripted) data type created (off)"}), Entries(SubMenu(&menu, "Custom")));
    // Each entry carries a pointer to its record as a void pointer in the action's data, so it has
    // to be cast back to exactly this type. The record tells what the choice means: the kind,
    // insert or append, and the target structure.
    GrammarTreeView::ActionElem *chunk =
        static_cast<GrammarTreeView::ActionElem *>(SubMenu(&menu, "Offset")->actions()[0]->data().value<void *>());
    EXPECT_EQ(ELEMENT_OFFSET, chunk->kind);
    EXPECT_TRUE(chunk->insert);
    HSTRUCTURE chunkStructure = nullptr;
    // Node 0 is the start structure, which the menu leaves out, so the first entry of the submenu
    // belongs to node 1.
    GrammarQueryNodeByIndex(grammar, 1, &chunkStructure);
    EXPECT_EQ(chunkStructure, chunk->structure);
}

TEST_F(ViewFixture, AMenuFilledAgainHoldsOneFillingOnly)
{
    // The file window fills its Insert menu at every right click.
    open("png.grammar");
    QMenu menu;
    view.fillElementMenu(&menu, true);
    // Objects given up with deleteLater() exist until their deferred event is handled, and no
    // event loop runs here. Sending these events by hand before each count keeps objects waiting
    // for deletion out of the numbers.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    const int objects = menu.findChildren<QObject *>().size();
    const int viewObjects = view.findChildren<QObject *>().size();
    for (int filling = 0; filling < 5; filling++) {
        // The first filling above used insert = true; these five use false, true, false, true,
        // false. The last one therefore differs from the first, and a record left over from the
        // first would be caught by the insert check below.
        view.fillElementMenu(&menu, filling % 2 == 1);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    EXPECT_EQ(objects, menu.findChildren<QObject *>().size());
    EXPECT_EQ(viewObjects, view.findChildren<QObject *>().size());
    EXPECT_EQ(9, menu.actions().size());
    // The entries of the last filling still carry their records.
    auto *record =
        static_cast<GrammarTreeView::ActionElem *>(SubMenu(&menu, "Offset")->actions()[0]->data().value<void *>());
    EXPECT_EQ(ELEMENT_OFFSET, record->kind);
    EXPECT_FALSE(record->insert);

    // The context menu, asked for again and again, keeps one filling too.
    view.choosePath = QStringList{"Append", "Number"};
    const QModelIndex chunk = model->index(1, 0);
    // One request before the count, so that whatever the view keeps for its context menu is
    // already part of the number the five later requests are compared with.
    view.slotContextMenuReq(at(chunk));
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    const int withMenus = view.findChildren<QObject *>().size();
    GrammarTreeView::ActionElem chosen;
    // Copies the record instead of keeping the pointer, so the checks after the loop do not depend
    // on how long the menu's records live.
    QObject::connect(&view, &GrammarTreeView::sigContextMenuAction,
                     [&](GrammarTreeView::ActionElem *action) { chosen = *action; });
    for (int request = 0; request < 5; request++) {
        view.slotContextMenuReq(at(chunk));
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    EXPECT_EQ(withMenus, view.findChildren<QObject *>().size());
    EXPECT_EQ(ELEMENT_NUMBER, chosen.kind);
    EXPECT_FALSE(chosen.insert);
}

TEST_F(ViewFixture, OneStructureGivesNoTargetsAndScriptsComeGrammarFirst)
{
    open("every-attribute.grammar");
    HSCRIPTCOLLECTION global = nullptr;
    ASSERT_EQ(RC_SUCCESS, ScriptCollectionCreate(&global));
    HSCRIPT script = nullptr;
    ASSERT_EQ(RC_SUCCESS, ScriptCreate(&script));
    QKorvanithString name(QStringLiteral("Global reader"));
    ScriptSetName(script, name.toHString());
    ScriptCollectionAddScript(global, script);
    view.setGlobalDataTypeScripts(global);
    QMenu custom;
    view.fillCustomMenu(&custom, false);
    // "Reader" comes from the grammar and "Global reader" from the collection set on the view; the
    // grammar's own scripts stand first.
    EXPECT_EQ(QStringList({"Reader", "Global reader"}), Entries(&custom));
    // The view is told to forget the collection before it is destroyed, so it is not left holding
    // a dead handle.
    view.setGlobalDataTypeScripts(nullptr);
    ScriptDestroy(script);
    ScriptCollectionDestroy(global);

    HGRAMMAR single = nullptr;
    ASSERT_EQ(RC_SUCCESS, GrammarCreate(&single, nullptr, 0, "test"));
    HSTRUCTURE only = nullptr;
    StructureCreate(&only, single, "test", nullptr);
    GrammarAddNode(single, only);
    GrammarSetStartNode(single, only);
    StructureDestroy(only, nullptr);
    GrammarHost other;
    // The only structure here is also the start structure, which is no target. Both menus thus
    // have nothing to offer and show one disabled entry in place of an empty menu.
    view.setModel(other.setGrammar(single));
    QMenu offset, structRef;
    view.fillOffsetMenu(&offset, &structRef, false);
    EXPECT_EQ(QStringList({"No base structure defined in grammar (off)"}), Entries(&offset));
    EXPECT_EQ(QStringList({"No base structure defined in grammar (off)"}), Entries(&structRef));
    // The second host is local to this test, so the view has to leave its model before that model
    // and its grammar go. TearDown() then deals with the fixture's own pair.
    view.setModel(nullptr);
    other.model.reset();
    GrammarDestroy(single, nullptr);
}

TEST_F(ViewFixture, ChosenEntriesReachTheModelAsActions)
{
    open("png.grammar");
    // Plays the part of the window around the view: it takes the current row as the place of the
    // action and hands the record's fields to the model.
    QObject::connect(&view, &GrammarTreeView::sigContextMenuAction, [this](GrammarTreeView::ActionElem *action) {
        GrammarTreeItem *item = model->itemForIndex(view.currentIndex());
        model->applyAction(item, action->action, action->insert, action->kind, action->structure, action->script);
    });
    QModelIndex chunk = model->index(1, 0);
    QModelIndex length = model->index(0, 0, chunk);
    // The request passes only a point, while the handler above reads the current index, so the row
    // must be made current as well.
    view.setCurrentIndex(length);
    view.choosePath = QStringList({"Append", "Number"});
    view.slotContextMenuReq(at(length));
    // Chunk starts with four elements. Appending after row 0 makes five, with the new one at row
    // 1; row 0 keeps its place, so the same index serves for the removal, which leads back to
    // four.
    ASSERT_EQ(5, model->rowCount(chunk));
    EXPECT_EQ("Number", model->data(model->index(1, 1, chunk), Qt::DisplayRole).toString());
    view.choosePath = QStringList({"Remove"});
    view.slotContextMenuReq(at(length));
    EXPECT_EQ(4, model->rowCount(chunk));
}

TEST_F(ViewFixture, LeftGoesToTheParentOrCollapses)
{
    open("png.grammar");
    QModelIndex chunk = model->index(1, 0);
    QModelIndex type = model->index(1, 0, chunk);
    // Starts on an element inside Chunk. The first Left moves to the parent and leaves it open,
    // the second closes it, and the third has neither a parent to go to nor anything to close.
    view.setCurrentIndex(type);
    view.selectionModel()->select(type, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    QTest::keyClick(&view, Qt::Key_Left);
    EXPECT_EQ(chunk, view.currentIndex());
    EXPECT_TRUE(view.isExpanded(chunk));
    QTest::keyClick(&view, Qt::Key_Left);
    EXPECT_FALSE(view.isExpanded(chunk));
    QTest::keyClick(&view, Qt::Key_Left);  // a collapsed top-level row stays
    EXPECT_EQ(chunk, view.currentIndex());
}

TEST_F(ViewFixture, DraggingAnElementLocksTheTopLevel)
{
    open("png.grammar");
    QModelIndex chunk = model->index(1, 0), ihdr = model->index(2, 0);
    QMimeData data;
    // Selects the given rows, sends a drag enter event straight to the handler and returns what
    // the model was told about drops on the root.
    auto enter = [&](const QModelIndexList &rows) {
        view.selectionModel()->clearSelection();
        for (const QModelIndex &row : rows)
            view.selectionModel()->select(row, QItemSelectionModel::Select | QItemSelectionModel::Rows);
        QDragEnterEvent event(QPoint(5, 5), Qt::MoveAction, &data, Qt::LeftButton, Qt::NoModifier);
        view.dragEnterEvent(&event);
        return model->dropOnRootForbidden();
    };
    EXPECT_FALSE(enter({chunk, ihdr}));
    EXPECT_TRUE(enter({chunk, model->index(0, 0, chunk)}));
    // Runs after the mixed selection on purpose: the lock set by the drag before must be lifted
    // again when only structures are dragged.
    EXPECT_FALSE(enter({ihdr}));
}

TEST_F(ViewFixture, ReturnStartsRenaming)
{
    open("png.grammar");
    view.show();
    QModelIndex chunk = model->index(1, 0);
    view.setCurrentIndex(chunk);
    QTest::keyClick(&view, Qt::Key_Return);
    QLineEdit *editor = view.findChild<QLineEdit *>();
    ASSERT_NE(nullptr, editor);
    EXPECT_EQ("Chunk", editor->text());
}

// A rename editor that closes with the name it opened with changes nothing
// and asks nothing, whether Return or a click on another row closes it; the
// click selects that row.
TEST_F(ViewFixture, ANameCommittedUnchangedIsNoRename)
{
    open("png.grammar");
    view.show();
    const QModelIndex chunk = model->index(1, 0);
    const QModelIndex rows[] = {chunk, model->index(0, 0, chunk), model->index(1, 0, chunk)};
    for (bool byClick : {false, true}) {
        for (const QModelIndex &row : rows) {
            SCOPED_TRACE((row.data().toString() + (byClick ? ", closed by a click" : ", closed by Return")).toStdString());
            const QString name = row.data().toString();
            // The row to click must differ from the one being edited: the last row gets the second
            // as its partner, both others get the last.
            const QModelIndex other = row == rows[2] ? rows[1] : rows[2];
            view.setCurrentIndex(row);
            QTest::keyClick(&view, Qt::Key_Return);
            QLineEdit *editor = view.findChild<QLineEdit *>();
            ASSERT_NE(nullptr, editor);
            ASSERT_EQ(name, editor->text());
            if (byClick)
                QTest::mouseClick(view.viewport(), Qt::LeftButton, Qt::NoModifier, at(other));
            else
                QTest::keyClick(editor, Qt::Key_Return);
            // The streamed text is evaluated only when the check fails, and then the list has a
            // first entry to read.
            EXPECT_TRUE(asker.asked.empty()) << asker.asked[0].text.toStdString();
            asker.asked.clear();
            EXPECT_EQ(name, row.data().toString());
            if (byClick) {
                EXPECT_EQ(other, view.currentIndex());
            }
            // The view may drop its editor only once events are handled. Waiting for that keeps
            // the next round's findChild() from picking up the old editor.
            EXPECT_TRUE(QTest::qWaitFor([&] { return !view.findChild<QLineEdit *>(); }, 5000));
        }
    }
}

}  // namespace
