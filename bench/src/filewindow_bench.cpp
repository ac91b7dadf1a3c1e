// The file window's costs, each beside its baseline from the same run:
//  - open to first paint: a 16 GiB sparse file against a 1 MiB file;
//  - undo of a cut of 2 GiB of a 4 GiB file against undo of a 1-byte cut
//    (time and resident memory: the undo step shares the file's storage);
//  - cut and paste of 100 MiB against reading 100 MiB once and copying it once.
//   bench_filewindow [FOLDER]   (default /tmp; the files are removed afterwards)
#include <cstdio>
#include <cstring>

#include <QApplication>
#include <QClipboard>
#include <QElapsedTimer>
#include <QFile>
#include <QMimeData>
#include <QUndoStack>

#include "ByteloupePreferences.h"
#include "KorHexEditor.h"
#include "QKorvanithString.h"
#include "SelectionManagerQT.h"
#include "referencedocument.h"
#include "ui_ReferenceDocument.h"

namespace {

// Takes the figure from the VmRSS line of the process's status file, which looks like "VmRSS:
// 123456 kB": mid(6) drops the label, and the first word of what is left is the number. It returns
// -1 if the file or the line is absent. main uses only the difference of two readings.
long residentKiB()
{
    QFile status("/proc/self/status");
    if (!status.open(QIODevice::ReadOnly)) return -1;
    for (const QByteArray &line : status.readAll().split('\n'))
        if (line.startsWith("VmRSS:")) return line.mid(6).trimmed().split(' ').first().toLong();
    return -1;
}

// A sparse file gets its full length from resize and one real byte at its end, so size must be at
// least 1. Otherwise whole 1 MiB blocks are written, and a size that is not a multiple of 1 MiB is
// rounded up.
bool makeFile(const QString &path, qint64 size, bool sparse)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly)) return false;
    if (sparse) return file.resize(size) && file.seek(size - 1) && file.putChar('Z');
    QByteArray block(1 << 20, 0);
    // Offsets 0, 1, 2 and 3 give 0, 16, 32 and 49; the cast keeps the low eight bits. The largest
    // product, 1048575 * 131, still fits an int.
    for (int i = 0; i < block.size(); ++i) block[i] = char((i * 131) >> 3);
    for (qint64 written = 0; written < size; written += block.size())
        if (file.write(block) != block.size()) return false;
    return true;
}

// The filter sees the paint event before the widget does and returns false, so that the widget
// still paints. openToFirstPaint looks at the flag only after processEvents returns.
struct PaintWatcher : QObject {
    bool painted = false;
    bool eventFilter(QObject *, QEvent *event) override
    {
        if (event->type() == QEvent::Paint) painted = true;
        return false;
    }
};

// Gives a loaded window that is not yet shown; the caller deletes it. The result is null if
// opening or loading fails.
ReferenceDocument *openWindow(const QString &path)
{
    auto *window = new ReferenceDocument;
    QKorvanithString text(path);
    if (!window->openFile(text.toHString()) || !window->loadDocument(text.toHString())) {
        delete window;
        return nullptr;
    }
    return window;
}

double openToFirstPaint(const QString &path)
{
    QElapsedTimer clock;
    // Started before the window is built, so building it, opening the file and loading it all
    // count.
    clock.start();
    ReferenceDocument *window = openWindow(path);
    if (!window) return -1;
    PaintWatcher watcher;
    // Installed before show(), or the first paint could pass unseen.
    window->form()->HexView->installEventFilter(&watcher);
    window->resize(1000, 700);
    window->show();
    while (!watcher.painted) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    // Read before the window is deleted, to keep the teardown out of the time.
    const double ms = clock.nsecsElapsed() / 1e6;
    delete window;
    return ms;
}

// Takes the list by value, so sorting leaves the caller's order alone. The list must not be empty;
// with 7 values it picks index 3, with an even number the upper of the middle two.
double median(QList<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Deletes through the byte array itself, without the selection or the clipboard. The start and end
// calls bracket the deletion as one edit, which main takes back with a single undo().
void cutRange(ReferenceDocument *window, BYTEARRAYPOS position, BYTEARRAYLENGTH length)
{
    const BYTEARRAYRANGE range = {position, length};
    ByteArrayStartEditing(window->byteArray(), BYTEARRAY_CHANGE_CUT, &range);
    ByteArrayDeleteRange(window->byteArray(), &range);
    ByteArrayEndEditing(window->byteArray());
}

}  // namespace

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    const QString folder = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("/tmp");
    const QString small = folder + "/filewindow-bench-1m.bin";
    const QString huge = folder + "/filewindow-bench-16g.bin";
    const QString four = folder + "/filewindow-bench-4g.bin";
    const QString hundred = folder + "/filewindow-bench-100m.bin";
    // The LL suffixes matter: 16 << 30 would overflow an int. On a file system with holes the two
    // sparse files take hardly any disk space in spite of their length.
    if (!makeFile(small, 1 << 20, false) || !makeFile(huge, 16LL << 30, true) || !makeFile(four, 4LL << 30, true) ||
        !makeFile(hundred, 100LL << 20, false)) {
        std::fprintf(stderr, "cannot make the files in %s\n", qPrintable(folder));
        return 1;
    }

    // 1. Open to first paint.
    QList<double> smallRuns, hugeRuns;
    openToFirstPaint(small);  // warm-up: fonts, settings
    // Small and huge files alternate, so that a change in the machine's load during the runs
    // touches both medians alike.
    for (int run = 0; run < 7; ++run) {
        smallRuns << openToFirstPaint(small);
        hugeRuns << openToFirstPaint(huge);
    }
    std::printf("open to first paint, median of 7: 1 MiB %.2f ms, 16 GiB sparse %.2f ms, ratio %.2f\n",
                median(smallRuns), median(hugeRuns), median(hugeRuns) / median(smallRuns));

    // 2. Undo of a cut on a 4 GiB file.
    {
        ReferenceDocument *window = openWindow(four);
        QUndoStack *stack = window->undo();
        cutRange(window, 100, 1);
        QElapsedTimer clock;
        // Started after the cut, so only the undo is timed.
        clock.start();
        stack->undo();
        const double oneByte = clock.nsecsElapsed() / 1e3;
        // Read after the 1-byte case, so the difference covers the large cut alone. A copy of the
        // removed 2 GiB held in memory would show as about 2097152 KiB.
        const long before = residentKiB();
        // Removes the bytes from 1 GiB up to 3 GiB, leaving data on both sides of the gap.
        cutRange(window, 1LL << 30, 2LL << 30);
        clock.restart();
        stack->undo();
        const double twoGiB = clock.nsecsElapsed() / 1e3;
        clock.restart();
        stack->redo();
        const double redo = clock.nsecsElapsed() / 1e3;
        const long after = residentKiB();
        std::printf("undo of a cut, 4 GiB file: 1 byte %.1f us, 2 GiB %.1f us (ratio %.2f), redo %.1f us, "
                    "resident memory %+ld KiB over cut, undo and redo\n",
                    oneByte, twoGiB, twoGiB / oneByte, redo, after - before);
        delete window;
    }

    // 3. Cut and paste of 100 MiB through the clipboard.
    const qint64 size = 100LL << 20;
    QElapsedTimer clock;
    clock.start();
    QByteArray onceRead;
    {
        QFile file(hundred);
        file.open(QIODevice::ReadOnly);
        onceRead = file.readAll();
    }
    const double readOnce = clock.nsecsElapsed() / 1e6;
    clock.restart();
    // Left uninitialized so that no zero fill is timed; the first touch of the new pages still
    // counts as part of the copy.
    QByteArray copy(onceRead.size(), Qt::Uninitialized);
    std::memcpy(copy.data(), onceRead.constData(), onceRead.size());
    const double copyOnce = clock.nsecsElapsed() / 1e6;
    // Both 100 MiB buffers are released before the windows are measured.
    copy.clear();
    onceRead.clear();
    for (bool asText : {false, true}) {
        ByteloupePreferences::instance()->setCopyBytesAsText(asText);
        ReferenceDocument *window = openWindow(hundred);
        SelectionManagerQT *manager = window->form()->HexView->selectionManager();
        manager->moveCaret(0);
        // The end is the offset of the last byte, 104857600 - 1 = 104857599.
        manager->extendMainSelectionTo(size - 1);
        clock.restart();
        window->slotMenuEditCutTriggered();
        const double cut = clock.nsecsElapsed() / 1e6;
        // Puts the caret back at the start before the clock restarts, so the move is not part of
        // the paste time.
        manager->moveCaret(0);
        clock.restart();
        window->slotMenuEditPasteTriggered();
        const double paste = clock.nsecsElapsed() / 1e6;
        std::printf("cut + paste of 100 MiB (copy as text %s): cut %.1f ms, paste %.1f ms; baseline read once "
                    "%.1f ms, memcpy once %.1f ms; (cut + paste) / read once %.2f\n",
                    asText ? "on" : "off", cut, paste, readOnce, copyOnce, (cut + paste) / readOnce);
        delete window;
        // Empties the clipboard so that the bytes of this pass are not still held during the next.
        QApplication::clipboard()->clear();
    }
    ByteloupePreferences::instance()->setCopyBytesAsText(true);

    for (const QString &path : {small, huge, four, hundred}) QFile::remove(path);
    return 0;
}
