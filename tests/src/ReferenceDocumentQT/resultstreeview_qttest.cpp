// The results view and header driven through their real widgets over a real
// mapping; context menus are answered through the menu runner.
#include <QApplication>
#include <QFile>
#include <QLineEdit>
#include <QMenu>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include "ByteloupePreferences.h"
#include "grammarmgr.h"
#include "resultstreemodel.h"
#include "resultstreeview.h"
#include "structuremapper.h"

namespace {

// A 12-bit field from bit 4, then a structure with two bytes.
const char grammarText[] = R"(<?xml version="1.0" encoding="UTF-8"?>
<rero version="1.17">
    <grammar name="View" start="File">
        <structure name="File" endian="big">
            <number name="Flags" type="integer" length="4" lengthunit="bit"/>
            <number name="Wide" type="integer" length="12" lengthunit="bit"/>
            <structure name="Pair">
                <number name="A" type="integer" length="1"/>
                <number name="B" type="integer" length="1"/>
            </structure>
        </structure>
    </grammar>
</rero>
)";

// Maps the bytes 12 34 56 78 with the grammar above and shows the outcome in a live view. Flags
// takes the top 4 bits of byte 0, Wide the 12 bits after it (0x234), and Pair starts at bit 16, so
// A is byte 2 and B is byte 3. The tests address rows by path: {0} is File, {0, 1} Wide, {0, 2}
// Pair and {0, 2, 1} B.
struct Fixture {
    QTemporaryDir folder;
    HGRAMMARMGR manager = nullptr;
    HGRAMMAR grammar = nullptr;
    HBYTEARRAY bytes = nullptr;
    HPARSINGRESULTS results = nullptr;
    std::unique_ptr<ResultsTreeModel> model;
    ResultsTreeView view;

    // The order matters: the mapper needs the grammar and the byte array, the model needs the
    // filled results, and the view needs the model before it can expand anything. Failures here
    // are recorded with EXPECT, because ASSERT cannot be used in a constructor.
    Fixture()
    {
        const QString path = folder.filePath("view.grammar");
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(grammarText);
        file.close();
        EXPECT_EQ(RC_SUCCESS, GrammarManagerCreate(&manager));
        HSTRING name = nullptr;
        StringCreateFromUtf8String(&name, nullptr, path.toUtf8().constData());
        char version[32] = "";
        EXPECT_EQ(RC_SUCCESS, GrammarManagerReadFile(manager, version, name, nullptr, &grammar));
        StringDestroy(name);
        const uint8 data[4] = {0x12, 0x34, 0x56, 0x78};
        HBYTESTORAGE storage = nullptr;
        ByteArrayCreate(&bytes);
        ByteStorageCreateFromMemory(&storage, data, 4, false);
        ByteArrayAppend(bytes, storage);
        // Only this function's own handle is given up; the bytes stay reachable through the array,
        // which the mapper reads below.
        ByteStorageDestroy(storage);
        ResultsCreate(&results);
        ResultsSetByteArray(results, bytes);
        MAPPING_RUNTIME_DATA *mapper = nullptr;
        EXPECT_EQ(RC_SUCCESS, StructureMapperCreate(&mapper, STRUCTURE_MAPPER_ENVIRONMENT_MAPPING, grammar, bytes, nullptr));
        bool failed = true;
        EXPECT_EQ(RC_SUCCESS, StructureMapperProcessFile(mapper, results, &failed, nullptr));
        StructureMapperDestroy(mapper);
        model.reset(new ResultsTreeModel(results));
        view.setModel(model.get());
        view.resize(700, 400);
        view.show();
        // visualRect() gives an empty rectangle for rows under a collapsed parent, so everything
        // is opened before a test asks for a cell's centre.
        view.expandAll();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(&view));
    }
    // Takes things down in reverse: the view lets go of the model, the model goes before the
    // results it was built on, and the grammar is unregistered before it and its manager are
    // destroyed.
    ~Fixture()
    {
        view.setModel(nullptr);
        model.reset();
        ResultsDestroy(results);
        ByteArrayDestroy(bytes);
        GrammarManagerUnregisterGrammar(manager, nullptr, grammar);
        GrammarDestroy(grammar, nullptr);
        GrammarManagerDestroy(manager);
        // The preferences are one shared instance that outlives the fixture, and tests change
        // them. Setting them back here also covers a test that an ASSERT ends early, since the
        // destructor still runs.
        ByteloupePreferences *preferences = ByteloupePreferences::instance();
        preferences->setResultsConnectedToHexView(true);
        preferences->setResultPosDisplayType(NUMBER_DISPLAY_HEX);
        preferences->setResultOffsetDisplayType(NUMBER_DISPLAY_DECIMAL);
        preferences->setResultsPositionColumnVisible(true);
        preferences->setResultsOffsetColumnVisible(true);
        preferences->setResultsLengthColumnVisible(true);
        preferences->setResultsIndexColumnVisible(true);
        preferences->setResultsNameColumnVisible(true);
        preferences->setResultsValueColumnVisible(true);
    }
    // Walks down from the invisible root, one row number per level, always through column 0
    // because that is where children hang. The column is applied only at the end: at({0, 1}, 4) is
    // the Name cell of Wide. An empty path gives an invalid index.
    QModelIndex at(std::initializer_list<int> path, int column = 0)
    {
        QModelIndex index;
        for (int row : path) index = model->index(row, 0, index);
        return index.siblingAtColumn(column);
    }
    // In viewport coordinates, as the mouse helpers and slotContextMenuReq are given them.
    QPoint centre(const QModelIndex &index) { return view.visualRect(index).center(); }
};

// Answers the next context menu with the entry of that text (none: cancel) and
// records the entries offered.
struct MenuAnswer {
    // Holds submenu titles as well as plain entries, in the order the menu is walked.
    QStringList offered;
    QStringList checked;
    explicit MenuAnswer(const QString &choice)
    {
        // The runner keeps a pointer to this object, so it must not outlive it; the destructor
        // replaces it. The choice is copied, so a temporary string may be passed in.
        ResultsHeaderView::menuRunner() = [this, choice](QMenu *menu, const QPoint &) -> QAction * {
            QAction *chosen = nullptr;
            // A std::function held by reference lets the lambda call itself for submenus. An entry
            // that opens a submenu is recorded but never chosen, even if its text matches.
            std::function<void(QMenu *)> walk = [&](QMenu *m) {
                for (QAction *action : m->actions()) {
                    offered << action->text();
                    if (action->isChecked()) checked << action->text();
                    if (action->menu()) walk(action->menu());
                    else if (action->text() == choice) chosen = action;
                }
            };
            walk(menu);
            return chosen;
        };
    }
    // Puts back a runner that really opens the menu, which would block a test with nobody there to
    // answer it.
    ~MenuAnswer()
    {
        ResultsHeaderView::menuRunner() = [](QMenu *menu, const QPoint &p) { return menu->exec(p); };
    }
};

} // namespace

// Covers both ways to send a range: a click while the view is connected to the hex view, and a
// double click, which works even when disconnected.
TEST(ResultsTreeViewTest, PressingAndDoubleClickingSelectBytes)
{
    Fixture f;
    QSignalSpy ranges(&f.view, &ResultsTreeView::sigSelectRange);
    // 12 bits from bit 4: bytes 0 and 1.
    QTest::mousePress(f.view.viewport(), Qt::LeftButton, {}, f.centre(f.at({0, 1}, 4)));
    QTest::mouseRelease(f.view.viewport(), Qt::LeftButton, {}, f.centre(f.at({0, 1}, 4)));
    ASSERT_FALSE(ranges.isEmpty());
    EXPECT_EQ(0u, ranges.last().at(0).value<BYTEARRAYPOS>());
    EXPECT_EQ(2u, ranges.last().at(1).value<BYTEARRAYLENGTH>());

    ByteloupePreferences::instance()->setResultsConnectedToHexView(false);
    ranges.clear();
    // Pair is at bytes 2 and 3, but with the connection off a single click must stay silent.
    QTest::mouseClick(f.view.viewport(), Qt::LeftButton, {}, f.centre(f.at({0, 2}, 4)));
    EXPECT_TRUE(ranges.isEmpty());
    f.view.slotItemDoubleClicked(f.at({0, 2}, 4));
    ASSERT_EQ(1, ranges.count());
    EXPECT_EQ(2u, ranges.last().at(0).value<BYTEARRAYPOS>());
    f.view.slotItemDoubleClicked(f.at({0, 2}, 5));  // the Value cell edits instead
    EXPECT_EQ(1, ranges.count());
}

// Selecting by path comes from the caret, so echoing the range back would move the caret again.
// One change is held back, and only one.
TEST(ResultsTreeViewTest, CaretSelectionIsNotSentBackOnce)
{
    Fixture f;
    // With all rows closed, the expansion checked below can only come from selectResultPath.
    f.view.collapseAll();
    QSignalSpy ranges(&f.view, &ResultsTreeView::sigSelectRange);
    f.view.selectResultPath({0, 2, 1});
    EXPECT_TRUE(f.view.isExpanded(f.at({0, 2})));
    const QModelIndexList selected = f.view.selectionModel()->selectedRows();
    ASSERT_EQ(1, selected.count());
    EXPECT_EQ("B", selected.first().siblingAtColumn(4).data().toString());
    f.view.setCurrentIndex(f.at({0, 2, 1}));  // first change: swallowed
    EXPECT_TRUE(ranges.isEmpty());
    f.view.setCurrentIndex(f.at({0, 2, 0}));  // the next one goes out
    ASSERT_EQ(1, ranges.count());
    EXPECT_EQ(2u, ranges.last().at(0).value<BYTEARRAYPOS>());
}

// The first Left closes the open Pair and keeps it selected; the second finds it closed and
// selects File instead.
TEST(ResultsTreeViewTest, LeftCollapsesThenMovesToTheParent)
{
    Fixture f;
    f.view.setCurrentIndex(f.at({0, 2}));
    f.view.selectionModel()->select(f.at({0, 2}), QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    ASSERT_TRUE(f.view.isExpanded(f.at({0, 2})));
    QTest::keyClick(&f.view, Qt::Key_Left);
    EXPECT_FALSE(f.view.isExpanded(f.at({0, 2})));
    QTest::keyClick(&f.view, Qt::Key_Left);
    const QModelIndexList selected = f.view.selectionModel()->selectedRows();
    ASSERT_EQ(1, selected.count());
    EXPECT_EQ(f.at({0}), selected.first());
    // Return on an editable value opens its editor.
    f.view.setCurrentIndex(f.at({0, 1}));
    f.view.selectionModel()->select(f.at({0, 1}), QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    QTest::keyClick(&f.view, Qt::Key_Return);
    // Item views create their editors as children of the viewport, so one line edit there means
    // one open editor.
    EXPECT_EQ(1, f.view.viewport()->findChildren<QLineEdit *>().size());
}

// Each block keeps its MenuAnswer in its own scope, so the records start empty for every menu.
TEST(ResultsTreeViewTest, ContextMenuOffersWhatTheColumnAllows)
{
    Fixture f;
    QSignalSpy toXml(&f.view, &ResultsTreeView::sigExportResultsToXml);
    {
        MenuAnswer answer("To XML...");
        f.view.slotContextMenuReq(f.centre(f.at({0, 1}, 0)));
        EXPECT_TRUE(answer.offered.contains("Display Position"));
        EXPECT_FALSE(answer.offered.contains("Display Offset"));
        // Hex is the position format the preferences start with, and no other entry may carry a
        // check mark.
        EXPECT_EQ(QStringList({"Hex"}), answer.checked);
    }
    EXPECT_EQ(1, toXml.count());
    {
        // Octal is picked from the Offset column, so it must land in the offset preference.
        MenuAnswer answer("Octal");
        f.view.slotContextMenuReq(f.centre(f.at({0, 1}, 1)));
        EXPECT_TRUE(answer.offered.contains("Display Offset"));
        EXPECT_FALSE(answer.offered.contains("Display Position"));
    }
    EXPECT_EQ(NUMBER_DISPLAY_OCTAL, ByteloupePreferences::instance()->resultOffsetDisplayType());
    {
        MenuAnswer answer("Disconnect from Hex View");
        f.view.slotContextMenuReq(f.centre(f.at({0, 1}, 4)));
        EXPECT_FALSE(answer.offered.contains("Display Position"));
    }
    EXPECT_FALSE(ByteloupePreferences::instance()->resultsConnectedToHexView());
    {
        MenuAnswer answer("To XML...");
        f.view.slotContextMenuReq(QPoint(10, f.view.viewport()->height() - 3));  // below the rows
        // Nothing recorded means the runner was never called: no menu is built where there is no
        // row, and the export count stays at 1.
        EXPECT_TRUE(answer.offered.isEmpty());
    }
    EXPECT_EQ(1, toXml.count());
}

// Choosing a title in the header menu toggles that column. Five are switched off one by one, which
// leaves Value as the last.
TEST(ResultsTreeViewTest, HeaderKeepsOneColumnVisible)
{
    Fixture f;
    ResultsHeaderView *header = qobject_cast<ResultsHeaderView *>(f.view.header());
    ASSERT_NE(nullptr, header);
    for (const char *title : {"Position", "Offset", "Length", "Index", "Name"}) {
        MenuAnswer answer(title);
        header->slotContextMenuReq(QPoint(5, 5));
    }
    EXPECT_EQ(5, header->hiddenSectionCount());
    EXPECT_FALSE(ByteloupePreferences::instance()->resultsNameColumnVisible());
    {
        MenuAnswer answer("Value");
        header->slotContextMenuReq(QPoint(5, 5));
        // Value is the only checked entry left, and choosing it must change neither the header nor
        // the preference.
        EXPECT_EQ(QStringList({"Value"}), answer.checked);
    }
    EXPECT_FALSE(header->isSectionHidden(5));
    EXPECT_TRUE(ByteloupePreferences::instance()->resultsValueColumnVisible());

    // All six off elsewhere: the next show keeps Position.
    ByteloupePreferences::instance()->setResultsValueColumnVisible(false);
    // The request to hide is expected to have no effect; the header stays on screen.
    header->setVisible(false);
    EXPECT_TRUE(header->isVisible());
    header->setVisible(true);
    EXPECT_FALSE(header->isSectionHidden(0));
    // Value stays hidden as its preference says; only Position is brought back.
    EXPECT_TRUE(header->isSectionHidden(5));
}

// Picture for the notes; only when asked for (scripts/resultstree_screenshot.sh).
TEST(ResultsTreeViewTest, Screenshot)
{
    const QString folder = qEnvironmentVariable("BYTELOUPE_SCREENSHOT_DIR");
    if (folder.isEmpty()) GTEST_SKIP() << "BYTELOUPE_SCREENSHOT_DIR not set";
    Fixture f;
    f.view.resize(640, 220);
    f.view.selectResultPath({0, 2, 1});
    // Stops before column 5, so Value keeps its width.
    for (int column = 0; column < 5; ++column) f.view.resizeColumnToContents(column);
    // Runs the event loop for a moment so that pending layout and painting are done before the
    // picture is taken.
    QTest::qWait(200);
    EXPECT_TRUE(f.view.grab().save(folder + "/resultstree.png"));
}
