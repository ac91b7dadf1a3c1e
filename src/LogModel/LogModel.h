// The messages of an engine log as a table model. The model is itself an
// engine log destination ("Dialog"): every message written to a log it is
// attached to becomes one row.
//
// Threads: the write entry runs on whichever thread writes to the log. Only
// the GUI thread announces rows to views. A message written on another
// thread, or while batch mode is on, is stored at once and announced later:
// when batch mode ends, or (outside batch mode) from the GUI thread's event
// loop. The stored rows are guarded by a mutex; views see only announced rows.
#ifndef LOGMODEL_LOGMODEL_H
#define LOGMODEL_LOGMODEL_H

#include <atomic>
#include <deque>
#include <mutex>

#include <QAbstractTableModel>
#include <QString>

#include "lineproducer.h"
#include "log.h"

struct LogEntry {
    LOG_POS pos;  // kind LOG_POS_NONE with position 0 when the writer gave none
    QString module;
    int code = 0;
    LOG_SEVERITY severity = SEVERITY_UNKNOWN;
    QString message;
};

class LogModel : public QAbstractTableModel
{
    Q_OBJECT

public:
    enum Column { ColumnPosition, ColumnModule, ColumnNumber, ColumnSeverity, ColumnMessage, ColumnCount };

    // Most rows one batch keeps; later ones are counted and reported in one
    // closing row when the batch ends.
    static constexpr int defaultBatchRowLimit = 1000000;

    explicit LogModel(QObject *parent = nullptr);
    ~LogModel() override;

    // For LogAttachDest on the owner's log; null when it could not be made.
    HLOGDEST logDestination() const { return destination; }

    // On: rows are stored and not announced. Off: the rows of the batch are
    // announced in one step (GUI thread).
    void setBatchMode(bool on);
    bool batchMode() const;
    void setBatchRowLimit(int limit);
    // Drops every row (GUI thread).
    void clear();

    // A copy of an announced row; an empty entry for a row out of range.
    LogEntry entry(int row) const;

    unsigned long long severityMask() const { return mask.load(); }
    void setSeverityMask(unsigned long long value) { mask.store(value); }
    // Writes the setting; the model follows its change signal.
    void setLogPositionFormat(LINE_NUMBER_FORMAT format);
    LINE_NUMBER_FORMAT logPositionFormat() const { return positionFormat; }

    static QString severityText(int severity);
    static QString positionText(const LOG_POS &pos, LINE_NUMBER_FORMAT format);

    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    int columnCount(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;

Q_SIGNALS:
    void errorMessageWritten();
    void selectMessage(int row);

public Q_SLOTS:
    void slotLogPositionFormatChanged(LINE_NUMBER_FORMAT format);

private Q_SLOTS:
    // Announces the stored rows that views do not know yet (GUI thread).
    void slotAnnouncePending();

private:
    static RC destinationCreate(void **handle, void *model);
    static RC destinationWrite(void *handle, const LOG_POS *position, const char *module, const char *message,
                               LOG_SEVERITY severity, int code, bool highlight);
    static RC destinationQuerySeverityMask(void *handle, unsigned long *mask);
    void write(const LOG_POS *position, const char *module, const char *message, LOG_SEVERITY severity, int code,
               bool highlight);

    // std::mutex rather than QMutex: the thread sanitizer sees it.
    mutable std::mutex rowsMutex;  // guards everything below up to `announced`
    bool batch = false;
    int batchStart = 0;
    int batchCount = 0;
    bool batchError = false;
    int batchRowLimit = defaultBatchRowLimit;
    long long batchDropped = 0;
    bool announcePosted = false;  // a slotAnnouncePending call is queued
    bool pendingError = false;    // an error among the rows not yet announced
    int pendingHighlight = -1;    // last highlighted row not yet announced
    std::deque<LogEntry> rows;  // a deque: rows never move, appending never copies
    QByteArray lastModule;      // module tags repeat: rows share one string per run of a tag
    QString lastModuleText;

    int announced = 0;  // rows views know; GUI thread only
    std::atomic<unsigned long long> mask{31};
    LINE_NUMBER_FORMAT positionFormat = LINE_NUMBER_FORMAT_HEXADECIMAL;
    HLOGDEST destination = nullptr;
};

#endif
