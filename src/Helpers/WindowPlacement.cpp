#include "WindowPlacement.h"

#include <algorithm>

#include <QGuiApplication>
#include <QScreen>
#include <QWidget>

void PlaceInsideScreen(QWidget *window)
{
    QScreen *screen = window->screen();
    if (!screen) screen = QGuiApplication::primaryScreen();
    if (!screen) return;
    const QRect available = screen->availableGeometry();
    // The frame (title bar, borders) is known once the window was shown.
    const QSize frameExtra = window->frameGeometry().size() - window->size();
    const QSize room = available.size() - frameExtra;
    const QSize size = window->size().boundedTo(room).expandedTo(window->minimumSize());
    if (size != window->size()) window->resize(size);
    const QRect frame = window->frameGeometry();
    // A window larger than the room (its minimum size) keeps its top left corner inside.
    const int x = std::max(available.left(), std::min(frame.left(), available.right() + 1 - frame.width()));
    const int y = std::max(available.top(), std::min(frame.top(), available.bottom() + 1 - frame.height()));
    if (x != frame.left() || y != frame.top()) window->move(x, y);
}
