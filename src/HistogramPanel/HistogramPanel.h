// The histogram panel: how often each of the 256 byte values occurs in a
// byte array, as a bar chart and a sortable table. The count runs on a pool
// thread and is made again after every edit of the array.
#ifndef HISTOGRAMPANEL_HISTOGRAMPANEL_H
#define HISTOGRAMPANEL_HISTOGRAMPANEL_H

#include <array>
#include <atomic>

#include <QDialog>
#include <QFuture>
#include <QMutex>
#include <QPixmap>

#include "bytearray.h"

class QAction;
namespace Ui { class HistogramPanel; }

class HistogramPanel : public QDialog
{
    Q_OBJECT

public:
    explicit HistogramPanel(QWidget *parent = nullptr);
    // The window title becomes "<title> - Histogram" for a title that is not empty.
    HistogramPanel(const QString &title, QWidget *parent);
    ~HistogramPanel() override;

    void bringToFront();
    // Counts array (or nothing for none); the same array again changes nothing.
    void setByteArray(HBYTEARRAY array);
    // An action to uncheck when the panel closes (not owned).
    void setAction(QAction *action) { action_ = action; }

    // The counts of the last finished count.
    std::array<uint64, 256> counters() const;
    bool isCounting() const { return future_.isRunning(); }

    bool eventFilter(QObject *watched, QEvent *event) override;

Q_SIGNALS:
    void signalHistogramUpdate();

public Q_SLOTS:
    void slotHistogramUpdate();
    // Nothing connects it: the table sorts by its own header.
    void slotHeaderSectionClicked(int section);

private:
    static RC changeCallback(HBYTEARRAY array, void *userData, bool before, BYTEARRAY_CHANGE change,
                             BYTEARRAY_OPERATION operation, const BYTEARRAYRANGE *range);
    void startCount();
    void stopCount();
    void countBytes(BYTEARRAYPOS start, BYTEARRAYLENGTH length);
    void slotRecount();
    void drawChart();
    void drawAxes(QPainter &painter, int width, int height, double percent);
    void releaseArray();

    Ui::HistogramPanel *ui_;
    HBYTEARRAY array_ = nullptr;
    HBYTEVIEW view_ = nullptr;
    BYTEARRAYLENGTH totalLength_ = 0;   // of the last finished count
    QAction *action_ = nullptr;
    int barWidth_ = 0;
    QPixmap chart_;

    QFuture<void> future_;
    std::atomic<bool> cancel_{false};
    bool recountPending_ = false;
    mutable QMutex countersLock_;
    std::array<uint64, 256> counters_{};   // written by the count's end, read by the GUI
    BYTEARRAYLENGTH countedLength_ = 0;    // under the lock, with counters_
};

#endif
