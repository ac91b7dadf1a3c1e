// The comparison window over real files: comparing, statistics, the
// algorithm choice, loading the sides by field, button and file watcher,
// synchronised scrolling, saving the export, and bsdiff patch files made by
// Debian's bsdiff opened as comparison documents.
#include <memory>
#include <random>

#include <QAction>
#include <QComboBox>
#include <QElapsedTimer>
#include <QFile>
#include <QLabel>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include "ByteloupePreferences.h"
#include "bsdifffixture.h"
#include "FileLineEdit.h"
#include "HexEditorCoreQT.h"
#include "LogModel.h"
#include "KorHexEditor.h"
#include "ProgressScrollBar.h"
#include "QKorvanithString.h"
#include "diffdocument.h"
#include "qt_test_support.h"
#include "results.h"
#include "scripted_asker.h"
#include "ui_DiffDocument.h"

namespace {

// Answers an open dialog with every file of the next answer, split at '\n'.
class MultiFileAsker : public ScriptedAsker
{
public:
    // Answers are used up in the order they were queued, so "a\nb" gives two files from one
    // dialog. With none left the result is an empty list, as if the dialog had been cancelled. The
    // dialog is counted in both cases.
    QStringList openFileNames(QWidget *, const QString &, const QString &, const QString &) override
    {
        ++fileDialogs;
        if (files.empty()) return {};
        QString answer = files.front();
        files.pop_front();
        return answer.split('\n', Qt::SkipEmptyParts);
    }
};

// The same count and seed give the same bytes in each run, since the standard fixes the
// generator's output. Different seeds give files that have nothing to do with each other.
QByteArray randomBytes(int count, unsigned seed)
{
    std::mt19937 generator(seed);
    QByteArray bytes(count, 0);
    for (char &byte : bytes) byte = char(generator());
    return bytes;
}

// Checks with EXPECT because ASSERT cannot be used in a function that returns a value. An empty
// array returns before a view is made, and the QByteArray takes its own copy, so destroying the
// view afterwards leaves the result valid.
QByteArray readArray(HBYTEARRAY array)
{
    BYTEARRAYLENGTH length = 0;
    EXPECT_EQ(RC_SUCCESS, ByteArrayQueryLength(array, &length));
    if (length == 0) return {};
    HBYTEVIEW view = nullptr;
    EXPECT_EQ(RC_SUCCESS, ByteViewCreate(&view, array));
    const BYTEARRAYRANGE range = {0, length};
    const uint8 *data = nullptr;
    EXPECT_EQ(RC_SUCCESS, ByteViewAccess(view, &range, &data));
    QByteArray bytes(reinterpret_cast<const char *>(data), int(length));
    EXPECT_EQ(RC_SUCCESS, ByteViewDestroy(view));
    return bytes;
}

// Joins the trace into one text that an assertion can print when it fails.
std::string traceText()
{
    std::string all;
    for (const std::string &line : TraceLines()) all += line + "\n";
    return all;
}

// Fixture for one comparison window over files in a temporary folder. A test writes files, makes
// the window, loads the sides and calls settle before it reads any result, as comparisons run on a
// thread. Members are destroyed in reverse order, so the window goes while the folder and the
// asker still exist.
class DiffWindowTest : public ::testing::Test
{
protected:
    QTemporaryDir folder;
    MultiFileAsker asker;
    std::unique_ptr<DiffDocument> window;
    int deliveries = 0;  // diffResults the window received
    quint64 lastDelivered = 0;  // the number the last of them carried

    // The preferences are one object shared by the whole process, and some tests store another
    // algorithm in it. Setting it here, before a window is made, keeps tests independent of their
    // order.
    void SetUp() override
    {
        ASSERT_TRUE(folder.isValid());
        ByteloupePreferences::instance()->setDiffAlgorithm("Advanced");
    }

    // Tests that loop over cases call this again, which replaces the former window. The delivery
    // count belongs to the fixture and carries on, so such a loop sets it back to 0 itself.
    void makeWindow()
    {
        window = std::make_unique<DiffDocument>();
        // The unique_ptr owns the window. If closing deleted it as well, it would be freed twice.
        window->setAttribute(Qt::WA_DeleteOnClose, false);
        window->resize(1100, 600);
        window->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
        // With the window as context the lambda runs in the window's thread, so the counters need
        // no lock, and the connection ends together with the window.
        QObject::connect(window->comparisonThread(), &DiffThread::diffResults, window.get(),
                         [this](bool, quint64 request) {
                             ++deliveries;
                             lastDelivered = request;
                         });
    }

    // The file is closed when this returns, so its content can be read at once. Writing to a name
    // that exists replaces the content in place, which the file watcher test uses.
    QString writeFile(const QString &name, const QByteArray &content)
    {
        const QString path = folder.filePath(name);
        QFile out(path);
        EXPECT_TRUE(out.open(QIODevice::WriteOnly | QIODevice::Truncate));
        out.write(content);
        return path;
    }

    // Until the last comparison has ended and the window has shown it. The
    // thread numbers its requests in order and delivers them in order, so
    // those dropped before it have come too.
    bool settle(int milliseconds = 30000)
    {
        // Waiting runs the event loop, without which the thread's results would not reach the
        // window. The result is false when the time runs out.
        return QTest::qWaitFor(
            [&] {
                // A comparison that has ended may still have its result in the event queue, so the
                // number of the last delivery is checked as well. Number 0 means that nothing was
                // asked for and there is nothing to wait for.
                const quint64 shown = window->comparisonNumber();
                return !window->isComparing() && window->progressBar()->isHidden() &&
                       (shown == 0 || lastDelivered >= shown);
            },
            milliseconds);
    }

    // The indices are 0 insertions, 1 deletions, 2 changes, 3 matched bytes, 4 unmatched bytes and
    // 5 time. The label texts end in two spaces, which expected strings have to include.
    QString statistic(int index) { return window->statisticsLabel(index)->text(); }

    // The producer that a view draws its lines from at this moment. Comparing it with the window's
    // plain and comparison producers tells which of the two the user sees.
    HLINEPRODUCER shown(DiffDocument::Side side)
    {
        KorHexEditor *view = side == DiffDocument::Reference ? window->form()->hexViewReference
                                                             : window->form()->hexViewCandidate;
        return view->hexEditorCoreQT()->lineProducer();
    }

    // True when both views draw from the comparison. One side still on its plain producer makes it
    // false.
    bool showsComparison()
    {
        return shown(DiffDocument::Reference) == window->comparisonProducer(DiffDocument::Reference) &&
               shown(DiffDocument::Candidate) == window->comparisonProducer(DiffDocument::Candidate);
    }
};

// Checks the window as it is before any file is loaded: panes hidden, two algorithms offered, and
// the reference view drawing from its plain producer.
TEST_F(DiffWindowTest, FormAndDocumentOperations)
{
    makeWindow();
    Ui::DiffDocument *form = window->form();
    EXPECT_TRUE(form->tableWidgetDiffOperations->isHidden());
    EXPECT_TRUE(form->frameMessages->isHidden());
    EXPECT_EQ(form->toolBar, form->widgetAlgorithm->parentWidget());
    EXPECT_EQ(Qt::NoContextMenu, window->contextMenuPolicy());
    ASSERT_EQ(2, form->comboBoxAlgorithm->count());
    EXPECT_EQ("Advanced", form->comboBoxAlgorithm->itemText(0));
    EXPECT_EQ("Byte by Byte", form->comboBoxAlgorithm->itemText(1));
    EXPECT_EQ("Unsaved Diff", window->displayName());
    EXPECT_TRUE(window->scriptsForMenu().isEmpty());
    EXPECT_TRUE(window->progressBar()->isHidden());
    // Nothing is compared before a file is loaded.
    EXPECT_FALSE(window->isComparing());
    EXPECT_EQ(window->plainProducer(DiffDocument::Reference), shown(DiffDocument::Reference));
}

TEST_F(DiffWindowTest, StoredAlgorithmNameChoosesTheRow)
{
    struct Case {
        const char *stored;
        int row;
        DIFF_ALGORITHM algorithm;
    };
    const Case cases[] = {
        {"Byte by Byte", 1, DIFF_ALGORITHM_BYTE_BY_BYTE},
        {"Advanced", 0, DIFF_ALGORITHM_ADVANCED},
        {"No such algorithm", 0, DIFF_ALGORITHM_ADVANCED},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.stored);
        // The name is stored before the window is made, because the constructor is where it has to
        // be picked up. A name that is not in the list falls back to row 0.
        ByteloupePreferences::instance()->setDiffAlgorithm(c.stored);
        DiffDocument made;
        EXPECT_EQ(c.row, made.form()->comboBoxAlgorithm->currentIndex());
        EXPECT_EQ(c.algorithm, made.algorithm());
        EXPECT_FALSE(made.isComparing());
    }
}

TEST_F(DiffWindowTest, IdenticalFilesGiveOnlyMatchedBytes)
{
    makeWindow();
    const QString a = writeFile("a.bin", "abcd");
    const QString b = writeFile("b.bin", "abcd");
    ASSERT_TRUE(window->openFiles(a, b));
    ASSERT_TRUE(settle());
    // Loading two files at once asks for one comparison, not one for each side.
    EXPECT_EQ(1, deliveries);
    EXPECT_EQ("Insertions: 0  ", statistic(0));
    EXPECT_EQ("Deletions: 0  ", statistic(1));
    EXPECT_EQ("Changes: 0  ", statistic(2));
    // Matched bytes are counted on both sides, so two files of four equal bytes give 8.
    EXPECT_EQ("Matched bytes: 8  ", statistic(3));
    EXPECT_EQ("Unmatched bytes: 0  ", statistic(4));
    // The time differs from run to run, so only the text around the number is checked.
    EXPECT_TRUE(statistic(5).startsWith("Time: ") && statistic(5).endsWith(" s  ")) << statistic(5).toStdString();
    EXPECT_TRUE(showsComparison());
    EXPECT_EQ(a, window->form()->lineEditDiffFileReference->text());
    EXPECT_EQ(b, window->form()->lineEditDiffFileCandidate->text());
}

// The first file loaded is compared with the side still empty; the second
// one compares the two files.
TEST_F(DiffWindowTest, OneLoadedSideIsComparedWithTheEmptyOther)
{
    struct Case {
        DiffDocument::Side side;
        QByteArray bytes;
        const char *insertions, *deletions, *unmatched;
    };
    // Bytes that exist only in the reference count as one deletion, those only in the candidate as
    // one insertion. The unmatched count is then the length of the single loaded file.
    const Case cases[] = {
        {DiffDocument::Reference, "abcd", "Insertions: 0  ", "Deletions: 1  ", "Unmatched bytes: 4  "},
        {DiffDocument::Candidate, "abcdef", "Insertions: 1  ", "Deletions: 0  ", "Unmatched bytes: 6  "},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.side == DiffDocument::Reference ? "reference first" : "candidate first");
        makeWindow();
        // The window is new for each case, but the counter still holds the two deliveries of the
        // case before.
        deliveries = 0;
        const bool reference = c.side == DiffDocument::Reference;
        FileLineEdit *field =
            reference ? window->form()->lineEditDiffFileReference : window->form()->lineEditDiffFileCandidate;
        field->setText(writeFile(reference ? "first-reference.bin" : "first-candidate.bin", c.bytes));
        // Setting the text from code does not emit editingFinished, so the test emits it in place
        // of the user leaving the field.
        Q_EMIT field->editingFinished();
        ASSERT_TRUE(settle());
        EXPECT_EQ(1, deliveries);
        EXPECT_TRUE(showsComparison());
        EXPECT_EQ(c.insertions, statistic(0));
        EXPECT_EQ(c.deletions, statistic(1));
        EXPECT_EQ("Changes: 0  ", statistic(2));
        EXPECT_EQ("Matched bytes: 0  ", statistic(3));
        EXPECT_EQ(c.unmatched, statistic(4));

        FileLineEdit *other =
            reference ? window->form()->lineEditDiffFileCandidate : window->form()->lineEditDiffFileReference;
        other->setText(writeFile("second.bin", c.bytes));
        Q_EMIT other->editingFinished();
        ASSERT_TRUE(settle());
        EXPECT_EQ(2, deliveries);
        // The second file has the same content, and the bytes of both sides count: 8 for the four
        // byte case and 12 for the six byte one.
        EXPECT_EQ(QString("Matched bytes: %1  ").arg(2 * c.bytes.size()), statistic(3));
        EXPECT_EQ("Unmatched bytes: 0  ", statistic(4));
    }
}

TEST_F(DiffWindowTest, ComparisonLinesUpBothViews)
{
    makeWindow();
    QByteArray reference = randomBytes(4000, 1);
    QByteArray candidate = reference;
    // The 40 new bytes shift what follows, so the byte altered at 3000 in the candidate stands
    // against 2960 in the reference. A comparison that did not line the sides up again would
    // report far more than one insertion and one change.
    candidate.insert(100, QByteArray(40, 'I'));      // an insertion
    // XOR with 0xFF flips every bit, so the byte is sure to differ whatever the random value was.
    candidate[3000] = char(candidate[3000] ^ 0xFF);  // a change
    ASSERT_TRUE(window->openFiles(writeFile("r.bin", reference), writeFile("c.bin", candidate)));
    ASSERT_TRUE(settle());
    EXPECT_TRUE(showsComparison());
    EXPECT_EQ("Insertions: 1  ", statistic(0));
    EXPECT_EQ("Deletions: 0  ", statistic(1));
    EXPECT_EQ("Changes: 1  ", statistic(2));

    // Both views and the layout share one width; both sides have as many lines.
    HexEditorCoreQT *left = window->form()->hexViewReference->hexEditorCoreQT();
    HexEditorCoreQT *right = window->form()->hexViewCandidate->hexEditorCoreQT();
    int32 layoutWidth = 0;
    // The layout is the measure that both views are held to. Equal widths and line counts are what
    // keep matching bytes on the same row.
    ASSERT_EQ(RC_SUCCESS, DiffLineQueryBytesPerLine(window->lineLayout(), &layoutWidth));
    EXPECT_GT(layoutWidth, 0);
    EXPECT_EQ(layoutWidth, left->bytesPerLine());
    EXPECT_EQ(layoutWidth, right->bytesPerLine());
    EXPECT_EQ(left->contentHeight(), right->contentHeight());
    int64 lines[2] = {0, 0};
    ASSERT_EQ(RC_SUCCESS, LineProducerQueryLineCount(shown(DiffDocument::Reference), &lines[0]));
    ASSERT_EQ(RC_SUCCESS, LineProducerQueryLineCount(shown(DiffDocument::Candidate), &lines[1]));
    EXPECT_EQ(lines[0], lines[1]);
    // The aligned sides need more lines than the 4040 candidate bytes divided by the width,
    // rounded down. At 16 bytes per line, for example, that means more than 252.
    EXPECT_GT(lines[0], (4000 + 40) / layoutWidth);

    // The views scroll together, by the scroll bar and by the view.
    QScrollBar *leftBar = window->form()->verticalScrollBarReference;
    QScrollBar *rightBar = window->form()->verticalScrollBarCandidate;
    // Without this the scroll checks below would prove nothing, since a bar without range cannot
    // move.
    ASSERT_GT(leftBar->maximum(), 0);
    // Acts like a click on the bar's page area. The scroll starts at the reference here and at the
    // candidate with the key below, so both directions of the coupling are covered.
    leftBar->triggerAction(QAbstractSlider::SliderPageStepAdd);
    EXPECT_GT(left->verticalPosition(), 0u);
    EXPECT_EQ(left->verticalPosition(), right->verticalPosition());
    EXPECT_EQ(leftBar->value(), rightBar->value());
    QTest::keyClick(window->form()->hexViewCandidate, Qt::Key_End, Qt::ControlModifier);
    EXPECT_EQ(right->verticalPosition(), left->verticalPosition());
    // Goes back to the top through the view itself, and the other view and its bar must follow
    // this as well.
    window->form()->hexViewCandidate->slotSetPosition(0);
    EXPECT_EQ(0u, left->verticalPosition());
    EXPECT_EQ(0, leftBar->value());
    // Read-only views.
    QTest::keyClicks(window->form()->hexViewReference, "ff");
    // The typed digits must leave the reference bytes as they were.
    EXPECT_EQ(reference, readArray(window->byteArray(DiffDocument::Reference)));

    // A larger font fits fewer bytes: both views and the layout follow.
    QFont font = ByteloupePreferences::instance()->hexEditorFont();
    // pointSizeF is not positive for a font whose size was set in pixels, in which case the pixel
    // size is doubled.
    if (font.pointSizeF() > 0)
        font.setPointSizeF(font.pointSizeF() * 2);
    else
        font.setPixelSize(font.pixelSize() * 2);
    ByteloupePreferences::instance()->setHexEditorFont(font);
    int32 narrower = 0;
    // No events are processed between the font change and this query, so the new width has to
    // reach the layout and both views directly.
    ASSERT_EQ(RC_SUCCESS, DiffLineQueryBytesPerLine(window->lineLayout(), &narrower));
    EXPECT_LT(narrower, layoutWidth);
    EXPECT_EQ(narrower, left->bytesPerLine());
    EXPECT_EQ(narrower, right->bytesPerLine());
}

TEST_F(DiffWindowTest, AlgorithmChoiceComparesAgainAndIsStored)
{
    makeWindow();
    ASSERT_TRUE(window->openFiles(writeFile("a.bin", "abcdef"), writeFile("b.bin", "abXdef")));
    ASSERT_TRUE(settle());
    // The first comparison is already counted. From here one delivery stands for one change of the
    // algorithm.
    deliveries = 0;
    // Works like a choice by the user: the combo box reports the new row, and the window stores
    // the name and compares again.
    window->form()->comboBoxAlgorithm->setCurrentIndex(1);
    EXPECT_EQ(DIFF_ALGORITHM_BYTE_BY_BYTE, window->algorithm());
    EXPECT_EQ("Byte by Byte", ByteloupePreferences::instance()->diffAlgorithm());
    ASSERT_TRUE(settle());
    EXPECT_EQ(1, deliveries);
    EXPECT_EQ("Changes: 1  ", statistic(2));
    // The same row again, and rows beyond the list, change nothing.
    window->selectDiffAlgorithm(1);
    window->selectDiffAlgorithm(2);
    window->selectDiffAlgorithm(-1);
    EXPECT_FALSE(window->isComparing());
    EXPECT_EQ(1, window->form()->comboBoxAlgorithm->currentIndex());
}

TEST_F(DiffWindowTest, PathFieldsLoadOnlyNewRegularFiles)
{
    makeWindow();
    const QString a = writeFile("a.bin", "abcd");
    const QString b = writeFile("b.bin", "abce");
    ASSERT_TRUE(window->openFiles(a, b));
    ASSERT_TRUE(settle());
    deliveries = 0;
    // This number grows with the comparisons asked for, so an unchanged value after the loop shows
    // that none of the paths led to one.
    const quint64 shownBefore = window->comparisonNumber();
    FileLineEdit *field = window->form()->lineEditDiffFileReference;
    struct Case {
        const char *what;
        QString path;
    };
    // The second entry spells the path of the loaded file differently, so comparing the texts
    // would not be enough to recognise it.
    const Case cases[] = {
        {"the same file", a},
        {"the same file by another name", folder.path() + "/./a.bin"},
        {"a folder", folder.path()},
        {"a missing file", folder.filePath("missing.bin")},
        {"nothing", QString()},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        field->setText(c.path);
        Q_EMIT field->editingFinished();
        // Checked without waiting: a request would have been made while editingFinished was being
        // handled.
        EXPECT_FALSE(window->isComparing());
        // A refused path may stay in the field, but the side keeps the file it had.
        EXPECT_EQ(a, window->file(DiffDocument::Reference).filePath());
    }
    // None asked for a comparison (a delivery of one would come before the
    // next one's, which the count below would show).
    EXPECT_EQ(shownBefore, window->comparisonNumber());
    EXPECT_EQ(0, deliveries);
    EXPECT_TRUE(asker.asked.empty());

    // A different regular file must load through the same field. This shows that the cases above
    // were turned down for their paths and not because the field did nothing.
    const QString c = writeFile("c.bin", "zzzz");
    field->setText(c);
    Q_EMIT field->editingFinished();
    ASSERT_TRUE(settle());
    EXPECT_EQ(1, deliveries);
    EXPECT_EQ("zzzz", readArray(window->byteArray(DiffDocument::Reference)));
    EXPECT_EQ(c, window->file(DiffDocument::Reference).filePath());
}

TEST_F(DiffWindowTest, UnreadableFileIsReportedAndLeavesTheSide)
{
    makeWindow();
    const QString a = writeFile("a.bin", "abcd");
    const QString locked = writeFile("locked.bin", "secret");
    // One file on both sides gives the candidate known content, which must still be there after
    // the failed load.
    ASSERT_TRUE(window->openFiles(a, a));
    ASSERT_TRUE(settle());
    QFile::setPermissions(locked, QFileDevice::Permissions());
    // A user with full rights can read a file without any permissions. The error could not occur
    // then, so the test is skipped.
    if (QFile(locked).open(QIODevice::ReadOnly)) GTEST_SKIP() << "running with rights that read any file";
    window->form()->lineEditDiffFileCandidate->setText(locked);
    Q_EMIT window->form()->lineEditDiffFileCandidate->editingFinished();
    ASSERT_EQ(1u, asker.asked.size());
    EXPECT_EQ(Asker::Plain, asker.asked[0].kind);
    EXPECT_EQ("Error opening file.", asker.asked[0].title);
    EXPECT_EQ("Error opening file '" + QFileInfo(locked).absoluteFilePath() + "'", asker.asked[0].text);
    // The failed load must not empty the side or put part of the new file there.
    EXPECT_EQ("abcd", readArray(window->byteArray(DiffDocument::Candidate)));
}

TEST_F(DiffWindowTest, TwoFilesFromOneOpenButtonGoToBothSides)
{
    makeWindow();
    const QString first = writeFile("first.bin", "first");
    const QString second = writeFile("second.bin", "second");
    // One answer with two names stands for one dialog in which the user marked two files.
    asker.files.push_back(first + "\n" + second);
    QTest::mouseClick(window->form()->pushButtonOpenCandidateFile, Qt::LeftButton);
    ASSERT_TRUE(settle());
    EXPECT_EQ(1, deliveries);
    // The first file goes to the side whose button was clicked, the candidate, and the second to
    // the other one. Both are loaded before the single comparison.
    EXPECT_EQ(second, window->file(DiffDocument::Reference).filePath());
    EXPECT_EQ(first, window->file(DiffDocument::Candidate).filePath());
    EXPECT_EQ("second", readArray(window->byteArray(DiffDocument::Reference)));
    EXPECT_EQ("first", readArray(window->byteArray(DiffDocument::Candidate)));

    // One file goes to the clicked side; a cancelled dialog does nothing.
    deliveries = 0;
    const QString third = writeFile("third.bin", "third");
    asker.files.push_back(third);
    QTest::mouseClick(window->form()->pushButtonOpenReferenceFile, Qt::LeftButton);
    // The first click used up the only answer, so this one gets an empty list and acts as a
    // cancelled dialog.
    QTest::mouseClick(window->form()->pushButtonOpenReferenceFile, Qt::LeftButton);
    ASSERT_TRUE(settle());
    EXPECT_EQ(1, deliveries);
    EXPECT_EQ(third, window->file(DiffDocument::Reference).filePath());
    // One dialog for the pair and two for the clicks on the other button, the cancelled one
    // included.
    EXPECT_EQ(3, asker.fileDialogs);
}

TEST_F(DiffWindowTest, FileChangedOnDiskIsComparedAgain)
{
    makeWindow();
    const QString a = writeFile("a.bin", "abcdefgh");
    const QString b = writeFile("b.bin", "abcdefgh");
    ASSERT_TRUE(window->openFiles(a, b));
    ASSERT_TRUE(settle());
    EXPECT_EQ("Changes: 0  ", statistic(2));
    writeFile("b.bin", "abcdXfgh");
    // Waits for the expected number instead of using settle, which could return before the watcher
    // has reported the change, while the old comparison is still shown.
    ASSERT_TRUE(QTest::qWaitFor([&] { return statistic(2) == "Changes: 1  "; }, 10000));
    EXPECT_EQ("abcdXfgh", readArray(window->byteArray(DiffDocument::Candidate)));
    EXPECT_TRUE(showsComparison());

    // An editor that replaces the file: the window follows the new file.
    const QString replacement = writeFile("b.new", "abcdefghIJ");
    // QFile::rename does not overwrite, so the old file has to go first. For a moment there is no
    // file under this name, and the window has to cope with that.
    ASSERT_TRUE(QFile::remove(b));
    ASSERT_TRUE(QFile::rename(replacement, b));
    // The new content has IJ after the eight equal bytes, which makes one insertion.
    ASSERT_TRUE(QTest::qWaitFor([&] { return statistic(0) == "Insertions: 1  "; }, 10000));
    // Writes once more under the same name. The change is noticed only if the window now watches
    // the new file and not the one that was removed.
    writeFile("b.bin", "abcdefgh");
    ASSERT_TRUE(QTest::qWaitFor([&] { return statistic(0) == "Insertions: 0  " && !window->isComparing(); }, 10000));
}

TEST_F(DiffWindowTest, LoadingDuringAComparisonReplacesIt)
{
    makeWindow();
    // Unrelated random files keep the advanced algorithm busy for seconds.
    ASSERT_TRUE(window->openFiles(writeFile("big1.bin", randomBytes(4 << 20, 7)),
                                  writeFile("big2.bin", randomBytes(4 << 20, 8))));
    // Either visible progress or a comparison still running will do, as the aim is only to load
    // new files while the thread is busy.
    ASSERT_TRUE(QTest::qWaitFor([&] { return window->progressBar()->value() >= 1; }, 10000) ||
                window->isComparing());
    EXPECT_FALSE(window->progressBar()->isHidden());
    const QString small = writeFile("small.bin", "abc");
    ASSERT_TRUE(window->openFiles(small, small));
    // The limit is shorter than the usual one, so a thread that first worked through the big files
    // at length would fail here.
    ASSERT_TRUE(settle(10000));
    // Three bytes on each side make 6. A late result of the big files would show other numbers.
    EXPECT_EQ("Matched bytes: 6  ", statistic(3));
    EXPECT_TRUE(showsComparison());
}

TEST_F(DiffWindowTest, SavingWritesTheExport)
{
    makeWindow();
    const QString a = writeFile("a.bin", "abcdef");
    const QString b = writeFile("b.bin", "abXdef");
    ASSERT_TRUE(window->openFiles(a, b));
    ASSERT_TRUE(settle());
    const QString target = folder.filePath("export.xml");
    // The save dialog takes its name from the same queue as the open dialogs.
    asker.files.push_back(target);
    window->slotMenuFileSaveAs();
    QFile saved(target);
    ASSERT_TRUE(saved.open(QIODevice::ReadOnly));
    const QByteArray xml = saved.readAll();
    EXPECT_TRUE(xml.startsWith("<?xml")) << xml.constData();
    EXPECT_TRUE(xml.contains(("reference=\"" + a + "\"").toUtf8())) << xml.constData();
    EXPECT_TRUE(xml.contains(("candidate=\"" + b + "\"").toUtf8())) << xml.constData();
    EXPECT_TRUE(xml.contains("<difference")) << xml.constData();
    // The canonical path is compared because the temporary folder may be reached through a
    // symbolic link.
    EXPECT_EQ(QFileInfo(target).canonicalFilePath(), window->filePath());
    EXPECT_FALSE(window->isModified());

    // The export is no patch: a name ending in "bsdiff" does not open as one.
    const QString renamed = folder.filePath("export.bsdiff");
    ASSERT_TRUE(QFile::copy(target, renamed));
    // A second window is used so that the first one's document cannot influence the result.
    DiffDocument other;
    EXPECT_FALSE(other.openPatchFile(renamed));
    EXPECT_TRUE(other.filePath().isEmpty() || other.filePath() == QFileInfo(renamed).canonicalFilePath());
}

// Adds real patches made by the bsdiff and bspatch programs, so the window's reading is measured
// against an independent implementation.
class BsdiffWindowTest : public DiffWindowTest
{
protected:
    // The base fixture is set up first. A skip raised here keeps the test body from running, and
    // the shell is needed because command is built into it.
    void SetUp() override
    {
        DiffWindowTest::SetUp();
        if (QProcess::execute("sh", {"-c", "command -v bsdiff >/dev/null && command -v bspatch >/dev/null"}) != 0)
            GTEST_SKIP() << "Debian's bsdiff is not installed";
    }

    // A patch made by bsdiff and the file that bspatch makes from it.
    QString makePatch(const QString &oldPath, const QString &newPath, QByteArray *patched)
    {
        // The names are fixed, so a second call within one test would replace the first patch and
        // its result.
        const QString patch = folder.filePath("change.bsdiff");
        EXPECT_EQ(0, QProcess::execute("bsdiff", {oldPath, newPath, patch}));
        const QString out = folder.filePath("bspatched.bin");
        EXPECT_EQ(0, QProcess::execute("bspatch", {oldPath, out, patch}));
        QFile made(out);
        EXPECT_TRUE(made.open(QIODevice::ReadOnly));
        *patched = made.readAll();
        return patch;
    }
};

TEST_F(BsdiffWindowTest, PatchOpensAndShowsWhatItMakesOfTheReference)
{
    // The result has 20000 + 300 - 900 = 19400 bytes. The edits cover the three kinds of
    // difference: bytes replaced in place, added and removed.
    QByteArray original = randomBytes(20000, 11);
    QByteArray changed = original;
    changed.replace(500, 8, "CHANGED!");
    changed.insert(7000, QByteArray(300, 'n'));
    changed.remove(15000, 900);
    const QString oldPath = writeFile("old.bin", original);
    QByteArray patched;
    const QString patch = makePatch(oldPath, writeFile("new.bin", changed), &patched);
    // Makes sure that the tools themselves gave back the changed file before their output is used
    // to judge the window.
    ASSERT_EQ(changed, patched);

    makeWindow();
    ASSERT_TRUE(window->openPatchFile(patch)) << traceText();
    EXPECT_EQ(QFileInfo(patch).canonicalFilePath(), window->filePath());
    ASSERT_NE(nullptr, window->patch());
    // Starts at 1 so that the 0 expected below must come from the query and not from the variable.
    uint64 operations = 1;
    ASSERT_EQ(RC_SUCCESS, PatchQueryOperationCount(window->patch(), &operations));
    // The patch's control data refers to positions in the old file, so there are no operations
    // until a reference has been chosen.
    EXPECT_EQ(0u, operations);  // no reference yet
    EXPECT_FALSE(window->isComparing());
    EXPECT_EQ(patch, window->form()->lineEditDiffFileCandidate->text());

    // Choosing the original: the patch is read into operations against it,
    // the candidate side shows their result and the two are compared.
    window->form()->lineEditDiffFileReference->setText(oldPath);
    Q_EMIT window->form()->lineEditDiffFileReference->editingFinished();
    ASSERT_TRUE(settle());
    ASSERT_EQ(RC_SUCCESS, PatchQueryOperationCount(window->patch(), &operations));
    EXPECT_GT(operations, 0u);
    EXPECT_EQ(patched, readArray(window->byteArray(DiffDocument::Candidate)));
    EXPECT_EQ(original, readArray(window->byteArray(DiffDocument::Reference)));
    EXPECT_TRUE(showsComparison());
    EXPECT_NE("Unmatched bytes: 0  ", statistic(4));
    // The field keeps naming the patch although the side now shows the bytes made from it.
    EXPECT_EQ(patch, window->form()->lineEditDiffFileCandidate->text());
    // Reading the patch and comparing its result lead to a single delivery.
    EXPECT_EQ(1, deliveries);

    // The operations applied to a copy of the reference give bspatch's file too.
    HBYTEARRAY copy = nullptr;
    // PatchApply changes the array it is given, so it works on a copy and the window's reference
    // stays as it is.
    ASSERT_EQ(RC_SUCCESS, ByteArrayCreate(&copy));
    ASSERT_EQ(RC_SUCCESS, ByteArrayInsertByteArray(copy, 0, window->byteArray(DiffDocument::Reference)));
    ASSERT_EQ(RC_SUCCESS, PatchApply(window->patch(), copy));
    EXPECT_EQ(patched, readArray(copy));
    ASSERT_EQ(RC_SUCCESS, ByteArrayDestroy(copy));

    // Save writes the export under a new name, never over the patch.
    QFile patchFile(patch);
    ASSERT_TRUE(patchFile.open(QIODevice::ReadOnly));
    // The content is kept from before the save to prove that the patch was not overwritten. The
    // file is closed so that the same object can be opened again.
    const QByteArray patchBytes = patchFile.readAll();
    patchFile.close();
    const QString target = folder.filePath("patch-export.xml");
    asker.files.push_back(target);
    QAction *save = window->findChild<QAction *>("actionSave");
    ASSERT_NE(nullptr, save);
    // A plain Save has to ask for a name here, and takes the queued target. The export names the
    // patch as its candidate, and the window's path moves on to the export.
    save->trigger();
    ASSERT_TRUE(patchFile.open(QIODevice::ReadOnly));
    EXPECT_EQ(patchBytes, patchFile.readAll());
    QFile exported(target);
    ASSERT_TRUE(exported.open(QIODevice::ReadOnly));
    EXPECT_TRUE(exported.readAll().contains(("candidate=\"" + patch + "\"").toUtf8()));
    EXPECT_EQ(QFileInfo(target).canonicalFilePath(), window->filePath());

    // A candidate file replaces the patched reference.
    const QString other = writeFile("other.bin", "other");
    // An ordinary file chosen for the candidate side takes the place of the bytes that came from
    // the patch.
    window->form()->lineEditDiffFileCandidate->setText(other);
    Q_EMIT window->form()->lineEditDiffFileCandidate->editingFinished();
    ASSERT_TRUE(settle());
    EXPECT_EQ("other", readArray(window->byteArray(DiffDocument::Candidate)));
}

TEST_F(BsdiffWindowTest, FilesThatAreNoPatchDoNotOpen)
{
    makeWindow();
    struct Case {
        const char *what;
        QByteArray content;
    };
    // The cases fail at different depths: the wrong first bytes, a header that ends after its
    // signature, and a full 32 byte header whose first length is far greater than the file.
    const Case cases[] = {
        {"no signature", "not a patch at all, just text"},
        {"signature only", "BSDIFF40"},
        {"header with lengths beyond the file", QByteArray("BSDIFF40") + QByteArray(8, '\x7f') + QByteArray(16, 0)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Goes through the general way of loading a document, by which a failure has to come back
        // as false and not start a comparison.
        EXPECT_FALSE(window->loadDocument(QKorvanithString(writeFile("bad.bsdiff", c.content)).toHString()));
        EXPECT_FALSE(window->isComparing());
    }
    // Why: the reader's messages reach the window's messages pane.
    EXPECT_TRUE(window->messagesVisible());
    EXPECT_GT(window->messages()->rowCount(), 0);
    EXPECT_FALSE(window->openPatchFile(folder.filePath("missing.bsdiff")));
}

// Patches made in the test: hostile ones whose few bytes declare a huge
// file, and damaged ones.
class PatchWindowTest : public DiffWindowTest
{
protected:
    // The length is passed along because a patch contains zero bytes, at which a plain C string
    // would end. Each call writes the same file name.
    QString writePatch(const std::string &bytes)
    {
        return writeFile("made.bsdiff", QByteArray(bytes.data(), int(bytes.size())));
    }

    // Stands for the user naming the old file. A patch that is already open is read against it as
    // a result.
    void chooseReference(const QString &path)
    {
        window->form()->lineEditDiffFileReference->setText(path);
        Q_EMIT window->form()->lineEditDiffFileReference->editingFinished();
    }
};

// A patch whose result would not fit is refused before anything is
// decompressed; one above a gigabyte is built only when the user agrees.
// Either way the candidate side stays empty and nothing is compared.
TEST_F(PatchWindowTest, HugePatchesAreRefusedOrAskedForBeforeAnythingIsBuilt)
{
    // The limit depends on the machine, so the test asks for the same figure to know which case
    // applies.
    uint64 usable = 0;
    ASSERT_EQ(RC_SUCCESS, ResultsQueryUsableMemory(&usable));
    // The control entry takes three bytes from the diff block and none from the extra block, so
    // the patch really describes three bytes. Only the size declared in the header is huge, and
    // the decision has to rest on that.
    const std::string control = Bzip2(ControlBlock({{3, 0, 0}})), diff = Bzip2(std::string(3, '\0'));
    struct Case {
        const char *what;
        int64 declared;
        QMessageBox::StandardButton answer;
        std::vector<QString> titles;  // the message boxes shown, in order
    };
    // The first size is 2 to the power of 50 bytes, refused with one box although a Yes is waiting
    // as an answer. The second is one byte above the limit for asking, and the No leads to a
    // second box saying that nothing was applied.
    const Case cases[] = {
        {"more than the program may use", (int64)1 << 50, QMessageBox::Yes, {"Patch too large."}},
        {"above a gigabyte, declined", (int64)DiffDocument::askAbovePatchBytes + 1, QMessageBox::No,
         {"Large patch", "Patch not applied."}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Where the declared size is more than half the usable memory the question is not put, so
        // the titles expected for a No would not appear.
        if (c.answer == QMessageBox::No && uint64(c.declared) > usable / 2) continue;  // refused on a small machine
        makeWindow();
        deliveries = 0;
        asker.asked.clear();
        asker.buttons = {c.answer};
        const QString reference = writeFile("reference.bin", "abc");
        ASSERT_TRUE(window->openPatchFile(writePatch(PatchFromBlocks(control, diff, Bzip2(""), c.declared))));
        chooseReference(reference);
        std::vector<QString> titles;
        for (const auto &asked : asker.asked) titles.push_back(asked.title);
        // The whole list is compared, so a box too many or in the wrong order fails as well.
        EXPECT_EQ(c.titles, titles);
        EXPECT_FALSE(window->isComparing());  // nothing was handed to the thread
        ASSERT_TRUE(settle());
        EXPECT_EQ(0, deliveries);
        EXPECT_EQ("", readArray(window->byteArray(DiffDocument::Candidate)));
        EXPECT_EQ("abc", readArray(window->byteArray(DiffDocument::Reference)));
        // With no comparison to show, the views must not have been switched to its producers.
        EXPECT_FALSE(showsComparison());
    }
}

// Damaged blocks show only when the patch is read against the reference:
// the candidate side stays empty with the error, and nothing is compared.
TEST_F(PatchWindowTest, DamagedPatchLeavesTheCandidateEmptyAndComparesNothing)
{
    makeWindow();
    // The entry takes three bytes from the diff block and one from the extra block, which gives
    // the declared size of 4.
    std::string damaged = CraftPatch({{3, 1, 0}}, std::string(3, '\0'), "E", 4);
    // The header takes up 32 bytes, so index 40 falls in the compressed control block after it.
    // The header stays intact, which is why opening the patch still succeeds.
    damaged[40] = char(damaged[40] ^ 0x55);  // inside the control block
    ASSERT_TRUE(window->openPatchFile(writePatch(damaged)));
    chooseReference(writeFile("reference.bin", "abc"));
    ASSERT_TRUE(settle());
    // Asserted because the title is read from the first message, and one problem must give one
    // box.
    ASSERT_EQ(1u, asker.asked.size());
    EXPECT_EQ("Error applying patch.", asker.asked[0].title);
    EXPECT_EQ(0, deliveries);
    EXPECT_EQ("", readArray(window->byteArray(DiffDocument::Candidate)));
    EXPECT_FALSE(showsComparison());

    // A sound patch on the same reference is then read, applied and compared.
    asker.asked.clear();
    // The diff bytes 0, 1, 0 are added to a, b, c and give a, c, c, after which the extra byte E
    // follows: accE. The explicit length 3 is needed because the text starts with a zero byte.
    ASSERT_TRUE(window->openPatchFile(writePatch(CraftPatch({{3, 1, 0}}, std::string("\0\1\0", 3), "E", 4))));
    // The reference is still loaded from before, so opening the patch is enough to have it read,
    // applied and compared.
    ASSERT_TRUE(settle());
    EXPECT_TRUE(asker.asked.empty());
    EXPECT_EQ("accE", readArray(window->byteArray(DiffDocument::Candidate)));
    EXPECT_EQ(1, deliveries);
    EXPECT_TRUE(showsComparison());
}

// A few kilobytes that declare a quarter of a gigabyte: the window reads the
// patch on its thread with progress, stays responsive, and closes without
// waiting for the read.
TEST_F(PatchWindowTest, LongPatchIsReadOnTheThreadAndClosingDoesNotWait)
{
    makeWindow();
    // The declared 256 MiB lie below the size at which the user is asked, so no box interrupts,
    // yet reading takes long enough to be observed.
    ASSERT_TRUE(window->openPatchFile(writePatch(ZerosPatch(uint64(256) << 20))));
    QElapsedTimer timer;
    timer.start();
    chooseReference(writeFile("reference.bin", "abc"));
    EXPECT_LT(timer.elapsed(), 5000);  // watchdog: the read runs elsewhere
    // The long read counts as comparing, so the progress bar is already visible before any
    // operations exist.
    EXPECT_TRUE(window->isComparing());
    EXPECT_FALSE(window->progressBar()->isHidden());
    // The wait runs the event loop, so progress can arrive only if the window's thread is not
    // blocked by the read.
    ASSERT_TRUE(QTest::qWaitFor([&] { return window->progressBar()->value() >= 1; }, 30000));
    // Nothing of a half-read patch may show: the candidate stays empty until the read is complete.
    EXPECT_EQ("", readArray(window->byteArray(DiffDocument::Candidate)));
    EXPECT_TRUE(asker.asked.empty());
    timer.restart();
    // Destroys the window in the middle of the read. The thread has to give up early, or this
    // would last as long as the rest of the patch.
    window.reset();
    EXPECT_LT(timer.elapsed(), 5000);  // watchdog
}

}  // namespace
