/*
 * Carries the hex editor core's drawing, measuring, caret and scrolling requests over to Qt. A
 * paint call stores the widget's QPainter in painter_, runs the base class paint, which draws
 * through the overridden operations here, and clears the pointer again. View requests go straight
 * to the HexEditorInterface, while selection and line changes leave as Qt signals. The drawing
 * operations therefore work only between the start and end of paint or paintHeader, and the path
 * operations need a beginPath first.
 */
#include "HexEditorCoreQT.h"

#include <QApplication>
#include <QMenu>
#include <QPainter>

#include "ByteloupePreferences.h"
#include "rc.h"

static const char TRACE_MODULE[] = "src/HexEditor/hexeditorcoreqt";

namespace {

// Channels are fractions from 0 to 1 and are truncated, not rounded, so 0.5 becomes 127. Alpha is
// fixed at 255, which makes the core's colours opaque.
QColor ToQColor(RGBCOLOR colour)
{
    return QColor((int)(255 * colour.red), (int)(255 * colour.green), (int)(255 * colour.blue), 255);
}

}  // namespace

// The base class receives the address of selectionManagerQT_ before that member is constructed, so
// the base constructor may keep the pointer but must not call through it.
HexEditorCoreQT::HexEditorCoreQT(HexEditorInterface *interface)
    : QObject(nullptr),
      HexEditorCore(&selectionManagerQT_),
      interface_(interface),
      selectionManagerQT_(this),
      caretTimer_(this),
      fontMetrics_(QFont(QStringLiteral("Courier")))
{
    setLineNumberFormat(ByteloupePreferences::instance()->lineNumberFormat());
    connect(&caretTimer_, SIGNAL(timeout()), this, SLOT(caretTimerElapsed()));
}

HexEditorCoreQT::~HexEditorCoreQT()
{
    delete path_;
}

void HexEditorCoreQT::paint(const QRect &exposed, QPainter *painter)
{
    painter_ = painter;
    // QRect::right() and bottom() name the last pixel inside the rectangle, hence the + 1: left 0
    // and right 99 give a width of 100.
    HexEditorCore::paint(HexRect{(double)exposed.left(), (double)exposed.top(),
                                 (double)(exposed.right() - exposed.left() + 1),
                                 (double)(exposed.bottom() - exposed.top() + 1)});
    painter_ = nullptr;
}

void HexEditorCoreQT::paintHeader(const QRect &exposed, QPainter *painter, double headerHeight)
{
    painter_ = painter;
    HexEditorCore::paintHeader(HexRect{(double)exposed.left(), (double)exposed.top(),
                                       (double)(exposed.right() - exposed.left() + 1),
                                       (double)(exposed.bottom() - exposed.top() + 1)},
                               headerHeight);
    painter_ = nullptr;
}

void HexEditorCoreQT::setFontMetrics(const QFontMetrics &metrics)
{
    fontMetrics_ = metrics;
    // The cached widths belong to the previous font. An empty table makes the next
    // measureGlyphWidths allocate and fill it afresh.
    glyphWidths_.clear();
}

QMenu *HexEditorCoreQT::createLineOffsetMenu()
{
    QMenu *menu = new QMenu();
    struct Entry {
        const char *text;
        const char *slot;
        LINE_NUMBER_FORMAT format;
    };
    const Entry entries[] = {
        {QT_TR_NOOP("Hex"), SLOT(showLineOffsetHex()), LINE_NUMBER_FORMAT_HEXADECIMAL},
        {QT_TR_NOOP("Decimal"), SLOT(showLineOffsetDecimal()), LINE_NUMBER_FORMAT_DECIMAL},
        {QT_TR_NOOP("Octal"), SLOT(showLineOffsetOctal()), LINE_NUMBER_FORMAT_OCTAL},
        {QT_TR_NOOP("Line"), SLOT(showLineOffsetLine()), LINE_NUMBER_FORMAT_LINE_NUMBER},
    };
    for (const Entry &entry : entries) {
        QAction *action = new QAction(tr(entry.text), this);
        connect(action, SIGNAL(triggered()), this, entry.slot);
        // Only the entry for the current format becomes checkable, so the menu shows a single
        // tick.
        if (entry.format == lineNumberFormat()) {
            action->setCheckable(true);
            action->setChecked(true);
        }
        menu->addAction(action);
    }
    return menu;
}

// ------------------------------------------------------------ observer and view

void HexEditorCoreQT::ensurePositionVisible(BYTEARRAYPOS position)
{
    const uint64 line = position / (uint64)lineProducerBytesPerLine();
    double y = (double)line * lineHeight();
    if (y > (double)verticalPosition()) y += lineHeight();
    interface_->scrollToShow(0, y);
}

void HexEditorCoreQT::selectionContentChanged(Selection *selection)
{
    // A null selection is not signalled, but the base class still gets the call.
    if (selection) Q_EMIT sigSelectionContentChanged(selection);
    HexEditorCore::selectionContentChanged(selection);
}

void HexEditorCoreQT::selectionChanged(Selection *selection)
{
    Q_EMIT sigSelectionChanged(selection);
}

void HexEditorCoreQT::linePropertiesChanged()
{
    Q_EMIT sigLinePropertiesChanged();
}

double HexEditorCoreQT::viewHeight() { return interface_->viewHeight(); }
void HexEditorCoreQT::setMinimumViewWidth(int width) { interface_->setMinimumViewWidth(width); }
void HexEditorCoreQT::setVerticalRange(uint64 contentHeight) { interface_->setVerticalRange(contentHeight); }
void HexEditorCoreQT::setVerticalPosition(uint64 position) { interface_->setVerticalPosition(position); }
void HexEditorCoreQT::requestRepaint() { interface_->requestRepaint(); }

// ------------------------------------------------------------ drawing

void HexEditorCoreQT::beginPaint()
{
    // drawText adds this ascent to each y, because the core gives the top of the text and QPainter
    // draws from the baseline.
    ascent_ = painter_ ? painter_->fontMetrics().ascent() : 0;
}

void HexEditorCoreQT::translate(HexPoint offset)
{
    painter_->translate(offset.x, offset.y);
}

void HexEditorCoreQT::fillRect(HexRect rect, RGBCOLOR colour)
{
    painter_->fillRect(QRectF(rect.x, rect.y, rect.width, rect.height), ToQColor(colour));
}

void HexEditorCoreQT::beginPath()
{
    // The path outlives strokePath and fillPath, so one outline can be both filled and stroked. It
    // is released here or in the destructor.
    delete path_;
    path_ = new QPainterPath();
}

void HexEditorCoreQT::closePath()
{
    if (path_) path_->closeSubpath();
}

void HexEditorCoreQT::strokePath(RGBCOLOR colour)
{
    if (path_) painter_->strokePath(*path_, QPen(ToQColor(colour)));
}

void HexEditorCoreQT::fillPath(RGBCOLOR colour)
{
    if (path_) painter_->fillPath(*path_, QBrush(ToQColor(colour)));
}

void HexEditorCoreQT::moveTo(double x, double y)
{
    if (path_) path_->moveTo(x, y);
}

void HexEditorCoreQT::lineTo(double x, double y)
{
    if (path_) path_->lineTo(x, y);
}

void HexEditorCoreQT::setPenColour(RGBCOLOR colour)
{
    painter_->setPen(QPen(ToQColor(colour)));
}

void HexEditorCoreQT::drawText(HexPoint point, const DYNAMIC_ARRAY *text)
{
    const QString line = QString::fromUtf16(reinterpret_cast<const char16_t *>(text->data), (int)text->count);
    // The cast to int64 drops fractions of a pixel, so text starts on whole coordinates before the
    // ascent is added.
    painter_->drawText(QPointF((double)(int64)point.x, ascent_ + (double)(int64)point.y), line);
}

// Widths depend only on the font, so each character is measured once per
// font; the core asks for every character of every line on each paint.
void HexEditorCoreQT::measureGlyphWidths(const DYNAMIC_ARRAY *text, DYNAMIC_ARRAY *widths)
{
    // Room for one double per character must exist before the loop writes through widths->data. On
    // failure the method returns with the count untouched.
    RC rc = DynamicArrayEnsure(widths, text->count);
    if (rc != RC_SUCCESS) { REPORT_RC(rc); return; }
    // One entry for each possible 16 bit value means that units[i] can index the table without a
    // range check. Surrogate halves are measured separately.
    if (glyphWidths_.empty()) glyphWidths_.assign(65536, -1.0f);
    widths->count = 0;
    const uint16 *units = (const uint16 *)text->data;
    double *out = (double *)widths->data;
    for (uint64 i = 0; i < text->count; i++) {
        float &width = glyphWidths_[units[i]];
        if (width < 0) width = (float)fontMetrics_.horizontalAdvance(QChar(units[i]));
        out[i] = width;
    }
    widths->count = text->count;
}

// ------------------------------------------------------------ caret

void HexEditorCoreQT::startCaretTimer()
{
    caretTimer_.start(600);
    // The caret is shown at once instead of waiting 600 ms for the first timeout.
    setCaretShown(true);
}

void HexEditorCoreQT::stopCaretTimer()
{
    caretTimer_.stop();
    setCaretShown(false);
}

void HexEditorCoreQT::caretStateChanged()
{
    if (selectionManagerQT_.insertMode() && selectionManagerQT_.totalSelectedLength() == 0) {
        // Stopping and starting again begins a new interval, so the caret stays visible for a full
        // 600 ms after a change. With a selection, or outside insert mode, it is hidden.
        stopCaretTimer();
        startCaretTimer();
    } else {
        stopCaretTimer();
    }
}

void HexEditorCoreQT::beep()
{
    QApplication::beep();
}

void HexEditorCoreQT::caretTimerElapsed()
{
    toggleCaretShown();
    requestRepaint();
}

// ------------------------------------------------------------ line offset format

void HexEditorCoreQT::showLineOffset(LINE_NUMBER_FORMAT format)
{
    // The format is stored in the preferences as well as applied here, since the constructor takes
    // its starting format from there.
    ByteloupePreferences::instance()->setLineNumberFormat(format);
    setLineNumberFormat(format);
}

void HexEditorCoreQT::showLineOffsetHex() { showLineOffset(LINE_NUMBER_FORMAT_HEXADECIMAL); }
void HexEditorCoreQT::showLineOffsetDecimal() { showLineOffset(LINE_NUMBER_FORMAT_DECIMAL); }
void HexEditorCoreQT::showLineOffsetOctal() { showLineOffset(LINE_NUMBER_FORMAT_OCTAL); }
void HexEditorCoreQT::showLineOffsetLine() { showLineOffset(LINE_NUMBER_FORMAT_LINE_NUMBER); }
