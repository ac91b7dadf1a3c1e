// The table of the find dialog's hits: number, position and the hit's bytes,
// as text in an encoding (text and strings searches) or as hex pairs. The
// model owns the hits collection that the document's hex view also marks;
// new hits are moved into that same collection, never into another one.
// Bytes are read only for the rows a view asks for.
#ifndef FINDDIALOG_SEARCHRESULTSMODEL_H
#define FINDDIALOG_SEARCHRESULTSMODEL_H

#include <QAbstractTableModel>
#include <QByteArray>

#include "bytearray.h"
#include "sortcol.h"
#include "strutil.h"
#include "value.h"

class SearchResultsModel : public QAbstractTableModel
{
    Q_OBJECT

public:
    explicit SearchResultsModel(QObject *parent = nullptr);
    ~SearchResultsModel() override;

    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    int columnCount(const QModelIndex &parent = QModelIndex()) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;

    // Replaces the rows by every hit of source, which is left empty.
    void setResults(HSORTCOL source);
    void setByteArray(HBYTEARRAY array);
    // Decides how the Result column shows bytes (0: not at all).
    void setFindType(FIND_TYPE findType);
    // The engine's own copy of the name is kept; an unknown name keeps the old one.
    void setEncoding(const QByteArray &encoding);
    HSORTCOL searchHits() const { return hits_; }
    // The hit's position; 0 (traced) for a row beyond the hits.
    uint64 positionAt(int row) const;
    // The range's bytes as text of the find type; empty when unreadable.
    QString rangeText(const BYTEARRAYRANGE &range) const;
    // part 0: the context before the hit, 1: the hit, 2: the context after it;
    // room is in characters and limits the contexts.
    QString previewText(int row, int part, int room) const;

private:
    bool hitAt(int row, BYTEARRAYRANGE *hit) const;

    HSORTCOL hits_ = nullptr;
    HSTRINGFACTORY stringFactory_ = nullptr;
    HBYTEVIEW byteView_ = nullptr;
    NUMBER_DISPLAY_TYPE positionDisplayType_ = NUMBER_DISPLAY_HEX;
    FIND_TYPE findType_ = FIND_TYPE_TEXT;
    const char *encoding_ = STRING_ENCODING_LATIN1;
};

#endif
