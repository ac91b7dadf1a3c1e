/*
 * Exercises the model that shows a grammar as a tree of structures, elements and nested
 * structures. A test opens a fixture grammar, reaches rows by index, changes them through the
 * model or a simulated drag, then compares the rows shown with the engine objects behind them. A
 * drag has a fixed order: beginDrag, the drop, removal of the source rows for a move, then
 * finishDrop. In tests that change the tree, a ModelChecker is usually set up before the first
 * change and its report must be empty at the end.
 */
#include <QComboBox>
#include <QMimeData>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include "ElementTreeItem.h"
#include "GrammarTreeModel.h"
#include "QKorvanithString.h"
#include "StructureTreeItem.h"
#include "grammar_fixture.h"
#include "model_checker.h"
#include "scripted_asker.h"
#include "qt_test_support.h"
#include "structure.h"

namespace {

// A host with a model over one fixture grammar.
struct TreeFixture : public ::testing::Test {
    // Built before the host and destroyed after it, so the asker is there for as long as the host
    // is.
    ScriptedAsker asker;
    GrammarHost host;
    HGRAMMAR grammar = nullptr;
    // Borrowed: the host keeps the model, and this pointer is no longer valid once host.model is
    // reset.
    GrammarTreeModel *model = nullptr;

    void open(const char *file)
    {
        grammar = ReadGrammar(file);
        ASSERT_NE(nullptr, grammar);
        model = host.setGrammar(grammar);
    }
    void TearDown() override
    {
        // The model goes first because its items refer to structures and elements inside the
        // grammar.
        host.model.reset();
        if (grammar) GrammarDestroy(grammar, nullptr);
    }
    QString text(const QModelIndex &index, int column = 0)
    {
        // Column 0 holds the name. Column 1 holds the type of an element, or the name of the base
        // for a derived structure.
        return model->data(index.siblingAtColumn(column), Qt::DisplayRole).toString();
    }
    QStringList rowNames(const QModelIndex &parent = QModelIndex())
    {
        QStringList names;
        for (int row = 0; row < model->rowCount(parent); row++) names << text(model->index(row, 0, parent));
        return names;
    }
    // Drags the rows (column 0 indexes) onto parent at row, as the view does.
    bool drag(const QModelIndexList &rows, Qt::DropAction action, int row, const QModelIndex &parent)
    {
        // Opens the drag; placeholder rows may exist from here until finishDrop.
        model->beginDrag();
        QModelIndexList all;
        // Passes both columns of each row, as a view that selects whole rows does. The model must
        // still count a row once: two rows give four indexes but only two copies.
        for (const QModelIndex &index : rows) all << index << index.siblingAtColumn(1);
        std::unique_ptr<QMimeData> data(model->mimeData(all));
        // Persistent, because the drop shifts rows. Moving row 3 to row 0 of the same structure
        // pushes the source to row 4, and a plain index would then remove the wrong row.
        QList<QPersistentModelIndex> sources;
        for (const QModelIndex &index : rows) sources << index;
        bool dropped = model->dropMimeData(data.get(), action, row, 0, parent);
        // The drop only inserts; taking away the source is the caller's part of a move. After a
        // refused drop nothing may be removed, or the elements would be lost.
        if (dropped && action == Qt::MoveAction)
            for (const QPersistentModelIndex &source : sources)
                model->removeRows(source.row(), 1, source.parent());
        // Runs after a refused drop as well, so that no placeholder row outlives the drag.
        model->finishDrop();
        return dropped;
    }
};

TEST_F(TreeFixture, TesterPassesOnEveryFixtureWalkedWhole)
{
    for (const char *file : {"png.grammar", "gif.grammar", "zip.grammar", "bmp.grammar", "every-attribute.grammar"}) {
        SCOPED_TRACE(file);
        // Kept in a local and destroyed in the loop; the fixture's own handle stays null, so
        // TearDown has nothing to destroy.
        HGRAMMAR other = ReadGrammar(file);
        ASSERT_NE(nullptr, other);
        GrammarTreeModel *otherModel = host.setGrammar(other);
        {
            // The inner scope ends the checker before the model it watches is reset.
            ModelChecker checker(otherModel);
            EXPECT_GT(VisitAll(otherModel), 0);
            EXPECT_EQ("", checker.report());
        }
        host.model.reset();
        GrammarDestroy(other, nullptr);
    }
}

TEST_F(TreeFixture, ShowsStructuresElementsAndNestedStructures)
{
    open("every-attribute.grammar");
    EXPECT_EQ(QStringList({"Main", "Block", "Base"}), rowNames());
    EXPECT_EQ("Element", model->headerData(0, Qt::Horizontal, Qt::DisplayRole).toString());
    EXPECT_EQ("Type", model->headerData(1, Qt::Horizontal, Qt::EditRole).toString());
    EXPECT_FALSE(model->headerData(0, Qt::Vertical, Qt::DisplayRole).isValid());
    EXPECT_FALSE(model->headerData(1, Qt::Horizontal, Qt::ToolTipRole).isValid());
    QModelIndex main = model->index(0, 0);
    QModelIndex block = model->index(1, 0);
    // Main has no base and shows an empty type, while Block is derived and shows the name of its
    // base.
    EXPECT_EQ("", text(main, 1));
    EXPECT_EQ("Base", text(block, 1));
    EXPECT_EQ(13, model->rowCount(main));
    EXPECT_EQ("Count", text(model->index(0, 0, main)));
    EXPECT_EQ("Number", text(model->index(0, 0, main), 1));
    // Row 12 is the last of the 13. Going down into it and back up through parent() checks both
    // directions of the nesting.
    QModelIndex inner = model->index(12, 0, main);
    EXPECT_EQ("Inner", text(inner));
    EXPECT_EQ("Rest", text(model->index(0, 0, inner)));
    EXPECT_EQ(main, model->parent(inner));
    // Bold marks the start structure.
    EXPECT_TRUE(model->data(main, Qt::FontRole).value<QFont>().bold());
    EXPECT_FALSE(model->data(block, Qt::FontRole).value<QFont>().bold());
    // No colour before the first refresh of the enabled state.
    EXPECT_FALSE(model->data(main, Qt::ForegroundRole).isValid());
    // The root item sits in no parent, so it has no row of its own.
    EXPECT_EQ(model->rootItem()->indexInParent(), -1);
}

TEST_F(TreeFixture, FlagsAllowDraggingAllButTheStartAndDroppingOnStructuresOnly)
{
    open("png.grammar");
    // Top-level rows in this fixture: 0 is the start structure, 1 is Chunk, 2 is IHDR.
    QModelIndex start = model->index(0, 0), chunk = model->index(1, 0);
    QModelIndex element = model->index(0, 0, chunk);
    EXPECT_FALSE(model->flags(start) & Qt::ItemIsDragEnabled);
    EXPECT_TRUE(model->flags(start) & Qt::ItemIsDropEnabled);
    EXPECT_TRUE(model->flags(chunk) & Qt::ItemIsDragEnabled);
    EXPECT_TRUE(model->flags(element) & Qt::ItemIsDragEnabled);
    EXPECT_FALSE(model->flags(element) & Qt::ItemIsDropEnabled);
    EXPECT_TRUE(model->flags(element) & Qt::ItemIsEditable);
    EXPECT_FALSE(model->flags(element.siblingAtColumn(1)) & Qt::ItemIsEditable);
    // The invalid index stands for the top level; the lock set below takes away just its drop
    // flag.
    EXPECT_TRUE(model->flags(QModelIndex()) & Qt::ItemIsDropEnabled);
    model->setDropOnRootForbidden(true);
    EXPECT_FALSE(model->flags(QModelIndex()) & Qt::ItemIsDropEnabled);
}

TEST_F(TreeFixture, AddAndRemoveStructuresAndElements)
{
    open("every-attribute.grammar");
    ModelChecker checker(model);
    VisitAll(model);
    // Counts changes at the top level only. Two additions make 2, adding or removing nested
    // elements leaves it at 2, and removing a top-level structure makes 3.
    QSignalSpy countChanged(model, &GrammarTreeModel::baseStructureCountChangedSignal);

    QModelIndex added = model->addStructure();
    EXPECT_EQ(3, added.row());
    EXPECT_EQ("<structure>", text(added));
    QModelIndex second = model->addStructure();
    EXPECT_EQ(4, second.row());
    EXPECT_NE("<structure>", text(second));  // made unique by the engine
    EXPECT_EQ(2, countChanged.count());

    // An element into a structure nested two levels deep.
    StructureTreeItem *addedItem = qobject_cast<StructureTreeItem *>(model->itemForIndex(added));
    QModelIndex nested = model->addElement(addedItem, 0, ELEMENT_STRUCTURE, nullptr, nullptr);
    StructureTreeItem *nestedItem = qobject_cast<StructureTreeItem *>(model->itemForIndex(nested));
    // A structure element must get an item that can hold children; the next addElement needs it as
    // its parent.
    ASSERT_NE(nullptr, nestedItem);
    QModelIndex deeper = model->addElement(nestedItem, 0, ELEMENT_STRUCTURE, nullptr, nullptr);
    StructureTreeItem *deeperItem = qobject_cast<StructureTreeItem *>(model->itemForIndex(deeper));
    ASSERT_NE(nullptr, deeperItem);
    QModelIndex number = model->addElement(deeperItem, 0, ELEMENT_NUMBER, nullptr, nullptr);
    QModelIndex text2 = model->addElement(deeperItem, 1, ELEMENT_STRING, nullptr, nullptr);
    EXPECT_EQ(deeper, model->parent(number));
    EXPECT_EQ(2, model->rowCount(deeper));
    EXPECT_EQ("String", text(text2, 1));
    VisitAll(model);

    model->removeElement(deeperItem, 0);
    // Only the innermost structure loses a row, from 2 to 1. The two levels above still hold the
    // single structure nested in each.
    EXPECT_EQ(1, model->rowCount(deeper));
    EXPECT_EQ(1, model->rowCount(nested));
    EXPECT_EQ(1, model->rowCount(added));
    EXPECT_EQ(2, countChanged.count());  // an element is no structure

    // Row 4 under the root is the second structure added, so the first one and its nested items
    // stay usable below.
    model->removeElement(model->rootItem(), 4);
    EXPECT_EQ(4, model->rowCount());
    EXPECT_EQ(3, countChanged.count());
    // A row outside the structure changes nothing.
    model->removeElement(deeperItem, 7);
    EXPECT_EQ(1, model->rowCount(deeper));
    VisitAll(model);
    EXPECT_EQ("", checker.report());
}

TEST_F(TreeFixture, ActionsAppendInsertRemoveAndIgnoreUnknownOnes)
{
    open("png.grammar");
    ModelChecker checker(model);
    QModelIndex chunk = model->index(1, 0);
    // Held as an item and not as a row number, because the inserts below move it: it starts at row
    // 0 and ends up at row 1.
    GrammarTreeItem *length = model->itemForIndex(model->index(0, 0, chunk));
    // The flag chooses the side of the item: false inserts after it, at row 1, and true inserts
    // before it, at its own row 0. The 4 elements thus become 6.
    QModelIndex after = model->applyAction(length, GrammarTreeModel::AddElement, false, ELEMENT_BINARY, nullptr, nullptr);
    EXPECT_EQ(1, after.row());
    QModelIndex before = model->applyAction(length, GrammarTreeModel::AddElement, true, ELEMENT_NUMBER, nullptr, nullptr);
    EXPECT_EQ(0, before.row());
    EXPECT_EQ(6, model->rowCount(chunk));
    model->applyAction(model->itemForIndex(before), GrammarTreeModel::RemoveItem, false, ELEMENT_NONE, nullptr, nullptr);
    EXPECT_EQ(5, model->rowCount(chunk));
    EXPECT_EQ("Length", text(model->index(0, 0, chunk)));

    // Emptied first, so that the one line counted below can only come from the unknown action.
    ClearTraceLines();
    model->applyAction(length, 7, false, ELEMENT_NUMBER, nullptr, nullptr);
    EXPECT_EQ(5, model->rowCount(chunk));
    EXPECT_EQ(1, CountTraceLines("Unknown grammar tree action '7'"));
    EXPECT_EQ("", checker.report());
}

TEST_F(TreeFixture, CopyDropInsertsCopiesAndLeavesTheSource)
{
    open("png.grammar");
    ModelChecker checker(model);
    VisitAll(model);
    QModelIndex chunk = model->index(1, 0), ihdr = model->index(2, 0);
    QModelIndex width = model->index(2, 0, ihdr), height = model->index(3, 0, ihdr);
    // Both copies go in at row 1 and keep their order, between Length and Type.
    ASSERT_TRUE(drag({width, height}, Qt::CopyAction, 1, chunk));
    EXPECT_EQ(QStringList({"Length", "Width", "Height", "Type", "Data", "CRC"}), rowNames(chunk));
    EXPECT_EQ(10, model->rowCount(ihdr));
    // The plain index still finds Width, because a copy into another structure shifts no row in
    // this one.
    EXPECT_EQ("Width", text(width));
    // The copies are elements of their own.
    STRUCTURE_ELEMENT *copied = model->itemForIndex(model->index(1, 0, chunk))->engineElement();
    EXPECT_NE(model->itemForIndex(width)->engineElement(), copied);
    HSTRUCTURE enclosing = nullptr;
    StructureElementQueryEnclosingStructure(copied, &enclosing);
    EXPECT_EQ(qobject_cast<StructureTreeItem *>(model->itemForIndex(chunk))->structure(), enclosing);
    VisitAll(model);
    EXPECT_EQ("", checker.report());
}

TEST_F(TreeFixture, MoveDropMovesTheElementsThemselves)
{
    open("png.grammar");
    ModelChecker checker(model);
    VisitAll(model);
    QModelIndex chunk = model->index(1, 0), ihdr = model->index(2, 0);
    QModelIndex width = model->index(2, 0, ihdr);
    // Noted before the drag. A move must carry over this very element, so the same pointer has to
    // turn up in the new row.
    STRUCTURE_ELEMENT *moved = model->itemForIndex(width)->engineElement();
    // Row 4 is one past the last of Chunk's 4 elements, so this appends. IHDR goes from 10 rows to
    // 9.
    ASSERT_TRUE(drag({width}, Qt::MoveAction, 4, chunk));
    EXPECT_EQ(QStringList({"Length", "Type", "Data", "CRC", "Width"}), rowNames(chunk));
    EXPECT_EQ(9, model->rowCount(ihdr));
    EXPECT_EQ(moved, model->itemForIndex(model->index(4, 0, chunk))->engineElement());
    // Within one structure: the last row to the front.
    QModelIndex crc = model->index(3, 0, chunk);
    // Source and target share a parent here, so the insert moves the source from row 3 to row 4
    // before it is removed.
    ASSERT_TRUE(drag({crc}, Qt::MoveAction, 0, chunk));
    EXPECT_EQ(QStringList({"CRC", "Length", "Type", "Data", "Width"}), rowNames(chunk));
    VisitAll(model);
    EXPECT_EQ("", checker.report());
}

TEST_F(TreeFixture, StructuresMoveAtTheTopLevelAndNestedOnesCopy)
{
    open("every-attribute.grammar");
    ModelChecker checker(model);
    VisitAll(model);
    // Base is inserted at row 1, which pushes its old row from 2 to 3; removing that row leaves
    // Main, Base, Block.
    ASSERT_TRUE(drag({model->index(2, 0)}, Qt::MoveAction, 1, QModelIndex()));
    EXPECT_EQ(QStringList({"Main", "Base", "Block"}), rowNames());
    VisitAll(model);
    EXPECT_EQ("", checker.report());
    // A copy of a nested structure gets a structure and an item of its own;
    // in a derived structure it goes after the element from the base.
    QModelIndex main = model->index(0, 0);
    QModelIndex inner = model->index(12, 0, main);
    // Row 2 is now Block, which derives from Base. Row 0 lies before the element that comes from
    // the base, so that drop is refused, and row 1 is the first one allowed.
    EXPECT_FALSE(drag({inner}, Qt::CopyAction, 0, model->index(2, 0)));
    ASSERT_TRUE(drag({inner}, Qt::CopyAction, 1, model->index(2, 0)));
    QModelIndex copy = model->index(1, 0, model->index(2, 0));
    EXPECT_EQ("Inner", text(copy));
    EXPECT_NE(model->itemForIndex(inner), model->itemForIndex(copy));
    // The nested structure's single child is copied along with it.
    EXPECT_EQ(1, model->rowCount(copy));
    VisitAll(model);
    EXPECT_EQ("", checker.report());
}

TEST_F(TreeFixture, DropsWithoutThisModelsMarkAreRefused)
{
    open("png.grammar");
    QModelIndex chunk = model->index(1, 0), ihdr = model->index(2, 0);
    // What another program sends: the standard item list, no mark.
    QMimeData foreign;
    std::unique_ptr<QMimeData> ours(model->mimeData({model->index(2, 0, ihdr)}));
    // Copies every format but the mark, so the missing mark is the only difference from a drag
    // this model would take.
    for (const QString &format : ours->formats())
        if (format != "application/x-byteloupe-grammar-tree") foreign.setData(format, ours->data(format));
    EXPECT_FALSE(model->canDropMimeData(&foreign, Qt::CopyAction, 0, 0, chunk));
    EXPECT_FALSE(model->dropMimeData(&foreign, Qt::CopyAction, 0, 0, chunk));
    // Another model's drag, over the same grammar.
    GrammarTreeModel other(grammar, host.panels->widgets(PropertyPanels::Structure), &host.common);
    std::unique_ptr<QMimeData> theirs(other.mimeData({other.index(2, 0, other.index(2, 0))}));
    EXPECT_FALSE(model->dropMimeData(theirs.get(), Qt::CopyAction, 0, 0, chunk));
    EXPECT_EQ(4, model->rowCount(chunk));
    // A forged token names nothing: the row stays empty and nothing is inserted.
    model->beginDrag();
    // During a drag insertRows makes a placeholder, and setData with the element role is what
    // fills it. A number that stands for no dragged element leaves it unfilled, and finishDrop
    // takes it away: 4 rows, then 5, then 4 again.
    ASSERT_TRUE(model->insertRows(0, 1, chunk));
    model->setData(model->index(0, 0, chunk), QVariant(qulonglong(99999)), GrammarTreeModel::ElementPointerRole);
    model->finishDrop();
    EXPECT_EQ(4, model->rowCount(chunk));
    // Elements may not be dropped at the top level while the lock holds.
    model->setDropOnRootForbidden(true);
    EXPECT_FALSE(model->canDropMimeData(ours.get(), Qt::MoveAction, 0, 0, QModelIndex()));
}

TEST_F(TreeFixture, PlaceholderRowsSitAsOneBlock)
{
    open("png.grammar");
    QModelIndex chunk = model->index(1, 0);
    StructureTreeItem *item = qobject_cast<StructureTreeItem *>(model->itemForIndex(chunk));
    model->beginDrag();
    // Two placeholders at rows 1 and 2 make 6 rows. They are items in the tree only and show an
    // empty name.
    ASSERT_TRUE(model->insertRows(1, 2, chunk));
    ASSERT_EQ(6, model->rowCount(chunk));
    EXPECT_EQ(QStringList({"Length", "", "", "Type", "Data", "CRC"}), rowNames(chunk));
    EXPECT_NE(nullptr, qobject_cast<PlaceHolderTreeItem *>(item->child(1)));
    EXPECT_NE(nullptr, qobject_cast<PlaceHolderTreeItem *>(item->child(2)));
    ASSERT_TRUE(model->removeRows(0, 1, chunk));  // before the block: the block moves up
    EXPECT_EQ(QStringList({"", "", "Type", "Data", "CRC"}), rowNames(chunk));
    // Rows past the block are counted without it: row 4 less 2 placeholders is element 2, which is
    // CRC after Type and Data.
    ASSERT_TRUE(model->removeRows(4, 1, chunk));  // past the block: element 2
    EXPECT_EQ(QStringList({"", "", "Type", "Data"}), rowNames(chunk));
    // Drops both unfilled placeholders and leaves the real elements in their order.
    model->finishDrop();
    EXPECT_EQ(QStringList({"Type", "Data"}), rowNames(chunk));
}

TEST_F(TreeFixture, StructureComboAppendsTopLevelStructures)
{
    open("png.grammar");
    QComboBox combo;
    combo.addItem("<none>");
    // Appends without clearing, so the entry added above stays at index 0 and a structure in row n
    // lands at index n + 1: Chunk, row 1, is at 2.
    model->fillStructureCombo(&combo);
    ASSERT_EQ(4, combo.count());
    EXPECT_EQ("<none>", combo.itemText(0));
    EXPECT_EQ("Chunk", combo.itemText(2));
    HSTRUCTURE chunk = qobject_cast<StructureTreeItem *>(model->itemForIndex(model->index(1, 0)))->structure();
    STRUCTURE_ELEMENT *element = nullptr;
    // The item data is the structure's own element as a void pointer, not the structure handle.
    StructureQueryStructureElement(chunk, &element);
    EXPECT_EQ((void *)element, combo.itemData(2).value<void *>());
}

TEST_F(TreeFixture, RenamesInPlaceAndRefusesADuplicateName)
{
    open("png.grammar");
    QModelIndex chunk = model->index(1, 0);
    QModelIndex type = model->index(1, 0, chunk);
    EXPECT_TRUE(model->setData(type, "Kind", Qt::EditRole));
    EXPECT_EQ("Kind", text(type));
    // Refused with one box, and the earlier name stays. Length is the name of the element in row 0
    // of the same structure.
    model->setData(type, "Length", Qt::EditRole);  // taken in this structure
    EXPECT_EQ("Kind", text(type));
    ASSERT_EQ(1u, asker.asked.size());
    EXPECT_EQ("Rename", asker.asked[0].title.toStdString());
    model->setData(chunk, "Piece", Qt::EditRole);
    EXPECT_EQ("Piece", text(chunk));
    // The renamed row still stands for the same engine element, whether reached through its item
    // or through the data role.
    EXPECT_EQ(model->itemForIndex(type)->engineElement(),
              model->data(type, GrammarTreeModel::ElementPointerRole).value<STRUCTURE_ELEMENT *>());
}

}  // namespace
