/*
 * Drives a shown WelcomeWindow with simulated clicks, keys and drops and checks the requests it
 * sends out. The fixture connects to three of the window's signals and appends to one shared log,
 * so a test sees which requests came and in what order, while the addresses of open requests
 * gather in a second list. Widgets are looked up by object name, so a name changed in the window
 * has to be changed here too. Tests that make several rounds of requests clear the log between
 * them.
 */
#include <QCheckBox>
#include <QMimeData>
#include <QPushButton>
#include <QSignalSpy>
#include <QTableWidget>
#include <QTest>

#include <gtest/gtest.h>

#include "ByteloupePreferences.h"
#include "WelcomeWindow.h"

namespace {

// The window's requests in the order they were made: "kind" for a request
// (with its addresses), "marks" for clearing the open marks, "empty" for
// emptying the store.
class Welcome : public ::testing::Test
{
protected:
    void SetUp() override
    {
        QObject::connect(&window, &WelcomeWindow::sigButtonClicked, [this](QSharedPointer<GUIInfoDelegate> request) {
            // The enum value is logged as a number, so the expected logs depend on the numbering:
            // 0 to 4 come from the buttons and 5 is the request to open files. A kind inserted
            // before these shifts them.
            log << QString::number(request->kind);
            // The cast gives null for requests of another type, which are logged without touching
            // the address list.
            if (auto *info = dynamic_cast<DlgtOpenFileInfo *>(request.data())) {
                EXPECT_EQ(GUIInfoDelegate::WelcomeOpenFiles, info->kind);
                urls << info->urls;
            }
        });
        QObject::connect(&window, &WelcomeWindow::sigClearOpenMarks, [this] { log << "marks"; });
        QObject::connect(&window, &WelcomeWindow::sigEmptyRecentFiles, [this] { log << "empty"; });
        window.showWindow();
        // If the window is not exposed in time, the fatal failure ends SetUp and the test body is
        // not run.
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    }
    // Five files; the given rows (from 0) carry the open mark.
    void SetFiles(std::initializer_list<int> open)
    {
        QList<WelcomeWindow::RecentFile> files;
        // One arg() call fills both place marks, so row 2 becomes /data/folder 2/file2.bin, marked
        // open if 2 is in the given list.
        for (int row = 0; row < 5; ++row)
            files.append({QString("/data/folder %1/file%1.bin").arg(row), std::find(open.begin(), open.end(), row) != open.end()});
        window.setRecentFiles(files);
    }
    // Sorted, because the selection model need not report rows in table order. A test of the order
    // in which rows were selected has to look at the reported addresses instead.
    QList<int> SelectedRows()
    {
        QList<int> rows;
        for (const QModelIndex &index : Table()->selectionModel()->selectedRows()) rows << index.row();
        std::sort(rows.begin(), rows.end());
        return rows;
    }
    QTableWidget *Table() { return window.findChild<QTableWidget *>("tableWidgetRecentFiles"); }
    QPushButton *Button(const char *name) { return window.findChild<QPushButton *>(name); }

    WelcomeWindow window;
    QStringList log;
    QList<QUrl> urls;
};

TEST_F(Welcome, EmptyListDisablesOpenAndEmpty)
{
    EXPECT_EQ(0, Table()->rowCount());
    EXPECT_FALSE(Button("pushButtonOpen")->isEnabled());
    EXPECT_FALSE(Button("pushButtonEmpty")->isEnabled());

    SetFiles({});
    EXPECT_EQ(5, Table()->rowCount());
    // Column 0 shows the bare file name and column 1 the full path.
    EXPECT_EQ("file0.bin", Table()->item(0, 0)->text());
    EXPECT_EQ("/data/folder 0/file0.bin", Table()->item(0, 1)->text());
    EXPECT_EQ(QList<int>{0}, SelectedRows()) << "no open mark: the first row";
    EXPECT_TRUE(Button("pushButtonOpen")->isEnabled());

    QTest::mouseClick(Button("pushButtonEmpty"), Qt::LeftButton);
    EXPECT_EQ(QStringList{"empty"}, log);
    // The window empties its own table and disables both buttons itself; the signal here reaches
    // nothing but the log.
    EXPECT_EQ(0, Table()->rowCount());
    EXPECT_FALSE(Button("pushButtonOpen")->isEnabled());
    EXPECT_FALSE(Button("pushButtonEmpty")->isEnabled());
}

// The rows from the first to the last open file are selected; opening them
// clears the open marks and reports their addresses in order.
TEST_F(Welcome, OpenMarksSelectTheirRangeAndOpenClearsThem)
{
    SetFiles({1, 3});
    // Row 2 has no mark but lies between 1 and 3, so it is selected and opened with them.
    EXPECT_EQ((QList<int>{1, 2, 3}), SelectedRows());
    QTest::mouseClick(Button("pushButtonOpen"), Qt::LeftButton);
    // Clearing comes before the open request. The other way round, it would also wipe marks that a
    // receiver sets while it opens the files.
    EXPECT_EQ((QStringList{"marks", "5"}), log);
    EXPECT_EQ((QList<QUrl>{QUrl::fromLocalFile("/data/folder 1/file1.bin"),
                           QUrl::fromLocalFile("/data/folder 2/file2.bin"),
                           QUrl::fromLocalFile("/data/folder 3/file3.bin")}),
              urls);
    // The marks are gone from the window's own list too, not just announced through the signal.
    for (const WelcomeWindow::RecentFile &file : window.recentFiles()) EXPECT_FALSE(file.open);
}

TEST_F(Welcome, ReturnAndDoubleClickOpenTheSelectedRows)
{
    SetFiles({});
    // SetFiles has already selected row 0; without this it would be opened along with the rows
    // picked below.
    Table()->clearSelection();
    Table()->selectionModel()->select(Table()->model()->index(4, 0),
                                      QItemSelectionModel::Select | QItemSelectionModel::Rows);
    // Row 4 is picked before row 2, and the addresses come in that order: they follow the
    // selection, not the table.
    Table()->selectionModel()->select(Table()->model()->index(2, 0),
                                      QItemSelectionModel::Select | QItemSelectionModel::Rows);
    Table()->setFocus();
    QTest::keyClick(Table(), Qt::Key_Return);
    EXPECT_EQ((QStringList{"marks", "5"}), log);
    ASSERT_EQ(2, urls.size());
    EXPECT_EQ(QUrl::fromLocalFile("/data/folder 4/file4.bin"), urls[0]);
    EXPECT_EQ(QUrl::fromLocalFile("/data/folder 2/file2.bin"), urls[1]);

    log.clear();
    urls.clear();
    QTest::keyClick(Table(), Qt::Key_Enter);  // the keypad's Enter opens nothing
    EXPECT_TRUE(log.isEmpty());

    Table()->selectRow(3);
    // The rectangle is in viewport coordinates, which is why the clicks go to the viewport and not
    // to the table.
    const QRect cell = Table()->visualItemRect(Table()->item(3, 1));
    QTest::mouseClick(Table()->viewport(), Qt::LeftButton, Qt::NoModifier, cell.center());
    // Item views accept a double click just on the index that was pressed last, so the single
    // click above has to hit the same cell first.
    QTest::mouseDClick(Table()->viewport(), Qt::LeftButton, Qt::NoModifier, cell.center());
    // One request for both clicks together: the single click opened nothing.
    EXPECT_EQ((QStringList{"marks", "5"}), log);
    EXPECT_EQ(QList<QUrl>{QUrl::fromLocalFile("/data/folder 3/file3.bin")}, urls);
}

// The other buttons each make one request of their kind; all but Quit
// clear the open marks after it. Closing the window hides it and quits.
TEST_F(Welcome, ButtonsReportTheirKinds)
{
    struct Case {
        const char *button;
        QStringList logged;
    };
    // For the first four buttons the request comes before the clearing, the reverse of the order
    // for pushButtonOpen.
    const Case cases[] = {
        {"pushButtonOpenOther", {"0", "marks"}}, {"pushButtonNewFile", {"1", "marks"}},
        {"pushButtonNewGrammar", {"2", "marks"}}, {"pushButtonNewDiff", {"3", "marks"}},
        {"pushButtonCancel", {"4"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.button);
        log.clear();
        QTest::mouseClick(Button(c.button), Qt::LeftButton);
        EXPECT_EQ(c.logged, log);
    }
    log.clear();
    EXPECT_TRUE(window.close());
    EXPECT_FALSE(window.isVisible());
    // Closing makes the same request as pushButtonCancel and, like it, leaves the open marks in
    // place.
    EXPECT_EQ(QStringList{"4"}, log);
}

// Dropped addresses pass on unchanged, local or not, and keep the open marks.
TEST_F(Welcome, DropPassesAddressesOnUnchanged)
{
    SetFiles({2});
    QMimeData data;
    const QList<QUrl> dropped{QUrl("https://example.org/formats/sample.png?x=1"), QUrl::fromLocalFile("/tmp/a b.bin")};
    data.setUrls(dropped);
    // sendEvent delivers at once, so whether the window took the drag can be read from the event
    // object right after the call.
    QDragEnterEvent enter(QPoint(10, 10), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(&window, &enter);
    EXPECT_TRUE(enter.isAccepted());
    QDropEvent drop(QPointF(10, 10), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(&window, &drop);
    EXPECT_TRUE(drop.isAccepted());
    // No "marks" entry goes with the request, unlike opening through the button.
    EXPECT_EQ(QStringList{"5"}, log);
    EXPECT_EQ(dropped, urls);
    EXPECT_TRUE(window.recentFiles()[2].open);

    QMimeData text;
    text.setText("not an address");
    QDragEnterEvent refused(QPoint(10, 10), Qt::CopyAction, &text, Qt::LeftButton, Qt::NoModifier);
    // Set by hand, so the check does not depend on the state a new event starts in: the window has
    // to leave it refused.
    refused.setAccepted(false);
    QApplication::sendEvent(&window, &refused);
    EXPECT_FALSE(refused.isAccepted());
}

TEST_F(Welcome, ShowThisDialogIsStoredAtOnce)
{
    ByteloupePreferences *preferences = ByteloupePreferences::instance();
    // The preferences are one shared object, so the test starts from a known value and puts true
    // back at the end, even after a failed EXPECT.
    preferences->setShowWelcomePanel(true);
    QCheckBox *box = window.findChild<QCheckBox *>("checkBoxShowPanel");
    QSignalSpy changed(preferences, &ByteloupePreferences::showWelcomePanelChanged);
    // The click goes near the left edge, where the tick box is. The widget may be wider than its
    // box and label, and a click at its centre could then miss both.
    QTest::mouseClick(box, Qt::LeftButton, Qt::NoModifier, QPoint(5, box->height() / 2));
    EXPECT_FALSE(preferences->showWelcomePanel());
    EXPECT_EQ(1, changed.count());

    // A new window takes its tick from the preferences, which shows that the click was stored and
    // not just displayed.
    WelcomeWindow second;
    EXPECT_FALSE(second.findChild<QCheckBox *>("checkBoxShowPanel")->isChecked());
    preferences->setShowWelcomePanel(true);
}

}  // namespace
