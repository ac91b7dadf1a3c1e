/*
 * Shows a header strip whose content is painted by the HexEditorCoreQT given to setHexEditorCore.
 * Changes to line properties or to the bytes per line preference just schedule a repaint.
 */
#include "HexViewHeader.h"

#include <QPaintEvent>
#include <QPainter>

#include "ByteloupePreferences.h"
#include "HexEditorCoreQT.h"

HexViewHeader::HexViewHeader(QWidget *parent) : QWidget(parent)
{
    connect(ByteloupePreferences::instance(), SIGNAL(bytesPerLineChanged(int)), this,
            SLOT(slotBytesPerLineChanged(int)));
}

void HexViewHeader::setHexEditorCore(HexEditorCoreQT *core)
{
    core_ = core;
    connect(core, SIGNAL(sigLinePropertiesChanged()), this, SLOT(redrawHeader()));
}

void HexViewHeader::setHeaderFont(const QFont &font)
{
    setFont(font);
    // Truncated to whole pixels: a font height of 15 gives 22.
    const int height = (int)(1.5 * QFontMetrics(this->font()).height());
    setMinimumHeight(height);
    setMaximumHeight(height);
}

void HexViewHeader::redrawHeader() { update(); }

void HexViewHeader::slotBytesPerLineChanged(int) { redrawHeader(); }

void HexViewHeader::paintEvent(QPaintEvent *event)
{
    // Until a core has been set there is nothing to draw with.
    if (!core_) return;
    QPainter painter(this);
    core_->paintHeader(event->rect(), &painter, height());
}
