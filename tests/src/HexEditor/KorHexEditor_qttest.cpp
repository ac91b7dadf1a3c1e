/*
 * Exercises a live hex view from end to end: widgets in a shown window are driven by key, wheel
 * and slider input and checked through scroll positions, pixels and the bytes in the array. Open()
 * builds the chain from file to mapped storage, byte array, line producer and editor, and
 * TearDown() takes it apart starting with the window. Tests on the View fixture call Open() first,
 * because its pointers are null until then. Scroll positions are 64-bit while the scroll bar
 * counts in int, so the first two tests pin the conversion between them. View options come from
 * the shared ByteloupePreferences instance, which outlasts a single test.
 */
#include <fcntl.h>
#include <unistd.h>

#include <memory>

#include <QApplication>
#include <QFile>
#include <QMenu>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTimer>
#include <QTest>

#include <gtest/gtest.h>

#include "ByteloupePreferences.h"
#include "GioSaveFileAdapter.h"
#include "HexViewHeader.h"
#include "KorHexEditor.h"
#include "ProgressScrollBar.h"
#include "bytearray.h"
#include "colouredresults.h"
#include "lineproducersimple.h"
#include "qt_test_support.h"

namespace {

// 6442450944 does not fit in 32 bits, so the ull suffix is needed to make the shift a 64-bit one.
const uint64 SIX_GIB = 6ull << 30;

// Matches the exact colour, so blended edge pixels of antialiased text do not count. Callers
// therefore compare with loose lower bounds, or with zero for a colour that must be gone.
int CountPixels(const QImage &image, const QColor &colour)
{
    int count = 0;
    for (int y = 0; y < image.height(); y++)
        for (int x = 0; x < image.width(); x++)
            if (image.pixelColor(x, y) == colour) count++;
    return count;
}

// A sparse file of the given size with a marker in its last bytes, shown in
// a hex view with a scroll bar, as a document window sets one up.
class View : public ::testing::Test
{
protected:
    // The size must be at least 4, since the marker is written at size - 4 and the subtraction is
    // unsigned.
    void Open(uint64 size)
    {
        ASSERT_TRUE(dir.isValid());
        path = dir.filePath("sparse.bin");
        const int descriptor = open(path.toUtf8().constData(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
        ASSERT_GE(descriptor, 0);
        // Growing the file this way writes no data: the new range reads as zeros, which the tests
        // rely on when they compare bytes before the marker.
        ASSERT_EQ(0, ftruncate(descriptor, (off_t)size));
        ASSERT_EQ(4, pwrite(descriptor, "TAIL", 4, (off_t)(size - 4)));
        close(descriptor);

        HBYTESTORAGE storage = nullptr;
        ASSERT_EQ(RC_SUCCESS, ByteArrayCreate(&array));
        ASSERT_EQ(RC_SUCCESS, ByteStorageCreateFromMappedFile(&storage, path.toUtf8().constData(), 1));
        ASSERT_EQ(RC_SUCCESS, ByteArrayAppend(array, storage));
        // The array goes on using the storage after this call, so this gives up the local
        // reference and not the mapping.
        ByteStorageDestroy(storage);

        window.reset(new QWidget);
        editor = new KorHexEditor(window.get());
        scrollBar = new ProgressScrollBar(window.get());
        editor->setGeometry(0, 0, 900, 400);
        scrollBar->setGeometry(900, 0, 16, 400);
        editor->setVerticalScrollBar(scrollBar);
        editor->setByteArray(array);
        ASSERT_EQ(RC_SUCCESS, StringFactoryCreate(&factory, nullptr, 0));
        ASSERT_EQ(RC_SUCCESS, LineProducerSimpleCreate(&producer, array, factory));
        editor->hexEditorCoreQT()->setLineProducer(producer);
        window->resize(916, 400);
        window->show();
        // Painting and keyboard focus need a window that is really on screen, so the tests start
        // after it is exposed.
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    }
    // The null checks cover an Open() that stopped at a failed assertion. Deleting the window
    // deletes the editor and the scroll bar as its children; the producer then goes before the
    // array and factory it was created from.
    void TearDown() override
    {
        window.reset();  // the editor releases what it holds first
        if (producer) LineProducerDestroy(producer);
        if (array) ByteArrayDestroy(array);
        if (factory) StringFactoryDestroy(factory);
    }
    HexEditorCoreQT &Core() { return *editor->hexEditorCoreQT(); }

    // Declared first and so destroyed last: the directory and its file are removed after the
    // window is gone and TearDown() has dropped the array.
    QTemporaryDir dir;
    QString path;
    HBYTEARRAY array = nullptr;
    HLINEPRODUCER producer = nullptr;
    HSTRINGFACTORY factory = nullptr;
    std::unique_ptr<QWidget> window;
    // Owned by the window, like the scroll bar below, and not to be used or deleted once the
    // window is reset.
    KorHexEditor *editor = nullptr;
    ProgressScrollBar *scrollBar = nullptr;
};

// The slider range is the content height minus the view height. Up to 2147483647 one slider step
// is one unit of content; above that the scale becomes excess / 2147483647, so 4294967294 gives
// exactly 2.0 and the maximum stays at the int limit.
TEST_F(View, ScrollRangeIsScaledBeyondTheIntRange)
{
    Open(4096);
    struct Case {
        uint64 excess;  // content height above the view height
        int maximum;
        double scale;
    };
    const double view = editor->viewHeight();
    const Case cases[] = {
        {0, 0, 1.0},
        {2147483646, 2147483646, 1.0},
        {2147483647, 2147483647, 1.0},
        {4294967294, 2147483647, 2.0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.excess);
        editor->setVerticalRange((uint64)view + c.excess);
        EXPECT_EQ(0, scrollBar->minimum());
        EXPECT_EQ(c.maximum, scrollBar->maximum());
        EXPECT_EQ(c.scale, editor->scrollScale());
        // The page step is in slider units too, so it shrinks with the scale: at scale 2.0 it is
        // half the view height, rounded down.
        EXPECT_EQ((int)(view / c.scale), scrollBar->pageStep());
    }
    // The difference would be negative here, and the range has to stop at 0.
    editor->setVerticalRange(100);  // shorter than the view
    EXPECT_EQ(0, scrollBar->maximum());

    editor->setVerticalRange((uint64)view + 4294967294ull);
    QSignalSpy moved(editor, SIGNAL(positionChanged(BYTEARRAYPOS)));
    // At scale 2.0 position 1001 falls between two slider values: 1001 / 2 is cut to 500. The view
    // must keep 1001 and report it once; a slider change fed back into the view would turn it into
    // 1000.
    editor->setVerticalPosition(1001);
    EXPECT_EQ(500, scrollBar->value());
    ASSERT_EQ(1, moved.count());
    EXPECT_EQ(1001u, moved.at(0).at(0).value<BYTEARRAYPOS>());
}

TEST_F(View, SixGibFileReachesItsLastLineThroughTheScrollBar)
{
    Open(SIX_GIB);
    // 32 bytes per line give 201326592 lines, so any line height of 11 or more takes the content
    // past the int range. The assertion below guards that premise, which depends on the font.
    editor->setBytesPerLine(32);
    const uint64 content = Core().contentHeight();
    ASSERT_GT(content, 2147483647ull) << "6 GiB at 32 bytes per line is taller than the int range";
    EXPECT_EQ(2147483647, scrollBar->maximum());
    EXPECT_GT(editor->scrollScale(), 1.0);

    scrollBar->triggerAction(QAbstractSlider::SliderToMaximum);
    // The last valid position puts the end of the content at the lower edge of the view.
    // Multiplying the slider maximum by the scale could miss it by a rounding error, so the test
    // asks for equality.
    const uint64 bottom = content - (uint64)editor->viewHeight();
    EXPECT_EQ(bottom, Core().verticalPosition());
    EXPECT_EQ(scrollBar->maximum(), scrollBar->value());

    scrollBar->setSliderPosition(scrollBar->maximum() / 2);
    scrollBar->triggerAction(QAbstractSlider::SliderMove);
    // One slider step covers scrollScale() units of content and the halved maximum is rounded
    // down, so the middle is checked to within two steps.
    EXPECT_NEAR((double)bottom / 2, (double)Core().verticalPosition(), 2 * editor->scrollScale());

    // Dragging the slider to its end shows the last line.
    scrollBar->setSliderPosition(scrollBar->maximum());
    scrollBar->triggerAction(QAbstractSlider::SliderMove);
    EXPECT_EQ(bottom, Core().verticalPosition());
    QImage image = editor->grab().toImage();
    EXPECT_FALSE(image.isNull());

    // Typing over the last byte edits the 6 GiB array in place.
    editor->selectionManager()->selectPosition(SIX_GIB - 1);
    editor->setFocus();
    // Two hex digits make one byte: 0x21 is '!', which replaces the 'L' of the marker. The
    // unchanged length below shows that the byte was overwritten and not inserted.
    QTest::keyClicks(editor, "21");
    BYTEARRAYLENGTH length = 0;
    ASSERT_EQ(RC_SUCCESS, ByteArrayQueryLength(array, &length));
    EXPECT_EQ(SIX_GIB, length);
    HBYTEVIEW view = nullptr;
    ASSERT_EQ(RC_SUCCESS, ByteViewCreate(&view, array));
    const uint8 *bytes = nullptr;
    const BYTEARRAYRANGE last{SIX_GIB - 4, 4};
    ASSERT_EQ(RC_SUCCESS, ByteViewAccess(view, &last, &bytes));
    // The bytes carry no terminating zero, so the string is built with an explicit length.
    EXPECT_EQ("TAI!", std::string((const char *)bytes, 4));
    ByteViewDestroy(view);
}

// Typed bytes saved through the save-file adapter, as a document saves.
TEST_F(View, TypedBytesAreSavedThroughTheAdapter)
{
    // Traces to 00 00 00 41 42 07: the four digits overwrite bytes 3 and 4, and in insert mode the
    // lone digit 7 adds a new byte 07 at position 5. The file grows from 1048576 to 1048577 bytes
    // and the marker moves up by one.
    Open(1 << 20);
    editor->selectionManager()->selectPosition(3);
    editor->setFocus();
    QTest::keyClicks(editor, "4142");
    QTest::keyClick(editor, Qt::Key_K, Qt::ControlModifier);  // insert mode
    QTest::keyClick(editor, Qt::Key_Left);                    // a caret between bytes
    QTest::keyClicks(editor, "7");
    QTest::keyClicks(editor, "z");                            // no hex digit: nothing

    HGIO gio = nullptr;
    ASSERT_EQ(RC_SUCCESS, GioSaveFileAdapter::createGio(&gio));
    // The target is the same path the array's mapped storage was created from, so the untouched
    // bytes come from the very file being saved to. Flush and commit come before GioDestroy
    // because both need the open handle.
    ASSERT_EQ(RC_SUCCESS, GioOpenFile(gio, GIO_OPEN_WRITE, path.toUtf8().constData()));
    ASSERT_EQ(RC_SUCCESS, ByteArrayWriteToGio(array, gio));
    ASSERT_EQ(RC_SUCCESS, GioFlush(gio));
    ASSERT_EQ(RC_SUCCESS, GioSaveFileAdapter::commit(gio));
    ASSERT_EQ(RC_SUCCESS, GioDestroy(gio));

    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray saved = file.readAll();
    ASSERT_EQ((1 << 20) + 1, saved.size()) << saved.left(8).toHex().constData();
    EXPECT_EQ(QByteArray::fromHex("000000414207"), saved.left(6));
    EXPECT_EQ("TAIL", saved.right(4));
}

// Nothing is set on the editor itself: each change goes to the shared preferences and must reach
// the view that is already open. The values are not put back, so a test that needs a certain one
// sets it first, as the line offset test does.
TEST_F(View, PreferenceChangesTakeEffectAtOnce)
{
    Open(4096);
    ByteloupePreferences *preferences = ByteloupePreferences::instance();
    preferences->setBytesPerLine(16);
    EXPECT_EQ(16, Core().bytesPerLine());
    EXPECT_TRUE(editor->isBytesPerLineFixed());
    preferences->setBytesPerLine(8);
    EXPECT_EQ(8, Core().bytesPerLine());
    // -1 stands for automatic, where the view fits the number of bytes to its width.
    preferences->setBytesPerLine(-1);
    EXPECT_FALSE(editor->isBytesPerLineFixed());

    preferences->setLineNumberFormat(LINE_NUMBER_FORMAT_OCTAL);
    EXPECT_EQ(LINE_NUMBER_FORMAT_OCTAL, Core().lineNumberFormat());

    const double lineHeight = Core().lineHeight();
    QFont big = preferences->hexEditorFont();
    // QFont reports a point size of -1 when the font was set in pixels, hence the fixed 30 as a
    // fallback.
    big.setPointSize(big.pointSize() > 0 ? big.pointSize() * 3 : 30);
    preferences->setHexEditorFont(big);
    EXPECT_EQ(big.pointSize(), editor->font().pointSize());
    // The font is three times as large, but the check asks for a factor of two to leave room for
    // rounding in the metrics.
    EXPECT_GT(Core().lineHeight(), lineHeight * 2);
    EXPECT_LE(Core().minimumWidth(), editor->width()) << "automatic bytes per line fit the new font";

    // Colours reach the pixels: the background of the view's last column.
    preferences->setBackgroundColor(QColor(10, 200, 30));
    EXPECT_GT(CountPixels(editor->grab().toImage(), QColor(10, 200, 30)), 1000);
    preferences->setBackgroundColor(QColor(250, 0, 250));
    // A count of zero means the old background is gone from the whole view and not just from a
    // repainted part.
    EXPECT_EQ(0, CountPixels(editor->grab().toImage(), QColor(10, 200, 30)));
    EXPECT_GT(CountPixels(editor->grab().toImage(), QColor(250, 0, 250)), 1000);
}

// Counts the paint events a widget receives.
class PaintCounter : public QObject
{
public:
    int paints = 0;
    bool eventFilter(QObject *, QEvent *event) override
    {
        if (event->type() == QEvent::Paint) paints++;
        // Returning false passes the event on, so the widget still paints while it is being
        // counted.
        return false;
    }
};

// Processes events until done() holds; the bound only ends a hang.
template <typename Condition>
bool WaitFor(Condition done)
{
    return QTest::qWaitFor(done, 30000);
}

TEST_F(View, SetResultsRepaintsWithTheResultsColours)
{
    Open(4096);
    // Components run from 0 to 1, so this is the same colour as the QColor with 255 below.
    const RGBCOLOR green = {0, 1, 0};
    const QColor qgreen(0, 255, 0);
    colouredresults::ColouredResults results(green);  // the record's padding, bytes 26..29
    PaintCounter counter;
    editor->installEventFilter(&counter);
    EXPECT_EQ(0, CountPixels(editor->grab().toImage(), qgreen));

    QCoreApplication::processEvents();
    // The grab above paints the editor as well. Pending events are handled first and the count is
    // taken afterwards, so that a later rise comes from setResults().
    int paints = counter.paints;
    editor->setResults(results.results);
    // Waits for a paint before grabbing, because grab() renders the widget in any case and would
    // hide a missing update request.
    EXPECT_TRUE(WaitFor([&] { return counter.paints > paints; }));
    EXPECT_GT(CountPixels(editor->grab().toImage(), qgreen), 50);

    paints = counter.paints;
    editor->setResults(nullptr);
    EXPECT_TRUE(WaitFor([&] { return counter.paints > paints; }));
    EXPECT_EQ(0, CountPixels(editor->grab().toImage(), qgreen));
    editor->removeEventFilter(&counter);
}

TEST_F(View, LineOffsetMenuChecksTheFormatAndStoresTheChoice)
{
    Open(4096);
    // Starting from decimal makes index 1 the checked entry and makes the later switch to octal a
    // real change.
    ByteloupePreferences::instance()->setLineNumberFormat(LINE_NUMBER_FORMAT_DECIMAL);
    std::unique_ptr<QMenu> menu(Core().createLineOffsetMenu());
    const QList<QAction *> actions = menu->actions();
    ASSERT_EQ(4, actions.size());
    const char *texts[] = {"Hex", "Decimal", "Octal", "Line"};
    for (int i = 0; i < 4; i++) {
        EXPECT_EQ(texts[i], actions[i]->text());
        EXPECT_EQ(i == 1, actions[i]->isChecked());
    }
    actions[2]->trigger();
    EXPECT_EQ(LINE_NUMBER_FORMAT_OCTAL, ByteloupePreferences::instance()->lineNumberFormat());
    EXPECT_EQ(LINE_NUMBER_FORMAT_OCTAL, Core().lineNumberFormat());
    // An editor created after the choice shows that the format was stored and not merely applied
    // to the open view.
    KorHexEditor later;
    EXPECT_EQ(LINE_NUMBER_FORMAT_OCTAL, later.hexEditorCoreQT()->lineNumberFormat());
}

// The two views are connected in both directions, so a move comes back to its sender. The chain
// ends because setting the position a view already has emits nothing; hence one signal from each
// view.
TEST_F(View, JoinedViewsScrollInStepWithoutEcho)
{
    Open(1 << 20);
    KorHexEditor *second = new KorHexEditor(window.get());
    second->setGeometry(0, 0, 900, 400);
    second->setByteArray(array);
    QObject::connect(editor, SIGNAL(positionChanged(BYTEARRAYPOS)), second, SLOT(slotSetPosition(BYTEARRAYPOS)));
    QObject::connect(second, SIGNAL(positionChanged(BYTEARRAYPOS)), editor, SLOT(slotSetPosition(BYTEARRAYPOS)));
    QSignalSpy first(editor, SIGNAL(positionChanged(BYTEARRAYPOS)));
    QSignalSpy other(second, SIGNAL(positionChanged(BYTEARRAYPOS)));
    editor->slotSetPosition(5000);
    EXPECT_EQ(5000u, Core().verticalPosition());
    EXPECT_EQ(5000u, second->hexEditorCoreQT()->verticalPosition());
    EXPECT_EQ(1, first.count());
    EXPECT_EQ(1, other.count());
}

TEST_F(View, WheelAndKeysScroll)
{
    Open(1 << 20);
    const double line = Core().lineHeight();
    // One wheel notch has an angle delta of 120 and moves the view by 120 units. The pixel delta
    // is left empty so that the angle counts.
    QWheelEvent down(QPointF(10, 10), QPointF(10, 10), QPoint(), QPoint(0, -120), Qt::NoButton, Qt::NoModifier,
                     Qt::NoScrollPhase, false);
    QApplication::sendEvent(editor, &down);
    EXPECT_EQ(120u, Core().verticalPosition());

    editor->disableEditing();
    QTest::keyClick(editor, Qt::Key_Down);
    EXPECT_EQ((uint64)(120 + line), Core().verticalPosition()) << "read-only views scroll with the arrows";
    QTest::keyClick(editor, Qt::Key_PageDown);
    // A page is the view height less one line, which keeps a line of context. With lines of 20 and
    // a view of 400 the positions run 120, 140, 520.
    EXPECT_EQ((uint64)(120 + line + (editor->viewHeight() - line)), Core().verticalPosition());
    const BYTEARRAYPOS caret = editor->selectionManager()->caretPosition();
    QTest::keyClick(editor, Qt::Key_Right);
    QTest::keyClicks(editor, "41");
    EXPECT_EQ(caret, editor->selectionManager()->caretPosition());
    HBYTEVIEW view = nullptr;
    ASSERT_EQ(RC_SUCCESS, ByteViewCreate(&view, array));
    const uint8 *bytes = nullptr;
    const BYTEARRAYRANGE first{0, 1};
    ASSERT_EQ(RC_SUCCESS, ByteViewAccess(view, &first, &bytes));
    EXPECT_EQ(0, bytes[0]) << "nothing typed into a read-only view";
    ByteViewDestroy(view);

    // The content height lies a full view beyond the last valid position, and the wheel event then
    // pushes further down; both must end at the clamp.
    editor->slotSetPosition(Core().contentHeight());
    QApplication::sendEvent(editor, &down);
    EXPECT_EQ(Core().contentHeight() - (uint64)editor->viewHeight(), Core().verticalPosition()) << "clamped";
}

// Left drops the selection and leaves a bare insert caret, which blinks. Shift-Right selects a
// byte and stops it. The second Left drops that byte again, so the final check depends on the mode
// alone.
TEST_F(View, CaretBlinksOnlyInInsertModeWithoutSelectedBytes)
{
    Open(4096);
    QTimer *blink = Core().findChild<QTimer *>();
    ASSERT_NE(nullptr, blink);
    editor->setFocus();
    editor->selectionManager()->selectPosition(10);
    QTest::keyClick(editor, Qt::Key_K, Qt::ControlModifier);
    QTest::keyClick(editor, Qt::Key_Left);
    ASSERT_TRUE(editor->selectionManager()->insertMode());
    EXPECT_TRUE(blink->isActive());
    EXPECT_EQ(600, blink->interval());
    QTest::keyClick(editor, Qt::Key_Right, Qt::ShiftModifier);  // selects a byte
    EXPECT_FALSE(blink->isActive());
    QTest::keyClick(editor, Qt::Key_Left);
    QTest::keyClick(editor, Qt::Key_K, Qt::ControlModifier);
    EXPECT_FALSE(editor->selectionManager()->insertMode());
    EXPECT_FALSE(blink->isActive());
}

TEST_F(View, PositionOnScreenDoesNotScroll)
{
    Open(1 << 20);
    editor->slotSetPosition(100 * (uint64)Core().lineHeight());
    QSignalSpy moved(editor, SIGNAL(positionChanged(BYTEARRAYPOS)));
    const uint64 top = Core().verticalPosition();
    const uint64 bytesPerLine = (uint64)Core().lineProducerBytesPerLine();
    Core().ensurePositionVisible(102 * bytesPerLine);
    EXPECT_EQ(top, Core().verticalPosition());
    EXPECT_EQ(0, moved.count());
    Core().ensurePositionVisible(10 * bytesPerLine);  // above: comes to the top
    EXPECT_EQ((uint64)(10 * Core().lineHeight()), Core().verticalPosition());
}

// Half of 200 rows is 100, so row 99 is the last one in the strip and row 150 lies outside it. The
// two-pixel inset makes column 2 the first painted one.
TEST(ProgressScrollBar, PaintsTheDoneFractionFromTheTop)
{
    ProgressScrollBar bar;
    bar.resize(16, 200);
    bar.setProgress(0.5);
    QImage image = bar.grab().toImage();
    const QColor strip(204, 76, 51);
    EXPECT_EQ(strip, image.pixelColor(8, 10));
    EXPECT_EQ(strip, image.pixelColor(2, 99));
    EXPECT_NE(strip, image.pixelColor(1, 10)) << "inset by two pixels";
    EXPECT_NE(strip, image.pixelColor(8, 150));
    bar.setProgress(0);
    image = bar.grab().toImage();
    EXPECT_NE(strip, image.pixelColor(8, 10));
}

// Equal minimum and maximum heights fix the header's height. The product is cut to an int, so a
// font height of 15 gives 22.
TEST(HexViewHeader, HeightIsOneAndAHalfFontHeights)
{
    HexViewHeader header;
    QFont font("Monospace");
    font.setPixelSize(12);
    header.setHeaderFont(font);
    const int height = (int)(1.5 * QFontMetrics(header.font()).height());
    EXPECT_EQ(height, header.minimumHeight());
    EXPECT_EQ(height, header.maximumHeight());
}

}  // namespace
