/*
 * Forms the widget around the hex editor core: Qt events and preference changes go in as core
 * calls, and the core answers through the HexEditorInterface methods, which move the scroll bar,
 * resize or repaint. Vertical positions are 64 bit pixel offsets into the content, while a scroll
 * bar holds only an int, so scrollScale_ links the two and has to be applied in both directions.
 * setVerticalRange sets that scale, and the other scroll methods depend on it. The scroll bar is
 * optional and is supplied from outside through setVerticalScrollBar.
 */
#include "KorHexEditor.h"

#include <QFontMetricsF>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QResizeEvent>
#include <QScrollBar>
#include <QWheelEvent>

#include "ByteloupePreferences.h"
#include "SignalBlocker.h"
#include "rc.h"
#include "strutil.h"

static const char TRACE_MODULE[] = "src/HexEditor/korhexeditor";

namespace {

// The inverse of the core's colour conversion, with channels from 0 to 1. The alpha of the QColor
// is dropped.
RGBCOLOR ToRgb(const QColor &colour)
{
    return RGBCOLOR{(float)colour.redF(), (float)colour.greenF(), (float)colour.blueF()};
}

// The largest int, and so the highest maximum that a QScrollBar can take.
const int SCROLL_LIMIT = 2147483647;

}  // namespace

KorHexEditor::KorHexEditor(QWidget *parent) : QWidget(parent), core_(this)
{
    // Registering the type by name lets BYTEARRAYPOS travel through queued signal connections,
    // which must copy their arguments.
    qRegisterMetaType<BYTEARRAYPOS>("BYTEARRAYPOS");
    selectionManager_ = core_.selectionManager();
    setFocusPolicy(Qt::StrongFocus);
    // Key compression lets Qt merge quick key presses into one event, so event->text() can hold
    // several characters. keyPressEvent passes on the whole string for that reason.
    setAttribute(Qt::WA_KeyCompression);
    setAttribute(Qt::WA_InputMethodEnabled);

    ByteloupePreferences *preferences = ByteloupePreferences::instance();
    struct Binding {
        const char *signal;
        const char *slot;
    };
    // Each pair links a preference to the setter that applies it. The names are matched as strings
    // at run time, so a misspelt signature still compiles and merely fails to connect.
    const Binding bindings[] = {
        {SIGNAL(displayPrefixChanged(bool)), SLOT(setDisplayPrefix(bool))},
        {SIGNAL(displayTextWithResultsChanged(bool)), SLOT(setDisplayTextWithResults(bool))},
        {SIGNAL(highlightInvalidBytesChanged(bool)), SLOT(setHighlightInvalidBytes(bool))},
        {SIGNAL(bytesPerColumnChanged(int)), SLOT(setBytesPerColumn(int))},
        {SIGNAL(bytesPerLineChanged(int)), SLOT(setBytesPerLine(int))},
        {SIGNAL(mainSelectionFillColorChanged(QColor)), SLOT(setMainSelectionFillColor(QColor))},
        {SIGNAL(mainSelectionStrokeColorChanged(QColor)), SLOT(setMainSelectionStrokeColor(QColor))},
        {SIGNAL(secondarySelectionFillColorChanged(QColor)), SLOT(setSecondarySelectionFillColor(QColor))},
        {SIGNAL(secondarySelectionStrokeColorChanged(QColor)), SLOT(setSecondarySelectionStrokeColor(QColor))},
        {SIGNAL(textColorChanged(QColor)), SLOT(setTextColor(QColor))},
        {SIGNAL(lineColorChanged(QColor)), SLOT(setLineColor(QColor))},
        {SIGNAL(lineOffsetColorChanged(QColor)), SLOT(setLineOffsetColor(QColor))},
        {SIGNAL(backgroundColorChanged(QColor)), SLOT(setBackgroundColor(QColor))},
        {SIGNAL(searchHighlightColorChanged(QColor)), SLOT(setSearchHighlightColor(QColor))},
        {SIGNAL(invalidCharacterColorChanged(QColor)), SLOT(setInvalidCharacterColor(QColor))},
        {SIGNAL(diffEqualColorChanged(QColor)), SLOT(setDiffEqualColor(QColor))},
        {SIGNAL(diffDifferentColorChanged(QColor)), SLOT(setDiffDifferentColor(QColor))},
        {SIGNAL(diffInsertedColorChanged(QColor)), SLOT(setDiffInsertedColor(QColor))},
        {SIGNAL(diffDeletedColorChanged(QColor)), SLOT(setDiffDeletedColor(QColor))},
        {SIGNAL(diffNotMatchedColorChanged(QColor)), SLOT(setDiffNotMatchedColor(QColor))},
        // The offset format and the font follow the preferences as well.
        {SIGNAL(lineNumberFormatChanged(LINE_NUMBER_FORMAT)), SLOT(slotLineNumberFormatChanged(LINE_NUMBER_FORMAT))},
    };
    for (const Binding &binding : bindings) connect(preferences, binding.signal, this, binding.slot);
    connect(preferences, &ByteloupePreferences::hexEditorFontChanged, this,
            [this](const QFont &font) { setHexEditorFont(font); });

    // Connecting covers later changes only, so the current values are applied by hand. The font
    // comes before setBytesPerLine, because an automatic line length is fitted using the character
    // width.
    setHexEditorFont(preferences->hexEditorFont());
    setDisplayPrefix(preferences->displayPrefix());
    setDisplayTextWithResults(preferences->displayTextWithResults());
    setHighlightInvalidBytes(preferences->highlightInvalidBytes());
    setBytesPerColumn(preferences->bytesPerColumn());
    setBytesPerLine(preferences->bytesPerLine());
    setMainSelectionFillColor(preferences->mainSelectionFillColor());
    setMainSelectionStrokeColor(preferences->mainSelectionStrokeColor());
    setSecondarySelectionFillColor(preferences->secondarySelectionFillColor());
    setSecondarySelectionStrokeColor(preferences->secondarySelectionStrokeColor());
    setTextColor(preferences->textColor());
    setLineColor(preferences->lineColor());
    setLineOffsetColor(preferences->lineOffsetColor());
    setBackgroundColor(preferences->backgroundColor());
    setSearchHighlightColor(preferences->searchHighlightColor());
    setInvalidCharacterColor(preferences->invalidCharacterColor());
    setDiffEqualColor(preferences->diffEqualColor());
    setDiffDifferentColor(preferences->diffDifferentColor());
    setDiffInsertedColor(preferences->diffInsertedColor());
    setDiffDeletedColor(preferences->diffDeletedColor());
    setDiffNotMatchedColor(preferences->diffNotMatchedColor());
}

KorHexEditor::~KorHexEditor()
{
    // Detaches the array while core_ and this widget's own members still exist, so calls that the
    // core makes back through the interface find them alive.
    setByteArray(nullptr);
}

// ------------------------------------------------------------ document interface

void KorHexEditor::setByteArray(HBYTEARRAY array)
{
    core_.setByteArray(array);
}

void KorHexEditor::setResults(HPARSINGRESULTS results)
{
    core_.setResults(results);
}

void KorHexEditor::setEncodingName(const char *engineEncodingName)
{
    core_.setEncodingName(engineEncodingName);
}

void KorHexEditor::setVerticalScrollBar(QScrollBar *scrollBar)
{
    scrollBar_ = scrollBar;
    // actionTriggered reports user actions. setValue, as called in setVerticalPosition, does not
    // emit it, so moving the bar from code does not come back through this connection as another
    // scroll.
    connect(scrollBar, SIGNAL(actionTriggered(int)), this, SLOT(slotVerticalScrollbarActionTriggered(int)));
}

void KorHexEditor::setHexEditorFont(const QFont &font)
{
    setFont(font);
    const QFontMetricsF metrics(this->font());
    // 16 digits repeated 8 times make 128 characters. Dividing their total width by 128 keeps the
    // fractional part of the character width, which would otherwise add up to a visible drift
    // along a line.
    static const QString sample = QStringLiteral("0123456789ABCDEF").repeated(8);
    core_.setFontMetrics(QFontMetrics(this->font()));
    core_.setCharacterWidth(metrics.horizontalAdvance(sample) / 128.0);
    core_.setCharacterHeight(metrics.height());
    core_.setLineSpacing(metrics.lineSpacing());
    // Automatic bytes per line follow the new character width.
    if (!core_.isBytesPerLineFixed()) core_.fitBytesPerLine();
}

// ------------------------------------------------------------ HexEditorInterface

void KorHexEditor::setMinimumViewWidth(int width)
{
    setMinimumWidth(width);
}

// Maps the scrollable distance, content height minus view height, onto the bar. Up to the int
// limit, one step is one pixel. Beyond it the maximum stays at the limit and each step stands for
// scrollScale_ pixels: an excess of 4294967294 gives a scale of 2, so bar value 1000 means pixel
// 2000.
void KorHexEditor::setVerticalRange(uint64 contentHeight)
{
    if (!scrollBar_) return;
    // The difference is signed because content may be shorter than the view: 300 - 600 gives -300,
    // which ends in the range 0 to 0.
    const int64 excess = (int64)((double)contentHeight - viewHeight());
    int maximum;
    if (excess < 0) {
        maximum = 0;
        scrollScale_ = 1.0;
    } else if (excess < SCROLL_LIMIT) {
        maximum = (int)excess;
        scrollScale_ = 1.0;
    } else {
        maximum = SCROLL_LIMIT;
        scrollScale_ = (double)excess / (double)SCROLL_LIMIT;
    }
    // The page step has to be in bar units too: a 600 pixel view at scale 2 is a step of 300.
    scrollBar_->setPageStep((int)(viewHeight() / scrollScale_));
    scrollBar_->setRange(0, maximum);
}

void KorHexEditor::setVerticalPosition(uint64 position)
{
    if (scrollBar_) {
        // The exact comparison works because unscaled ranges assign the literal 1.0. When scaled,
        // neighbouring pixels can share a value: at scale 2, both 2000 and 2001 give 1000, and the
        // bar is then left alone.
        const int value = scrollScale_ == 1.0 ? (int)position : (int)((double)position / scrollScale_);
        if (value != scrollBar_->sliderPosition()) scrollBar_->setValue(value);
    }
    // Listeners get the unscaled pixel position, even when there is no scroll bar or its value did
    // not change.
    Q_EMIT positionChanged(position);
}

double KorHexEditor::viewHeight()
{
    return height();
}

void KorHexEditor::requestRepaint()
{
    update();
}

// Scrolls by the least amount that brings y, a content coordinate, into view; the horizontal value
// is ignored. With the top at 1000 and a view of 400, y = 900 scrolls to 900, y = 1200 does
// nothing and y = 1500 scrolls to 1100.
void KorHexEditor::scrollToShow(double, double y)
{
    const double top = (double)core_.verticalPosition();
    const double view = viewHeight();
    double target;
    if (y < top)
        target = y;
    else if (y <= top + view)
        return;
    else
        target = y - view;
    // A drag above the start of the content can give a negative y, which is clamped to 0. The
    // false marks an absolute position, in contrast to the relative distance passed by wheelEvent.
    core_.scrollTo(target < 0 ? 0 : (int64)target, false);
}

QSize KorHexEditor::minimumSizeHint() const
{
    // Only a fixed number of bytes per line demands a certain width. Otherwise the invalid size
    // tells Qt that there is no minimum to respect, so the widget can shrink and the line length
    // can adapt.
    if (core_.isBytesPerLineFixed()) return QSize(core_.minimumWidth(), 100);
    return QSize(-1, -1);
}

// ------------------------------------------------------------ slots

void KorHexEditor::slotSetPosition(BYTEARRAYPOS position)
{
    // Stops the echo when two editors have their positions connected to each other: the one
    // already there does not scroll and signal again.
    if (position == core_.verticalPosition()) return;
    core_.scrollTo((int64)position, false);
}

void KorHexEditor::setDisplayPrefix(bool on) { core_.setDisplayPrefix(on); }
void KorHexEditor::setDisplayTextWithResults(bool on) { core_.setDisplayTextWithResults(on); }
void KorHexEditor::setHighlightInvalidBytes(bool on) { core_.setHighlightInvalidBytes(on); }
void KorHexEditor::setBytesPerColumn(int bytesPerColumn) { core_.setBytesPerColumn(bytesPerColumn); }

void KorHexEditor::setBytesPerLine(int bytesPerLine)
{
    // Zero or a negative number selects automatic mode, in which the core chooses the count that
    // fits.
    if (bytesPerLine >= 1) {
        core_.setBytesPerLineFixed(true);
        core_.setBytesPerLine(bytesPerLine);
    } else {
        core_.setBytesPerLineFixed(false);
        core_.fitBytesPerLine();
    }
}

void KorHexEditor::setMainSelectionFillColor(const QColor &c) { core_.setMainSelectionFillColor(ToRgb(c)); }
void KorHexEditor::setMainSelectionStrokeColor(const QColor &c) { core_.setMainSelectionStrokeColor(ToRgb(c)); }
void KorHexEditor::setSecondarySelectionFillColor(const QColor &c) { core_.setSecondarySelectionFillColor(ToRgb(c)); }
void KorHexEditor::setSecondarySelectionStrokeColor(const QColor &c)
{
    core_.setSecondarySelectionStrokeColor(ToRgb(c));
}
void KorHexEditor::setTextColor(const QColor &c) { core_.setTextColor(ToRgb(c)); }
void KorHexEditor::setLineColor(const QColor &c) { core_.setLineColor(ToRgb(c)); }
void KorHexEditor::setLineOffsetColor(const QColor &c) { core_.setLineOffsetColor(ToRgb(c)); }
void KorHexEditor::setBackgroundColor(const QColor &c) { core_.setBackgroundColor(ToRgb(c)); }
void KorHexEditor::setSearchHighlightColor(const QColor &c) { core_.setSearchHighlightColor(ToRgb(c)); }
void KorHexEditor::setInvalidCharacterColor(const QColor &c) { core_.setInvalidCharacterColor(ToRgb(c)); }
void KorHexEditor::setDiffEqualColor(const QColor &c) { core_.setDiffEqualColor(ToRgb(c)); }
void KorHexEditor::setDiffDifferentColor(const QColor &c) { core_.setDiffDifferentColor(ToRgb(c)); }
void KorHexEditor::setDiffInsertedColor(const QColor &c) { core_.setDiffInsertedColor(ToRgb(c)); }
void KorHexEditor::setDiffDeletedColor(const QColor &c) { core_.setDiffDeletedColor(ToRgb(c)); }
void KorHexEditor::setDiffNotMatchedColor(const QColor &c) { core_.setDiffNotMatchedColor(ToRgb(c)); }

void KorHexEditor::slotLineNumberFormatChanged(LINE_NUMBER_FORMAT format)
{
    core_.setLineNumberFormat(format);
}

void KorHexEditor::slotVerticalScrollbarActionTriggered(int action)
{
    // Line and page steps are left to the core instead of using the bar's step sizes. The bar then
    // follows through setVerticalPosition.
    switch (action) {
    case QAbstractSlider::SliderSingleStepAdd: core_.scrollLineDown(); break;
    case QAbstractSlider::SliderSingleStepSub: core_.scrollLineUp(); break;
    case QAbstractSlider::SliderPageStepAdd: core_.scrollPageDown(); break;
    case QAbstractSlider::SliderPageStepSub: core_.scrollPageUp(); break;
    case QAbstractSlider::SliderToMinimum: core_.scrollToTop(); break;
    case QAbstractSlider::SliderToMaximum: core_.scrollToBottom(); break;
    case QAbstractSlider::SliderMove: {
        // sender() is null when the slot is called directly, in which case the stored bar is used.
        QScrollBar *bar = qobject_cast<QScrollBar *>(sender());
        if (!bar) bar = scrollBar_;
        // While actionTriggered is being emitted, sliderPosition() already holds the new place but
        // value() still the old one. Multiplying by the scale turns it back into pixels.
        if (bar) core_.scrollTo((int64)((double)bar->sliderPosition() * scrollScale_), false);
        break;
    }
    default: break;
    }
}

void KorHexEditor::slotVerticalScrollbarValueChanged(int value)
{
    core_.scrollTo((int64)((double)value * scrollScale_), false);
}

// ------------------------------------------------------------ events

void KorHexEditor::mousePressEvent(QMouseEvent *event)
{
    if (event->button() != Qt::LeftButton) {
        QWidget::mousePressEvent(event);
        return;
    }
    const QPointF p = event->localPos();
    core_.mousePress(HexPoint{(double)qRound(p.x()), (double)qRound(p.y())},
                     (event->modifiers() & Qt::ShiftModifier) != 0);
}

void KorHexEditor::mouseReleaseEvent(QMouseEvent *event)
{
    const QPointF p = event->localPos();
    core_.mouseRelease(HexPoint{(double)qRound(p.x()), (double)qRound(p.y())});
}

void KorHexEditor::mouseMoveEvent(QMouseEvent *event)
{
    const QPointF p = event->localPos();
    const double y = qRound(p.y());
    core_.mouseDrag(HexPoint{(double)qRound(p.x()), y});
    // The mouse y is relative to the widget, so the scroll offset is added to get a content
    // coordinate. With the view at 1000 and 400 high, dragging to y = 420 asks for 1420 and
    // scrolls to 1020, which is how a selection extends past the edge.
    scrollToShow(p.x(), (double)core_.verticalPosition() + y);
}

void KorHexEditor::wheelEvent(QWheelEvent *event)
{
    const int delta = event->angleDelta().y();
    // A purely horizontal wheel movement has no vertical part to scroll by.
    if (delta == 0) return;
    if (scrollBar_) {
        // Covers the changes to the bar that this scroll can cause through setVerticalPosition;
        // the blocker lasts until the end of the block.
        SignalBlocker blocker(scrollBar_);
        // Qt reports a positive delta when the wheel turns away from the user, which should move
        // towards the start, hence the minus sign. The value is used directly as a distance: 120
        // scrolls by -120.
        core_.scrollTo(-delta, true);
    } else {
        core_.scrollTo(-delta, true);
    }
    event->accept();
}

// Copies the text into an engine string that the caller must release with StringDestroy. The
// length is in UTF-16 units, not characters. On failure the error is traced and null is returned,
// so callers have to check.
HSTRING KorHexEditor::engineString(const QString &text)
{
    HSTRING string = nullptr;
    RC rc = StringCreateFromUTF16String(&string, nullptr, reinterpret_cast<const uint16_t *>(text.utf16()),
                                        text.size());
    if (rc != RC_SUCCESS) {
        TraceFatal(NULL, TRACE_MODULE, __LINE__, "Error creating string from event string");
        return nullptr;
    }
    return string;
}

void KorHexEditor::keyPressEvent(QKeyEvent *event)
{
    const bool shift = (event->modifiers() & Qt::ShiftModifier) != 0;
    const bool control = (event->modifiers() & Qt::ControlModifier) != 0;
    // Bit 1 is Shift and bit 2 is Control, so the default branches below stand for 3, both
    // together.
    const int modifiers = (shift ? 1 : 0) | (control ? 2 : 0);
    switch (event->key()) {
    case Qt::Key_Left:
        if (!editingEnabled_) return;
        switch (modifiers) {
        case 0: core_.keyLeft(); break;
        case 1: core_.keyShiftLeft(); break;
        case 2: core_.keyControlLeft(); break;
        default: core_.keyControlShiftLeft(); break;
        }
        return;
    case Qt::Key_Right:
        if (!editingEnabled_) return;
        switch (modifiers) {
        case 0: core_.keyRight(); break;
        case 1: core_.keyShiftRight(); break;
        case 2: core_.keyControlRight(); break;
        default: core_.keyControlShiftRight(); break;
        }
        return;
    case Qt::Key_Up:
        // Without editing there is no caret to move, so Up and Down scroll the view, whereas Left
        // and Right are ignored.
        if (!editingEnabled_) { core_.scrollLineUp(); return; }
        switch (modifiers) {
        case 0: core_.keyUp(); break;
        case 1: core_.keyShiftUp(); break;
        case 2: core_.keyControlUp(); break;
        default: core_.keyControlShiftUp(); break;
        }
        return;
    case Qt::Key_Down:
        if (!editingEnabled_) { core_.scrollLineDown(); return; }
        switch (modifiers) {
        case 0: core_.keyDown(); break;
        case 1: core_.keyShiftDown(); break;
        case 2: core_.keyControlDown(); break;
        default: core_.keyControlShiftDown(); break;
        }
        return;
    case Qt::Key_PageUp: core_.scrollPageUp(); return;
    case Qt::Key_PageDown: core_.scrollPageDown(); return;
    case Qt::Key_Backspace:
        if (editingEnabled_) core_.backspace();
        return;
    case Qt::Key_Delete:
        if (editingEnabled_) core_.deleteForward();
        return;
    case Qt::Key_Tab:
        if (editingEnabled_) core_.toggleColumn();
        return;
    case Qt::Key_A:
        // Control+A and Control+K are consumed here even when editing is off. Without Control the
        // letters fall through to be typed as text.
        if (control) {
            if (editingEnabled_) core_.keySelectAll();
            return;
        }
        break;
    case Qt::Key_K:
        if (control) {
            if (editingEnabled_) core_.toggleInsertMode();
            return;
        }
        break;
    default: break;
    }
    // Keys without text, such as Shift alone, and other Control combinations go to QWidget, which
    // lets a parent widget handle them.
    if (!editingEnabled_ || control || event->text().isEmpty()) {
        QWidget::keyPressEvent(event);
        return;
    }
    HSTRING text = engineString(event->text());
    if (!text) return;
    core_.typeText(text);
    if (StringDestroy(text) != RC_SUCCESS) REPORT_DESTROY("text", "StringDestroy");
}

void KorHexEditor::inputMethodEvent(QInputMethodEvent *event)
{
    if (!editingEnabled_) return;
    // Preedit text is still being composed and can change, so it goes to composeText, while
    // committed text is entered like typed text.
    const bool preedit = !event->preeditString().isEmpty();
    const QString &source = preedit ? event->preeditString() : event->commitString();
    if (source.isEmpty()) return;
    HSTRING text = engineString(source);
    if (!text) return;
    if (preedit)
        core_.composeText(text);
    else
        core_.typeText(text);
    if (StringDestroy(text) != RC_SUCCESS) REPORT_DESTROY("text", "StringDestroy");
}

void KorHexEditor::focusInEvent(QFocusEvent *event)
{
    // The core learns of the focus before update(), so the repaint already shows the new state.
    core_.setHasFocus(true);
    QWidget::focusInEvent(event);
    update();
}

void KorHexEditor::focusOutEvent(QFocusEvent *event)
{
    core_.setHasFocus(false);
    QWidget::focusOutEvent(event);
    update();
}

void KorHexEditor::paintEvent(QPaintEvent *event)
{
    QPainter painter(this);
    // The core's beginPaint takes the ascent from the painter's font, which must match the font
    // measured in setHexEditorFont.
    painter.setFont(font());
    core_.paint(event->rect(), &painter);
}

void KorHexEditor::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    // Only the width is passed on, since the core can ask for the height through viewHeight().
    // sizeChanged follows afterwards, when the core has handled the new width.
    core_.resize(event->size().width());
    Q_EMIT sizeChanged(event->size());
}
