// The hex editor core carried out with Qt: drawing with a QPainter, glyph
// measuring with QFontMetrics, the caret blink timer, the view operations
// forwarded to the widget and the core's notifications as signals.
#ifndef HEXEDITOR_HEXEDITORCOREQT_H
#define HEXEDITOR_HEXEDITORCOREQT_H

#include <vector>

#include <QFontMetrics>
#include <QObject>
#include <QPainterPath>
#include <QTimer>

#include "HexEditorCore.h"
#include "HexEditorInterface.h"
#include "SelectionManagerQT.h"

class QMenu;
class QPainter;
class QRect;

class HexEditorCoreQT : public QObject, public HexEditorCore
{
    Q_OBJECT

public:
    explicit HexEditorCoreQT(HexEditorInterface *interface);
    ~HexEditorCoreQT() override;

    void paint(const QRect &exposed, QPainter *painter);
    void paintHeader(const QRect &exposed, QPainter *painter, double headerHeight);
    // Metrics for glyph widths; clears the width cache.
    void setFontMetrics(const QFontMetrics &metrics);
    SelectionManagerQT *selectionManager() { return &selectionManagerQT_; }
    // A new menu of the four line offset formats, owned by the caller.
    QMenu *createLineOffsetMenu();

    // SelectionObserver and the core's drawing and widget operations.
    void ensurePositionVisible(BYTEARRAYPOS position) override;
    void selectionContentChanged(Selection *selection) override;
    void selectionChanged(Selection *selection) override;
    void linePropertiesChanged() override;
    double viewHeight() override;
    void setMinimumViewWidth(int width) override;
    void setVerticalRange(uint64 contentHeight) override;
    void setVerticalPosition(uint64 position) override;
    int maximumCoordinate() override { return 16777214; }
    void requestRepaint() override;
    void beginPaint() override;
    void endPaint() override {}
    void translate(HexPoint offset) override;
    void fillRect(HexRect rect, RGBCOLOR colour) override;
    void beginPath() override;
    void closePath() override;
    void strokePath(RGBCOLOR colour) override;
    void fillPath(RGBCOLOR colour) override;
    void moveTo(double x, double y) override;
    void lineTo(double x, double y) override;
    void setPenColour(RGBCOLOR colour) override;
    void drawText(HexPoint point, const DYNAMIC_ARRAY *text) override;
    void measureGlyphWidths(const DYNAMIC_ARRAY *text, DYNAMIC_ARRAY *widths) override;
    void controlUpKey() override {}
    void controlDownKey() override {}
    void startCaretTimer() override;
    void stopCaretTimer() override;
    void caretStateChanged() override;
    void beep() override;

public Q_SLOTS:
    void caretTimerElapsed();
    void showLineOffsetHex();
    void showLineOffsetDecimal();
    void showLineOffsetOctal();
    void showLineOffsetLine();

Q_SIGNALS:
    void sigSelectionChanged(Selection *selection);
    void sigSelectionContentChanged(Selection *selection);
    void sigLinePropertiesChanged();

private:
    void showLineOffset(LINE_NUMBER_FORMAT format);

    HexEditorInterface *interface_;
    SelectionManagerQT selectionManagerQT_;
    QPainter *painter_ = nullptr;
    QPainterPath *path_ = nullptr;
    QTimer caretTimer_;
    double ascent_ = 0;
    QFontMetrics fontMetrics_;
    // Advance width per UTF-16 unit, filled on first use; negative: not measured.
    std::vector<float> glyphWidths_;
};

#endif
