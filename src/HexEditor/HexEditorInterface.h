// What the hex editor core asks of the widget that shows it.
#ifndef HEXEDITOR_HEXEDITORINTERFACE_H
#define HEXEDITOR_HEXEDITORINTERFACE_H

#include "kortypes.h"

class HexEditorInterface
{
public:
    virtual void setMinimumViewWidth(int width) = 0;
    // Height of the whole content in pixels.
    virtual void setVerticalRange(uint64 contentHeight) = 0;
    virtual void setVerticalPosition(uint64 position) = 0;
    virtual double viewHeight() = 0;
    virtual void requestRepaint() = 0;
    virtual void scrollToShow(double x, double y) = 0;

protected:
    ~HexEditorInterface() = default;
};

#endif
