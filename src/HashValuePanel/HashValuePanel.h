// The checksum panel: fifteen checksums and digests of a range of a byte
// array. The range comes from the file document through setRange; the
// computation runs on a pool thread with progress in the status bar, and the
// values reach the table through the queued signalHashValueUpdate.
#ifndef HASHVALUEPANEL_HASHVALUEPANEL_H
#define HASHVALUEPANEL_HASHVALUEPANEL_H

#include <atomic>
#include <functional>

#include <QDialog>
#include <QFuture>
#include <QList>
#include <QMutex>
#include <QStringList>

#include "bytearray.h"

class HashValue;
class QProgressBar;
namespace Ui { class HashValuePanel; }

class HashValuePanel : public QDialog
{
    Q_OBJECT

public:
    // Keeps a byte view (and so a reference) on array.
    HashValuePanel(HBYTEARRAY array, QWidget *parent = nullptr);
    ~HashValuePanel() override;

    void bringToFront();
    // Computes every checksum over the range, unless it is the range last
    // computed and the bytes did not change since.
    void setRange(BYTEARRAYPOS start, BYTEARRAYLENGTH length);

    // The checksums in row order.
    const QList<HashValue *> &hashValues() const { return hashValues_; }
    // True while a computation runs.
    bool isBusy() const { return future_.isRunning(); }

    // For tests: when set, called on the pool thread as each computation
    // begins, with its cancel flag, so that a test can hold a computation
    // running until it lets it go or stops it. Set only while none runs.
    static std::function<void(const std::atomic<bool> &cancel)> computationBegins;

Q_SIGNALS:
    void signalHashValueUpdate();
    void sigProgress(int percent);

public Q_SLOTS:
    void slotHashValueUpdate();

private:
    static RC changeCallback(HBYTEARRAY array, void *userData, bool before, BYTEARRAY_CHANGE change,
                             BYTEARRAY_OPERATION operation, const BYTEARRAYRANGE *range);
    void compute(int run, BYTEARRAYPOS start, BYTEARRAYLENGTH length);
    // Cancels a running computation and waits for it (at most one chunk).
    void stopComputation();

    Ui::HashValuePanel *ui_;
    QProgressBar *progress_;
    HBYTEVIEW view_ = nullptr;
    HBYTEARRAY array_ = nullptr;   // the view's, borrowed; for the change callback
    BYTEARRAYPOS lastStart_ = 0;
    BYTEARRAYLENGTH lastLength_ = 0;
    QList<HashValue *> hashValues_;
    QFuture<void> future_;
    std::atomic<bool> cancel_{false};
    std::atomic<bool> bytesChanged_{false};
    QMutex resultsLock_;
    QStringList results_;           // value texts of the last finished computation
    int resultsRun_ = 0;            // the run that left results_ (under the lock)
    int run_ = 0;                   // the run started last (GUI thread)
};

#endif
