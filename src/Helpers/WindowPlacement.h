// Where a top-level window appears: inside the available area of its
// screen (without panels and docks), whatever size its form or a restored
// geometry gives it.
#ifndef HELPERS_WINDOWPLACEMENT_H
#define HELPERS_WINDOWPLACEMENT_H

class QWidget;

// Shrinks the window to the available area when it is larger and moves it
// the least distance that puts it, frame included, inside. For a window that
// has just been shown (its frame is known then); later the user places it.
void PlaceInsideScreen(QWidget *window);

#endif
