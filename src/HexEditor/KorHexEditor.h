// The hex view widget: hosts a HexEditorCoreQT, turns Qt events into core
// calls, drives an external vertical scroll bar and binds the display
// settings, colours, font and line number format of the preferences.
//
// Vertical positions are pixels of the whole content (64 bits); the scroll
// bar's int range is scaled once the content is taller than it allows.
#ifndef HEXEDITOR_KORHEXEDITOR_H
#define HEXEDITOR_KORHEXEDITOR_H

#include <QColor>
#include <QFont>
#include <QWidget>

#include "HexEditorCoreQT.h"
#include "HexEditorInterface.h"
#include "bytearray.h"

class QScrollBar;

class KorHexEditor : public QWidget, public HexEditorInterface
{
    Q_OBJECT

public:
    explicit KorHexEditor(QWidget *parent = nullptr);
    ~KorHexEditor() override;

    // Retained by the core, which lays it out with a simple line producer;
    // null detaches.
    void setByteArray(HBYTEARRAY array);
    // Results (or none) whose structures and elements colour the bytes; the
    // core keeps its own reference.
    void setResults(HPARSINGRESULTS results);
    void setEncodingName(const char *engineEncodingName);
    bool isCaretInTextColumn() const { return core_.isCaretInTextColumn(); }
    bool isBytesPerLineFixed() const { return core_.isBytesPerLineFixed(); }
    // Not owned; its actions scroll the view.
    void setVerticalScrollBar(QScrollBar *scrollBar);
    SelectionManagerQT *selectionManager() { return selectionManager_; }
    HexEditorCoreQT *hexEditorCoreQT() { return &core_; }
    void setHexEditorFont(const QFont &font);
    // Read-only for good.
    void disableEditing() { editingEnabled_ = false; }
    double scrollScale() const { return scrollScale_; }

    // HexEditorInterface.
    void setMinimumViewWidth(int width) override;
    void setVerticalRange(uint64 contentHeight) override;
    void setVerticalPosition(uint64 position) override;
    double viewHeight() override;
    void requestRepaint() override;
    void scrollToShow(double x, double y) override;

    QSize minimumSizeHint() const override;

Q_SIGNALS:
    void sizeChanged(QSize size);
    void positionChanged(BYTEARRAYPOS position);

public Q_SLOTS:
    void slotSetPosition(BYTEARRAYPOS position);
    void setDisplayPrefix(bool on);
    void setDisplayTextWithResults(bool on);
    void setHighlightInvalidBytes(bool on);
    void setBytesPerColumn(int bytesPerColumn);
    void setBytesPerLine(int bytesPerLine);
    void setMainSelectionFillColor(const QColor &colour);
    void setMainSelectionStrokeColor(const QColor &colour);
    void setSecondarySelectionFillColor(const QColor &colour);
    void setSecondarySelectionStrokeColor(const QColor &colour);
    void setTextColor(const QColor &colour);
    void setLineColor(const QColor &colour);
    void setLineOffsetColor(const QColor &colour);
    void setBackgroundColor(const QColor &colour);
    void setSearchHighlightColor(const QColor &colour);
    void setInvalidCharacterColor(const QColor &colour);
    void setDiffEqualColor(const QColor &colour);
    void setDiffDifferentColor(const QColor &colour);
    void setDiffInsertedColor(const QColor &colour);
    void setDiffDeletedColor(const QColor &colour);
    void setDiffNotMatchedColor(const QColor &colour);
    void slotVerticalScrollbarActionTriggered(int action);
    void slotVerticalScrollbarValueChanged(int value);
    void slotLineNumberFormatChanged(LINE_NUMBER_FORMAT format);

protected:
    void mousePressEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void wheelEvent(QWheelEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void focusInEvent(QFocusEvent *event) override;
    void focusOutEvent(QFocusEvent *event) override;
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void inputMethodEvent(QInputMethodEvent *event) override;
    bool focusNextPrevChild(bool) override { return false; }

private:
    // An engine string of the text (default factory), or null (traced).
    static HSTRING engineString(const QString &text);

    bool editingEnabled_ = true;
    QScrollBar *scrollBar_ = nullptr;
    double scrollScale_ = 1.0;
    HexEditorCoreQT core_;
    SelectionManagerQT *selectionManager_;
};

#endif
