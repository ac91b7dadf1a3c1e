/*
 * Shows the checksums of a byte range in a dialog and computes them on a pool thread. setRange
 * stops a running computation and starts compute, which reads chunks through the view, feeds them
 * to the checksums and stores the texts under resultsLock_. A queued signal then lets
 * slotHashValueUpdate fill the table on the dialog's thread. The view and the checksum objects
 * have no lock: they rely on stopComputation having waited for the old run before a new one
 * starts.
 */
#include "HashValuePanel.h"

#include <QHeaderView>
#include <QProgressBar>
#include <QtConcurrent/QtConcurrentRun>

#include "HashValue.h"
#include "rc.h"
#include "ui_HashValuePanel.h"

static const char TRACE_MODULE[] = "src/HashValuePanel/HashValuePanel";

// Every checksum is fed one chunk, all in parallel, before the next is read,
// so the chunk stays in the cache for all fifteen; a cancel waits for at
// most one chunk.
static const BYTEARRAYLENGTH chunkLength = 4 << 20;

HashValuePanel::HashValuePanel(HBYTEARRAY array, QWidget *parent)
    : QDialog(parent), ui_(new Ui::HashValuePanel), progress_(new QProgressBar(this))
{
    ui_->setupUi(this);
    ui_->tableWidgetHashValue->horizontalHeader()->setSectionResizeMode(QHeaderView::ResizeToContents);
    ui_->tableWidgetHashValue->verticalHeader()->setSectionResizeMode(QHeaderView::ResizeToContents);
    ui_->tableWidgetHashValue->horizontalHeader()->setStretchLastSection(true);
    progress_->setRange(0, 100);
    progress_->setMaximumWidth(160);
    progress_->hide();
    ui_->statusBar->addPermanentWidget(progress_);

    hashValues_ = HashValue::createAll(this);
    ui_->tableWidgetHashValue->setRowCount(hashValues_.size());
    for (int row = 0; row < hashValues_.size(); row++)
        ui_->tableWidgetHashValue->setItem(row, 0, new QTableWidgetItem(hashValues_[row]->name()));

    RC rc = ByteViewCreate(&view_, array);
    if (rc != RC_SUCCESS) {
        REPORT_RC(rc);
        view_ = nullptr;
        // Without a view the dialog shows only the names, and setRange does nothing.
        return;
    }
    array_ = array;
    rc = ByteArrayAddChangeCallback(array_, &HashValuePanel::changeCallback, this);
    if (rc != RC_SUCCESS) {
        REPORT_RC(rc);
        // array_ is kept only while the callback is registered, so the destructor removes just
        // what was added.
        array_ = nullptr;
    }
    // Both signals are emitted on the pool thread; queued delivery moves the widget work to the
    // dialog's thread.
    connect(this, &HashValuePanel::signalHashValueUpdate, this, &HashValuePanel::slotHashValueUpdate,
            Qt::QueuedConnection);
    connect(this, &HashValuePanel::sigProgress, progress_, &QProgressBar::setValue, Qt::QueuedConnection);
}

HashValuePanel::~HashValuePanel()
{
    // The worker must end first, since it uses the view and the checksum objects that go away
    // after this.
    stopComputation();
    if (array_ && ByteArrayRemoveChangeCallback(array_, &HashValuePanel::changeCallback, this) != RC_SUCCESS)
        REPORT_DESTROY("change callback", "ByteArrayRemoveChangeCallback");
    if (view_ && ByteViewDestroy(view_) != RC_SUCCESS)
        REPORT_DESTROY("view", "ByteViewDestroy");
    delete ui_;
}

// An optional hook shared by all panels; compute calls it on the pool thread before anything else
// and hands it the cancel flag.
std::function<void(const std::atomic<bool> &)> HashValuePanel::computationBegins;

void HashValuePanel::bringToFront()
{
    raise();
    activateWindow();
    show();
}

void HashValuePanel::setRange(BYTEARRAYPOS start, BYTEARRAYLENGTH length)
{
    // The same range over unchanged bytes keeps its result, or the computation still under way.
    if (start == lastStart_ && length == lastLength_ && !bytesChanged_)
        return;
    if (!view_)
        return;
    ui_->statusBar->showMessage(tr("Selected bytes: %1").arg(length));
    stopComputation();
    bytesChanged_ = false;
    lastStart_ = start;
    lastLength_ = length;
    progress_->setValue(0);
    progress_->show();
    // The number tells a late result of an older run from the current one.
    const int run = ++run_;
    future_ = QtConcurrent::run([this, run, start, length] { compute(run, start, length); });
}

void HashValuePanel::slotHashValueUpdate()
{
    QStringList values;
    int run;
    {
        // The lock covers only the copy, so the worker never waits for the table to be filled.
        QMutexLocker locker(&resultsLock_);
        values = results_;
        run = resultsRun_;
    }
    for (int row = 0; row < values.size(); row++)
        ui_->tableWidgetHashValue->setItem(row, 1, new QTableWidgetItem(values[row]));
    // If run 1 finished but setRange started run 2 before this slot ran, run_ is 2 and the bar
    // stays visible for run 2.
    if (run == run_)
        progress_->hide();
}

// Runs on a pool thread; touches nothing but the view, the checksum objects
// and the results under their lock.
void HashValuePanel::compute(int run, BYTEARRAYPOS start, BYTEARRAYLENGTH length)
{
    if (computationBegins) computationBegins(cancel_);
    // The checksum objects are reused, so init also clears what a cancelled run left in them.
    for (HashValue *hash : hashValues_)
        hash->init();
    BYTEARRAYPOS position = start;
    BYTEARRAYLENGTH remaining = length;
    int lastPercent = 0;
    // An empty range skips the loop and yields the checksums of no data; it also keeps length from
    // being zero in the division below.
    while (remaining > 0) {
        if (cancel_)
            return;
        const BYTEARRAYRANGE chunk = {position, std::min(remaining, chunkLength)};
        const uint8 *data = nullptr;
        RC rc = ByteViewAccess(view_, &chunk, &data);
        if (rc != RC_SUCCESS) {
            // The values then cover the bytes fed so far.
            REPORT_RC(rc);
            break;
        }
        HashValue::updateAll(hashValues_, data, chunk.length);
        position += chunk.length;
        remaining -= chunk.length;
        // A range of 10 MiB is read as 4, 4 and 2 MiB and reports 40, 80 and 100.
        const int percent = (int)((length - remaining) * 100 / length);
        if (percent != lastPercent) {
            lastPercent = percent;
            Q_EMIT sigProgress(percent);
        }
    }
    // Catches a cancel that came during the last chunk; a cancelled run publishes nothing.
    if (cancel_)
        return;
    QStringList values;
    for (HashValue *hash : hashValues_) {
        hash->finish();
        values << hash->value();
    }
    {
        QMutexLocker locker(&resultsLock_);
        results_ = values;
        resultsRun_ = run;
    }
    Q_EMIT signalHashValueUpdate();
}

void HashValuePanel::stopComputation()
{
    if (!future_.isRunning())
        return;
    // The flag is lowered only after the worker has ended; sooner, the worker could miss it, and
    // left raised it would stop the next run at once.
    cancel_ = true;
    future_.waitForFinished();
    cancel_ = false;
}

// Before any edit of the bytes, a computation over them stops; the next
// setRange computes again even for the same range.
RC HashValuePanel::changeCallback(HBYTEARRAY, void *userData, bool before, BYTEARRAY_CHANGE,
                                  BYTEARRAY_OPERATION, const BYTEARRAYRANGE *)
{
    HashValuePanel *panel = static_cast<HashValuePanel *>(userData);
    if (before) {
        if (panel->isBusy()) {
            panel->stopComputation();
            // Queued, so that the bar is hidden on its own thread whichever thread makes the edit.
            QMetaObject::invokeMethod(panel->progress_, "hide", Qt::QueuedConnection);
        }
        panel->bytesChanged_ = true;
    }
    return RC_SUCCESS;
}
