// Frame time of the hex view widget scrolling one page at a time through a
// sparse 6 GiB file, rendered offscreen (32 bytes per line, 1400 x 900
// pixels), near the start and near the end of the file. The "Unmeasured"
// variants forget the glyph widths before every frame, as a layer without a
// width cache would measure every character of every line.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include <QApplication>
#include <QImage>
#include <QPainter>

#include <benchmark/benchmark.h>

#include "KorHexEditor.h"
#include "ProgressScrollBar.h"
#include "bytearray.h"
#include "lineproducersimple.h"
#include "strutil.h"

namespace {

// Scrolls a real KorHexEditor through a large mapped file and renders each page into an image.
// main creates a private temporary folder and keeps its name in a global, under which ScrollPages
// makes its file anew for each call. Scrolling goes through the scroll bar, as it would for a
// user, and rendering follows in the same timed iteration. The widgets live in an inner block, so
// that they are gone before the line producer, array and string factory are destroyed.
const uint64 SIX_GIB = 6ull << 30;

std::string folder;

void ScrollPages(benchmark::State &state, bool nearEnd, bool forgetWidths)
{
    const std::string path = folder + "/sparse.bin";
    const int descriptor = open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    if (descriptor < 0 || ftruncate(descriptor, (off_t)SIX_GIB) != 0) abort();
    // Some text so that lines are not all zeros.
    for (uint64 at : {0ull, SIX_GIB - (1ull << 20)})
        for (int i = 0; i < 256; i++)
            if (pwrite(descriptor, "Byteloupe renders text 0123456789 ", 35, (off_t)(at + (uint64)i * 4096)) != 35)
                abort();
    // By now the first and the last MiB each hold 256 pieces of text, one every 4096 bytes or 128
    // lines. A piece is 35 bytes long because the terminating zero is written too. The mapping
    // below opens the file by its path, so the descriptor is no longer needed.
    close(descriptor);

    HSTRINGFACTORY factory = nullptr;
    HBYTEARRAY array = nullptr;
    HBYTESTORAGE storage = nullptr;
    HLINEPRODUCER producer = nullptr;
    if (StringFactoryCreate(&factory, nullptr, 0) != RC_SUCCESS || ByteArrayCreate(&array) != RC_SUCCESS ||
        ByteStorageCreateFromMappedFile(&storage, path.c_str(), 1) != RC_SUCCESS ||
        ByteArrayAppend(array, storage) != RC_SUCCESS)
        abort();
    ByteStorageDestroy(storage);
    {
        // Declared before the editor and so destroyed after it: the editor never outlives the
        // scroll bar it was given.
        ProgressScrollBar scrollBar;
        KorHexEditor editor;
        editor.resize(1400, 900);
        scrollBar.resize(16, 900);
        editor.setVerticalScrollBar(&scrollBar);
        editor.setByteArray(array);
        if (LineProducerSimpleCreate(&producer, array, factory) != RC_SUCCESS) abort();
        HexEditorCoreQT *core = editor.hexEditorCoreQT();
        core->setLineProducer(producer);
        editor.setBytesPerLine(32);
        // Near the end, scrolling starts 2000 line heights above the bottom of the content.
        const uint64 start = nearEnd ? core->contentHeight() - (uint64)(2000 * core->lineHeight()) : 0;
        core->scrollTo((int64)start, false);
        QImage frame(editor.size(), QImage::Format_ARGB32_Premultiplied);
        const QFontMetrics metrics(editor.font());
        int pages = 0;
        for (auto _ : state) {
            // Every 100th iteration jumps back to the start before it takes its page step, which
            // keeps the run in the same region of the file. The jump is timed as part of that
            // frame.
            if (++pages == 100) {
                core->scrollTo((int64)start, false);
                pages = 0;
            }
            scrollBar.triggerAction(QAbstractSlider::SliderPageStepAdd);
            // The metrics are made once before the loop, so this variant pays for setting them and
            // measuring again, not for creating them.
            if (forgetWidths) core->setFontMetrics(metrics);
            // The painter ends with the iteration. This is needed because an image can have one
            // active painter at a time.
            QPainter painter(&frame);
            editor.render(&painter);
        }
        state.counters["position"] = (double)core->verticalPosition();
        // Detaches the array while the editor still exists; the array is destroyed after the
        // block.
        editor.setByteArray(nullptr);
    }
    LineProducerDestroy(producer);
    ByteArrayDestroy(array);
    StringFactoryDestroy(factory);
    unlink(path.c_str());
}

void BM_ScrollPageAtStart(benchmark::State &state) { ScrollPages(state, false, false); }
void BM_ScrollPageNearEnd(benchmark::State &state) { ScrollPages(state, true, false); }
void BM_ScrollPageAtStartUnmeasured(benchmark::State &state) { ScrollPages(state, false, true); }
void BM_ScrollPageNearEndUnmeasured(benchmark::State &state) { ScrollPages(state, true, true); }

BENCHMARK(BM_ScrollPageAtStart)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScrollPageNearEnd)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScrollPageAtStartUnmeasured)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScrollPageNearEndUnmeasured)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char **argv)
{
    const char *tmp = getenv("TMPDIR");
    // mkdtemp writes the real name over the X characters, so folder is valid for use from here on.
    folder = std::string(tmp && *tmp ? tmp : "/tmp") + "/byteloupe-bench-XXXXXX";
    if (!mkdtemp(folder.data())) return 2;
    // Preferences of a private home, never the user's.
    setenv("XDG_CONFIG_HOME", folder.c_str(), 1);
    // An already chosen platform is kept, which allows a run on a real display.
    if (!getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QApplication::setOrganizationName("Korvanith");
    QApplication::setApplicationName("Byteloupe");
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // The quotes keep a folder name with spaces in one piece. This also removes preferences
    // written under the folder. The exit code is 0 if the removal worked, 1 if it didn't and 2 if
    // the folder couldn't be made.
    const std::string command = "rm -rf '" + folder + "'";
    return system(command.c_str()) == 0 ? 0 : 1;
}
