/*
 * Receives log messages as a log destination and offers them to Qt views as a table. write stores
 * each message under rowsMutex, possibly from another thread, while announced holds how many rows
 * the views have been told of. slotAnnouncePending closes the gap on the model's thread, called
 * directly or posted there by write. A batch holds its rows back until it ends and limits their
 * number. Signals and row notifications go out with the mutex released, because views answer them
 * by calling data, which locks it.
 */
#include "LogModel.h"

#include <QTextDocument>
#include <QThread>

#include "ByteloupePreferences.h"
#include "rc.h"

static const char TRACE_MODULE[] = "src/LogModel/LogModel";

// The handle is the model itself, which is why the other callbacks can cast it back.
RC LogModel::destinationCreate(void **handle, void *model)
{
    *handle = model;
    return RC_SUCCESS;
}

RC LogModel::destinationWrite(void *handle, const LOG_POS *position, const char *module, const char *message,
                              LOG_SEVERITY severity, int code, bool highlight)
{
    static_cast<LogModel *>(handle)->write(position, module, message, severity, code, highlight);
    return RC_SUCCESS;
}

RC LogModel::destinationQuerySeverityMask(void *handle, unsigned long *mask)
{
    *mask = (unsigned long)static_cast<LogModel *>(handle)->severityMask();
    return RC_SUCCESS;
}

LogModel::LogModel(QObject *parent) : QAbstractTableModel(parent)
{
    // Static, so the table outlives the constructor. The entries are positional and must keep the
    // order of LOGDEST_FUNCTIONS.
    static const LOGDEST_FUNCTIONS functions = {destinationCreate, nullptr, destinationWrite, nullptr,
                                                nullptr, nullptr, nullptr, destinationQuerySeverityMask};
    RC rc = LogDestCreate(&destination, 0, &functions, this);
    if (rc != RC_SUCCESS) {
        REPORT_RC(rc);
        // A null destination tells the destructor that there is nothing to destroy. The model then
        // stays usable but gets no messages from the log.
        destination = nullptr;
        return;
    }
    rc = LogDestOpen(destination, "Dialog");
    if (rc != RC_SUCCESS) {
        REPORT_RC(rc);
        if (LogDestDestroy(destination) != RC_SUCCESS) REPORT_DESTROY("log destination", "LogDestDestroy");
        destination = nullptr;
        return;
    }
    ByteloupePreferences *preferences = ByteloupePreferences::instance();
    positionFormat = preferences->logPositionFormat();
    connect(preferences, &ByteloupePreferences::logPositionFormatChanged, this,
            &LogModel::slotLogPositionFormatChanged);
}

LogModel::~LogModel()
{
    // Destroyed here, while the members still exist, because the destination's callbacks write
    // into this object.
    if (destination && LogDestDestroy(destination) != RC_SUCCESS)
        REPORT_DESTROY("log destination", "LogDestDestroy");
}

// Ends in one of four ways: dropped by a full batch, stored for the batch's end, stored with an
// announcement posted, or stored and announced at once.
void LogModel::write(const LOG_POS *position, const char *module, const char *message, LOG_SEVERITY severity,
                     int code, bool highlight)
{
    const bool error = severity == SEVERITY_FATAL || severity == SEVERITY_ERROR;
    const bool guiThread = QThread::currentThread() == thread();
    {
        std::unique_lock<std::mutex> locker(rowsMutex);
        // Past the limit messages are only counted, but an error among them is still remembered
        // for the end of the batch.
        if (batch && batchCount >= batchRowLimit) {
            batchDropped++;
            batchError = batchError || error;
            return;
        }
        rows.emplace_back();
        LogEntry &row = rows.back();
        row.pos = position ? *position : LOG_POS{0, LOG_POS_NONE, 0, 0};
        if (!module) module = "";
        // Successive messages of one module reuse the converted text instead of decoding the name
        // each time.
        if (lastModule != module) {
            lastModule = module;
            lastModuleText = QString::fromUtf8(module);
        }
        row.module = lastModuleText;
        row.code = code;
        row.severity = severity;
        row.message = QString::fromUtf8(message ? message : "");
        if (batch) {
            // Highlighting has no effect inside a batch.
            batchCount++;
            batchError = batchError || error;
            return;
        }
        pendingError = pendingError || error;
        // The row's index; a later highlighted message replaces one that is still pending.
        if (highlight) pendingHighlight = (int)rows.size() - 1;
        if (!guiThread) {
            // Views learn of it from the GUI thread's event loop.
            if (!announcePosted) {
                announcePosted = true;
                QMetaObject::invokeMethod(this, "slotAnnouncePending", Qt::QueuedConnection);
            }
            return;
        }
    }
    // The mutex is released by now; slotAnnouncePending locks it again, and it is not recursive.
    slotAnnouncePending();
}

// Must run on the model's thread, as it notifies views directly. The pending state is taken and
// reset under the lock, so each request is handled once and several errors give one signal.
void LogModel::slotAnnouncePending()
{
    int total, highlight;
    bool error;
    {
        std::unique_lock<std::mutex> locker(rowsMutex);
        announcePosted = false;
        // Rows of a running batch wait for its end.
        total = batch ? batchStart : (int)rows.size();
        error = pendingError;
        highlight = pendingHighlight;
        pendingError = false;
        pendingHighlight = -1;
    }
    // With 10 rows announced and 13 stored, rows 10 to 12 are inserted. announced rises between
    // the begin and end calls, so rowCount is right when views ask again. A call that finds
    // nothing new inserts nothing.
    if (total > announced) {
        beginInsertRows(QModelIndex(), announced, total - 1);
        announced = total;
        endInsertRows();
    }
    if (highlight >= 0 && highlight < announced) Q_EMIT selectMessage(highlight);
    if (error) Q_EMIT errorMessageWritten();
}

// Call it on the model's thread, since ending a batch announces its rows directly. Setting the
// current state again does nothing, so batches do not nest.
void LogModel::setBatchMode(bool on)
{
    bool error = false;
    {
        std::unique_lock<std::mutex> locker(rowsMutex);
        if (batch == on) return;
        if (on) {
            batch = true;
            batchStart = (int)rows.size();
            batchCount = 0;
            batchError = false;
            batchDropped = 0;
            return;
        }
        batch = false;
        // With a limit of 1000 and 1200 messages, the batch ends with 1000 rows and one warning
        // that 200 were dropped.
        if (batchDropped > 0) {
            rows.emplace_back();
            LogEntry &row = rows.back();
            row.pos = LOG_POS{0, LOG_POS_NONE, 0, 0};
            row.module = QStringLiteral("LOG");
            row.severity = SEVERITY_WARNING;
            row.message = tr("%1 further messages of this run were dropped").arg(batchDropped);
            batchDropped = 0;
        }
        error = batchError;
        batchError = false;
    }
    slotAnnouncePending();
    // Emitted after the rows are inserted, so listeners find the message in the model.
    if (error) Q_EMIT errorMessageWritten();
}

bool LogModel::batchMode() const
{
    std::unique_lock<std::mutex> locker(rowsMutex);
    return batch;
}

// Also applies to a batch already running. Values below 1 count as 1.
void LogModel::setBatchRowLimit(int limit)
{
    std::unique_lock<std::mutex> locker(rowsMutex);
    batchRowLimit = limit > 0 ? limit : 1;
}

// Removes stored rows that were not announced too. Views hear only of the rows they know; with
// none announced there is no removal to notify.
void LogModel::clear()
{
    std::unique_lock<std::mutex> locker(rowsMutex);
    if (rows.empty()) return;
    const int shown = announced;
    if (shown > 0) {
        // Views may ask for data while the rows go: let them in.
        locker.unlock();
        beginRemoveRows(QModelIndex(), 0, shown - 1);
        locker.lock();
    }
    rows.clear();
    // A running batch goes on from the empty list with its full limit again.
    batchStart = 0;
    batchCount = 0;
    pendingHighlight = -1;
    announced = 0;
    locker.unlock();
    if (shown > 0) endRemoveRows();
}

// Returns a copy, as a reference would be used after the lock is gone. A row outside the announced
// ones gives a default entry.
LogEntry LogModel::entry(int row) const
{
    std::unique_lock<std::mutex> locker(rowsMutex);
    if (row < 0 || row >= announced || row >= (int)rows.size()) return LogEntry{};
    return rows[row];
}

// Goes to the preferences; positionFormat follows through the slot connected to their change
// signal.
void LogModel::setLogPositionFormat(LINE_NUMBER_FORMAT format)
{
    ByteloupePreferences::instance()->setLogPositionFormat(format);
}

void LogModel::slotLogPositionFormatChanged(LINE_NUMBER_FORMAT format)
{
    positionFormat = format;
}

QString LogModel::severityText(int severity)
{
    static const char *const words[] = {"UNKNOWN", "FATAL", "ERROR", "WARNING", "INFO", "VERBOSE", "DEBUG"};
    // The severity's number is the index, so the words must keep the order of those values.
    // Numbers outside 0 to 6 read UNKNOWN.
    return QString::fromLatin1(severity >= 0 && severity <= 6 ? words[severity] : words[0]);
}

QString LogModel::positionText(const LOG_POS &pos, LINE_NUMBER_FORMAT format)
{
    const int base = format == LINE_NUMBER_FORMAT_DECIMAL ? 10 : 16;
    auto number = [base](long long value) { return QString::number(value, base).toUpper(); };
    // A bit offset shows as bytes, then a colon and the remaining bits, if any: 131 is 16 bytes
    // and 3 bits, so 16:3 in decimal and 10:3 in hexadecimal; 128 is just 16 or 10.
    if (pos.kind == LOG_POS_BIT_OFFSET) {
        const long long bytes = pos.position / 8, bits = pos.position % 8;
        if (bits < 1) return number(bytes);
        return number(bytes) + QLatin1Char(':') + number(bits);
    }
    return number(pos.position);
}

// Reports announced and not the stored rows, since the count may change for views only within a
// begin and end pair.
int LogModel::rowCount(const QModelIndex &parent) const
{
    // A table: only the invisible root has rows.
    return parent.isValid() ? 0 : announced;
}

int LogModel::columnCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : ColumnCount;
}

QVariant LogModel::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || index.row() >= announced || index.column() >= ColumnCount) return QVariant();
    if (role == Qt::TextAlignmentRole) {
        const bool left = index.column() == ColumnSeverity || index.column() == ColumnMessage;
        return int((left ? Qt::AlignLeft : Qt::AlignRight) | Qt::AlignVCenter);
    }
    // A message of several lines (a script's traceback) shows its first in
    // the row: its tooltip holds all of them, as plain text.
    if (role == Qt::ToolTipRole && index.column() == ColumnMessage) {
        std::unique_lock<std::mutex> locker(rowsMutex);
        // The conversion escapes markup, and the pre mode keeps line breaks and indentation.
        return Qt::convertFromPlainText(rows[index.row()].message, Qt::WhiteSpacePre);
    }
    if (role != Qt::DisplayRole) return QVariant();
    // Held until the result is built, because row refers into a container that other threads may
    // be appending to.
    std::unique_lock<std::mutex> locker(rowsMutex);
    const LogEntry &row = rows[index.row()];
    switch (index.column()) {
    case ColumnPosition: return positionText(row.pos, positionFormat);
    case ColumnModule: return row.module;
    case ColumnNumber: return QString::number(row.code);
    case ColumnSeverity: return severityText(row.severity);
    case ColumnMessage: return row.message;
    default: return QVariant();
    }
}

QVariant LogModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    // Vertical headers get no text, so this model supplies no row numbers.
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole) return QVariant();
    switch (section) {
    case ColumnPosition: return tr("Position");
    case ColumnModule: return tr("Module");
    case ColumnNumber: return tr("Number");
    case ColumnSeverity: return tr("Severity");
    case ColumnMessage: return tr("Message");
    default: return QVariant();
    }
}
