/*
 * Counts how often each byte value occurs in a byte array and shows the result as a chart and a
 * table. setByteArray takes a reference to the array, a view on it and a change callback, then
 * starts a count on the thread pool. The finished count stores its result under countersLock_ and
 * emits signalHistogramUpdate, whose queued slot redraws on the panel's thread. An edit stops a
 * running count through changeCallback and queues one recount. Whatever replaces or frees the
 * array or the view must call stopCount first, because the pool threads read both.
 */
#include "HistogramPanel.h"

#include <string.h>

#include <vector>

#include <QAction>
#include <QCloseEvent>
#include <QHeaderView>
#include <QMouseEvent>
#include <QPainter>
#include <QThread>
#include <QtConcurrent/QtConcurrentRun>

#include "TableWidgetItemNumber.h"
#include "rc.h"
#include "ui_HistogramPanel.h"

static const char TRACE_MODULE[] = "src/HistogramPanel/HistogramPanel";

// The count reads the data in chunks of this size.
static const BYTEARRAYLENGTH chunkLength = 10485760;

HistogramPanel::HistogramPanel(QWidget *parent) : HistogramPanel(QString(), parent) {}

// The title only shapes the window caption. The panel is empty until setByteArray is called.
HistogramPanel::HistogramPanel(const QString &title, QWidget *parent)
    : QDialog(parent), ui_(new Ui::HistogramPanel)
{
    ui_->setupUi(this);
    setWindowTitle(title.isEmpty() ? tr("Histogram") : tr("%1 - Histogram").arg(title));
    ui_->tableWidget->horizontalHeader()->setSectionResizeMode(QHeaderView::Stretch);
    ui_->tableWidget->verticalHeader()->setSectionResizeMode(QHeaderView::ResizeToContents);
    chart_ = QPixmap(ui_->labelHistogram->minimumSize());
    chart_.fill(Qt::white);
    // The dialog filters its own events as well, so that eventFilter sees its Close beside the
    // label's mouse and resize events.
    installEventFilter(this);
    ui_->labelHistogram->installEventFilter(this);
    // The connection must be queued. A finished count emits from a pool thread, where widgets may
    // not be touched, and startCount emits while it holds countersLock_, which the slot locks
    // again: a direct call would deadlock there.
    connect(this, &HistogramPanel::signalHistogramUpdate, this, &HistogramPanel::slotHistogramUpdate,
            Qt::QueuedConnection);
}

// The count uses members of this object, so it has to end before any of them goes.
HistogramPanel::~HistogramPanel()
{
    releaseArray();
    delete ui_;
}

void HistogramPanel::bringToFront()
{
    raise();
    activateWindow();
    show();
}

// Works from a partly built state too, as each handle is tested for null. The order matters: first
// the count that reads through both handles ends, then the callback goes so that no edit reaches
// the panel, then the view is destroyed before the array it was created on.
void HistogramPanel::releaseArray()
{
    stopCount();
    if (array_ && ByteArrayRemoveChangeCallback(array_, &HistogramPanel::changeCallback, this) != RC_SUCCESS)
        REPORT_DESTROY("change callback", "ByteArrayRemoveChangeCallback");
    if (view_ && ByteViewDestroy(view_) != RC_SUCCESS)
        REPORT_DESTROY("view", "ByteViewDestroy");
    if (array_ && ByteArrayDestroy(array_) != RC_SUCCESS)
        REPORT_DESTROY("byte array", "ByteArrayDestroy");
    view_ = nullptr;
    array_ = nullptr;
}

void HistogramPanel::setByteArray(HBYTEARRAY array)
{
    if (array == array_)
        return;
    releaseArray();
    if (array) {
        // The panel holds a reference of its own, which releaseArray gives back.
        RC rc = ByteArrayCreateReference(&array_, array);
        if (rc != RC_SUCCESS) {
            REPORT_RC(rc);
            array_ = nullptr;
            return;
        }
        rc = ByteViewCreate(&view_, array_);
        if (rc != RC_SUCCESS) {
            REPORT_RC(rc);
            // Cleared so that releaseArray, which also drops the reference just made, does not
            // destroy a view that was never created.
            view_ = nullptr;
            releaseArray();
            return;
        }
        rc = ByteArrayAddChangeCallback(array_, &HistogramPanel::changeCallback, this);
        if (rc != RC_SUCCESS) {
            REPORT_RC(rc);
            releaseArray();
            return;
        }
    }
    // Also reached without an array: startCount then publishes an empty histogram, which clears
    // the old chart and table.
    startCount();
}

// Ends the running count first, since future_ can follow only one. The length is read here once
// and handed to the count. A length of 0 with a view still goes through countBytes, which then
// publishes zeros.
void HistogramPanel::startCount()
{
    stopCount();
    BYTEARRAYLENGTH length = 0;
    if (array_) {
        RC rc = ByteArrayQueryLength(array_, &length);
        if (rc != RC_SUCCESS) {
            REPORT_RC(rc);
            return;
        }
    }
    if (!view_) {
        // Nothing to count: an empty histogram.
        QMutexLocker locker(&countersLock_);
        counters_.fill(0);
        countedLength_ = 0;
        Q_EMIT signalHistogramUpdate();
        return;
    }
    future_ = QtConcurrent::run([this, length] { countBytes(0, length); });
}

// Blocks until the count has ended. The flag is tested once per chunk, so the wait lasts at most
// about one chunk per thread. Waiting for future_ covers the helper threads too, because
// countBytes waits for them before it returns.
void HistogramPanel::stopCount()
{
    if (!future_.isRunning())
        return;
    cancel_ = true;
    future_.waitForFinished();
    // Reset only after the wait: earlier, a thread could miss the request, and left set, it would
    // cancel the next count at once.
    cancel_ = false;
}

namespace {

// Adds the counts of the range's bytes; false when cancelled or a read failed
// (traced), with the counts of the chunks read before. Four partial tables
// let consecutive equal bytes count without waiting for each other; a chunk
// is small enough for 32-bit partial counts.
bool CountRange(HBYTEVIEW view, BYTEARRAYPOS start, BYTEARRAYLENGTH length, const std::atomic<bool> &cancel,
                std::array<uint64, 256> &counts)
{
    static_assert(chunkLength < (1ULL << 32), "partial counts are 32-bit");
    BYTEARRAYPOS position = start;
    BYTEARRAYLENGTH remaining = length;
    while (remaining > 0) {
        if (cancel)
            return false;
        const BYTEARRAYRANGE chunk = {position, std::min(remaining, chunkLength)};
        const uint8 *data = nullptr;
        RC rc = ByteViewAccess(view, &chunk, &data);
        if (rc != RC_SUCCESS) {
            REPORT_RC(rc);
            return false;
        }
        uint32 partial[4][256];
        memset(partial, 0, sizeof partial);
        const size_t n = (size_t)chunk.length;
        size_t i = 0;
        // Ten bytes, for example, take two rounds here (0 to 3 and 4 to 7); the loop below adds
        // bytes 8 and 9 to the first table.
        for (; i + 4 <= n; i += 4) {
            partial[0][data[i]]++;
            partial[1][data[i + 1]]++;
            partial[2][data[i + 2]]++;
            partial[3][data[i + 3]]++;
        }
        for (; i < n; i++)
            partial[0][data[i]]++;
        // The first operand is widened to 64 bits, which makes the whole sum 64-bit.
        for (int value = 0; value < 256; value++)
            counts[value] += (uint64)partial[0][value] + partial[1][value] + partial[2][value] + partial[3][value];
        position += chunk.length;
        remaining -= chunk.length;
    }
    return true;
}

}  // namespace

// Runs on a pool thread. Large data is split into stretches of whole chunks
// counted side by side, each through a byte view of its own (a view serves
// one thread); this thread counts the first stretch with the panel's view.
// What was counted before a failed read is shown.
void HistogramPanel::countBytes(BYTEARRAYPOS start, BYTEARRAYLENGTH length)
{
    // Rounded up, so a partly filled last chunk counts as one. 100000000 bytes are 10 chunks. With
    // four threads that gives 4 stretches of 3 chunks, or 31457280 bytes each, and the last one,
    // starting at 94371840, has only 5628160 bytes left.
    const BYTEARRAYLENGTH chunks = (length + chunkLength - 1) / chunkLength;
    // At least one stretch even for empty data, so that the division below is defined and
    // partial[0] exists.
    const BYTEARRAYLENGTH stretches = std::max<BYTEARRAYLENGTH>(
        1, std::min<BYTEARRAYLENGTH>(chunks, (BYTEARRAYLENGTH)std::max(1, QThread::idealThreadCount())));
    const BYTEARRAYLENGTH stretchLength = (chunks + stretches - 1) / stretches * chunkLength;
    std::vector<std::array<uint64, 256>> partial(stretches);
    std::vector<QFuture<void>> helpers;
    for (BYTEARRAYLENGTH k = 1; k < stretches; k++) {
        const BYTEARRAYPOS from = start + k * stretchLength;
        // Rounding stretches up to whole chunks can use up the data early: 5 chunks on four
        // threads make stretches of 2 chunks, and the fourth would start at chunk 6. Its table
        // stays zero.
        if (from >= start + length)
            break;
        const BYTEARRAYLENGTH count = std::min(stretchLength, start + length - from);
        // Each helper writes only to its own table, so no lock is needed. The vector must not be
        // resized from here on, as the helpers keep pointers into it.
        std::array<uint64, 256> *counts = &partial[k];
        *counts = {};
        helpers.push_back(QtConcurrent::run([this, from, count, counts] {
            HBYTEVIEW view = nullptr;
            RC rc = ByteViewCreate(&view, array_);
            if (rc != RC_SUCCESS) {
                REPORT_RC(rc);
                return;
            }
            CountRange(view, from, count, cancel_, *counts);
            if (ByteViewDestroy(view) != RC_SUCCESS)
                REPORT_DESTROY("view", "ByteViewDestroy");
        }));
    }
    partial[0] = {};
    CountRange(view_, start, std::min(stretchLength, length), cancel_, partial[0]);
    // Needed after a cancel or a failed read as well: the helpers write into this function's local
    // tables and must be done before it returns.
    for (QFuture<void> &helper : helpers)
        helper.waitForFinished();
    // A cancelled count publishes nothing, so the previous histogram stays until the next count
    // ends.
    if (cancel_)
        return;
    std::array<uint64, 256> counts{};
    for (const std::array<uint64, 256> &part : partial)
        for (int value = 0; value < 256; value++)
            counts[value] += part[value];
    {
        // Counts and length change under one lock, so that they belong to the same count. The
        // signal is emitted after the lock is released.
        QMutexLocker locker(&countersLock_);
        counters_ = counts;
        countedLength_ = length;
    }
    Q_EMIT signalHistogramUpdate();
}

std::array<uint64, 256> HistogramPanel::counters() const
{
    QMutexLocker locker(&countersLock_);
    return counters_;
}

// Runs on the panel's thread. totalLength_ is set before drawChart, which scales its axis label by
// it; eventFilter uses it later for the status text.
void HistogramPanel::slotHistogramUpdate()
{
    {
        QMutexLocker locker(&countersLock_);
        totalLength_ = countedLength_;
    }
    const std::array<uint64, 256> counts = counters();
    drawChart();

    // With sorting on, filling the sorted column could move the row at once, and the remaining
    // cells would land in another row.
    QTableWidget *table = ui_->tableWidget;
    // Rows are inserted unsorted; the table sorts them once at the end.
    table->setSortingEnabled(false);
    table->setRowCount(0);
    for (int value = 0; value < 256; value++) {
        const uint64 count = counts[value];
        // Values that do not occur get no row, so empty data leaves an empty table.
        if (count == 0)
            continue;
        const double percent = (double)count / (double)totalLength_ * 100.0;
        const int row = table->rowCount();
        table->insertRow(row);
        // The columns are hexadecimal, decimal, octal with a leading 0, character, count and
        // percentage; 10 shows as a, 10 and 012. The first four all sort by the byte value.
        table->setItem(row, 0, new TableWidgetItemNumber(QString::number(value, 16), value));
        table->setItem(row, 1, new TableWidgetItemNumber(QString::number(value), value));
        table->setItem(row, 2, new TableWidgetItemNumber(QStringLiteral("0%1").arg(value, 0, 8), value));
        table->setItem(row, 3, new TableWidgetItemNumber(QString(QChar(value)), value));
        // The cast gives the variant the unsigned 64-bit type that TableWidgetItemNumber compares
        // exactly.
        table->setItem(row, 4, new TableWidgetItemNumber(QString::number(count), QVariant((qulonglong)count)));
        table->setItem(row, 5, new TableWidgetItemNumber(QStringLiteral("%1%").arg(percent, 0, 'f', 3), percent));
    }
    table->setSortingEnabled(true);
}

void HistogramPanel::slotHeaderSectionClicked(int) {}

// The chart fills the label: drawn at the label's size, so that the bars and
// the pointer positions that report them cover the same pixels.
void HistogramPanel::drawChart()
{
    const int width = ui_->labelHistogram->width(), height = ui_->labelHistogram->height();
    if (chart_.size() != QSize(width, height))
        chart_ = QPixmap(width, height);
    const std::array<uint64, 256> counts = counters();
    uint64 largest = 0;
    for (uint64 count : counts)
        largest = std::max(largest, count);
    // The margins take 30 pixels on the left and 20 on the right. Rounding up gives at least one
    // pixel per bar once the label is wider than 50: a width of 562 gives (512 + 255) / 256 = 2.
    // eventFilter divides by the same value.
    barWidth_ = (width - 50 + 255) / 256;
    QPainter painter(&chart_);
    drawAxes(painter, width, height, totalLength_ ? (double)largest / (double)totalLength_ * 100.0 : 1.0);
    // Empty data has no bars.
    if (largest > 0) {
        painter.setPen(Qt::blue);
        for (int value = 0; value < 256; value++) {
            // Bars are scaled to the most frequent value. At a height of 240 that value gets 200
            // pixels and one half as frequent gets 100, covering rows 120 to 219, as both corner
            // points belong to the rectangle. The minimum is one pixel.
            int bar = (int)((double)counts[value] / (double)largest * (height - 40));
            if (bar == 0)
                bar = 1;
            painter.fillRect(QRect(QPoint(30 + value * barWidth_, height - 20 - bar),
                                   QPoint(30 + (value + 1) * barWidth_ - 1, height - 21)),
                             Qt::blue);
        }
    }
    painter.end();
    ui_->labelHistogram->setPixmap(chart_);
}

// Clears the whole pixmap, so it has to run before the bars are drawn. percent is the share of the
// most frequent value and labels the top of the vertical axis.
void HistogramPanel::drawAxes(QPainter &painter, int width, int height, double percent)
{
    painter.fillRect(QRect(QPoint(0, 0), QPoint(width - 1, height - 1)), Qt::white);
    painter.setPen(Qt::blue);
    painter.drawLine(30, 20, 30, height - 20);
    painter.drawLine(30, height - 20, width - 20, height - 20);
    painter.setPen(Qt::black);
    painter.drawText(2, 18, QStringLiteral("%1%").arg(percent, 0, 'g', 3));
    painter.drawText(2, height - 20, QStringLiteral("0%"));
    painter.drawText(20, height - 2, QStringLiteral("0x00"));
    painter.drawText(width - 30, height - 2, QStringLiteral("0xFF"));
}

bool HistogramPanel::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == ui_->labelHistogram && event->type() == QEvent::MouseMove) {
        const int x = qRound(static_cast<QMouseEvent *>(event)->localPos().x());
        if (barWidth_ > 0 && x > 30 && x < ui_->labelHistogram->width() - 20) {
            // The inverse of the bar position in drawChart: with bars 2 pixels wide, x = 35 gives
            // 5 / 2 = 2, whose bar covers 34 and 35.
            const int value = (x - 30) / barWidth_;
            if (value < 256) {
                const uint64 count = counters()[value];
                const double percent = totalLength_ ? (double)count / (double)totalLength_ * 100.0 : 0.0;
                ui_->statusbar->showMessage(QStringLiteral("Byte 0x%1, %2, %3%")
                                                .arg(value, 2, 16, QLatin1Char('0'))
                                                .arg(count)
                                                .arg(percent, 0, 'f', 3));
            }
        }
    } else if (watched == ui_->labelHistogram && event->type() == QEvent::Resize && barWidth_ > 0) {
        // Until the first drawChart barWidth_ is 0 and there is nothing to redraw.
        drawChart();
    } else if (watched == this && event->type() == QEvent::Close && action_) {
        action_->setChecked(false);
    }
    return QDialog::eventFilter(watched, event);
}

// Before an edit a running count stops (it must not read bytes that are
// changing); after it a new count is made, once for a burst of steps.
RC HistogramPanel::changeCallback(HBYTEARRAY, void *userData, bool before, BYTEARRAY_CHANGE,
                                  BYTEARRAY_OPERATION, const BYTEARRAYRANGE *)
{
    HistogramPanel *panel = static_cast<HistogramPanel *>(userData);
    if (before) {
        panel->stopCount();
    } else if (!panel->recountPending_) {
        panel->recountPending_ = true;
        // Queued, so the recount starts once control is back in the event loop: three edits in a
        // row lead to one count. With the panel as context, the call is dropped if the panel is
        // destroyed first.
        QMetaObject::invokeMethod(panel, [panel] { panel->slotRecount(); }, Qt::QueuedConnection);
    }
    return RC_SUCCESS;
}

void HistogramPanel::slotRecount()
{
    // Cleared before the count starts, so that a later edit queues a new recount.
    recountPending_ = false;
    startCount();
}
