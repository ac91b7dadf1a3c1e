// The file window with grammars: the Grammar box, mapping on the window's
// thread into the results tree and the hex view, the caret and the tree
// selecting each other, value edits as undo steps, exports against golden
// files, the right-click menu with the grammar edits made from the bytes, and
// the grammar suggestion for the window.
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <QAbstractItemModelTester>
#include <QApplication>
#include <QDialogButtonBox>
#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QUndoStack>

#include <gtest/gtest.h>

#include "ByteloupePreferences.h"
#include "GrammarDocument.h"
#include "GrammarTreeModel.h"
#include "KorHexEditor.h"
#include "LeftBehind.h"
#include "LogModel.h"
#include "NewElementPanel.h"
#include "QKorvanithString.h"
#include "SelectionManagerQT.h"
#include "elementnumber.h"
#include "elementstring.h"
#include "grammarscriptconsent.h"
#include "grammarwindow_fixture.h"
#include "koscript.h"
#include "scriptrunner.h"
#include "structurewriter.h"
#include "qt_test_support.h"
#include "referencedocument.h"
#include "results.h"
#include "resultstreemodel.h"
#include "resultstreeview.h"
#include "scripted_asker.h"
#include "structure.h"
#include "ui_ReferenceDocument.h"

using namespace grammarwindow;

// Set by a test: the next allocation by new (std::nothrow) on this thread
// fails, as it would when memory runs out (the engine creates its objects so).
static thread_local bool failNextNothrowNew = false;

void *operator new(std::size_t size, const std::nothrow_t &) noexcept
{
    if (failNextNothrowNew) {
        failNextNothrowNew = false;
        return nullptr;
    }
    try {
        return ::operator new(size);
    } catch (...) {
        return nullptr;
    }
}

namespace {

// How long a test waits for a mapping of hundreds of thousands of records:
// under the sanitizers on a busy machine one takes minutes. The bound only
// ends a hang.
const int bigMappingMilliseconds = 600000;

// Little-endian four-byte numbers to the end of the file.
const char numberRecordsGrammar[] = R"(<?xml version="1.0" encoding="UTF-8"?>
<rero version="1.17">
    <grammar name="Records" start="id:1">
        <structure name="Records file" id="1" endian="little">
            <number name="a" id="2" type="integer" length="4" repeatmax="unlimited"/>
        </structure>
    </grammar>
</rero>
)";

// Records of one little-endian four-byte number each.
const char recordsGrammar[] = R"(<?xml version="1.0" encoding="UTF-8"?>
<rero version="1.17">
    <grammar name="Records" start="id:1">
        <structure name="Records file" id="1" endian="little">
            <structure name="Record" id="2" repeatmax="unlimited">
                <number name="a" id="3" type="integer" length="4"/>
            </structure>
        </structure>
    </grammar>
</rero>
)";

// Records whose every one runs a Python script element.
const char pythonRecordsGrammar[] = R"(<?xml version="1.0" encoding="UTF-8"?>
<rero version="1.17">
    <grammar name="Scripted records" start="id:1">
        <structure name="Records file" id="1" endian="little">
            <structure name="Record" id="2" repeatmax="unlimited">
                <number name="a" id="3" type="integer" length="4"/>
                <scriptelement name="Touch" id="4">
                    <script name="touch">
                        <source language="Python">
x = 1
</source>
                    </script>
                </scriptelement>
            </structure>
        </structure>
    </grammar>
</rero>
)";

// How many of the log's rows hold the text.
// Sets ParseFilesOnGrammarChangesAuto for one test and puts the previous
// value back however the test ends.
class AutoParseSetting
{
public:
    explicit AutoParseSetting(bool automatic)
        : previous(ByteloupePreferences::instance()->parseFilesOnGrammarChangesAuto())
    {
        ByteloupePreferences::instance()->setParseFilesOnGrammarChangesAuto(automatic);
    }
    ~AutoParseSetting() { ByteloupePreferences::instance()->setParseFilesOnGrammarChangesAuto(previous); }

private:
    const bool previous;
};

QString allMessages(LogModel *log)
{
    QStringList messages;
    for (int row = 0; row < log->rowCount(); ++row) messages << log->index(row, LogModel::ColumnMessage).data().toString();
    return messages.join('\n');
}

int messagesContaining(LogModel *log, const QString &text)
{
    int count = 0;
    for (int row = 0; row < log->rowCount(); ++row)
        count += log->index(row, LogModel::ColumnMessage).data().toString().contains(text);
    return count;
}

// The process's Python environment, as the program makes it; it goes only
// when no mapping thread is left that could still run Python.
struct PythonEnvironment {
    HSCRIPTENGINE_MODULE module = nullptr;
    PythonEnvironment()
    {
        EXPECT_EQ(RC_SUCCESS, ScriptEngineModuleCreate(&module, SCRIPT_ENGINE_MODULE_MODE_OWN, SCRIPT_ENGINE_PYTHON,
                                                       nullptr, nullptr));
    }
    ~PythonEnvironment()
    {
        if (module && WaitForLeftBehind(20000)) ScriptEngineModuleDestroy(module);
    }
};

// The Python lock, taken on this thread as a Python script of the window
// holds it, until release() or the end of the object.
struct PythonLockHeld {
    HSCRIPTENGINE engine = nullptr;
    bool held = false;
    PythonLockHeld()
    {
        EXPECT_EQ(RC_SUCCESS, ScriptEngineCreate(&engine, SCRIPT_ENGINE_ENVIRONMENT_MAPPING, SCRIPT_ENGINE_PYTHON,
                                                 nullptr, nullptr));
        held = engine && ScriptEngineLock(engine) == RC_SUCCESS;
        EXPECT_TRUE(held);
    }
    ~PythonLockHeld()
    {
        release();
        if (engine) ScriptEngineDestroy(engine);
    }
    void release()
    {
        if (held) {
            EXPECT_EQ(RC_SUCCESS, ScriptEngineUnlock(engine));
        }
        held = false;
    }
};

// A grammar whose Python script element does not stop when asked: it waits
// in one native call (a poll on a pipe through ctypes, with every signal
// blocked), which no stop interrupts, until the test lets it end by writing
// to the pipe.
struct StubbornScript {
    QString started;
    int pipe[2] = {-1, -1};
    bool released = false;
    explicit StubbornScript(const QTemporaryDir &folder) : started(folder.filePath("started"))
    {
        EXPECT_EQ(0, pipe2(pipe, O_CLOEXEC | O_NONBLOCK));
    }
    ~StubbornScript()
    {
        letGo();
        close(pipe[0]);
        close(pipe[1]);
    }
    QByteArray grammar() const
    {
        const char text[] = R"(<?xml version="1.0" encoding="UTF-8"?>
<rero version="1.17">
    <grammar name="Stubborn" start="id:1">
        <structure name="Main" id="1" endian="big">
            <number name="Head" id="2" type="integer" length="1"/>
            <scriptelement name="Stubborn" id="3">
                <script name="stubborn">
                    <source language="Python">
import ctypes, select
class Entry(ctypes.Structure):
    _fields_ = [('fd', ctypes.c_int), ('events', ctypes.c_short), ('revents', ctypes.c_short)]
entry = Entry(%2, select.POLLIN, 0)
libc = ctypes.CDLL(None)
every = ctypes.create_string_buffer(b'\xff' * 128)
before = ctypes.create_string_buffer(128)
libc.pthread_sigmask(0, every, before)
try:
    open('%1', 'w').close()
    libc.poll(ctypes.byref(entry), 1, -1)
finally:
    libc.pthread_sigmask(2, before, None)
</source>
                </script>
            </scriptelement>
            <number name="Rest" id="4" type="integer" length="1" repeatmax="unlimited"/>
        </structure>
    </grammar>
</rero>
)";
        return QString::fromLatin1(text).arg(started).arg(pipe[0]).toUtf8();
    }
    // Inside its poll, a wait that no stop ends: a thread of the process
    // waits in that system call on the pipe alone (its first argument is the
    // array of one entry, which lives in this process). The file the script
    // writes the line before is only the sign that it got that far; a stop
    // between the two lines ends it.
    bool running() const
    {
        if (!QFile::exists(started)) return false;
        const QDir tasks(QStringLiteral("/proc/self/task"));
        for (const QString &task : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
            QFile call(tasks.filePath(task + QStringLiteral("/syscall")));
            if (!call.open(QIODevice::ReadOnly)) continue;
            const QList<QByteArray> fields = call.readAll().trimmed().split(' ');
            if (fields.size() < 3) continue;  // "running"
            const long number = fields[0].toLong();
            bool polling = number == SYS_ppoll;
#ifdef SYS_poll
            polling = polling || number == SYS_poll;
#endif
            bool read = false;
            const quintptr entries = fields[1].mid(2).toULongLong(&read, 16);
            if (!polling || !read || !entries || fields[2] != "0x1") continue;
            if (reinterpret_cast<const struct pollfd *>(entries)->fd == pipe[0]) return true;
        }
        return false;
    }
    // The pipe stays readable: every script that waits or comes later ends.
    void letGo()
    {
        if (released) return;
        released = true;
        EXPECT_EQ(1, write(pipe[1], "x", 1));
    }
    void holdAgain()
    {
        char byte = 0;
        if (released) {
            EXPECT_EQ(1, read(pipe[0], &byte, 1));
        }
        released = false;
        QFile::remove(started);
    }
};

class GrammarWindowTest : public ::testing::Test
{
protected:
    QTemporaryDir folder;
    ScriptedAsker asker;
    Services services;
    std::unique_ptr<ReferenceDocument> window;
    std::function<QAction *(QMenu *, const QPoint &)> savedRunner;
    QStringList menuTexts;  // the entries of the last right-click menu
    QString menuChoice;     // the entry the next right-click menu answers with

    void SetUp() override
    {
        ASSERT_TRUE(folder.isValid());
        ByteloupePreferences::instance()->setHexViewConnectedToResults(true);
        ByteloupePreferences::instance()->setSuggestGrammars(true);
        ByteloupePreferences::instance()->setResultsConnectedToHexView(true);
        savedRunner = ReferenceDocument::contextMenuRunner();
        ReferenceDocument::contextMenuRunner() = [this](QMenu *menu, const QPoint &) -> QAction * {
            menuTexts.clear();
            QAction *chosen = nullptr;
            std::function<void(QMenu *)> walk = [&](QMenu *level) {
                for (QAction *action : level->actions()) {
                    if (action->isSeparator()) continue;
                    menuTexts << action->text();
                    if (action->menu()) walk(action->menu());
                    else if (action->text() == menuChoice && !chosen) chosen = action;
                }
            };
            walk(menu);
            return chosen;
        };
    }
    void TearDown() override
    {
        ReferenceDocument::contextMenuRunner() = savedRunner;
        window.reset();
    }

    void open(const QString &path)
    {
        window.reset(new ReferenceDocument);
        QKorvanithString text(path);
        ASSERT_TRUE(window->openFile(text.toHString()));
        ASSERT_TRUE(window->loadDocument(text.toHString()));
        window->resize(1000, 600);
        window->show();
    }
    QString copyOf(const QString &source, const QString &name)
    {
        const QString target = folder.filePath(name);
        QFile::remove(target);
        EXPECT_TRUE(QFile::copy(source, target));
        return target;
    }
    QString write(const QString &name, const QByteArray &content)
    {
        return WriteTestFile(folder.filePath(name), content);
    }
    Ui::ReferenceDocument *form() { return window->form(); }
    SelectionManagerQT *manager() { return form()->HexView->selectionManager(); }
    ResultsTreeModel *model() { return window->resultsModel(); }

    // The first element of the start structure's first structure (a record's first number).
    static STRUCTURE_ELEMENT *firstOfFirstStructure(HGRAMMAR grammar)
    {
        HSTRUCTURE file = nullptr, record = nullptr;
        STRUCTURE_ELEMENT *recordElement = nullptr, *first = nullptr;
        if (GrammarQueryStartNode(grammar, &file) != RC_SUCCESS ||
            StructureQueryElementByIndex(file, 0, &recordElement) != RC_SUCCESS ||
            StructureElementStructureQueryStructure(recordElement, &record) != RC_SUCCESS ||
            StructureQueryElementByIndex(record, 0, &first) != RC_SUCCESS)
            return nullptr;
        return first;
    }
    // Waits for a delivery that differs from the list shown before.
    bool waitForResults(HPARSINGRESULTS before = nullptr, int timeout = 30000)
    {
        return QTest::qWaitFor([&] { return window->results() && window->results() != before; }, timeout);
    }
    HGRAMMAR applyOpenDocument(HGRAMMAR grammar)
    {
        GrammarDocument *document = services.openDocument(grammar);
        window->refreshGrammarCombo();
        QComboBox *box = form()->comboBoxGrammar;
        int index = -1;
        for (int i = 0; i < box->count() && index < 0; ++i)
            if (box->itemData(i).value<void *>() == (void *)document) index = i;
        EXPECT_GE(index, 0);
        form()->comboBoxGrammar->setCurrentIndex(index);
        return grammar;
    }
    QModelIndex find(const QString &name, const QModelIndex &parent = QModelIndex())
    {
        for (int row = 0; row < model()->rowCount(parent); ++row) {
            const QModelIndex index = model()->index(row, 4, parent);
            if (index.data().toString() == name) return index;
            const QModelIndex inside = find(name, model()->index(row, 0, parent));
            if (inside.isValid()) return inside;
        }
        return QModelIndex();
    }
    QStringList boxTexts(QComboBox *box)
    {
        QStringList texts;
        for (int i = 0; i < box->count(); ++i) texts << box->itemText(i);
        return texts;
    }
    // Moves the caret as the Go To Position field does.
    void goTo(const QString &position)
    {
        form()->lineEditGotoPosition->setText(position);
        QTest::keyClick(form()->lineEditGotoPosition, Qt::Key_Return);
    }
    void select(BYTEARRAYPOS first, BYTEARRAYPOS last)
    {
        manager()->moveCaret(first);
        manager()->extendMainSelectionTo(last);
    }
    // The right-click menu at the byte (the view's first line holds 16 or more bytes).
    QStringList rightClickAt(BYTEARRAYPOS position, const QString &choice = QString())
    {
        menuChoice = choice;
        HexEditorCoreQT *core = form()->HexView->hexEditorCoreQT();
        // Search the point whose byte is the position along the first line.
        for (int x = 0; x < form()->HexView->width(); x += 2) {
            BYTEARRAYPOS at = 0;
            BYTEARRAYLENGTH length = 1;
            core->positionAt(HexPoint{(double)x, 3.0}, false, &at, &length);
            if (at == position && !core->isInLineOffsetColumn(HexPoint{(double)x, 3.0})) {
                window->showRightClickContextMenu(QPoint(x, 3));
                return menuTexts;
            }
        }
        ADD_FAILURE() << "no point shows byte " << position;
        return {};
    }
};

// ---------------------------------------------------------------- applying and results

TEST_F(GrammarWindowTest, GrammarBoxListsDocumentsAndInstalledGrammarsAndMapsTheChosenOne)
{
    services.addInstalled("Installed PNG", BYTELOUPE_TEST_DATA "/grammars/png.grammar");
    services.addInstalled("Nameless", "");  // no grammar link: not listed
    services.addInstalled("", BYTELOUPE_TEST_DATA "/grammars/gif.grammar");
    open(copyOf(tinyPngPath(), "tiny.png"));
    QComboBox *box = form()->comboBoxGrammar;
    EXPECT_EQ(boxTexts(box), QStringList({"<none>", "", "Create grammar...", "", "Installed PNG"}));
    EXPECT_TRUE(form()->resultsTreeView->isHidden());
    EXPECT_FALSE(form()->actionParse->isEnabled());
    EXPECT_FALSE(form()->actionTo_Text->isEnabled());
    EXPECT_EQ(boxTexts(form()->comboBoxResultsScript), QStringList({"<none>", ""}));

    HGRAMMAR grammar = services.reader.write(folder.filePath("coloured.grammar"), colouredPngGrammar);
    ASSERT_NE(grammar, nullptr);
    const QImage plain = form()->HexView->grab().toImage();
    applyOpenDocument(grammar);
    EXPECT_EQ(window->grammar(), grammar);
    EXPECT_EQ(box->currentText(), "Coloured PNG");
    EXPECT_EQ(boxTexts(box), QStringList({"<none>", "Coloured PNG", "", "Create grammar...", "", "Installed PNG"}));
    EXPECT_EQ(boxTexts(form()->comboBoxResultsScript), QStringList({"<none>", "", "Create script...", ""}));
    ASSERT_TRUE(waitForResults());

    QAbstractItemModelTester tester(model(), QAbstractItemModelTester::FailureReportingMode::Warning);
    EXPECT_FALSE(form()->resultsTreeView->isHidden());
    EXPECT_FALSE(form()->actionParse->isEnabled());
    EXPECT_TRUE(form()->actionTo_XML->isEnabled());
    EXPECT_TRUE(form()->comboBoxResultsScript->isEnabled());
    EXPECT_EQ(model()->index(0, 4).data().toString(), "PNG file");
    const QModelIndex width = find("Width");
    ASSERT_TRUE(width.isValid());
    EXPECT_EQ(width.siblingAtColumn(5).data().toString(), "2");
    // The bytes are coloured now.
    EXPECT_NE(form()->HexView->grab().toImage(), plain);

    // A byte edit enables Parse; Parse maps again.
    HPARSINGRESULTS first = window->results();
    manager()->moveCaret(0);
    QTest::keyClicks(form()->HexView, "89");
    EXPECT_TRUE(form()->actionParse->isEnabled());
    form()->actionParse->trigger();
    ASSERT_TRUE(waitForResults(first));
    EXPECT_FALSE(form()->actionParse->isEnabled());
}

TEST_F(GrammarWindowTest, InstalledGrammarOpensItsDocumentAndClosingItDropsTheGrammar)
{
    services.addInstalled("Installed PNG", BYTELOUPE_TEST_DATA "/grammars/png.grammar");
    services.addInstalled("Gone", folder.filePath("missing.grammar"));
    open(copyOf(tinyPngPath(), "tiny.png"));
    QComboBox *box = form()->comboBoxGrammar;
    // A grammar file that cannot be opened leaves the window without grammar.
    box->setCurrentIndex(box->findText("Gone"));
    EXPECT_EQ(window->grammar(), nullptr);
    EXPECT_EQ(box->currentText(), "<none>");
    services.opened = 0;

    int offered = 0;
    services.onOpened = [&](HGRAMMAR grammar) {
        ++offered;
        window->slotGrammarOpened(grammar);  // the controller's announcement
    };
    box->setCurrentIndex(box->findText("Installed PNG"));
    EXPECT_EQ(services.opened, 1);
    EXPECT_EQ(offered, 1);
    EXPECT_TRUE(asker.asked.empty());  // no suggestion while the installed grammar opens
    ASSERT_NE(window->grammar(), nullptr);
    EXPECT_EQ(box->currentText(), "PNG images");  // the open document's entry
    EXPECT_EQ(box->currentIndex(), 1);
    ASSERT_TRUE(waitForResults());
    EXPECT_FALSE(form()->resultsTreeView->isHidden());

    services.closeDocument(services.documents.first());
    window->refreshGrammarCombo();
    EXPECT_EQ(window->grammar(), nullptr);
    EXPECT_EQ(window->results(), nullptr);
    EXPECT_EQ(box->currentText(), "<none>");
    EXPECT_TRUE(form()->resultsTreeView->isHidden());
    EXPECT_FALSE(form()->actionTo_Text->isEnabled());
    EXPECT_EQ(model()->rowCount(), 0);
}

TEST_F(GrammarWindowTest, CreateGrammarMakesADocumentForTheSuffixAndAppliesIt)
{
    open(copyOf(tinyPngPath(), "tiny.png"));
    QComboBox *box = form()->comboBoxGrammar;
    box->setCurrentIndex(box->findText("Create grammar..."));
    EXPECT_EQ(services.newSuffixes, QStringList({"png"}));
    ASSERT_EQ(services.documents.size(), 1);
    EXPECT_EQ(window->grammarDocument(), services.documents.first());
    EXPECT_EQ(window->grammar(), services.documents.first()->grammar());
    EXPECT_EQ(box->currentIndex(), 1);
    EXPECT_EQ(box->currentText(), services.documents.first()->grammarName());
}

TEST_F(GrammarWindowTest, ProgressStripAndSplitterOfFirstResults)
{
    ByteloupePreferences *preferences = ByteloupePreferences::instance();
    const int bytesPerLine = preferences->bytesPerLine();
    preferences->setBytesPerLine(16);
    open(copyOf(tinyPngPath(), "tiny.png"));
    window->slotMappingProgress(50);
    EXPECT_DOUBLE_EQ(form()->verticalScrollBarHexEditor->progress(), 0.5);
    applyOpenDocument(services.reader.read(BYTELOUPE_TEST_DATA "/grammars/png.grammar"));
    ASSERT_TRUE(waitForResults());
    EXPECT_EQ(form()->verticalScrollBarHexEditor->progress(), 0.0);
    const bool fixed = form()->HexView->isBytesPerLineFixed();
    const int hexWidth = form()->HexView->minimumSizeHint().width() + form()->verticalScrollBarHexEditor->width();
    const int hexSide = form()->splitter->sizes().value(0);
    preferences->setBytesPerLine(bytesPerLine);
    ASSERT_TRUE(fixed);
    EXPECT_EQ(hexSide, hexWidth);
}

// The strip shows only while a mapping of the window runs: a mapping that is
// dropped ends its progress too.
TEST_F(GrammarWindowTest, ProgressStripGoesWithADroppedMapping)
{
    open(write("records.bin", QByteArray(8 << 20, '\1')));
    applyOpenDocument(services.reader.write(folder.filePath("records.grammar"), recordsGrammar));
    ProgressScrollBar *strip = form()->verticalScrollBarHexEditor;
    ASSERT_TRUE(QTest::qWaitFor([&] { return strip->progress() > 0; }, 30000));
    ASSERT_EQ(window->results(), nullptr) << "the mapping still runs";
    form()->comboBoxGrammar->setCurrentIndex(form()->comboBoxGrammar->findText("<none>"));
    EXPECT_EQ(window->grammar(), nullptr);
    EXPECT_EQ(strip->progress(), 0.0);
    // Checks that no late progress of the dropped mapping shows within a while.
    QTest::qWait(300);
    EXPECT_EQ(strip->progress(), 0.0);
}

// A mapping whose snapshot cannot be made (no memory) starts nothing: the
// log says why and shows what it is given, as before.
TEST_F(GrammarWindowTest, MappingThatCannotStartLeavesTheLogAsItWasAndSaysWhy)
{
    open(copyOf(tinyPngPath(), "tiny.png"));
    HGRAMMAR png = applyOpenDocument(services.reader.read(BYTELOUPE_TEST_DATA "/grammars/png.grammar"));
    ASSERT_TRUE(waitForResults());
    HPARSINGRESULTS first = window->results();
    LogModel *log = window->messages();

    failNextNothrowNew = true;
    window->mapFile();
    EXPECT_FALSE(failNextNothrowNew) << "the snapshot was asked for";
    failNextNothrowNew = false;
    EXPECT_FALSE(log->batchMode());
    EXPECT_EQ(messagesContaining(log, "The mapping could not start: "), 1);
    EXPECT_EQ(window->grammar(), png);
    EXPECT_FALSE(window->isMapping());
    // Checks that nothing is delivered within a while (nothing may come).
    QTest::qWait(100);
    EXPECT_EQ(window->results(), first);

    window->mapFile();
    ASSERT_TRUE(waitForResults(first));
    EXPECT_FALSE(log->batchMode());
}

TEST_F(GrammarWindowTest, ChangedGrammarMapsAgainOnlyWithTheSetting)
{
    ByteloupePreferences *preferences = ByteloupePreferences::instance();
    AutoParseSetting setting(preferences->parseFilesOnGrammarChangesAuto());
    open(copyOf(tinyPngPath(), "tiny.png"));
    applyOpenDocument(services.reader.read(BYTELOUPE_TEST_DATA "/grammars/png.grammar"));
    ASSERT_TRUE(waitForResults());
    HPARSINGRESULTS first = window->results();
    preferences->setParseFilesOnGrammarChangesAuto(false);
    window->grammarModified();
    EXPECT_TRUE(form()->actionParse->isEnabled());
    EXPECT_FALSE(window->isMapping());  // a mapping starts at once or not at all
    EXPECT_EQ(window->results(), first);
    preferences->setParseFilesOnGrammarChangesAuto(true);
    window->grammarModified();
    EXPECT_TRUE(waitForResults(first));
}

TEST_F(GrammarWindowTest, FailedMappingDropsTheGrammarAndShowsItsMessages)
{
    open(write("not.png", QByteArray(64, 'x')));
    applyOpenDocument(services.reader.read(BYTELOUPE_TEST_DATA "/grammars/png.grammar"));
    ASSERT_NE(window->grammar(), nullptr);
    ASSERT_TRUE(QTest::qWaitFor([&] { return window->grammar() == nullptr; }, 30000));
    EXPECT_EQ(form()->comboBoxGrammar->currentText(), "<none>");
    EXPECT_TRUE(form()->resultsTreeView->isHidden());
    EXPECT_GT(window->messages()->rowCount(), 0);
}

TEST_F(GrammarWindowTest, MappingStoppedAtTheMemoryBoundShowsWhatItFoundAndSaysWhy)
{
    const char grammarText[] = R"(<?xml version="1.0" encoding="UTF-8"?>
<rero version="1.17">
    <grammar name="Records" start="Records file">
        <structure name="Records file" endian="little">
            <structure name="Record" repeatmax="unlimited">
                <number name="a" type="integer" length="4"/>
                <number name="b" type="integer" length="4"/>
                <number name="c" type="integer" length="4"/>
                <number name="d" type="integer" length="4"/>
            </structure>
        </structure>
    </grammar>
</rero>
)";
    QByteArray records(1 << 20, '\0');
    for (int i = 0; i < records.size(); ++i) records[i] = char(i * 7 + i / 16);
    open(write("records.bin", records));
    HGRAMMAR grammar = services.reader.write(folder.filePath("records.grammar"), grammarText);
    ASSERT_NE(grammar, nullptr);
    struct Bound {
        ~Bound() { ResultsSetMemoryBound(0); }
    } restoredAtTheEnd;
    uint64 inUse = 0;
    ASSERT_EQ(RC_SUCCESS, ResultsQueryMemoryInUse(&inUse));
    ASSERT_EQ(RC_SUCCESS, ResultsSetMemoryBound(inUse + (2 << 20)));
    applyOpenDocument(grammar);
    ASSERT_TRUE(waitForResults());

    // Not a failed mapping: the grammar stays and the tree shows the records found.
    QAbstractItemModelTester tester(model(), QAbstractItemModelTester::FailureReportingMode::Warning);
    EXPECT_EQ(window->grammar(), grammar);
    EXPECT_FALSE(form()->resultsTreeView->isHidden());
    const QModelIndex file = model()->index(0, 0);
    EXPECT_EQ(file.siblingAtColumn(4).data().toString(), "Records file");
    EXPECT_GT(model()->rowCount(file), 1000);
    EXPECT_LT(model()->rowCount(file), records.size() / 16);
    // The reason stays in view.
    auto stopMessages = [&] {
        int count = 0;
        for (int row = 0; row < window->messages()->rowCount(); ++row)
            count += window->messages()
                         ->index(row, LogModel::ColumnMessage)
                         .data()
                         .toString()
                         .startsWith("Mapping stopped because its results would outgrow the memory: ");
        return count;
    };
    EXPECT_EQ(stopMessages(), 1);
    EXPECT_TRUE(window->messagesVisible());

    // Mapping again, the cut-short results make room first: as many are found again.
    const int found = model()->rowCount(file);
    window->mapFile();
    ASSERT_EQ(stopMessages(), 0);
    ASSERT_TRUE(QTest::qWaitFor([&] { return stopMessages() == 1 && window->results(); }, 30000));
    EXPECT_EQ(window->grammar(), grammar);
    EXPECT_EQ(model()->rowCount(model()->index(0, 0)), found);
}

TEST_F(GrammarWindowTest, CaretAndResultsSelectEachOther)
{
    open(copyOf(tinyPngPath(), "tiny.png"));
    applyOpenDocument(services.reader.read(BYTELOUPE_TEST_DATA "/grammars/png.grammar"));
    ASSERT_TRUE(waitForResults());
    ResultsTreeView *tree = form()->resultsTreeView;

    // Width is bytes 16 to 19.
    auto selectedName = [&] {
        const QModelIndexList selected = tree->selectionModel()->selectedIndexes();
        return selected.isEmpty() ? QString() : selected.first().siblingAtColumn(4).data().toString();
    };
    goTo("17");
    EXPECT_EQ(selectedName(), "Width");

    ByteloupePreferences::instance()->setHexViewConnectedToResults(false);
    goTo("21");  // Height
    EXPECT_EQ(selectedName(), "Width");
    ByteloupePreferences::instance()->setHexViewConnectedToResults(true);

    // A result pressed in the tree selects its bytes, and the tree keeps its row.
    const QModelIndex height = find("Height");
    tree->setCurrentIndex(height);
    Q_EMIT tree->sigSelectRange(20, 4);
    Selection *selection = manager()->mainSelection();
    ASSERT_NE(selection, nullptr);
    EXPECT_EQ(selection->min(), 20u);
    EXPECT_EQ(selection->max(), 23u);
    EXPECT_EQ(manager()->selectionCount(), 1);
    EXPECT_EQ(selectedName(), "Height");

    // The View menu's entry follows the shared setting.
    window->slotMenuViewAboutToShow();
    EXPECT_EQ(form()->actionConnect_Results_to_Hex_View->text(), "Disconnect Results from Hex View");
    form()->actionConnect_Results_to_Hex_View->trigger();
    EXPECT_FALSE(ByteloupePreferences::instance()->hexViewConnectedToResults());
    window->slotMenuViewAboutToShow();
    EXPECT_EQ(form()->actionConnect_Results_to_Hex_View->text(), "Connect Results to Hex View");
}

TEST_F(GrammarWindowTest, ValueEditInTheTreeIsOneUndoStep)
{
    open(copyOf(tinyPngPath(), "tiny.png"));
    applyOpenDocument(services.reader.read(BYTELOUPE_TEST_DATA "/grammars/png.grammar"));
    ASSERT_TRUE(waitForResults());
    const QModelIndex height = find("Height").siblingAtColumn(5);
    ASSERT_TRUE(model()->setData(height, "258"));
    EXPECT_EQ(window->bytes(20, 4), QByteArray("\x00\x00\x01\x02", 4));
    ASSERT_EQ(window->undo()->count(), 1);
    EXPECT_TRUE(form()->actionParse->isEnabled());
    window->undo()->undo();
    EXPECT_EQ(window->bytes(20, 4), QByteArray("\x00\x00\x00\x01", 4));

    // Text that is no number is refused and said so.
    EXPECT_FALSE(model()->setData(height, "twelve"));
    ASSERT_EQ(asker.asked.size(), 1u);
    EXPECT_EQ(asker.asked[0].title, "Value not written");
    EXPECT_EQ(window->bytes(20, 4), QByteArray("\x00\x00\x00\x01", 4));
}

TEST_F(GrammarWindowTest, ExportsEqualTheGoldenFiles)
{
    open(copyOf(tinyPngPath(), "tiny.png"));
    applyOpenDocument(services.reader.read(BYTELOUPE_TEST_DATA "/grammars/png.grammar"));
    ASSERT_TRUE(waitForResults());
    struct Case {
        void (ReferenceDocument::*slot)();
        const char *name;
    };
    const Case cases[] = {{&ReferenceDocument::slotMenuFileExportResultsToText, "tiny-png.txt"},
                          {&ReferenceDocument::slotMenuFileExportResultsToXML, "tiny-png.xml"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QString target = folder.filePath(c.name);
        asker.files.push_back(target);
        (window.get()->*c.slot)();
        const QString goldenPath = QStringLiteral(BYTELOUPE_TEST_DATA "/results/") + c.name;
        if (qEnvironmentVariableIsSet("BYTELOUPE_UPDATE_GOLDEN")) {
            QFile::remove(goldenPath);
            QFile::copy(target, goldenPath);
        }
        QFile written(target), golden(goldenPath);
        ASSERT_TRUE(written.open(QIODevice::ReadOnly));
        ASSERT_TRUE(golden.open(QIODevice::ReadOnly));
        EXPECT_EQ(written.readAll(), golden.readAll());
    }
    // A cancelled dialog writes nothing.
    (window.get()->*cases[0].slot)();
    EXPECT_EQ(asker.asked.size(), 0u);
}

// ---------------------------------------------------------------- edits and mappings

TEST_F(GrammarWindowTest, EditDuringAMappingKeepsTheGrammarAndAMillionResultsScroll)
{
    const int count = 1000000;
    open(write("records.bin", QByteArray(count * 4, '\1')));
    applyOpenDocument(services.reader.write(folder.filePath("records.grammar"), numberRecordsGrammar));
    // An edit while the mapping runs stops it; the mapping then runs again over the new bytes.
    manager()->moveCaret(0);
    QTest::keyClicks(form()->HexView, "7");
    ASSERT_TRUE(waitForResults(nullptr, bigMappingMilliseconds));
    ASSERT_NE(window->grammar(), nullptr);
    EXPECT_EQ(form()->comboBoxGrammar->currentText(), "Records");

    ResultsTreeView *tree = form()->resultsTreeView;
    const QModelIndex top = model()->index(0, 0);
    ASSERT_EQ(ResultsTreeModel::itemOf(top)->childCount(), count);
    tree->expand(top);
    tree->scrollToBottom();
    QApplication::processEvents();
    for (int page = 0; page < 20; ++page) QTest::keyClick(tree->viewport(), Qt::Key_PageUp);
    tree->scrollToTop();
    QApplication::processEvents();
    ASSERT_TRUE(model()->fetchUpTo(top, count - 1));
    const QModelIndex last = model()->index(count - 1, 4, top);
    tree->scrollTo(last);
    QApplication::processEvents();
    EXPECT_TRUE(tree->viewport()->rect().intersects(tree->visualRect(last)));
    EXPECT_EQ(last.data().toString(), "a");
    EXPECT_EQ(model()->index(0, 5, top).data().toString(), QString::number(0x01010107));
}

TEST_F(GrammarWindowTest, GrammarChangedDuringAMappingStopsItAndMapsWithTheChange)
{
    AutoParseSetting setting(true);
    const int count = 2000000;
    open(write("records.bin", QByteArray(count * 4, '\1')));
    HGRAMMAR grammar = services.reader.write(folder.filePath("records.grammar"), recordsGrammar);
    ASSERT_NE(grammar, nullptr);
    STRUCTURE_ELEMENT *number = firstOfFirstStructure(grammar);
    ASSERT_NE(number, nullptr);
    applyOpenDocument(grammar);
    // The mapping thread is reading the element when its grammar window
    // changes it: it has reported progress, and a mapping of four million
    // results is far from its end then.
    ASSERT_TRUE(QTest::qWaitFor([&] { return form()->verticalScrollBarHexEditor->progress() > 0; }, 60000));
    ASSERT_EQ(window->results(), nullptr);
    ASSERT_EQ(RC_SUCCESS, StructureElementSetLength(number, 8, nullptr, LENGTH_UNSPECIFIED));
    window->grammarModified();  // what the grammar window's change request leads to

    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            return window->results() && ResultsTreeModel::itemOf(model()->index(0, 0))->childCount() == count / 2;
        },
        bigMappingMilliseconds));
    EXPECT_EQ(window->grammar(), grammar);
}

TEST_F(GrammarWindowTest, GrammarChangedDuringAMappingWithoutTheSettingStartsNothing)
{
    AutoParseSetting setting(false);
    const int count = 2000000;
    open(write("records.bin", QByteArray(count * 4, '\1')));
    HGRAMMAR grammar = services.reader.write(folder.filePath("records.grammar"), recordsGrammar);
    ASSERT_NE(grammar, nullptr);
    STRUCTURE_ELEMENT *number = firstOfFirstStructure(grammar);
    ASSERT_NE(number, nullptr);
    applyOpenDocument(grammar);
    ASSERT_TRUE(window->isMapping());
    ASSERT_EQ(RC_SUCCESS, StructureElementSetLength(number, 8, nullptr, LENGTH_UNSPECIFIED));
    window->grammarModified();
    // The dropped mapping is not followed by another one: checks that none
    // starts within a while.
    EXPECT_FALSE(window->isMapping());
    QTest::qWait(100);
    EXPECT_FALSE(window->isMapping());
    EXPECT_TRUE(form()->actionParse->isEnabled());
    EXPECT_EQ(window->results(), nullptr);

    form()->actionParse->trigger();
    ASSERT_TRUE(window->isMapping());
    ASSERT_TRUE(waitForResults(nullptr, bigMappingMilliseconds));
    EXPECT_EQ(ResultsTreeModel::itemOf(model()->index(0, 0))->childCount(), count / 2);
}

// Until a newly chosen grammar's mapping delivers, the window shows no
// results rather than the previous grammar's under the new name.
TEST_F(GrammarWindowTest, AnotherGrammarClearsTheResultsUntilItsOwnArrive)
{
    open(copyOf(tinyPngPath(), "tiny.png"));
    applyOpenDocument(services.reader.read(BYTELOUPE_TEST_DATA "/grammars/png.grammar"));
    ASSERT_TRUE(waitForResults());
    goTo("17");
    ASSERT_FALSE(form()->resultsTreeView->isHidden());
    const QImage coloured = form()->HexView->grab().toImage();

    // No events are taken between choosing the grammar and the checks: its results wait unseen.
    HGRAMMAR padded = services.reader.write(folder.filePath("padded.grammar"), paddedGrammar);
    ASSERT_NE(padded, nullptr);
    applyOpenDocument(padded);
    EXPECT_EQ(form()->comboBoxGrammar->currentText(), "Padded");
    EXPECT_EQ(window->results(), nullptr);
    EXPECT_EQ(model()->rowCount(), 0);
    EXPECT_TRUE(form()->resultsTreeView->isHidden());
    EXPECT_FALSE(form()->actionTo_Text->isEnabled());
    EXPECT_NE(form()->HexView->grab().toImage(), coloured);

    ASSERT_TRUE(waitForResults());
    EXPECT_EQ(window->grammar(), padded);
    EXPECT_FALSE(form()->resultsTreeView->isHidden());
    EXPECT_EQ(model()->index(0, 4).data().toString(), "File");
    EXPECT_TRUE(find("Tag").isValid());
}

// The bytes all results lists of the process hold.
int64_t listsMemory()
{
    uint64 bytes = 0;
    EXPECT_EQ(RC_SUCCESS, ResultsQueryMemoryInUse(&bytes));
    return int64_t(bytes);
}

// Results the window drops go at once: nothing else (the mapping thread, the
// tree, the hex view) keeps them.
TEST_F(GrammarWindowTest, DroppedResultsGiveTheirMemoryBackAtOnce)
{
    const int count = 200000;
    open(write("records.bin", QByteArray(count * 4, '\1')));
    HGRAMMAR records = services.reader.write(folder.filePath("records.grammar"), numberRecordsGrammar);
    HGRAMMAR copy = services.reader.write(folder.filePath("copy.grammar"), numberRecordsGrammar);
    ASSERT_TRUE(records && copy);
    const int64_t before = listsMemory();
    applyOpenDocument(records);
    ASSERT_TRUE(waitForResults(nullptr, bigMappingMilliseconds));
    const int64_t one = listsMemory() - before;
    ASSERT_GT(one, count * 40);

    // The window's own new mapping replaces the list.
    HPARSINGRESULTS shown = window->results();
    manager()->moveCaret(0);
    QTest::keyClicks(form()->HexView, "7");
    form()->actionParse->trigger();
    ASSERT_TRUE(waitForResults(shown, bigMappingMilliseconds));
    EXPECT_LT(listsMemory() - before, one + one / 4);

    // Another grammar's mapping.
    applyOpenDocument(copy);
    ASSERT_TRUE(waitForResults(nullptr, bigMappingMilliseconds));
    EXPECT_LT(listsMemory() - before, one + one / 4);

    form()->comboBoxGrammar->setCurrentIndex(form()->comboBoxGrammar->findText("<none>"));
    EXPECT_EQ(window->results(), nullptr);
    EXPECT_LE(listsMemory(), before);
}

TEST_F(GrammarWindowTest, ScriptWritingTheFileDuringAMappingIsRefusedWithoutHanging)
{
    const char grammarText[] = R"(<?xml version="1.0" encoding="UTF-8"?>
<rero version="1.17">
    <grammar name="Writer" start="id:1">
        <structure name="Main" id="1" endian="big">
            <number name="Head" id="2" type="integer" length="1"/>
            <scriptelement name="Writer" id="3">
                <script name="write">
                    <source language="Lua">
local ok, message = pcall(function() currentMapper:getCurrentByteArray():%1 end)
if ok then error('the edit went through', 0) end
error('told: ' .. tostring(message), 0)
</source>
                </script>
            </scriptelement>
            <number name="Tail" id="4" type="integer" length="1"/>
        </structure>
    </grammar>
</rero>
)";
    // The edit comes on the mapping thread: the window refuses it and says why
    // (stopping the mapping for it would wait for the asking thread itself),
    // to the user and to the script, whose call fails.
    const char *edits[] = {"replaceByte(1, 7)", "writeUnsignedInt(7, 1, 1, korvanith.ENDIAN_BIG)", "deleteRange(0, 1)"};
    for (const char *edit : edits) {
        SCOPED_TRACE(edit);
        open(write("writer.bin", QByteArray("\x01\x02\x03", 3)));
        const QByteArray text = QString::fromLatin1(grammarText).arg(QLatin1String(edit)).toUtf8();
        HGRAMMAR grammar = services.reader.write(folder.filePath("writer.grammar"), text.constData());
        ASSERT_NE(grammar, nullptr);
        applyOpenDocument(grammar);
        // Delivered, or failed and dropped.
        ASSERT_TRUE(QTest::qWaitFor([&] { return window->results() || !window->grammar(); }, 30000));
        HBYTEVIEW view = nullptr;
        const uint8 *bytes = nullptr;
        const BYTEARRAYRANGE all = {0, 3};
        BYTEARRAYLENGTH length = 0;
        ASSERT_EQ(RC_SUCCESS, ByteArrayQueryLength(window->byteArray(), &length));
        EXPECT_EQ(3u, length);
        ASSERT_EQ(RC_SUCCESS, ByteViewCreate(&view, window->byteArray()));
        ASSERT_EQ(RC_SUCCESS, ByteViewAccess(view, &all, &bytes));
        EXPECT_EQ(QByteArray("\x01\x02\x03", 3), QByteArray((const char *)bytes, 3));
        ByteViewDestroy(view);
        EXPECT_EQ(0, window->undo()->count());
        EXPECT_FALSE(window->isModified());
        QStringList shown;
        QAbstractItemModel *messages = window->messages();
        ASSERT_TRUE(QTest::qWaitFor([&] { return messages->rowCount() > 0; }, 5000));
        for (int row = 0; row < messages->rowCount(); ++row)
            for (int column = 0; column < messages->columnCount(); ++column)
                shown << messages->index(row, column).data().toString();
        EXPECT_TRUE(shown.join('\n').contains("may not edit the bytes of the file it maps"))
            << qPrintable(shown.join('|'));
        EXPECT_TRUE(shown.join('\n').contains(
            QRegularExpression("told: [^\n]*A script of the mapping may not edit the bytes of the file it maps\\.")))
            << qPrintable(shown.join('|'));
    }
}

// ---------------------------------------------------------------- mappings that do not stop

// The mapping is left behind, not waited for: the edit shows at once, Save
// writes and keeps the grammar, another grammar and closing act at once, and
// nothing of an abandoned mapping arrives. Only the newest request delivers.
TEST_F(GrammarWindowTest, ScriptThatNeverStopsHoldsUpNoEditSaveGrammarChangeOrClose)
{
    PythonEnvironment python;
    StubbornScript stubborn(folder);
    const QString path = write("stubborn.bin", QByteArray("\x01\x02\x03\x04", 4));
    open(path);
    HGRAMMAR grammar = services.reader.write(folder.filePath("stubborn.grammar"), stubborn.grammar().constData());
    ASSERT_NE(grammar, nullptr);
    applyOpenDocument(grammar);
    ASSERT_TRUE(QTest::qWaitFor([&] { return stubborn.running(); }, 30000));
    {
        Watchdog watchdog("an edit, a save or a grammar change waited for a mapping that does not stop", 30);
        manager()->moveCaret(0);
        QTest::keyClicks(form()->HexView, "AB");
        EXPECT_EQ(window->bytes(0, 4), QByteArray("\xAB\x02\x03\x04", 4));
        ASSERT_TRUE(window->saveToFile(path));
        QFile saved(path);
        ASSERT_TRUE(saved.open(QIODevice::ReadOnly));
        EXPECT_EQ(saved.readAll(), QByteArray("\xAB\x02\x03\x04", 4));
        EXPECT_EQ(window->grammar(), grammar);
        EXPECT_EQ(form()->comboBoxGrammar->currentText(), "Stubborn");
        // Checks that nothing is delivered within a while (the script holds
        // the mapping, and the dropped ones may deliver nothing).
        QTest::qWait(200);
        EXPECT_EQ(window->results(), nullptr);
        EXPECT_EQ(window->grammar(), grammar);
        window->setGrammar(nullptr);
        EXPECT_EQ(window->grammar(), nullptr);
        window->setGrammar(grammar);
        QTest::qWait(200);  // as above: nothing may come
        EXPECT_EQ(window->results(), nullptr);
    }
    // Once the scripts end, the newest mapping alone delivers, over the saved bytes.
    stubborn.letGo();
    ASSERT_TRUE(waitForResults());
    const QModelIndex head = find("Head");
    ASSERT_TRUE(head.isValid());
    EXPECT_EQ(model()->index(head.row(), 5, head.parent()).data().toString(), "171");
    HPARSINGRESULTS delivered = window->results();
    // Checks that no other delivery follows within a while (none may come).
    QTest::qWait(300);
    EXPECT_EQ(window->results(), delivered);

    stubborn.holdAgain();
    window->mapFile();
    ASSERT_TRUE(QTest::qWaitFor([&] { return stubborn.running(); }, 30000));
    {
        Watchdog watchdog("closing the window waited for a mapping that does not stop", 30);
        window.reset();
    }
    EXPECT_GE(LeftBehindRunning(), 1);
    stubborn.letGo();
    EXPECT_TRUE(WaitForLeftBehind(20000));
}

// Threads of this process.
int threadCount()
{
    return QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot).size();
}

// Address space of this process in bytes.
qint64 addressSpace()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly)) return -1;
    for (const QByteArray &line : status.readAll().split('\n'))
        if (line.startsWith("VmSize:")) return line.mid(7).trimmed().split(' ').value(0).toLongLong() * 1024;
    return -1;
}

// Every typed digit drops the running mapping and asks for a new one. While
// the dropped mapping's script goes on, the newest request waits for it:
// one mapping is left behind, not one for each digit, the log says why once,
// and the bytes are all there to save.
TEST_F(GrammarWindowTest, TypingDuringAScriptThatNeverStopsLeavesOneMappingBehind)
{
    PythonEnvironment python;
    StubbornScript stubborn(folder);
    const QString path = write("stubborn.bin", QByteArray(400, '\0'));
    open(path);
    HGRAMMAR grammar = services.reader.write(folder.filePath("stubborn.grammar"), stubborn.grammar().constData());
    ASSERT_NE(grammar, nullptr);
    applyOpenDocument(grammar);
    ASSERT_TRUE(QTest::qWaitFor([&] { return stubborn.running(); }, 30000));
    const int threadsBefore = threadCount();
    const qint64 addressSpaceBefore = addressSpace();

    const QString digits = QStringLiteral("0123456789abcdef");
    QByteArray typed;
    manager()->moveCaret(0);
    for (int i = 0; i < 600; ++i) {
        QTest::keyClick(form()->HexView, digits[i % 16].toLatin1());
        QCoreApplication::processEvents();  // the digit's mapping is asked for before the next digit
        if (i % 2) typed += char((i - 1) % 16 * 16 + i % 16);
    }
    EXPECT_LE(threadCount() - threadsBefore, 16);
    EXPECT_LE(addressSpace() - addressSpaceBefore, 256LL << 30);
    EXPECT_EQ(window->bytes(0, typed.size()), typed);
    ASSERT_TRUE(window->saveToFile(path));
    QFile saved(path);
    ASSERT_TRUE(saved.open(QIODevice::ReadOnly));
    EXPECT_EQ(saved.read(typed.size()), typed);

    const QString notice = QStringLiteral("The script of the previous mapping has not stopped");
    ASSERT_TRUE(QTest::qWaitFor([&] { return messagesContaining(window->messages(), notice) > 0; }, 10000));
    QTest::keyClicks(form()->HexView, "12");
    // Checks that the notice does not come again once its time has passed.
    QTest::qWait(MappingThread::stopNoticeMilliseconds + 500);
    EXPECT_EQ(messagesContaining(window->messages(), notice), 1);

    EXPECT_EQ(window->results(), nullptr);
    EXPECT_EQ(LeftBehindRunning(), 0);

    // Once the script ends, the newest request maps the bytes as typed.
    stubborn.letGo();
    ASSERT_TRUE(waitForResults());
    const QModelIndex head = find("Head");
    ASSERT_TRUE(head.isValid());
    EXPECT_EQ(model()->index(head.row(), 5, head.parent()).data().toString(), QString::number(0x01));
}

// Elements are added and deleted, the running script element among them,
// while a file window maps the grammar and its script element waits for the
// test. The changes are made on another thread, which the window does not
// drop its mapping for: the mapping reads on afterwards, over a copy of its
// own that has none of them (the sanitizers watch the deleted elements).
TEST_F(GrammarWindowTest, ElementsAddedAndDeletedDuringAScriptedMappingAreNotReadByIt)
{
    AutoParseSetting setting(false);
    PythonEnvironment python;
    StubbornScript stubborn(folder);
    open(write("stubborn.bin", QByteArray(64, '\x05')));
    HGRAMMAR grammar = services.reader.write(folder.filePath("stubborn.grammar"), stubborn.grammar().constData());
    ASSERT_NE(grammar, nullptr);
    applyOpenDocument(grammar);
    ASSERT_TRUE(QTest::qWaitFor([&] { return stubborn.running(); }, 30000));
    services.closeDocument(services.documents.last());
    HSTRUCTURE main = nullptr;
    ASSERT_EQ(RC_SUCCESS, GrammarQueryStartNode(grammar, &main));
    std::thread editor([main] {
        for (int i = 0; i < 10; ++i) {
            int32 index = -1;
            EXPECT_EQ(RC_SUCCESS, StructureAppendNewElement(main, ELEMENT_NUMBER, nullptr, "Added", &index));
            if (i % 2) {
                EXPECT_EQ(RC_SUCCESS, StructureDeleteElementAtIndex(main, index));
            }
        }
        EXPECT_EQ(RC_SUCCESS, StructureDeleteElementAtIndex(main, 2));  // "Rest", still to be read
        EXPECT_EQ(RC_SUCCESS, StructureDeleteElementAtIndex(main, 1));  // "Stubborn", running
    });
    editor.join();
    EXPECT_TRUE(window->isMapping());

    stubborn.letGo();
    ASSERT_TRUE(waitForResults());
    EXPECT_TRUE(find("Head").isValid());
    EXPECT_TRUE(find("Rest").isValid());
    EXPECT_FALSE(find("Added").isValid());
}

// What a script of the mapping changes in its grammar reaches the mapping's
// copy (the results' structure shows it), not the grammar the grammar
// window shows.
TEST_F(GrammarWindowTest, ScriptOfTheMappingChangesOnlyItsCopy)
{
    const char describing[] = R"(<?xml version="1.0" encoding="UTF-8"?>
<rero version="1.17">
    <grammar name="Describing" start="id:1">
        <structure name="Main" id="1">
            <scriptelement name="Describe" id="2">
                <script name="describe">
                    <source language="Python">
currentStructure.setDescription("set by the mapping")
</source>
                </script>
            </scriptelement>
            <number name="Head" id="3" type="integer" length="1"/>
        </structure>
    </grammar>
</rero>
)";
    PythonEnvironment python;
    open(write("describing.bin", QByteArray(4, '\x05')));
    HGRAMMAR grammar = services.reader.write(folder.filePath("describing.grammar"), describing);
    ASSERT_NE(grammar, nullptr);
    applyOpenDocument(grammar);
    ASSERT_TRUE(waitForResults());
    ASSERT_TRUE(find("Head").isValid());
    HSTRUCTURE mapped = nullptr, main = nullptr;
    HSTRING description = nullptr;
    // The results' structure "Main": the mapping's copy of it.
    HPARSINGRESULT result = nullptr;
    bool exists = true;
    while (!mapped && exists) {
        RESULT_TYPE type = RESULT_STRUCTURE_ELEMENT_TYPE;
        ASSERT_EQ(RC_SUCCESS, ResultsQueryPrev(window->results(), result, &result, &exists));
        if (exists && ResultQueryType(result, &type) == RC_SUCCESS && type == RESULT_STRUCTURE_START_TYPE) {
            ASSERT_EQ(RC_SUCCESS, ResultQueryStructure(result, &mapped, nullptr));
        }
    }
    ASSERT_NE(mapped, nullptr);
    ASSERT_EQ(RC_SUCCESS, GrammarQueryStartNode(grammar, &main));
    ASSERT_NE(mapped, main);
    ASSERT_EQ(RC_SUCCESS, StructureQueryDescription(mapped, &description));
    EXPECT_STREQ(StringGetUTF8String(description), "set by the mapping");
    ASSERT_EQ(RC_SUCCESS, StructureQueryDescription(main, &description));
    EXPECT_TRUE(StringIsEmpty(description));
}

// Objects a mapping's Python script keeps in a module outlive a remap and the
// window: each either still answers (it holds its engine object) or refuses
// with a clear error (the mapping has ended, its log source has left the
// mapping's log); none reaches freed memory.
TEST_F(GrammarWindowTest, ScriptObjectsKeptPastTheirMappingHoldOrRefuse)
{
    const char keeping[] = R"(<?xml version="1.0" encoding="UTF-8"?>
<rero version="1.17">
    <grammar name="Keeping" start="id:1">
        <structure name="Main" id="1" endian="big">
            <number name="Head" id="2" type="integer" length="1" signed="no" minval="1">
                <mask name="Low bit" value="0x1"/>
            </number>
            <scriptelement name="Keeper" id="3">
                <script name="keep">
                    <source language="Python">
import sys, types
channel = sys.modules.setdefault("kept", types.ModuleType("kept"))
if not hasattr(channel, "kept"):
    head = currentMapper.getCurrentResults().getResultByName("Head")
    channel.kept = {
        "mapper": currentMapper, "structure": currentStructure, "element": currentElement,
        "view": currentByteView, "grammar": currentMapper.getCurrentGrammar(),
        "results": currentMapper.getCurrentResults(), "array": currentMapper.getCurrentByteArray(),
        "log": currentMapper.getCurrentLogSrc(), "value": head.getValue(), "resultView": head.getByteView(),
        "mask": [r for r in head.results() if r.getType() == RESULT_MASK_TYPE][0].getMask(),
        "minimum": currentStructure.getElementByName("Head").getMinValue(),
    }
</source>
                </script>
            </scriptelement>
            <number name="Tail" id="4" type="integer" length="1"/>
        </structure>
    </grammar>
</rero>
)";
    const QString outcomes = folder.filePath("outcomes.txt");
    const std::string use = "import sys\n"
                            "kept = sys.modules.pop('kept').kept\n"
                            "uses = [\n"
                            "    ('mapper', lambda: kept['mapper'].getCurrentOffset()),\n"
                            "    ('structure', lambda: kept['structure'].getName()),\n"
                            "    ('element', lambda: kept['element'].getName()),\n"
                            "    ('view', lambda: kept['view'].readByte(1)),\n"
                            "    ('grammar', lambda: kept['grammar'].getStructureCount()),\n"
                            "    ('results', lambda: kept['results'].getResultByName('Head').getName()),\n"
                            "    ('array', lambda: kept['array'].getLength()),\n"
                            "    ('log', lambda: kept['log'].logMessage('Keeper', 1, SEVERITY_INFO, 'late')),\n"
                            "    ('value', lambda: kept['value'].getUnsigned()),\n"
                            "    ('resultView', lambda: kept['resultView'].readByte(0)),\n"
                            "    ('mask', lambda: kept['mask'].getName()),\n"
                            "    ('minimum', lambda: kept['minimum'].getUnsigned()),\n"
                            "]\n"
                            "lines = []\n"
                            "for name, call in uses:\n"
                            "    try:\n"
                            "        lines.append('%s=%r' % (name, call()))\n"
                            "    except Exception as error:\n"
                            "        lines.append('%s!%s' % (name, error))\n"
                            "with open(" + QString("'%1'").arg(outcomes).toStdString() + ", 'w') as file:\n"
                            "    file.write('\\n'.join(lines))\n";
    PythonEnvironment python;
    open(write("keeping.bin", QByteArray("\x03\x7f", 2)));
    HGRAMMAR grammar = services.reader.write(folder.filePath("keeping.grammar"), keeping);
    ASSERT_NE(grammar, nullptr);
    applyOpenDocument(grammar);
    ASSERT_TRUE(waitForResults());
    HPARSINGRESULTS first = window->results();
    form()->actionParse->trigger();
    ASSERT_TRUE(waitForResults(first));
    window.reset();

    HSCRIPT script = nullptr;
    HSTRING source = nullptr;
    ASSERT_EQ(RC_SUCCESS, ScriptCreate(&script));
    ASSERT_EQ(RC_SUCCESS, ScriptSetType(script, SCRIPT_TYPE_GENERIC));
    ASSERT_EQ(RC_SUCCESS, ScriptSetLanguage(script, SCRIPT_ENGINE_PYTHON));
    ASSERT_EQ(RC_SUCCESS, StringCreateFromUtf8String(&source, nullptr, use.c_str()));
    ASSERT_EQ(RC_SUCCESS, ScriptSetSource(script, source));
    StringDestroy(source);
    HSCRIPTRUNNER runner = nullptr;
    EXPECT_EQ(RC_SUCCESS, ScriptRunnerCreate(&runner, script, nullptr, nullptr));
    if (runner) ScriptRunnerDestroy(runner);
    ScriptDestroy(script);
    QFile file(outcomes);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(QString::fromUtf8(file.readAll()).split('\n'),
              QStringList({"mapper!StructureMapper.getCurrentOffset: the mapping has ended "
                           "(StructureMapperQueryIsTornDown: Invalid Context)",
                           "structure='Main'", "element='Keeper'",
                           "view=127", "grammar=1", "results='Head'", "array=2",
                           "log!LogSrc.logMessage: the log source is attached to no log (LogSrcMessage: Invalid Parameter)",
                           "value=3", "resultView=3", "mask='Low bit'", "minimum=1"}));
}

// ---------------------------------------------------------------- referenced grammars

// Outer maps each four bytes with Inner, which it references by file name.
const char innerGrammar[] = R"(<?xml version="1.0" encoding="UTF-8"?>
<rero version="1.17">
    <grammar name="Inner" start="id:1">
        <structure name="Inner block" id="1" endian="big" signed="no">
            <number name="First" id="2" type="integer" length="2"/>
            <number name="Second" id="3" type="integer" length="2"/>
        </structure>
    </grammar>
</rero>
)";
const char outerGrammar[] = R"(<?xml version="1.0" encoding="UTF-8"?>
<rero version="1.17">
    <grammar name="Outer" start="id:1">
        <scripts>
            <script name="Rename" type="ProcessResults">
                <source language="Python">
def processResult(result):
    try:
        element = result.getElement()
        if element is not None and element.getName() == "Second":
            element.setName("Renamed by script")
    except OSError:
        structure = result.getStructure()  # a structure's start or end
        if structure is not None and structure.getName() == "Part":
            structure.setDescription("described by script")
</source>
            </script>
        </scripts>
        <structure name="Outer file" id="1">
            <structure name="Part" id="2" length="4" repeatmax="unlimited">
                <grammarref name="Inner part" id="3" filename="inner.grammar"/>
            </structure>
        </structure>
    </grammar>
</rero>
)";

class ReferencedGrammarTest : public GrammarWindowTest
{
protected:
    HGRAMMAR inner = nullptr, outer = nullptr;
    GrammarDocument *innerWindow = nullptr, *outerWindow = nullptr;

    // A file of parts with Outer applied and Inner in its grammar window; the
    // outer window's changes reach the file window as the controller passes them.
    void openParts(int parts, const char *innerText = innerGrammar, const char *outerText = outerGrammar)
    {
        open(write("parts.bin", QByteArray(parts * 4, '\x01')));
        inner = services.reader.write(folder.filePath("inner.grammar"), innerText);
        ASSERT_NE(inner, nullptr);
        innerWindow = services.openDocument(inner);
        outer = services.reader.write(folder.filePath("outer.grammar"), outerText);
        ASSERT_NE(outer, nullptr);
        applyOpenDocument(outer);
        outerWindow = services.documents.last();
        QObject::connect(outerWindow, &ByteloupeDocument::sigApplicationDelegate, window.get(),
                         [this](QSharedPointer<DocumentDelegate> request) {
                             if (request && request->kind == DocumentDelegate::GrammarChanged) window->grammarModified();
                         });
    }
    static HSTRUCTURE start(HGRAMMAR grammar)
    {
        HSTRUCTURE structure = nullptr;
        return GrammarQueryStartNode(grammar, &structure) == RC_SUCCESS ? structure : nullptr;
    }
    static QString nameAt(HSTRUCTURE structure, int index)
    {
        STRUCTURE_ELEMENT *element = nullptr;
        HSTRING name = nullptr;
        if (StructureQueryElementByIndex(structure, index, &element) != RC_SUCCESS ||
            StructureElementQueryName(element, &name) != RC_SUCCESS)
            return QString();
        return QString::fromUtf8(StringGetUTF8String(name));
    }
    static RC rename(HSTRUCTURE structure, int index, const char *name)
    {
        STRUCTURE_ELEMENT *element = nullptr;
        QKorvanithString text(QString::fromUtf8(name));
        RC rc = StructureQueryElementByIndex(structure, index, &element);
        return rc == RC_SUCCESS ? StructureElementSetName(element, text.toHString()) : rc;
    }
};

// An edit of Inner in its grammar window is announced by Outer too: Outer's
// window is marked modified and the file that applies Outer maps again (or
// Parse is offered when files are not parsed again by themselves).
TEST_F(ReferencedGrammarTest, AnEditOfAReferencedGrammarReachesTheGrammarThatReferencesIt)
{
    for (bool automatic : {true, false}) {
        SCOPED_TRACE(automatic ? "parsed again by itself" : "parsed when asked");
        AutoParseSetting setting(automatic);
        openParts(4);
        ASSERT_TRUE(waitForResults());
        ASSERT_TRUE(find("First").isValid());
        outerWindow->resetModified();
        HPARSINGRESULTS before = window->results();
        ASSERT_EQ(RC_SUCCESS, rename(start(inner), 0, "Renamed"));
        EXPECT_TRUE(innerWindow->isModified());
        EXPECT_TRUE(outerWindow->isModified());
        if (!automatic) {
            EXPECT_TRUE(form()->actionParse->isEnabled());
            form()->actionParse->trigger();
        }
        ASSERT_TRUE(waitForResults(before));
        EXPECT_TRUE(find("Renamed").isValid());
        EXPECT_FALSE(find("First").isValid());
        window.reset();
        services.closeDocument(innerWindow);
        services.closeDocument(outerWindow);
    }
}

// A reference by type finds Inner among the grammars the program holds, as
// the reference itself would: the mapping maps the copy of the window's
// grammar, and an edit there reaches Outer.
TEST_F(ReferencedGrammarTest, AReferenceByTypeMapsTheWindowsGrammarAndHearsItsEdits)
{
    AutoParseSetting setting(true);
    QByteArray typedInner(innerGrammar), typedOuter(outerGrammar);
    typedInner.replace("<grammar name=\"Inner\"", "<grammar name=\"Inner\" uti=\"org.example.inner\"");
    typedOuter.replace("filename=\"inner.grammar\"", "uti=\"org.example.inner\"");
    openParts(2, typedInner.constData(), typedOuter.constData());
    ASSERT_TRUE(waitForResults());
    ASSERT_TRUE(find("First").isValid());
    outerWindow->resetModified();
    HPARSINGRESULTS before = window->results();
    ASSERT_EQ(RC_SUCCESS, rename(start(inner), 0, "Renamed"));
    EXPECT_TRUE(outerWindow->isModified());
    ASSERT_TRUE(waitForResults(before));
    EXPECT_TRUE(find("Renamed").isValid());
}

// Inner's window was opened under a relative spelling of its path: the
// mapping still maps what that window shows, not a second Inner read from
// its file.
TEST_F(ReferencedGrammarTest, AReferencedGrammarOpenUnderAnotherSpellingIsTheWindowsOne)
{
    const QString previous = QDir::currentPath();
    ASSERT_TRUE(QDir::setCurrent(folder.path()));
    open(write("parts.bin", QByteArray(8, '\x01')));
    write("inner.grammar", innerGrammar);
    inner = services.reader.read(QStringLiteral("inner.grammar"));
    QDir::setCurrent(previous);
    ASSERT_NE(inner, nullptr);
    innerWindow = services.openDocument(inner);
    ASSERT_EQ(RC_SUCCESS, rename(start(inner), 0, "Edited"));
    outer = services.reader.write(folder.filePath("outer.grammar"), outerGrammar);
    ASSERT_NE(outer, nullptr);
    ASSERT_TRUE(QDir::setCurrent(folder.path()));
    applyOpenDocument(outer);
    const bool delivered = waitForResults();
    QDir::setCurrent(previous);
    ASSERT_TRUE(delivered);
    EXPECT_TRUE(find("Edited").isValid());
    EXPECT_FALSE(find("First").isValid());
}

// Grammars that reference each other are copied once each, and a
// referenced file that does not exist is logged as a reference logs it.
TEST_F(ReferencedGrammarTest, ReferencesInACycleAndAMissingGrammarMapAndLog)
{
    const char loopGrammar[] = R"(<?xml version="1.0" encoding="UTF-8"?>
<rero version="1.17">
    <grammar name="Loop" start="id:1">
        <structure name="Loop block" id="1" endian="big" signed="no">
            <number name="Tag" id="2" type="integer" length="1"/>
            <grammarref name="Back" id="3" filename="outer.grammar" repeatmin="0"/>
            <grammarref name="Missing" id="4" filename="missing.grammar" repeatmin="0"/>
        </structure>
    </grammar>
</rero>
)";
    open(write("parts.bin", QByteArray(8, '\x01')));
    inner = services.reader.write(folder.filePath("inner.grammar"), loopGrammar);
    ASSERT_NE(inner, nullptr);
    innerWindow = services.openDocument(inner);
    outer = services.reader.write(folder.filePath("outer.grammar"), outerGrammar);
    ASSERT_NE(outer, nullptr);
    applyOpenDocument(outer);
    ASSERT_TRUE(waitForResults());
    EXPECT_TRUE(find("Tag").isValid());
    EXPECT_GE(messagesContaining(window->messages(), "No grammar found with file name 'missing.grammar'"), 1);
}

// Inner is edited in its grammar window (insert, rename, delete, byte order)
// while Outer's mappings of a big file run: each mapping maps copies, and the
// last one shows Inner as the window left it.
TEST_F(ReferencedGrammarTest, EditsOfAReferencedGrammarDuringMappingsReachOnlyNewMappings)
{
    AutoParseSetting setting(true);
    openParts(40000);
    ASSERT_TRUE(QTest::qWaitFor([&] { return window->isMapping(); }, 10000));
    HSTRUCTURE block = start(inner);
    for (int i = 0; i < 20; ++i) {
        int32 index = -1;
        ASSERT_EQ(RC_SUCCESS, StructureAppendNewElement(block, ELEMENT_NUMBER, nullptr, "Extra", &index));
        ASSERT_EQ(RC_SUCCESS, rename(block, 1, i % 2 ? "Second" : "Other"));
        ASSERT_EQ(RC_SUCCESS, StructureDeleteElementAtIndex(block, index));
        ASSERT_EQ(RC_SUCCESS, StructureSetDefaultEndianness(block, i % 2 ? ENDIAN_TYPE_BIG : ENDIAN_TYPE_LITTLE));
        QCoreApplication::processEvents();  // the window takes the changes: a new mapping
    }
    ASSERT_EQ(RC_SUCCESS, rename(block, 1, "Last"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !window->isMapping() && window->results() && find("Last").isValid(); },
                                600000));
    EXPECT_FALSE(find("Extra").isValid());
    EXPECT_FALSE(find("Other").isValid());
}

// A results script's changes through a result's element and structure
// reach the grammars the windows edit: Inner's element and Outer's structure.
TEST_F(ReferencedGrammarTest, ResultsScriptChangesReachTheGrammarWindows)
{
    AutoParseSetting setting(false);
    PythonEnvironment python;
    openParts(2);
    ASSERT_TRUE(waitForResults());
    QComboBox *scripts = form()->comboBoxResultsScript;
    const int index = scripts->findText("Rename");
    ASSERT_GE(index, 0);
    scripts->setCurrentIndex(index);
    innerWindow->resetModified();
    outerWindow->resetModified();
    form()->actionProcessResults->trigger();

    EXPECT_EQ(nameAt(start(inner), 1), "Renamed by script");
    EXPECT_TRUE(innerWindow->isModified());
    STRUCTURE_ELEMENT *partElement = nullptr;
    HSTRUCTURE part = nullptr;
    HSTRING description = nullptr;
    ASSERT_EQ(RC_SUCCESS, StructureQueryElementByIndex(start(outer), 0, &partElement));
    ASSERT_EQ(RC_SUCCESS, StructureElementStructureQueryStructure(partElement, &part));
    ASSERT_EQ(RC_SUCCESS, StructureQueryDescription(part, &description));
    EXPECT_STREQ(StringGetUTF8String(description), "described by script");
    EXPECT_TRUE(outerWindow->isModified());
}

// A results script that changes an element's byte order (a setting the
// element takes without announcing it the first time), its length, and adds
// and deletes elements: each reaches Inner's window; a structure element it
// adds reaches only the results, and the log says so.
TEST_F(ReferencedGrammarTest, EveryKindOfResultsScriptChangeReachesTheGrammarWindow)
{
    const char reshaping[] = R"(<?xml version="1.0" encoding="UTF-8"?>
<rero version="1.17">
    <grammar name="Outer" start="id:1">
        <scripts>
            <script name="Reshape" type="ProcessResults">
                <source language="Python">
def processResult(result):
    try:
        element = result.getElement()
    except OSError:
        return
    if element is None or element.getName() != "Second":
        return
    element.setEndianness(ENDIAN_LITTLE)
    element.setLength("1", LENGTH_UNIT_BYTES)
    block = element.getEnclosingStructure()
    if block.getElementByName("Added") is None:
        block.appendElement(Element(ELEMENT_NUMBER, "Added", True))
        block.getElementByName("Added").setDescription("added by script")
        block.appendElement(Element(ELEMENT_STRUCTURE, "Nested", True))
        block.deleteElementAtIndex(0)
</source>
            </script>
        </scripts>
        <structure name="Outer file" id="1">
            <structure name="Part" id="2" length="4" repeatmax="unlimited">
                <grammarref name="Inner part" id="3" filename="inner.grammar"/>
            </structure>
        </structure>
    </grammar>
</rero>
)";
    PythonEnvironment python;
    for (bool automatic : {false, true}) {
        SCOPED_TRACE(automatic ? "parsed again by itself" : "parsed when asked");
        AutoParseSetting setting(automatic);
        openParts(2, innerGrammar, reshaping);
        ASSERT_TRUE(waitForResults());
        QComboBox *scripts = form()->comboBoxResultsScript;
        const int index = scripts->findText("Reshape");
        ASSERT_GE(index, 0);
        scripts->setCurrentIndex(index);
        innerWindow->resetModified();
        HPARSINGRESULTS before = window->results();
        form()->actionProcessResults->trigger();

        EXPECT_TRUE(innerWindow->isModified()) << allMessages(window->messages()).toStdString();
        HSTRUCTURE block = start(inner);
        ASSERT_EQ(nameAt(block, 0), "Second");
        EXPECT_EQ(nameAt(block, 1), "Added");
        int32 count = 0;
        ASSERT_EQ(RC_SUCCESS, StructureQueryElementCount(block, &count));
        EXPECT_EQ(count, 2);
        STRUCTURE_ELEMENT *second = nullptr, *added = nullptr;
        ASSERT_EQ(RC_SUCCESS, StructureQueryElementByIndex(block, 0, &second));
        ASSERT_EQ(RC_SUCCESS, StructureQueryElementByIndex(block, 1, &added));
        ENDIAN_TYPE endianness = ENDIAN_TYPE_UNDEFINED;
        ASSERT_EQ(RC_SUCCESS, StructureElementNumberQueryEndianess(second, &endianness));
        EXPECT_EQ(endianness, ENDIAN_TYPE_LITTLE);
        int64 length = 0;
        ASSERT_EQ(RC_SUCCESS, StructureElementQueryLength(second, &length, nullptr, nullptr));
        EXPECT_EQ(length, 1);
        HSTRING description = nullptr;
        ASSERT_EQ(RC_SUCCESS, StructureElementQueryDescription(added, &description));
        EXPECT_STREQ(StringGetUTF8String(description), "added by script");
        EXPECT_GE(messagesContaining(window->messages(), "A structure element the script added ('Nested') reaches only the results"), 1);

        // The file maps again once, after the script, with what it made.
        if (automatic) {
            ASSERT_TRUE(waitForResults(before));
            EXPECT_TRUE(find("Second").isValid());
            EXPECT_FALSE(find("First").isValid());
        }
        // Written and read again (under another name), Inner is what the script made it.
        QKorvanithString path(folder.filePath("inner saved.grammar"));
        ASSERT_EQ(RC_SUCCESS, GrammarWriteToFile(inner, GrammarDocument::formatVersion, path.toHString(), true));
        grammarwindow::GrammarReader reader;
        HGRAMMAR saved = reader.read(path);
        ASSERT_NE(saved, nullptr);
        EXPECT_EQ(nameAt(start(saved), 1), "Added");
        window.reset();
        services.closeDocument(innerWindow);
        services.closeDocument(outerWindow);
    }
}

// A results script renames an element that a derived structure inherits and
// makes its base the start structure: the grammar window's grammar and its
// save hold both, and no box says a change was left behind.
TEST_F(GrammarWindowTest, AResultsScriptsFamilyRenameAndStartStructureReachTheGrammarWithoutABox)
{
    const char inherit[] = R"(<?xml version="1.0" encoding="UTF-8"?>
<rero version="1.17">
    <grammar name="Inherit" start="id:3">
        <scripts>
            <script name="Reshape" type="ProcessResults">
                <source language="Python">
done = []
def processResult(result):
    if done:
        return
    try:
        element = result.getElement()
    except OSError:
        return
    if element is None:
        return
    grammar = element.getEnclosingStructure().getGrammar()
    base = grammar.getStructureByName("D")
    base.getElementByName("d").setName("dd")
    grammar.setStartStructure(base)
    done.append(True)
</source>
            </script>
        </scripts>
        <structure name="B" id="1" endian="big" signed="no">
            <number name="a" id="11" type="integer" length="1"/>
            <number name="b" id="12" type="integer" length="1"/>
        </structure>
        <structure name="D" id="2" extends="id:1">
            <number name="b" id="21" type="integer" length="2"/>
            <number name="d" id="22" type="integer" length="1"/>
        </structure>
        <structure name="E" id="3" extends="id:2">
            <number name="e" id="31" type="integer" length="1"/>
        </structure>
    </grammar>
</rero>
)";
    PythonEnvironment python;
    AutoParseSetting setting(false);
    open(write("inherit.bin", QByteArray("\x01\x02\x03\x04\x05", 5)));
    HGRAMMAR grammar = services.reader.write(folder.filePath("inherit.grammar"), inherit);
    ASSERT_NE(grammar, nullptr);
    applyOpenDocument(grammar);
    GrammarDocument *document = services.documents.last();
    ASSERT_TRUE(waitForResults());
    QComboBox *scripts = form()->comboBoxResultsScript;
    const int index = scripts->findText("Reshape");
    ASSERT_GE(index, 0);
    scripts->setCurrentIndex(index);
    document->resetModified();
    form()->actionProcessResults->trigger();

    for (const auto &box : asker.asked) ADD_FAILURE() << box.text.toStdString();
    EXPECT_TRUE(document->isModified()) << allMessages(window->messages()).toStdString();
    QKorvanithString path(folder.filePath("inherit saved.grammar"));
    ASSERT_EQ(RC_SUCCESS, GrammarWriteToFile(grammar, GrammarDocument::formatVersion, path.toHString(), true));
    grammarwindow::GrammarReader reader;
    HGRAMMAR saved = reader.read(path);
    ASSERT_NE(saved, nullptr);
    for (HGRAMMAR shown : {grammar, saved}) {
        HSTRUCTURE start = nullptr;
        HSTRING name = nullptr;
        ASSERT_EQ(RC_SUCCESS, GrammarQueryStartNode(shown, &start));
        ASSERT_NE(start, nullptr);
        ASSERT_EQ(RC_SUCCESS, StructureQueryName(start, &name));
        EXPECT_STREQ(StringGetUTF8String(name), "D");
        for (const char *structureName : {"D", "E"}) {
            QKorvanithString text(QString::fromUtf8(structureName)), dd(QStringLiteral("dd")), d(QStringLiteral("d"));
            HSTRUCTURE structure = nullptr;
            bool found = false, renamed = false, old = true;
            ASSERT_EQ(RC_SUCCESS, GrammarQueryNodeByName(shown, text.toHString(), &structure, &found));
            ASSERT_TRUE(found);
            STRUCTURE_ELEMENT *element = nullptr;
            ASSERT_EQ(RC_SUCCESS, StructureQueryElementByName(structure, dd.toHString(), &element, &renamed));
            ASSERT_EQ(RC_SUCCESS, StructureQueryElementByName(structure, d.toHString(), &element, &old));
            EXPECT_TRUE(renamed) << structureName;
            EXPECT_FALSE(old) << structureName;
        }
    }
}

// The structures of a grammar and their elements' names, in order: "B{a,N}".
static QStringList grammarListing(HGRAMMAR grammar)
{
    QStringList listing;
    int32 count = 0;
    if (GrammarQueryNodeCount(grammar, &count) != RC_SUCCESS) return {"(unreadable)"};
    for (int32 i = 0; i < count; ++i) {
        HSTRUCTURE structure = nullptr;
        HSTRING name = nullptr;
        int32 elements = 0;
        if (GrammarQueryNodeByIndex(grammar, i, &structure) != RC_SUCCESS ||
            StructureQueryName(structure, &name) != RC_SUCCESS ||
            StructureQueryElementCount(structure, &elements) != RC_SUCCESS)
            return {"(unreadable)"};
        QStringList names;
        for (int32 j = 0; j < elements; ++j) {
            STRUCTURE_ELEMENT *element = nullptr;
            HSTRING elementName = nullptr;
            if (StructureQueryElementByIndex(structure, j, &element) != RC_SUCCESS ||
                StructureElementQueryName(element, &elementName) != RC_SUCCESS)
                return {"(unreadable)"};
            names << QString::fromUtf8(StringGetUTF8String(elementName));
        }
        listing << QString::fromUtf8(StringGetUTF8String(name)) + "{" + names.join(',') + "}";
    }
    return listing;
}

// The same from the grammar window's tree.
static QStringList treeListing(QAbstractItemModel *tree)
{
    QStringList listing;
    for (int row = 0; row < tree->rowCount(); ++row) {
        const QModelIndex structure = tree->index(row, 0);
        QStringList names;
        for (int inner = 0; inner < tree->rowCount(structure); ++inner)
            names << tree->index(inner, 0, structure).data().toString();
        listing << structure.data().toString() + "{" + names.join(',') + "}";
    }
    return listing;
}

// A results script's edits, each carried back to the grammar window, refused
// by the grammar, or left in the results: the window's tree and the saved
// grammar read back agree, and once the file has mapped again the messages
// pane still shows why an edit did not reach the grammar.
TEST_F(GrammarWindowTest, AResultsScriptsRefusalsStayInTheMessagesOnceTheFileMapsAgain)
{
    const char overridden[] = R"(
        <structure name="X"><number name="x1" type="integer" length="1"/></structure>
        <structure name="B"><number name="a" type="integer" length="1"/>
            <structure name="N"><number name="n1" type="integer" length="1"/></structure></structure>
        <structure name="D" extends="B"><number name="d" type="integer" length="1"/>
            <structure name="N" extends="X"/></structure>
        <structure name="E" extends="D"><number name="e" type="integer" length="1"/></structure>)";
    const char chain[] = R"(
        <structure name="Y"><number name="y1" type="integer" length="1"/></structure>
        <structure name="A"><number name="a0" type="integer" length="1"/></structure>
        <structure name="B" extends="A"><number name="a" type="integer" length="1"/>
            <number name="b" type="integer" length="1"/></structure>
        <structure name="D" extends="B"><number name="d" type="integer" length="1"/></structure>
        <structure name="E" extends="D"><number name="e" type="integer" length="1"/></structure>)";
    struct Case {
        const char *name;
        const char *structures;
        const char *edits;  // Python lines with g, the grammar
        const char *kept;   // what the messages hold after the new mapping; null: nothing
        QStringList listing;
    };
    const Case cases[] = {
        {"a nested family renamed", overridden,
         "    g.getStructureByName('B').getElementByName('N').getStructure().setName('Q')\n", nullptr,
         {"X{x1}", "B{a,Q}", "D{a,d,Q}", "E{a,d,Q,e}"}},
        {"a repeat count in a derived structure, then a refused base", chain,
         "    A = g.getStructureByName('A')\n"
         "    A.setRepeatCountElement(g.getStructureByName('E').getElementByName('b'))\n"
         "    A.setParent(g.getStructureByName('Y'), True)\n",
         "The base of 'A' can't change", {"Y{y1}", "A{a0}", "B{a0,a,b}", "D{a0,a,b,d}", "E{a0,a,b,d,e}"}},
        {"a refused rename beside a description", chain,
         "    E = g.getStructureByName('E')\n"
         "    E.setDescription('described')\n"
         "    E.getElementByName('e').setName('d')\n",
         "'d'", {"Y{y1}", "A{a0}", "B{a0,a,b}", "D{a0,a,b,d}", "E{a0,a,b,d,e}"}},
        {"a new structure with a base, then edits of the base", overridden,
         "    B = g.getStructureByName('B')\n"
         "    s = Structure(g)\n"
         "    s.setName('S')\n"
         "    s.setParent(B, True)\n"
         "    g.addStructure(s)\n"
         "    B.appendElement(Element(ELEMENT_NUMBER, 'z', True))\n"
         "    B.getElementByName('a').setName('aa')\n",
         "The structure 'S' the script added to the grammar reaches only the results, with its base 'B'",
         {"X{x1}", "B{aa,N,z}", "D{aa,d,N,z}", "E{aa,d,N,z,e}"}},
    };
    PythonEnvironment python;
    AutoParseSetting setting(true);
    int number = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QString text = QString(R"(<?xml version="1.0" encoding="UTF-8"?>
<rero version="1.17">
    <grammar name="Edited" start="E">
        <scripts>
            <script name="Edit" type="ProcessResults">
                <source language="Python">
done = []
def processResult(result):
    if done:
        return
    try:
        element = result.getElement()
    except OSError:
        return
    if element is None:
        return
    done.append(True)
    g = element.getEnclosingStructure().getGrammar()
%1</source>
            </script>
        </scripts>%2
    </grammar>
</rero>
)").arg(QString::fromUtf8(c.edits), QString::fromUtf8(c.structures));
        open(write(QString("edited%1.bin").arg(number), QByteArray("\x01\x02\x03\x04\x05\x06\x07\x08", 8)));
        HGRAMMAR grammar = services.reader.write(folder.filePath(QString("edited%1.grammar").arg(number)),
                                                 text.toUtf8().constData());
        ++number;
        ASSERT_NE(grammar, nullptr);
        applyOpenDocument(grammar);
        GrammarDocument *document = services.documents.last();
        QAbstractItemModelTester treeTester(document->treeModel(), QAbstractItemModelTester::FailureReportingMode::Warning);
        QAbstractItemModelTester logTester(window->messages(), QAbstractItemModelTester::FailureReportingMode::Warning);
        ASSERT_TRUE(waitForResults());
        QAbstractItemModelTester resultsTester(model(), QAbstractItemModelTester::FailureReportingMode::Warning);
        QComboBox *scripts = form()->comboBoxResultsScript;
        const int index = scripts->findText("Edit");
        ASSERT_GE(index, 0);
        scripts->setCurrentIndex(index);
        HPARSINGRESULTS before = window->results();
        document->resetModified();
        form()->actionProcessResults->trigger();
        // Every script changes the grammar; its window has the file mapped
        // again, as the program's controller does.
        ASSERT_TRUE(document->isModified());
        window->grammarModified();
        ASSERT_TRUE(waitForResults(before));
        ASSERT_TRUE(QTest::qWaitFor([&] { return !window->isMapping(); }, 30000));

        if (c.kept) {
            EXPECT_GE(messagesContaining(window->messages(), c.kept), 1) << allMessages(window->messages()).toStdString();
            EXPECT_TRUE(window->messagesVisible());
        } else {
            EXPECT_EQ(allMessages(window->messages()), QString());
        }
        EXPECT_EQ(grammarListing(grammar), c.listing);
        EXPECT_EQ(treeListing(document->treeModel()), c.listing);
        QKorvanithString path(folder.filePath("edited saved.grammar"));
        std::string reason;
        ASSERT_EQ(RC_SUCCESS, GrammarWriteToFile(grammar, GrammarDocument::formatVersion, path.toHString(), true, &reason))
            << reason;
        grammarwindow::GrammarReader reader;
        HGRAMMAR saved = reader.read(path);
        ASSERT_NE(saved, nullptr);
        EXPECT_EQ(grammarListing(saved), c.listing);
        asker.asked.clear();
        window.reset();
    }
}

// Two structures swap their names in the grammar window while the results
// are stale (files are not parsed again by themselves): an element inserted
// from the bytes of the first goes into the structure they were mapped with.
TEST_F(GrammarWindowTest, InsertElementAfterARenameReachesTheStructureItWasMappedWith)
{
    const char twoBlocks[] = R"(<?xml version="1.0" encoding="UTF-8"?>
<rero version="1.17">
    <grammar name="Two blocks" start="id:1">
        <structure name="File" id="1" endian="big" signed="no">
            <structure name="Left" id="2" length="4">
                <number name="L" id="3" type="integer" length="1"/>
            </structure>
            <structure name="Right" id="4" length="4">
                <number name="R" id="5" type="integer" length="1"/>
            </structure>
        </structure>
    </grammar>
</rero>
)";
    AutoParseSetting setting(false);
    open(write("blocks.bin", QByteArray(8, '\x07')));
    HGRAMMAR grammar = services.reader.write(folder.filePath("blocks.grammar"), twoBlocks);
    ASSERT_NE(grammar, nullptr);
    applyOpenDocument(grammar);
    ASSERT_TRUE(waitForResults());
    HSTRUCTURE file = nullptr, left = nullptr, right = nullptr;
    STRUCTURE_ELEMENT *leftElement = nullptr, *rightElement = nullptr;
    ASSERT_EQ(RC_SUCCESS, GrammarQueryStartNode(grammar, &file));
    ASSERT_EQ(RC_SUCCESS, StructureQueryElementByIndex(file, 0, &leftElement));
    ASSERT_EQ(RC_SUCCESS, StructureQueryElementByIndex(file, 1, &rightElement));
    ASSERT_EQ(RC_SUCCESS, StructureElementStructureQueryStructure(leftElement, &left));
    ASSERT_EQ(RC_SUCCESS, StructureElementStructureQueryStructure(rightElement, &right));
    QKorvanithString wasLeft(QStringLiteral("Was left")), nowLeft(QStringLiteral("Left"));
    ASSERT_EQ(RC_SUCCESS, StructureElementSetName(leftElement, wasLeft.toHString()));
    ASSERT_EQ(RC_SUCCESS, StructureElementSetName(rightElement, nowLeft.toHString()));

    select(1, 2);  // padding of the first block
    rightClickAt(1, "Number");
    NewElementPanel *panel = window->newElementPanel();
    ASSERT_NE(panel, nullptr);
    panel->findChild<QLineEdit *>("lineEditNewElementName")->setText("Inserted");
    panel->findChild<QDialogButtonBox *>("buttonBox")->button(QDialogButtonBox::Ok)->click();
    int32 leftCount = 0, rightCount = 0;
    ASSERT_EQ(RC_SUCCESS, StructureQueryElementCount(left, &leftCount));
    ASSERT_EQ(RC_SUCCESS, StructureQueryElementCount(right, &rightCount));
    EXPECT_EQ(leftCount, 2);
    EXPECT_EQ(rightCount, 1);

    // Once the structure is gone, the log says so and nothing changes.
    ASSERT_EQ(RC_SUCCESS, StructureDeleteElementAtIndex(file, 0));
    select(1, 2);
    rightClickAt(1, "Number");
    EXPECT_GE(messagesContaining(window->messages(), "is no longer in the grammar"), 1);
    ASSERT_EQ(RC_SUCCESS, StructureQueryElementCount(right, &rightCount));
    EXPECT_EQ(rightCount, 1);
}

// A Python file script that edits the bytes runs with the Python lock held;
// a mapping whose Python scripts take the same lock runs meanwhile. The edit
// must not wait for the mapping, which waits for the lock.
TEST_F(GrammarWindowTest, PythonScriptEditingTheBytesDuringAPythonMappingDoesNotDeadlock)
{
    PythonEnvironment python;
    const int count = 200000;
    open(write("records.bin", QByteArray(count * 4, '\1')));
    HGRAMMAR grammar = services.reader.write(folder.filePath("records.grammar"), pythonRecordsGrammar);
    ASSERT_NE(grammar, nullptr);
    // Held from before the mapping starts until after the edit: the mapping,
    // once begun (its messages are batched then), cannot get past its first
    // script and waits for the lock during the edit.
    PythonLockHeld lock;
    applyOpenDocument(grammar);
    ASSERT_TRUE(QTest::qWaitFor([&] { return window->messages()->batchMode(); }, 60000)) << "the mapping begins";
    ASSERT_EQ(window->results(), nullptr);

    HSCRIPT script = nullptr;
    HSTRING source = nullptr;
    ASSERT_EQ(RC_SUCCESS, ScriptCreate(&script));
    ASSERT_EQ(RC_SUCCESS, ScriptSetType(script, SCRIPT_TYPE_FILE));
    ASSERT_EQ(RC_SUCCESS, ScriptSetLanguage(script, SCRIPT_ENGINE_PYTHON));
    ASSERT_EQ(RC_SUCCESS, StringCreateFromUtf8String(&source, nullptr,
                                                     "def processByteArray(byteArray):\n"
                                                     "    byteArray.replaceByte(0, 7)\n"));
    ASSERT_EQ(RC_SUCCESS, ScriptSetSource(script, source));
    StringDestroy(source);
    HSCRIPTRUNNER runner = nullptr;
    ASSERT_EQ(RC_SUCCESS, ScriptRunnerCreate(&runner, script, window->documentLogSource(), nullptr));
    {
        Watchdog watchdog("a Python script's edit waited for a Python mapping", 30);
        EXPECT_EQ(RC_SUCCESS, ScriptRunnerProcessByteArray(runner, window->byteArray()));
    }
    lock.release();
    ScriptRunnerDestroy(runner);
    ScriptDestroy(script);
    EXPECT_EQ(window->bytes(0, 1), QByteArray("\x07", 1));
    // The mapping starts again after the edit and delivers the edited bytes.
    ASSERT_TRUE(waitForResults(nullptr, bigMappingMilliseconds));
    EXPECT_EQ(window->grammar(), grammar);
    const QModelIndex top = model()->index(0, 0);
    ASSERT_EQ(ResultsTreeModel::itemOf(top)->childCount(), count);
    const QModelIndex first = model()->index(0, 0, top);
    EXPECT_EQ(model()->index(0, 5, first).data().toString(), QString::number(0x01010107));
}

// The same for a change of the grammar made under the Python lock (as a
// grammar-editing script makes it): the change may wait a moment for the
// mapping to end, but not for a mapping that waits for that lock.
TEST_F(GrammarWindowTest, GrammarChangeUnderThePythonLockDuringAPythonMappingDoesNotDeadlock)
{
    PythonEnvironment python;
    const int count = 200000;
    open(write("records.bin", QByteArray(count * 4, '\1')));
    HGRAMMAR grammar = services.reader.write(folder.filePath("records.grammar"), pythonRecordsGrammar);
    ASSERT_NE(grammar, nullptr);
    STRUCTURE_ELEMENT *number = firstOfFirstStructure(grammar);
    ASSERT_NE(number, nullptr);
    // Held from before the mapping starts until after the change: the
    // mapping, once begun, cannot get past its first script and waits for
    // the lock during the change.
    PythonLockHeld lock;
    applyOpenDocument(grammar);
    ASSERT_TRUE(QTest::qWaitFor([&] { return window->messages()->batchMode(); }, 60000)) << "the mapping begins";
    ASSERT_EQ(window->results(), nullptr);  // still mapping
    {
        Watchdog watchdog("a grammar change under the Python lock waited for a Python mapping", 30);
        EXPECT_EQ(RC_SUCCESS, StructureElementSetLength(number, 8, nullptr, LENGTH_UNSPECIFIED));
    }
    lock.release();
    // The mapping starts again after the change and maps with it.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return window->results() && ResultsTreeModel::itemOf(model()->index(0, 0))->childCount() == count / 2; },
        bigMappingMilliseconds));
    EXPECT_EQ(window->grammar(), grammar);
}

// Save during a mapping keeps the grammar, and the saved file is mapped again.
TEST_F(GrammarWindowTest, SaveDuringAMappingKeepsTheGrammarAndMapsTheSavedFile)
{
    const int count = 2000000;
    const QString path = write("records.bin", QByteArray(count * 4, '\1'));
    open(path);
    HGRAMMAR grammar = services.reader.write(folder.filePath("records.grammar"), numberRecordsGrammar);
    applyOpenDocument(grammar);
    manager()->moveCaret(0);
    QTest::keyClicks(form()->HexView, "AB");
    // The edit drops the mapping, and a new one starts once the loop turns.
    ASSERT_TRUE(QTest::qWaitFor([&] { return window->isMapping(); }, 30000));
    ASSERT_EQ(window->results(), nullptr);
    ASSERT_TRUE(window->saveToFile(path));
    EXPECT_EQ(window->grammar(), grammar);
    EXPECT_EQ(form()->comboBoxGrammar->currentText(), "Records");
    ASSERT_TRUE(waitForResults(nullptr, bigMappingMilliseconds));
    EXPECT_EQ(window->grammar(), grammar);
    const QModelIndex top = model()->index(0, 0);
    ASSERT_EQ(ResultsTreeModel::itemOf(top)->childCount(), count);
    EXPECT_EQ(model()->index(0, 5, top).data().toString(), QString::number(0x010101AB));

    // Saving to another file during a mapping: the same.
    HPARSINGRESULTS before = window->results();
    window->setGrammar(grammar);  // maps again
    ASSERT_TRUE(window->saveToFile(folder.filePath("other.bin")));
    EXPECT_EQ(window->grammar(), grammar);
    ASSERT_TRUE(waitForResults(before, bigMappingMilliseconds));
    EXPECT_EQ(window->grammar(), grammar);
}

TEST_F(GrammarWindowTest, RightClickMenuEntries)
{
    open(write("data.pad", QByteArray(paddedBytes, paddedLength)));
    EXPECT_EQ(rightClickAt(3), QStringList({"Find..."}));
    rightClickAt(3, "Find...");
    EXPECT_NE(window->findWindow(), nullptr);
    select(2, 5);
    EXPECT_EQ(rightClickAt(3), QStringList({"Find using Selection...", "Compare Code Pages...", "Save Selection...",
                                            "Fill Selection..."}));
    rightClickAt(3, "Compare Code Pages...");
    ASSERT_NE(window->codePageComparison(), nullptr);

    applyOpenDocument(services.reader.write(folder.filePath("padded.grammar"), paddedGrammar));
    ASSERT_TRUE(waitForResults());
    // Over the padding: the Insert submenu with the grammar window's kinds.
    select(2, 5);
    QStringList texts = rightClickAt(3);
    ASSERT_GE(texts.size(), 5);
    EXPECT_EQ(texts[0], "Insert");
    EXPECT_TRUE(texts.contains("Number"));
    EXPECT_TRUE(texts.contains("String"));
    EXPECT_EQ(texts.mid(texts.size() - 6), QStringList({"Find using Selection...", "Compare Code Pages...",
                                                        "Save Selection...", "Fill Selection...",
                                                        "Enclose in Structure", "Disconnect from Results"}));
    // Over a used element: no Insert.
    select(8, 9);
    EXPECT_EQ(rightClickAt(8), QStringList({"Find using Selection...", "Compare Code Pages...", "Save Selection...",
                                            "Fill Selection...", "Enclose in Structure", "Disconnect from Results"}));
    // Outside the selection: Find and the connect entry.
    EXPECT_EQ(rightClickAt(1), QStringList({"Find...", "Disconnect from Results"}));
    rightClickAt(1, "Disconnect from Results");
    EXPECT_FALSE(ByteloupePreferences::instance()->hexViewConnectedToResults());
    EXPECT_EQ(rightClickAt(1), QStringList({"Find...", "Connect to Results"}));
}

TEST_F(GrammarWindowTest, InsertedNumberShowsInTheNextMapping)
{
    open(write("data.pad", QByteArray(paddedBytes, paddedLength)));
    HGRAMMAR grammar = services.reader.write(folder.filePath("padded.grammar"), paddedGrammar);
    applyOpenDocument(grammar);
    ASSERT_TRUE(waitForResults());
    select(2, 7);  // six bytes of padding: a 4-byte number
    rightClickAt(3, "Number");
    NewElementPanel *panel = window->newElementPanel();
    ASSERT_NE(panel, nullptr);
    EXPECT_TRUE(panel->isVisible());
    EXPECT_EQ(panel->windowModality(), Qt::WindowModal);
    EXPECT_EQ(panel->windowTitle(), "Add Number of size 4 at position 2 to file");
    auto *name = panel->findChild<QLineEdit *>("lineEditNewElementName");
    ASSERT_NE(name, nullptr);
    EXPECT_EQ(name->text(), "<New Element>");
    name->setText("Magic");
    HPARSINGRESULTS before = window->results();
    panel->findChild<QDialogButtonBox *>("buttonBox")->button(QDialogButtonBox::Ok)->click();
    ASSERT_TRUE(waitForResults(before));
    const QModelIndex magic = find("Magic");
    ASSERT_TRUE(magic.isValid());
    EXPECT_EQ(magic.parent().siblingAtColumn(4).data().toString(), "Block");
    EXPECT_EQ(magic.siblingAtColumn(2).data().toString(), "4");
    EXPECT_EQ(magic.siblingAtColumn(5).data().toString(), QString::number(0x0548656C));
}

TEST_F(GrammarWindowTest, StringKindFollowsTheSelectedBytes)
{
    struct Case {
        QByteArray bytes;
        STRING_LENGTH_TYPE kind;
    };
    const Case cases[] = {{QByteArray("\x05\x48\x65\x6C\x6C\x00", 6), STRING_LENGTH_PASCAL},
                          {QByteArray("\x48\x69\x00", 3), STRING_LENGTH_ZERO_TERMINATED},
                          {QByteArray("\x48\x69", 2), STRING_LENGTH_FIXED},
                          {QByteArray("\x00", 1), STRING_LENGTH_ZERO_TERMINATED},
                          {QByteArray("\x48\x00\x00", 3), STRING_LENGTH_FIXED}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.bytes.toHex().constData());
        EXPECT_EQ(ReferenceDocument::stringLengthTypeOf(c.bytes), c.kind);
    }

    // The whole road: a string over the padding bytes 05 48 65 6C 6C 00 is a Pascal string.
    open(write("data.pad", QByteArray(paddedBytes, paddedLength)));
    HGRAMMAR grammar = services.reader.write(folder.filePath("padded.grammar"), paddedGrammar);
    applyOpenDocument(grammar);
    ASSERT_TRUE(waitForResults());
    select(2, 7);
    rightClickAt(4, "String");
    NewElementPanel *panel = window->newElementPanel();
    ASSERT_NE(panel, nullptr);
    panel->findChild<QLineEdit *>("lineEditNewElementName")->setText("Label");
    HPARSINGRESULTS before = window->results();
    panel->findChild<QDialogButtonBox *>("buttonBox")->button(QDialogButtonBox::Ok)->click();
    ASSERT_TRUE(waitForResults(before));
    const QModelIndex label = find("Label");
    ASSERT_TRUE(label.isValid());
    EXPECT_EQ(label.siblingAtColumn(5).data().toString(), "Hell");
}

TEST_F(GrammarWindowTest, EncloseInStructure)
{
    open(write("data.pad", QByteArray(paddedBytes, paddedLength)));
    HGRAMMAR grammar = services.reader.write(folder.filePath("padded.grammar"), paddedGrammar);
    applyOpenDocument(grammar);
    ASSERT_TRUE(waitForResults());

    // Only padding in the range: a beep, nothing changes.
    select(3, 6);
    HPARSINGRESULTS before = window->results();
    rightClickAt(4, "Enclose in Structure");
    EXPECT_FALSE(window->isMapping());
    // Checks that nothing is delivered within a while (nothing may come).
    QTest::qWait(50);
    EXPECT_EQ(window->results(), before);
    EXPECT_FALSE(find("<Enclosing Structure>").isValid());

    // A and B dragged from right to left.
    manager()->moveCaret(11);
    manager()->extendMainSelectionTo(8);
    rightClickAt(9, "Enclose in Structure");
    ASSERT_TRUE(waitForResults(before));
    const QModelIndex enclosing = find("<Enclosing Structure>");
    ASSERT_TRUE(enclosing.isValid());
    const QModelIndex row = enclosing.siblingAtColumn(0);
    ASSERT_EQ(model()->rowCount(row), 2);
    EXPECT_EQ(model()->index(0, 4, row).data().toString(), "A");
    EXPECT_EQ(model()->index(1, 4, row).data().toString(), "B");
}

// A number, two nested structures and a number: 8 bytes.
const char nestedGrammar[] = R"(<?xml version="1.0" encoding="UTF-8"?>
<rero version="1.17">
    <grammar name="S" start="id:1">
        <structure name="S file" id="1" endian="big" signed="no">
            <number name="Tag" id="2" type="integer" length="2"/>
            <structure name="Body" id="3">
                <number name="B" id="4" type="integer" length="1"/>
                <number name="C" id="5" type="integer" length="1"/>
            </structure>
            <structure name="More" id="6">
                <number name="M" id="7" type="integer" length="2"/>
            </structure>
            <number name="End" id="8" type="integer" length="2"/>
        </structure>
    </grammar>
</rero>
)";

// A structure's elements as "name(elements of a nested structure) ...".
QString outline(HSTRUCTURE structure)
{
    QStringList names;
    int32 count = 0;
    StructureQueryElementCount(structure, &count);
    for (int32 i = 0; i < count; i++) {
        STRUCTURE_ELEMENT *element = nullptr;
        HSTRUCTURE nested = nullptr;
        HSTRING name = nullptr;
        STRUCTURE_ELEMENT_TYPE kind = ELEMENT_NONE;
        StructureQueryElementByIndex(structure, i, &element);
        StructureElementQueryName(element, &name);
        StructureElementQueryType(element, &kind);
        QString text = QKorvanithString(name);
        if (kind == ELEMENT_STRUCTURE && StructureElementStructureQueryStructure(element, &nested) == RC_SUCCESS && nested)
            text += "(" + outline(nested) + ")";
        names << text;
    }
    return names.join(' ');
}

HSTRUCTURE startOf(HGRAMMAR grammar)
{
    HSTRUCTURE start = nullptr;
    GrammarQueryStartNode(grammar, &start);
    return start;
}

// The grammar window's tree below the start structure, in the same form.
QString windowOutline(GrammarDocument *document, const QModelIndex &parent = QModelIndex())
{
    GrammarTreeModel *tree = document->treeModel();
    if (!parent.isValid()) {
        for (int row = 0; row < tree->rowCount(); ++row)
            if (tree->index(row, 0).data().toString() == "S file") return windowOutline(document, tree->index(row, 0));
        return QString();
    }
    QStringList names;
    for (int row = 0; row < tree->rowCount(parent); ++row) {
        const QModelIndex index = tree->index(row, 0, parent);
        QString text = index.data().toString();
        if (tree->rowCount(index) > 0) text += "(" + windowOutline(document, index) + ")";
        names << text;
    }
    return names.join(' ');
}

// Enclose in Structure over elements that include nested structures: the
// grammar window shows the new structure and its file keeps it; where the
// elements cannot be enclosed (they lie in different structures) a message
// box says why and nothing changes.
TEST_F(GrammarWindowTest, EncloseInStructureTakesNestedStructuresWhole)
{
    struct Case {
        const char *what;
        BYTEARRAYPOS first, last;
        QString grammar;  // the start structure afterwards
        QString refusal;  // the message box's text, when there is one
    };
    const QString unchanged = "Tag Body(B C) More(M) End";
    const Case cases[] = {
        {"number, nested structure", 0, 3, "<Enclosing Structure>(Tag Body(B C)) More(M) End", ""},
        {"nested structure, number", 4, 7, "Tag Body(B C) <Enclosing Structure>(More(M) End)", ""},
        {"two nested structures", 2, 5, "Tag <Enclosing Structure>(Body(B C) More(M)) End", ""},
        {"the first byte of a nested structure", 2, 2, "Tag Body(<Enclosing Structure>(B) C) More(M) End", ""},
        {"a nested element and what follows its structure", 3, 5, unchanged,
         "The selection takes in elements of different structures: 'C' of 'Body' and 'More' of 'S file'. Select "
         "elements of one structure to enclose them."},
    };
    open(write("s.bin", QByteArray("\x00\x01\x02\x03\x04\x05\x06\x07", 8)));
    int file = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const QString path = folder.filePath(QString("s%1.grammar").arg(++file));
        HGRAMMAR grammar = services.reader.write(path, nestedGrammar);
        ASSERT_NE(grammar, nullptr);
        applyOpenDocument(grammar);
        GrammarDocument *document = services.documents.last();
        ASSERT_TRUE(QTest::qWaitFor([&] { return window->results() && find("M").isValid(); }, 30000));
        ASSERT_EQ(windowOutline(document).toStdString(), unchanged.toStdString());
        asker.asked.clear();

        HPARSINGRESULTS before = window->results();
        select(c.first, c.last);
        rightClickAt(c.first, "Enclose in Structure");
        if (c.refusal.isEmpty()) {
            EXPECT_TRUE(asker.asked.empty()) << asker.asked[0].text.toStdString();
            ASSERT_TRUE(waitForResults(before));
            EXPECT_TRUE(find("<Enclosing Structure>").isValid());
        } else {
            ASSERT_EQ(asker.asked.size(), 1u);
            EXPECT_EQ(asker.asked[0].kind, Asker::Warning);
            EXPECT_EQ(asker.asked[0].text.toStdString(), c.refusal.toStdString());
        }
        EXPECT_EQ(outline(startOf(grammar)).toStdString(), c.grammar.toStdString());
        EXPECT_TRUE(QTest::qWaitFor([&] { return windowOutline(document) == c.grammar; }, 10000))
            << windowOutline(document).toStdString();
        // Saved by the grammar window and read again.
        const QString saved = folder.filePath(QString("saved%1.grammar").arg(file));
        ASSERT_TRUE(document->saveToFile(saved));
        HGRAMMAR again = services.reader.read(saved);
        ASSERT_NE(again, nullptr);
        EXPECT_EQ(outline(startOf(again)).toStdString(), c.grammar.toStdString());
    }
}

// Several iterations of one repeated structure, or a structure a reference
// maps, cannot be enclosed: a message box says why and nothing changes.
TEST_F(GrammarWindowTest, EncloseInStructureSaysWhyNot)
{
    const char referencing[] = R"(<?xml version="1.0" encoding="UTF-8"?>
<rero version="1.17">
    <grammar name="Referencing" start="id:1">
        <structure name="Main" id="1">
            <number name="H" id="2" type="integer" length="1"/>
            <structref name="Ref" id="3" structure="id:4"/>
        </structure>
        <structure name="Part" id="4">
            <number name="P" id="5" type="integer" length="1"/>
        </structure>
    </grammar>
</rero>
)";
    struct Case {
        const char *grammar;
        QString outline;  // the start structure, before and after
        QString refusal;
    };
    const Case cases[] = {
        {recordsGrammar, "Record(a)",
         "The selection takes in several iterations of the repeated element 'Record'. A new structure can enclose an "
         "element only once: select one iteration."},
        {referencing, "H Ref",
         "The selection takes in the structure 'Part', which a reference maps: it is no element of a structure and "
         "cannot be enclosed."},
    };
    open(write("data.bin", QByteArray(12, '\x01')));
    int file = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.outline.toStdString());
        HGRAMMAR grammar = services.reader.write(folder.filePath(QString("refused%1.grammar").arg(++file)), c.grammar);
        ASSERT_NE(grammar, nullptr);
        applyOpenDocument(grammar);
        ASSERT_TRUE(QTest::qWaitFor([&] { return window->results() && model()->rowCount() > 0; }, 30000));
        asker.asked.clear();
        select(0, 7);
        rightClickAt(0, "Enclose in Structure");
        ASSERT_EQ(asker.asked.size(), 1u);
        EXPECT_EQ(asker.asked[0].kind, Asker::Warning);
        EXPECT_EQ(asker.asked[0].text.toStdString(), c.refusal.toStdString());
        EXPECT_EQ(outline(startOf(grammar)).toStdString(), c.outline.toStdString());
    }
}

// B {a, b, c}, D extends B {b of two bytes, e}; D is mapped: a=1 b=515 c=4 e=5.
const char derivedGrammar[] = R"(<?xml version="1.0" encoding="UTF-8"?>
<rero version="1.17">
    <grammar name="Derived" start="id:2">
        <structure name="B" id="1" endian="big" signed="no">
            <number name="a" id="11" type="integer" length="1"/>
            <number name="b" id="12" type="integer" length="1"/>
            <number name="c" id="13" type="integer" length="1"/>
        </structure>
        <structure name="D" id="2" extends="id:1">
            <number name="b" id="22" length="2"/>
            <number name="e" id="23" type="integer" length="1"/>
        </structure>
    </grammar>
</rero>
)";

// M maps B and D by reference. B {N {x, y}, gap}; D extends B, its N with
// a y of two bytes, then e and its own unused tail: B at 0-2 (x y gap), D at
// 3-8 (x y y gap e tail).
const char nestedDerivedGrammar[] = R"(<?xml version="1.0" encoding="UTF-8"?>
<rero version="1.17">
    <grammar name="Nested" start="id:1">
        <structure name="M" id="1" endian="big" signed="no">
            <structref name="rb" id="2" structure="id:3"/>
            <structref name="rd" id="4" structure="id:5"/>
        </structure>
        <structure name="B" id="3">
            <structure name="N" id="32">
                <number name="x" id="33" type="integer" length="1"/>
                <number name="y" id="34" type="integer" length="1"/>
            </structure>
            <binary name="gap" id="35" length="1" unused="yes"/>
        </structure>
        <structure name="D" id="5" extends="id:3">
            <structure name="N" id="52">
                <number name="y" id="54" length="2"/>
            </structure>
            <number name="e" id="56" type="integer" length="1"/>
            <binary name="tail" id="57" length="1" unused="yes"/>
        </structure>
    </grammar>
</rero>
)";

// Enclose in Structure and Insert from the file window over the elements of
// derived structures and their bases. The elements a derived structure takes
// from its base stay where the base has them, and a structure others derive
// from keeps its list: either change is refused with a box that says why and
// nothing changes; over a derived structure's own elements the command runs,
// and the saved grammar reads back as the window shows it.
TEST_F(GrammarWindowTest, EncloseAndInsertKeepWhatDerivedStructuresTakeFromTheirBases)
{
    auto structureNamed = [](HGRAMMAR grammar, const char *name) {
        HSTRUCTURE structure = nullptr;
        bool found = false;
        QKorvanithString text{QString::fromLatin1(name)};
        GrammarQueryNodeByName(grammar, text.toHString(), &structure, &found);
        return found ? structure : nullptr;
    };
    // What the file window maps, as "name=value" in result order.
    std::function<QStringList(const QModelIndex &)> mapped = [&](const QModelIndex &parent) {
        QStringList rows;
        for (int row = 0; row < model()->rowCount(parent); ++row) {
            rows << model()->index(row, 4, parent).data().toString() + "=" +
                        model()->index(row, 5, parent).data().toString();
            rows << mapped(model()->index(row, 0, parent));
        }
        return rows;
    };
    const QString inherited = "The selection takes in '%1', which '%2' takes from its base structure '%3'. A derived "
                              "structure holds its base's elements where the base has them: change them in '%3', or "
                              "select elements that '%2' adds itself.";
    const QString base = "The structure 'B' is the base of 'D', which would not take the change. Change the elements "
                         "of a structure that no other structure derives from.";
    struct Case {
        const char *what;
        const char *grammar;
        const char *structure;  // the one to outline
        BYTEARRAYPOS first, last;
        QString command;  // "Enclose in Structure", or an Insert entry
        QString outline;  // the structure afterwards
        QString refusal;
    };
    const QString issue = "a b c e", nestedD = "N(x y) gap e tail";
    const Case cases[] = {
        {"an inherited element and an override", derivedGrammar, "D", 0, 2, "Enclose in Structure", issue,
         inherited.arg("a", "D", "B")},
        {"an override alone", derivedGrammar, "D", 1, 2, "Enclose in Structure", issue, inherited.arg("b", "D", "B")},
        {"an inherited element and an own one", derivedGrammar, "D", 3, 4, "Enclose in Structure", issue,
         inherited.arg("c", "D", "B")},
        {"an own element", derivedGrammar, "D", 4, 4, "Enclose in Structure", "a b c <Enclosing Structure>(e)", ""},
        {"elements of a base", nestedDerivedGrammar, "B", 0, 2, "Enclose in Structure", "N(x y) gap", base},
        {"an element of a nested structure taken from its base", nestedDerivedGrammar, "D", 3, 3,
         "Enclose in Structure", nestedD, inherited.arg("x", "N", "N")},
        {"an inherited nested structure", nestedDerivedGrammar, "D", 3, 5, "Enclose in Structure", nestedD,
         inherited.arg("N", "D", "B")},
        {"an own element of a derived structure", nestedDerivedGrammar, "D", 7, 7, "Enclose in Structure",
         "N(x y) gap <Enclosing Structure>(e) tail", ""},
        {"insert into a base", nestedDerivedGrammar, "B", 2, 2, "Number", "N(x y) gap", base},
        {"insert into an inherited filler", nestedDerivedGrammar, "D", 6, 6, "Number", nestedD,
         inherited.arg("gap", "D", "B")},
        {"insert into an own filler", nestedDerivedGrammar, "D", 8, 8, "Number", "N(x y) gap e <New Element>", ""},
    };
    open(write("derived.bin", QByteArray("\x01\x02\x03\x04\x05\x06\x07\x08\x09", 9)));
    int file = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const QString path = folder.filePath(QString("derived%1.grammar").arg(++file));
        HGRAMMAR grammar = services.reader.write(path, c.grammar);
        ASSERT_NE(grammar, nullptr);
        applyOpenDocument(grammar);
        GrammarDocument *document = services.documents.last();
        ASSERT_TRUE(QTest::qWaitFor([&] { return window->results() && find("e").isValid(); }, 30000));
        const QStringList before = mapped(QModelIndex());
        asker.asked.clear();

        HPARSINGRESULTS shown = window->results();
        select(c.first, c.last);
        rightClickAt(c.first, c.command);
        if (c.refusal.isEmpty()) {
            EXPECT_TRUE(asker.asked.empty()) << asker.asked[0].text.toStdString();
            if (c.command != "Enclose in Structure") {
                NewElementPanel *panel = window->newElementPanel();
                ASSERT_NE(panel, nullptr);
                panel->findChild<QDialogButtonBox *>("buttonBox")->button(QDialogButtonBox::Ok)->click();
            }
            ASSERT_TRUE(waitForResults(shown));
        } else {
            ASSERT_EQ(asker.asked.size(), 1u);
            EXPECT_EQ(asker.asked[0].kind, Asker::Warning);
            EXPECT_EQ(asker.asked[0].title, c.command == "Enclose in Structure" ? c.command : QString("Insert"));
            EXPECT_EQ(asker.asked[0].text.toStdString(), c.refusal.toStdString());
            EXPECT_EQ(before.join(' ').toStdString(), mapped(QModelIndex()).join(' ').toStdString());
        }
        EXPECT_EQ(outline(structureNamed(grammar, c.structure)).toStdString(), c.outline.toStdString());
        // Saved by the grammar window and read again: the same structure, mapping the same.
        const QString saved = folder.filePath(QString("derived-saved%1.grammar").arg(file));
        ASSERT_TRUE(document->saveToFile(saved));
        HGRAMMAR again = services.reader.read(saved);
        ASSERT_NE(again, nullptr);
        EXPECT_EQ(outline(structureNamed(again, c.structure)).toStdString(), c.outline.toStdString());
        const QStringList now = mapped(QModelIndex());
        applyOpenDocument(again);
        ASSERT_TRUE(QTest::qWaitFor([&] { return window->results() && window->grammar() == again; }, 30000));
        ASSERT_TRUE(QTest::qWaitFor([&] { return mapped(QModelIndex()) == now; }, 10000))
            << mapped(QModelIndex()).join(' ').toStdString() << "\n" << now.join(' ').toStdString();
    }
}

// A results script's changes of and around a nested structure reach the
// grammar window in their place and are saved; one the grammar keeps no
// place for is told in a message box, which the mapping that follows does
// not wipe as it wipes the log.
TEST_F(GrammarWindowTest, ResultsScriptChangesOfNestedStructuresReachTheGrammarWindow)
{
    struct Case {
        const char *what;
        const char *code;  // Python, with main the start structure and body Body's element
        QString grammar;   // the start structure afterwards
        QString description;  // Body's afterwards
        QString told;      // part of the message box's text, when there is one
    };
    const Case cases[] = {
        {"insert after", "main.insertElementAtIndex(Element(ELEMENT_NUMBER, 'X', True), 2)",
         "Tag Body(B C) X More(M) End", "", ""},
        {"change", "body.setDescription('described by script')", "Tag Body(B C) More(M) End", "described by script",
         ""},
        {"delete", "main.deleteElementAtIndex(1)", "Tag More(M) End", "", ""},
        // A structure element without its structure has no place in the grammar.
        {"no place in the grammar", "main.insertElementAtIndex(Element(ELEMENT_STRUCTURE, 'Nested', True), 2)",
         "Tag Body(B C) More(M) End", "", "A structure element the script added"},
    };
    PythonEnvironment python;
    AutoParseSetting setting(true);
    open(write("s.bin", QByteArray("\x00\x01\x02\x03\x04\x05\x06\x07", 8)));
    int file = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const QString script = QString::fromLatin1(R"(
        <scripts>
            <script name="Change" type="ProcessResults">
                <source language="Python">
def processResult(result):
    try:
        element = result.getElement()
    except OSError:
        return
    if element is None or element.getName() != "Tag":
        return
    main = element.getEnclosingStructure()
    body = main.getElementByName("Body")
    %1
</source>
            </script>
        </scripts>)")
                                   .arg(QString::fromLatin1(c.code));
        QString text = QString::fromLatin1(nestedGrammar);
        text.replace("\n        <structure name=\"S file\"", script + "\n        <structure name=\"S file\"");
        const QString path = folder.filePath(QString("scripted%1.grammar").arg(++file));
        HGRAMMAR grammar = services.reader.write(path, text.toUtf8().constData());
        ASSERT_NE(grammar, nullptr);
        applyOpenDocument(grammar);
        GrammarDocument *document = services.documents.last();
        ASSERT_TRUE(QTest::qWaitFor([&] { return window->results() && find("M").isValid(); }, 30000));
        QComboBox *scripts = form()->comboBoxResultsScript;
        ASSERT_GE(scripts->findText("Change"), 0);
        scripts->setCurrentIndex(scripts->findText("Change"));
        document->resetModified();
        asker.asked.clear();
        form()->actionProcessResults->trigger();

        if (QString(c.told).isEmpty()) {
            EXPECT_TRUE(asker.asked.empty()) << asker.asked[0].text.toStdString();
            EXPECT_TRUE(document->isModified());
        } else {
            ASSERT_EQ(asker.asked.size(), 1u) << allMessages(window->messages()).toStdString();
            EXPECT_EQ(asker.asked[0].kind, Asker::Warning);
            EXPECT_TRUE(asker.asked[0].text.contains(c.told)) << asker.asked[0].text.toStdString();
        }
        EXPECT_EQ(outline(startOf(grammar)).toStdString(), c.grammar.toStdString());
        EXPECT_TRUE(QTest::qWaitFor([&] { return windowOutline(document) == c.grammar; }, 10000))
            << windowOutline(document).toStdString();
        auto descriptionOfBody = [](HGRAMMAR of) {
            HSTRUCTURE body = nullptr;
            STRUCTURE_ELEMENT *element = nullptr;
            HSTRING description = nullptr;
            QKorvanithString name(QStringLiteral("Body"));
            bool found = false;
            if (StructureQueryElementByName(startOf(of), name.toHString(), &element, &found) == RC_SUCCESS && found)
                StructureElementStructureQueryStructure(element, &body);
            if (body) StructureQueryDescription(body, &description);
            return QString(QKorvanithString(description));
        };
        EXPECT_EQ(descriptionOfBody(grammar).toStdString(), c.description.toStdString());
        // Saved by the grammar window and read again.
        const QString saved = folder.filePath(QString("scripted saved%1.grammar").arg(file));
        ASSERT_TRUE(document->saveToFile(saved));
        HGRAMMAR again = services.reader.read(saved);
        ASSERT_NE(again, nullptr);
        EXPECT_EQ(outline(startOf(again)).toStdString(), c.grammar.toStdString());
        EXPECT_EQ(descriptionOfBody(again).toStdString(), c.description.toStdString());
    }
}

// ---------------------------------------------------------------- suggestion and consent

TEST_F(GrammarWindowTest, WindowTakesTheSuggestedGrammar)
{
    HGRAMMAR grammar = services.reader.read(BYTELOUPE_TEST_DATA "/grammars/png.grammar");
    services.openDocument(grammar);
    open(copyOf(tinyPngPath(), "tiny.png"));

    ByteloupePreferences::instance()->setSuggestGrammars(false);
    window->suggestGrammars();
    EXPECT_TRUE(asker.asked.empty());
    EXPECT_EQ(window->grammar(), nullptr);

    ByteloupePreferences::instance()->setSuggestGrammars(true);
    asker.buttons.push_back(QMessageBox::Yes);
    window->suggestGrammars();
    ASSERT_EQ(asker.asked.size(), 1u);
    EXPECT_EQ(asker.asked[0].text, "Apply opened grammar?");
    EXPECT_EQ(window->grammar(), grammar);
    ASSERT_TRUE(waitForResults());

    // A grammar opened later is offered only to a window without grammar.
    window->slotGrammarOpened(grammar);
    EXPECT_EQ(asker.asked.size(), 1u);
}

TEST_F(GrammarWindowTest, DownloadedGrammarWithScriptsAppliesOnlyWithConsent)
{
    const char scripted[] = R"(<?xml version="1.0" encoding="UTF-8"?>
<rero version="1.17">
    <grammar name="Scripted" start="id:1">
        <scripts>
            <script name="Results" type="ProcessResults">
                <source language="Lua">function processResult(result) end</source>
            </script>
        </scripts>
        <structure name="Main" id="1"><number name="N" id="2" type="integer" length="1"/></structure>
    </grammar>
</rero>
)";
    open(write("data.bin", QByteArray(4, '\1')));
    const QString path = folder.filePath("scripted.grammar");
    HGRAMMAR grammar = services.reader.write(path, scripted);
    ASSERT_NE(grammar, nullptr);
    if (GrammarScriptConsent::scriptLanguages(grammar).isEmpty()) GTEST_SKIP() << "fixture grammar without scripts";
    GrammarScriptConsent::markDownloaded(path);
    asker.buttons.push_back(QMessageBox::No);
    window->setGrammar(grammar);
    ASSERT_EQ(asker.asked.size(), 1u);
    EXPECT_EQ(window->grammar(), nullptr);
    EXPECT_EQ(form()->comboBoxGrammar->currentText(), "<none>");

    asker.buttons.push_back(QMessageBox::Yes);
    GrammarScriptConsent::markDownloaded(path);
    window->setGrammar(grammar);
    EXPECT_EQ(window->grammar(), grammar);
    ASSERT_TRUE(waitForResults());
    // Its results script is listed after "Create script...".
    EXPECT_EQ(boxTexts(form()->comboBoxResultsScript), QStringList({"<none>", "", "Create script...", "", "Results"}));
    form()->comboBoxResultsScript->setCurrentIndex(4);
    EXPECT_TRUE(form()->actionProcessResults->isEnabled());
    form()->actionProcessResults->trigger();

    // "Create script..." asks the script editor for a new script and goes back to "<none>".
    qRegisterMetaType<HGRAMMAR>("HGRAMMAR");
    QSignalSpy editor(window.get(), &ReferenceDocument::sigShowScriptEditor);
    QSignalSpy create(window.get(), &ReferenceDocument::sigCreateResultsScript);
    form()->comboBoxResultsScript->setCurrentIndex(2);
    EXPECT_EQ(editor.count(), 1);
    ASSERT_EQ(create.count(), 1);
    EXPECT_EQ(create.at(0).at(0).value<HGRAMMAR>(), grammar);
    EXPECT_EQ(form()->comboBoxResultsScript->currentIndex(), 0);
    EXPECT_FALSE(form()->actionProcessResults->isEnabled());
}

}  // namespace
