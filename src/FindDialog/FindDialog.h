// The search window of a file document: five ways to describe what to look
// for (text, integer, float, mask, strings), each tab keeping its value and
// hex fields in step; every change of a pattern starts a search in the
// worker, and the hits are listed with context. A double click on a hit
// sends its position to the document.
//
// The document creates one dialog, hands it its byte array (setByteArray),
// its encoding (setEncoding) and, for "Find using Selection...", the
// selected bytes (setSearchBytes); it gives its hex view the collection of
// searchHits and connects sigHexEditorGotoPosition and
// sigSearchResultsChanged.
#ifndef FINDDIALOG_FINDDIALOG_H
#define FINDDIALOG_FINDDIALOG_H

#include <QDialog>

#include "FindWorker.h"
#include "HexStrConverter.h"
#include "bytearray.h"
#include "kortypes.h"
#include "sortcol.h"

namespace Ui {
class FindDialog;
}

class FindResultItemDelegate;
class SearchResultsModel;

class FindDialog : public QDialog
{
    Q_OBJECT

public:
    explicit FindDialog(QWidget *parent = nullptr);
    ~FindDialog() override;

    void bringToFront();
    void setByteArray(HBYTEARRAY array);
    // Makes the name current in both encoding lists (an unknown name changes
    // neither); starts no search.
    void setEncoding(const QString &name);
    // The hits collection the hex view marks; the same object for the
    // dialog's whole life. No reference is added.
    HSORTCOL searchHits() const;
    // Writes the bytes into the Text tab's hex field and searches for them.
    void setSearchBytes(const uint8 *bytes, int32 length);

    SearchResultsModel *resultsModel() const { return resultsModel_; }
    FindWorker *worker() { return &worker_; }
    // Stops a running search because the bytes change: its rows never come,
    // and the window says the search was stopped.
    void stopSearch();

Q_SIGNALS:
    void sigHexEditorGotoPosition(FILEPOS position);
    void sigSearchResultsChanged();
    void sigShowInTableInterrupted();

public Q_SLOTS:
    void slotUpdateProgress(int percent);
    void slotUpdateResultCount(qint64 count);
    void slotFindResultsReady(HSORTCOL hits, FIND_TYPE findType);
    void slotResultDoubleClicked(const QModelIndex &index);
    void slotCurrentTabChanged(int index);
    void slotShowInTableInterrupted();
    void slotTextValueEdited(const QString &text);
    void slotTextHexChanged(const QString &hex);
    void slotTextHexEdited(const QString &hex);
    void slotTextEncodingChanged(const QString &name);
    void slotIntegerValueEdited(const QString &text);
    void slotIntegerFormatBitChanged(const QString &);
    void slotIntegerFormatSignChanged(const QString &);
    void slotIntegerFormatEndiannessChanged(const QString &);
    void slotIntegerHexChanged(const QString &hex);
    void slotIntegerHexEdited(const QString &hex);
    void slotFloatValueEdited(const QString &text);
    void slotFloatFormatBitChanged(const QString &);
    void slotFloatFormatEndiannessChanged(const QString &);
    void slotFloatHexChanged(const QString &hex);
    void slotFloatHexEdited(const QString &hex);
    void slotMaskHexChanged(const QString &hex);
    void slotMaskHexEdited(const QString &hex);
    void slotMaskBinaryEdited(const QString &binary);
    void slotStringsLengthChanged(const QString &);
    void slotStringsAndLongerChanged(bool);
    void slotStringsEncodingChanged(const QString &name);

public:
    // Drops blanks and puts one before every character whose count of
    // preceding digits is a non-zero multiple of the group size.
    static QString groupDigits(const QString &text, int groupSize);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void closeEvent(QCloseEvent *event) override;
    void reject() override;

private:
    void startSearchDisplay();
    enum Master { VALUE, HEX };

    IntegerFormat integerFormat() const;
    FloatFormat floatFormat() const;
    FindWorker::stringsSettings stringsSettings() const;
    void updateTextHex(const QString &text);
    void updateTextValue(const QString &hex);
    void updateIntegerHex(const QString &text);
    void updateIntegerValue(const QString &hex);
    void adjustIntegerFormat();
    void updateFloatHex(const QString &text);
    void updateFloatValue(const QString &hex);
    void startStringsSearch();
    void showResults(HSORTCOL hits);
    void regroup(QObject *field, int groupSize);

    Ui::FindDialog *form_;
    FindWorker worker_;
    SearchResultsModel *resultsModel_;
    FindResultItemDelegate *itemDelegate_;
    Master textMaster_ = VALUE;
    Master integerMaster_ = VALUE;
    Master floatMaster_ = VALUE;
};

#endif
