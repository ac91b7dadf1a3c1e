// The one-row table under the hex view that shows the main selection's
// start, end and length in the forms chosen per column (kept in the
// settings), and moves the selection when one of those cells is edited.
// The Content cell belongs to the window.
#ifndef REFERENCEDOCUMENTQT_SELECTIONSTABLEWIDGET_H
#define REFERENCEDOCUMENTQT_SELECTIONSTABLEWIDGET_H

#include <QTableWidget>

#include "ByteloupePreferences.h"

class Selection;
class SelectionManager;

class SelectionsTableWidget : public QTableWidget
{
    Q_OBJECT

public:
    explicit SelectionsTableWidget(QWidget *parent = nullptr);
    ~SelectionsTableWidget() override;

    void setSelectionManager(SelectionManager *manager) { selectionManager = manager; }
    void showSelection(Selection *selection);
    void updateCell(int column);

    // The text of a number in a display form; empty for an unknown form.
    static QString numberText(qint64 number, NUMBER_DISPLAY_TYPE form);
    // Reads a cell's text back: "0x" hexadecimal, a leading "0" (or the
    // octal form's "\0") octal, else decimal. False for anything else.
    static bool parseNumber(const QString &text, qint64 *number);

public Q_SLOTS:
    void slotCustomContextMenuRequested(const QPoint &position);
    void slotItemSelectionChanged();
    void commitData(QWidget *editor) override;
    void slotSelectionPosDisplayTypeChanged(NUMBER_DISPLAY_TYPE type) { startForm = type; }
    void slotSelectionEndDisplayTypeChanged(NUMBER_DISPLAY_TYPE type) { endForm = type; }
    void slotSelectionLengthDisplayTypeChanged(NUMBER_DISPLAY_TYPE type) { lengthForm = type; }
    void showColumnHex() { showColumnIn(NUMBER_DISPLAY_HEX); }
    void showColumnDecimal() { showColumnIn(NUMBER_DISPLAY_DECIMAL); }
    void showColumnOctal() { showColumnIn(NUMBER_DISPLAY_OCTAL); }

private:
    void showColumnIn(NUMBER_DISPLAY_TYPE form);

    SelectionManager *selectionManager = nullptr;  // not owned
    int contextColumn = -1;
    int editColumn = 0;
    NUMBER_DISPLAY_TYPE startForm;
    NUMBER_DISPLAY_TYPE endForm;
    NUMBER_DISPLAY_TYPE lengthForm;
    qint64 start = 0;
    qint64 end = 0;
    qint64 length = 0;
    QList<QMetaObject::Connection> connections;
};

#endif
