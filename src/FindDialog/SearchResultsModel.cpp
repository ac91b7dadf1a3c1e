/*
 * Presents a collection of hits as a three-column table and turns their byte ranges into text.
 * hitAt leads from a row to its range for data, positionAt and previewText; rangeText then reads
 * the bytes through the model's own byte view. The text depends on the find type, the encoding and
 * the view, and the setters store these without telling attached views. setResults replaces the
 * rows and announces both the removal and the insertion.
 */
#include "SearchResultsModel.h"

#include <stdio.h>

#include <algorithm>

#include <QFontDatabase>

#include "FindResult.h"
#include "trace.h"

static const char TRACE_MODULE[] = "src/FindDialog/SearchResultsModel";

SearchResultsModel::SearchResultsModel(QObject *parent) : QAbstractTableModel(parent)
{
    hits_ = FindResultCreateCollection();
    RC rc = StringFactoryCreate(&stringFactory_, nullptr, STRING_FACTORY_NO_LOCKS);
    if (rc != RC_SUCCESS) {
        REPORT_RC(rc);
        // Only previewText needs the factory, and it tests for null; the table's own cells are
        // converted without it.
        stringFactory_ = nullptr;
    }
}

SearchResultsModel::~SearchResultsModel()
{
    if (hits_ && SortColDestroy(hits_) != RC_SUCCESS) REPORT_DESTROY("hits", "SortColDestroy");
    if (byteView_ && ByteViewDestroy(byteView_) != RC_SUCCESS) REPORT_DESTROY("byteView", "ByteViewDestroy");
    if (stringFactory_ && StringFactoryDestroy(stringFactory_) != RC_SUCCESS)
        REPORT_DESTROY("stringFactory", "StringFactoryDestroy");
}

int SearchResultsModel::rowCount(const QModelIndex &parent) const
{
    // A valid parent is a cell of this flat table, and cells have no children.
    if (parent.isValid() || !hits_) return 0;
    int32 count = 0;
    RC rc = SortColQueryCount(hits_, &count);
    if (rc != RC_SUCCESS) {
        REPORT_RC(rc);
        return 0;
    }
    return count;
}

int SearchResultsModel::columnCount(const QModelIndex &parent) const { return parent.isValid() ? 0 : 3; }

QVariant SearchResultsModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole) return QVariant();
    switch (section) {
    case 0: return tr("Number");
    case 1: return tr("Position");
    case 2: return tr("Result");
    default: return QVariant();
    }
}

bool SearchResultsModel::hitAt(int row, BYTEARRAYRANGE *hit) const
{
    void *value = nullptr;
    RC rc = hits_ ? SortColQueryByIndex(hits_, row, &value) : RC_INVALID_CONTEXT;
    if (rc != RC_SUCCESS) {
        REPORT_RC(rc);
        return false;
    }
    // The record stays the collection's; only its two numbers are copied out. On failure *hit is
    // left as the caller set it.
    const FindResult *record = (const FindResult *)value;
    *hit = {record->position, record->length};
    return true;
}

QVariant SearchResultsModel::data(const QModelIndex &index, int role) const
{
    if (!index.isValid()) return QVariant();
    switch (role) {
    case Qt::DisplayRole: {
        BYTEARRAYRANGE hit = {};
        // Looked up for every column, the row number included, so a row without a hit gives an
        // empty cell throughout.
        if (!hitAt(index.row(), &hit)) return QVariant();
        switch (index.column()) {
        case 0: return QString::number(index.row() + 1);
        case 1:
            if (positionDisplayType_ == NUMBER_DISPLAY_DECIMAL) return QString::number((qulonglong)hit.position);
            // Hexadecimal without a prefix: position 255 shows as FF.
            return QString::number((qulonglong)hit.position, 16).toUpper();
        case 2: return rangeText(hit);
        default: return QString();
        }
    }
    case Qt::TextAlignmentRole:
        if (index.column() == 0 || index.column() == 1) return int(Qt::AlignRight | Qt::AlignVCenter);
        if (index.column() == 2) return int(Qt::AlignLeft | Qt::AlignVCenter);
        return QVariant();
    case Qt::FontRole: return QFontDatabase::systemFont(QFontDatabase::FixedFont);
    default: return QVariant();
    }
}

void SearchResultsModel::setResults(HSORTCOL source)
{
    const int count = rowCount();
    if (count > 0) {
        // The last row is inclusive: 5 hits are rows 0 to 4. The old rows go even when source
        // turns out empty or null, so a search without hits clears the table.
        beginRemoveRows(QModelIndex(), 0, count - 1);
        RC rc = SortColRemoveAll(hits_);
        if (rc != RC_SUCCESS) REPORT_RC(rc);
        endRemoveRows();
    }
    int32 incoming = 0;
    // An empty source has to end here, because beginInsertRows would be given a last row of -1.
    if (!source || !hits_ || SortColQueryCount(source, &incoming) != RC_SUCCESS || incoming == 0) return;
    beginInsertRows(QModelIndex(), 0, incoming - 1);
    RC rc = SortColMoveAll(hits_, source);
    if (rc != RC_SUCCESS) REPORT_RC(rc);
    endInsertRows();
}

void SearchResultsModel::setByteArray(HBYTEARRAY array)
{
    if (byteView_ && ByteViewDestroy(byteView_) != RC_SUCCESS) REPORT_DESTROY("byteView", "ByteViewDestroy");
    byteView_ = nullptr;
    if (!array) return;
    RC rc = ByteViewCreate(&byteView_, array);
    if (rc != RC_SUCCESS) {
        REPORT_RC(rc);
        byteView_ = nullptr;
    }
}

void SearchResultsModel::setFindType(FIND_TYPE findType) { findType_ = findType; }

void SearchResultsModel::setEncoding(const QByteArray &encoding)
{
    const char *name = nullptr;
    RC rc = StringFactoryQueryCodePage(nullptr, &name, encoding.constData());
    if (rc != RC_SUCCESS) {
        REPORT_RC(rc);
        return;
    }
    // Reached only for a name the engine knows; the pointer is the one it handed out, not the
    // caller's bytes.
    encoding_ = name;
}

uint64 SearchResultsModel::positionAt(int row) const
{
    BYTEARRAYRANGE hit = {};
    return hitAt(row, &hit) ? hit.position : 0;
}

QString SearchResultsModel::rangeText(const BYTEARRAYRANGE &range) const
{
    // The comparison relies on the text and strings types being the first and last of the find
    // types; the two are shown as text, those between them as hex pairs.
    if (findType_ < FIND_TYPE_TEXT || findType_ > FIND_TYPE_STRINGS) return QString();
    DYNAMIC_ARRAY bytes;
    DynamicArrayInit(&bytes, 1);
    RC rc = byteView_ ? ByteViewCopyToArray(byteView_, &range, &bytes) : RC_INVALID_CONTEXT;
    QString text;
    if (rc != RC_SUCCESS) {
        REPORT_RC(rc);
    } else if (findType_ == FIND_TYPE_TEXT || findType_ == FIND_TYPE_STRINGS) {
        DYNAMIC_ARRAY32 units;
        DynamicArrayInit32(&units, 2);
        rc = StringFactoryConvertToUTF16(nullptr, encoding_, &bytes, ' ', true, &units);
        if (rc != RC_SUCCESS) REPORT_RC(rc);
        else text = QString::fromUtf16(reinterpret_cast<const char16_t *>(units.data), (int)units.count);
        DynamicArrayRelease32(&units);
    } else {
        text.reserve((int)bytes.count * 3);
        char pair[4];
        for (uint64 i = 0; i < bytes.count; i++) {
            // Two digits, a blank and the terminator fill pair exactly. The bytes 10 and 255 give
            // "0a ff " with the last blank kept, which makes the 3 characters a byte that
            // previewText reckons with.
            snprintf(pair, sizeof pair, "%.2x ", ((const uint8 *)bytes.data)[i]);
            text += QLatin1String(pair);
        }
    }
    // Reached on every path after the init, failures included, so the array is released in each
    // case.
    DynamicArrayRelease(&bytes);
    return text;
}

QString SearchResultsModel::previewText(int row, int part, int room) const
{
    int bytesPerCharacter = 3;  // two hex digits and a blank
    if (findType_ == FIND_TYPE_TEXT || findType_ == FIND_TYPE_STRINGS) {
        RC rc = stringFactory_ ? StringFactoryQueryMinBytesPerChar(stringFactory_, encoding_, &bytesPerCharacter)
                               : RC_INVALID_CONTEXT;
        if (rc != RC_SUCCESS) {
            REPORT_RC(rc);
            return QString();
        }
        // Keeps the division below from dividing by zero.
        if (bytesPerCharacter < 1) bytesPerCharacter = 1;
    }
    // Rounded down to whole characters: a room of 11 in hex gives 3 bytes, which take 9
    // characters. The hit itself is not limited by the room.
    const uint64 available = room > 0 ? (uint64)(room / bytesPerCharacter) : 0;
    BYTEARRAYRANGE hit = {};
    if (!hitAt(row, &hit)) return QString();
    BYTEARRAYRANGE range = {};
    switch (part) {
    case 0:
        // Clipped at the start of the array: a hit at 2 with 5 bytes available gets the bytes 0
        // and 1.
        range.position = hit.position > available ? hit.position - available : 0;
        range.length = hit.position - range.position;
        break;
    case 1: range = hit; break;
    case 2: {
        BYTEARRAYLENGTH total = 0;
        RC rc = byteView_ ? ByteViewQueryLength(byteView_, &total) : RC_INVALID_CONTEXT;
        if (rc != RC_SUCCESS) {
            REPORT_RC(rc);
            return QString();
        }
        range.position = hit.position + hit.length;
        // The position is compared first because the subtraction is unsigned. With 100 bytes and a
        // hit ending before 98, at most the 2 bytes 98 and 99 follow.
        range.length = range.position < total ? std::min(available, total - range.position) : 0;
        break;
    }
    default: return QString();
    }
    if (range.length == 0) return QString();
    return rangeText(range);
}
