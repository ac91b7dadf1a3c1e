// The log model as a destination of a real engine log, its batch mode and its
// threads, and the log view over it.
#include <atomic>
#include <memory>
#include <thread>

#include <QAbstractItemModelTester>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QMenu>
#include <QPointer>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryFile>
#include <QTest>
#include <QTextDocument>
#include <QThread>
#include <QTimer>

#include <gtest/gtest.h>

#include "ByteloupePreferences.h"
#include "LogModel.h"
#include "LogView.h"
#include "log.h"
#include "qt_test_support.h"

namespace {

// An engine log with one source whose destination is a model under test.
struct LoggedModel {
    LogModel model;
    // Checks the model's signals and indexes for consistency during each test and ends the program
    // at the first violation. Declared after the model, it is destroyed before it.
    QAbstractItemModelTester tester{&model, QAbstractItemModelTester::FailureReportingMode::Fatal};
    HLOG log = nullptr;
    HLOGSRC source = nullptr;

    LoggedModel()
    {
        EXPECT_EQ(RC_SUCCESS, LogCreate(&log));
        EXPECT_EQ(RC_SUCCESS, LogSetSeverityMask(log, 0x4000003f));
        EXPECT_EQ(RC_SUCCESS, LogSrcCreate(&source));
        EXPECT_EQ(RC_SUCCESS, LogAttachSrc(log, source));
        EXPECT_NE(nullptr, model.logDestination());
        EXPECT_EQ(RC_SUCCESS, LogAttachDest(log, model.logDestination()));
    }
    // This body runs before the members are destroyed, so the log is gone before the model that
    // provided its destination.
    ~LoggedModel()
    {
        LogSrcDestroy(source);
        LogDestroy(log);
    }
    void write(LOG_SEVERITY severity, const char *text, const LOG_POS *pos = nullptr, KORFLAGS flags = 0)
    {
        // The text goes through "%s", so a percent sign in it is not taken as a format. "MAP" and
        // 17 are fixed here and come back in columns 1 and 2.
        EXPECT_EQ(RC_SUCCESS, LogSrcMessage(source, flags, pos, "MAP", 17, severity, "%s", text));
    }
    QString cell(int row, int column) const { return model.data(model.index(row, column)).toString(); }
};

TEST(LogModelTest, EngineMessagesBecomeRowsWithTheirColumns)
{
    LoggedModel logged;
    // Bit 29 is byte 3, bit 5, because 3 * 8 + 5 = 29, which the first column shows as "3:5".
    const LOG_POS pos = {29, LOG_POS_BIT_OFFSET, 0, 0};
    logged.write(SEVERITY_WARNING, "odd length \xc3\xa9", &pos);
    logged.write(SEVERITY_INFO, "no position");

    ASSERT_EQ(2, logged.model.rowCount());
    EXPECT_EQ(5, logged.model.columnCount());
    EXPECT_EQ("3:5", logged.cell(0, 0));
    EXPECT_EQ("MAP", logged.cell(0, 1));
    EXPECT_EQ("17", logged.cell(0, 2));
    EXPECT_EQ("WARNING", logged.cell(0, 3));
    EXPECT_EQ(QString::fromUtf8("odd length \xc3\xa9"), logged.cell(0, 4));
    // A message without a position shows "0" like position zero; only the kind in its entry tells
    // the two apart.
    EXPECT_EQ("0", logged.cell(1, 0));
    EXPECT_EQ(LOG_POS_NONE, logged.model.entry(1).pos.kind);

    EXPECT_EQ("Position", logged.model.headerData(0, Qt::Horizontal).toString());
    EXPECT_EQ("Message", logged.model.headerData(4, Qt::Horizontal).toString());
    EXPECT_FALSE(logged.model.headerData(0, Qt::Vertical).isValid());
    EXPECT_EQ(int(Qt::AlignRight | Qt::AlignVCenter),
              logged.model.data(logged.model.index(0, 2), Qt::TextAlignmentRole).toInt());
    EXPECT_EQ(int(Qt::AlignLeft | Qt::AlignVCenter),
              logged.model.data(logged.model.index(0, 4), Qt::TextAlignmentRole).toInt());
}

// The row of a message of several lines (a script's traceback) shows its
// first line; the message's tooltip holds every line as it was written,
// even text that would read as markup, so the error at its end is seen.
TEST(LogModelTest, TheTooltipOfAMessageHoldsAllItsLines)
{
    LoggedModel logged;
    const char *const messages[] = {
        "Python: 'Traceback (most recent call last):\n  File \"<string>\", line 2, in <module>\n"
        "RuntimeError: os.kill: signal 15 would end the program; <b>a</b> & more'",
        "<b>one line</b>",
    };
    for (const char *message : messages) logged.write(SEVERITY_ERROR, message);
    ASSERT_EQ(2, logged.model.rowCount());
    for (int row = 0; row < 2; row++) {
        SCOPED_TRACE(messages[row]);
        const QString text = QString::fromUtf8(messages[row]);
        EXPECT_EQ(text, logged.cell(row, 4));
        const QString tip = logged.model.data(logged.model.index(row, 4), Qt::ToolTipRole).toString();
        // Qt shows a tooltip as markup only if it looks like markup. The tip has to pass that test
        // and yet carry the message's own tags as escaped text, which the round trip through a
        // document proves: "<b>one line</b>" must come back with its tags.
        ASSERT_TRUE(Qt::mightBeRichText(tip));
        QTextDocument shown;
        shown.setHtml(tip);
        // Runs of blanks, such as those before File, collapse in HTML unless they are no-break
        // spaces, so these are turned back before comparing.
        EXPECT_EQ(text, shown.toPlainText().replace(QChar::Nbsp, ' '));
        EXPECT_FALSE(logged.model.data(logged.model.index(row, 0), Qt::ToolTipRole).isValid());
    }
}

TEST(LogModelTest, PositionTextsInBothFormats)
{
    struct Case { int64 position; int32 kind; const char *hex; const char *decimal; };
    // Bit offsets are split by 8: 251 is byte 31 (hex 1F), bit 3, while 256 is byte 32 (hex 20)
    // with no rest, so the colon part is left out. Kind 0 is printed undivided, 255 as FF. The bit
    // part is the same in both formats.
    const Case cases[] = {
        {29, LOG_POS_BIT_OFFSET, "3:5", "3:5"},
        {256, LOG_POS_BIT_OFFSET, "20", "32"},
        {8 * 31 + 3, LOG_POS_BIT_OFFSET, "1F:3", "31:3"},
        {255, 0, "FF", "255"},
        {0, LOG_POS_NONE, "0", "0"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.position);
        const LOG_POS pos = {c.position, c.kind, 0, 0};
        EXPECT_EQ(c.hex, LogModel::positionText(pos, LINE_NUMBER_FORMAT_HEXADECIMAL));
        EXPECT_EQ(c.decimal, LogModel::positionText(pos, LINE_NUMBER_FORMAT_DECIMAL));
    }
    // A number that is no known severity gets a text of its own instead of failing.
    EXPECT_EQ("UNKNOWN", LogModel::severityText(9));
    EXPECT_EQ("DEBUG", LogModel::severityText(6));
}

TEST(LogModelTest, FollowsThePositionFormatSetting)
{
    LoggedModel logged;
    const LOG_POS pos = {256, LOG_POS_BIT_OFFSET, 0, 0};
    logged.write(SEVERITY_ERROR, "x", &pos);
    logged.model.setLogPositionFormat(LINE_NUMBER_FORMAT_DECIMAL);
    // The model keeps the format in the shared preferences and not just in itself, so it outlasts
    // this model. Hexadecimal is set again at the end, which PositionMenuSwitchesTheFormat relies
    // on when it expects "Hex" to be checked first.
    EXPECT_EQ(LINE_NUMBER_FORMAT_DECIMAL, ByteloupePreferences::instance()->logPositionFormat());
    EXPECT_EQ("32", logged.cell(0, 0));
    logged.model.setLogPositionFormat(LINE_NUMBER_FORMAT_HEXADECIMAL);
    EXPECT_EQ("20", logged.cell(0, 0));
}

TEST(LogModelTest, HighlightSelectsAndErrorsAreAnnounced)
{
    LoggedModel logged;
    QSignalSpy errors(&logged.model, &LogModel::errorMessageWritten);
    QSignalSpy selects(&logged.model, &LogModel::selectMessage);
    logged.write(SEVERITY_INFO, "plain");
    logged.write(SEVERITY_WARNING, "look here", nullptr, LOG_FLAG_HIGHLIGHT);
    EXPECT_EQ(0, errors.count());
    ASSERT_EQ(1, selects.count());
    // The signal carries the row to select: the highlighted message is the second one, row 1.
    EXPECT_EQ(1, selects.at(0).at(0).toInt());
    logged.write(SEVERITY_FATAL, "fatal");
    logged.write(SEVERITY_ERROR, "error");
    // Both fatal and error messages are announced; the warning before them was not.
    EXPECT_EQ(2, errors.count());
}

TEST(LogModelTest, SeverityMaskIsWhatTheLogLetsThrough)
{
    LoggedModel logged;
    // The log itself has a mask that includes all bits of 63, so it is the model's own mask that
    // holds this message back until it is set to 63.
    logged.write(SEVERITY_DEBUG, "hidden");
    EXPECT_EQ(0, logged.model.rowCount());
    logged.model.setSeverityMask(63);
    logged.write(SEVERITY_DEBUG, "shown");
    EXPECT_EQ(1, logged.model.rowCount());
}

TEST(LogModelTest, BatchAnnouncesItsRowsInOneStep)
{
    LoggedModel logged;
    QSignalSpy inserted(&logged.model, &QAbstractItemModel::rowsInserted);
    QSignalSpy errors(&logged.model, &LogModel::errorMessageWritten);

    // A batch that received nothing must end silently, without an insertion of zero rows.
    logged.model.setBatchMode(true);
    logged.model.setBatchMode(false);
    EXPECT_EQ(0, inserted.count());
    EXPECT_EQ(0, errors.count());

    logged.write(SEVERITY_INFO, "before");
    // The row written before the batch has its own insertion signal, which is cleared so that the
    // spy counts the batch alone.
    inserted.clear();
    logged.model.setBatchMode(true);
    logged.write(SEVERITY_WARNING, "w", nullptr, LOG_FLAG_HIGHLIGHT);
    logged.write(SEVERITY_ERROR, "e");
    // Rows of a running batch are held back: readers still see one row and no signal until the
    // batch ends.
    EXPECT_EQ(1, logged.model.rowCount());
    EXPECT_EQ(0, inserted.count());
    logged.model.setBatchMode(false);
    ASSERT_EQ(1, inserted.count());
    // Arguments 1 and 2 of rowsInserted are the first and last new row. With one row already
    // there, two held rows become rows 1 to 2.
    EXPECT_EQ(1, inserted.at(0).at(1).toInt());
    EXPECT_EQ(2, inserted.at(0).at(2).toInt());
    // The error in the batch is announced when the batch ends, by a single signal.
    EXPECT_EQ(1, errors.count());
    EXPECT_EQ("e", logged.cell(2, 4));

    // A later batch without errors says nothing of the earlier one.
    logged.model.setBatchMode(true);
    logged.write(SEVERITY_WARNING, "w2");
    logged.model.setBatchMode(false);
    EXPECT_EQ(1, errors.count());
    EXPECT_EQ(4, logged.model.rowCount());
}

TEST(LogModelTest, BatchKeepsABoundedNumberOfRowsAndCountsTheRest)
{
    LoggedModel logged;
    // Five messages meet a limit of three: three are kept, two are dropped, and a warning row with
    // the number dropped is added, which makes four rows. The error is among the dropped ones but
    // must still be announced.
    logged.model.setBatchRowLimit(3);
    QSignalSpy errors(&logged.model, &LogModel::errorMessageWritten);
    logged.model.setBatchMode(true);
    for (int i = 0; i < 4; i++) logged.write(SEVERITY_INFO, "kept or not");
    logged.write(SEVERITY_ERROR, "dropped error");
    logged.model.setBatchMode(false);
    ASSERT_EQ(4, logged.model.rowCount());
    EXPECT_EQ("WARNING", logged.cell(3, 3));
    EXPECT_EQ("2 further messages of this run were dropped", logged.cell(3, 4));
    EXPECT_EQ(1, errors.count());
}

TEST(LogModelTest, ClearEmptiesAlsoDuringABatch)
{
    LoggedModel logged;
    logged.write(SEVERITY_INFO, "a");
    logged.model.setBatchMode(true);
    logged.write(SEVERITY_INFO, "b");
    // Clearing removes the visible row and the held one, yet leaves batch mode on: "c" is held in
    // turn and is the only row once the batch ends.
    logged.model.clear();
    EXPECT_EQ(0, logged.model.rowCount());
    logged.write(SEVERITY_INFO, "c");
    logged.model.setBatchMode(false);
    ASSERT_EQ(1, logged.model.rowCount());
    EXPECT_EQ("c", logged.cell(0, 4));
}

// A worker writes 100,000 messages in batch mode while the GUI thread keeps
// reading the model; then, outside batch mode, more messages whose rows reach
// views only through the GUI thread.
TEST(LogModelTest, WorkerAppendsWhileTheViewReads)
{
    LoggedModel logged;
    QTableView view;
    view.setModel(&logged.model);
    view.resize(400, 300);
    view.show();
    std::atomic<int> offThreadSignals{0};
    // A direct connection runs the lambda in whichever thread emits, so the current thread reveals
    // the emitter. The counter is atomic because that could be the worker.
    QObject::connect(&logged.model, &QAbstractItemModel::rowsInserted, &logged.model, [&] {
        if (QThread::currentThread() != qApp->thread()) offThreadSignals++;
    }, Qt::DirectConnection);

    logged.write(SEVERITY_INFO, "first");
    logged.model.setBatchMode(true);
    std::atomic<bool> done{false};
    std::thread worker([&] {
        for (int i = 0; i < 100000; i++) logged.write(SEVERITY_INFO, "batch row");
        done = true;
    });
    // While the worker appends, the GUI thread must see exactly the one row from before the batch,
    // and reading that row must not clash with the appending.
    while (!done) {
        EXPECT_EQ(1, logged.model.rowCount());
        EXPECT_EQ("first", logged.cell(0, 4));
        logged.model.entry(0);
        QCoreApplication::processEvents();
    }
    worker.join();
    logged.model.setBatchMode(false);
    // One row from before the batch and 100,000 from it.
    EXPECT_EQ(100001, logged.model.rowCount());
    EXPECT_EQ("batch row", logged.cell(100000, 4));

    // These rows are written outside batch mode, so the loop below has to process events for them
    // to arrive: 100,001 + 1,000 = 101,001. Waiting without processing events would never reach
    // that count.
    std::thread late([&] {
        for (int i = 0; i < 1000; i++) logged.write(SEVERITY_ERROR, "late row");
    });
    QSignalSpy errors(&logged.model, &LogModel::errorMessageWritten);
    while (logged.model.rowCount() < 101001) {
        EXPECT_LE(logged.model.rowCount(), 101001);
        QCoreApplication::processEvents();
    }
    late.join();
    QCoreApplication::processEvents();
    EXPECT_EQ(101001, logged.model.rowCount());
    // The number of announcements for the 1,000 errors is left open; one is enough.
    EXPECT_GE(errors.count(), 1);
    EXPECT_EQ(0, offThreadSignals.load());
}

// The base is built before the view and destroyed after it, so the view always has a living model
// and log.
struct ViewedModel : LoggedModel {
    LogView view{&model};
};

TEST(LogViewTest, DoubleClickGivesTheBytePosition)
{
    ViewedModel viewed;
    // The same number in two kinds: bit 21 lies in byte 2 (2 * 8 + 5), whereas the plain 21 is
    // already a byte position. The column that was clicked makes no difference.
    const LOG_POS bits = {21, LOG_POS_BIT_OFFSET, 0, 0};
    const LOG_POS plain = {21, 0, 0, 0};
    viewed.write(SEVERITY_ERROR, "bits", &bits);
    viewed.write(SEVERITY_ERROR, "plain", &plain);
    QSignalSpy clicked(&viewed.view, &LogView::sigItemDoubleClicked);
    viewed.view.slotDoubleClicked(viewed.model.index(0, 4));
    viewed.view.slotDoubleClicked(viewed.model.index(1, 0));
    ASSERT_EQ(2, clicked.count());
    EXPECT_EQ(2, clicked.at(0).at(0).value<FILEPOS>());
    EXPECT_EQ(21, clicked.at(1).at(0).value<FILEPOS>());
}

TEST(LogViewTest, FormControlsDriveTheModel)
{
    ViewedModel viewed;
    QWidget *form = viewed.view.widget();
    ASSERT_NE(nullptr, form);
    EXPECT_NE(nullptr, qobject_cast<LogTableView *>(viewed.view.tableView()));
    EXPECT_EQ(&viewed.model, viewed.view.tableView()->model());

    // The highlight flag has to travel from the log through the model to the view, which makes the
    // row current.
    viewed.write(SEVERITY_ERROR, "one", nullptr, LOG_FLAG_HIGHLIGHT);
    EXPECT_EQ(0, viewed.view.tableView()->currentIndex().row());
    form->findChild<QPushButton *>("pushButtonEmpty")->click();
    EXPECT_EQ(0, viewed.model.rowCount());

    auto *hide = form->findChild<QCheckBox *>("checkBoxHideIfSuccessful");
    EXPECT_TRUE(hide->isChecked());
    hide->setChecked(false);
    EXPECT_FALSE(viewed.view.hideIfSuccessful());

    auto *severity = form->findChild<QComboBox *>("comboBoxSeverity");
    ASSERT_EQ(3, severity->count());
    struct Case { int index; unsigned long long mask; };
    // A combo box signals only a real change of its index, so each case picks another index than
    // the one before it.
    for (const Case &c : {Case{2, 0x4000003f}, Case{1, 63}, Case{0, 31}}) {
        severity->setCurrentIndex(c.index);
        EXPECT_EQ(c.mask, viewed.view.severityMask());
    }
    ClearTraceLines();
    // The menu has entries 0 to 2, so 7 is invalid: the mask falls back to 63 and one trace line
    // is written. The last case left the mask at 31, so 63 can only come from this call. The trace
    // was cleared first to count this line alone.
    viewed.view.slotSetSeverity(7);
    EXPECT_EQ(63u, viewed.model.severityMask());
    EXPECT_EQ(1, CountTraceLines("Invalid value for debug message display pop-up menu: '7'"));
}

TEST(LogViewTest, PositionMenuSwitchesTheFormat)
{
    ViewedModel viewed;
    const LOG_POS pos = {256, LOG_POS_BIT_OFFSET, 0, 0};
    viewed.write(SEVERITY_ERROR, "x", &pos);
    QTableView *table = viewed.view.tableView();
    viewed.view.widget()->resize(600, 200);
    viewed.view.widget()->show();
    auto *logTable = qobject_cast<LogTableView *>(table);
    ASSERT_NE(nullptr, logTable);
    // Positions are asked for after the form is shown, and two pixels are added to land inside the
    // cell and not on its edge.
    const QPoint overPosition(table->columnViewportPosition(0) + 2, table->rowViewportPosition(0) + 2);
    const QPoint overMessage(table->columnViewportPosition(4) + 2, table->rowViewportPosition(0) + 2);

    // Chooses an entry of the menu once it shows, remembering what it offered.
    QStringList offered, checked;
    // The timer is set before the menu is asked for, since the request does not return while the
    // menu is open; it fires in the menu's own event loop. The entry is captured by value because
    // the parameter is gone by then, while the two lists live as long as the test.
    auto choose = [&](const QString &entry) {
        QTimer::singleShot(0, [&, entry] {
            auto *menu = qobject_cast<QMenu *>(QApplication::activePopupWidget());
            // Without an open menu nothing is recorded, so an empty list means that no menu was
            // offered.
            if (!menu) return;
            for (QAction *action : menu->actions()) {
                offered << action->text();
                if (action->isChecked()) checked << action->text();
            }
            for (QAction *action : menu->actions())
                if (action->text() == entry) action->trigger();
            // Ends the wait for the menu even if no entry had the wanted text.
            menu->close();
        });
    };
    choose("Decimal");
    logTable->slotContextMenuReq(overPosition);
    EXPECT_EQ((QStringList{"Hex", "Decimal"}), offered);
    EXPECT_EQ(QStringList{"Hex"}, checked);
    EXPECT_EQ(LINE_NUMBER_FORMAT_DECIMAL, ByteloupePreferences::instance()->logPositionFormat());
    EXPECT_EQ("32", viewed.cell(0, 0));

    offered.clear();
    choose("Hex");
    logTable->slotContextMenuReq(overMessage);  // no menu over other columns
    EXPECT_TRUE(offered.isEmpty());
    checked.clear();
    // The timer set before the request over the message column may still be pending here. Both
    // choose "Hex", so it does not matter which one serves this menu, and the shared setting ends
    // as it began.
    choose("Hex");
    logTable->slotContextMenuReq(overPosition);
    EXPECT_EQ(QStringList{"Decimal"}, checked);
    EXPECT_EQ("20", viewed.cell(0, 0));
}

TEST(LogViewTest, ExtraWindowHoldsTheForm)
{
    ViewedModel viewed;
    EXPECT_EQ(nullptr, viewed.view.extraWindow());
    // Hiding before any window exists must do nothing. The window is created by the first
    // showInWindow and used again by the next one.
    viewed.view.hideWindow();
    viewed.view.showInWindow();
    LogViewWindow *window = viewed.view.extraWindow();
    ASSERT_NE(nullptr, window);
    EXPECT_TRUE(window->isVisible());
    EXPECT_TRUE(window->isAncestorOf(viewed.view.widget()));
    viewed.view.hideWindow();
    EXPECT_FALSE(window->isVisible());
    viewed.view.showInWindow();
    EXPECT_EQ(window, viewed.view.extraWindow());
    // The form is a child of this window by now and is deleted with it, before the view goes at
    // the end of the test.
    delete window;  // the view leaves it to the program's end
}

// The form goes with the view while no window has taken it (a window whose
// messages were never shown); one that a window's pane took is the pane's.
TEST(LogViewTest, AFormNoWindowTookGoesWithTheView)
{
    LoggedModel logged;
    // A QPointer turns null when its widget is destroyed, so it can be asked after the view has
    // gone.
    QPointer<QWidget> form;
    {
        LogView view(&logged.model);
        form = view.widget();
    }
    EXPECT_TRUE(form.isNull());

    QWidget pane;
    {
        LogView view(&logged.model);
        form = view.widget();
        // The new parent now owns the form, and the pane outlives the inner block, so the form
        // must survive the view.
        form->setParent(&pane);
    }
    EXPECT_FALSE(form.isNull());
}

TEST(LogViewTest, MissingOrBrokenFormIsAClearError)
{
    try {
        // The caller owns a loaded form, so it is deleted should the load succeed against
        // expectation.
        delete LogView::loadForm(":/NoSuchForm.ui");
        FAIL() << "no exception";
    } catch (const std::runtime_error &error) {
        EXPECT_EQ(0, QString(error.what()).indexOf("Error opening resource file: ")) << error.what();
    }
    QTemporaryFile broken;
    ASSERT_TRUE(broken.open());
    // The XML breaks off inside an attribute, so the file opens but cannot be parsed. That gives
    // the second error and not the one for a file that cannot be opened. Closing writes the text
    // out before the loader opens the file by name.
    broken.write("<ui version=\"4.0\"><widget class=");
    broken.close();
    try {
        delete LogView::loadForm(broken.fileName());
        FAIL() << "no exception";
    } catch (const std::runtime_error &error) {
        EXPECT_STREQ("UI load failed!", error.what());
    }
}

}  // namespace
