// The selection manager of a Qt hex view: its announcements as signals.
#ifndef HEXEDITOR_SELECTIONMANAGERQT_H
#define HEXEDITOR_SELECTIONMANAGERQT_H

#include <QObject>

#include "SelectionManager.h"

class SelectionManagerQT : public QObject, public SelectionManager
{
    Q_OBJECT

public:
    explicit SelectionManagerQT(SelectionObserver *observer) : QObject(nullptr), SelectionManager(observer) {}

    void selectionCountChanged() override { Q_EMIT selectionCountChangedSignal(selectionCount()); }
    void selectionChanged(Selection *selection) override { Q_EMIT selectionChangedSignal(selection); }

Q_SIGNALS:
    void selectionCountChangedSignal(int count);
    void selectionChangedSignal(Selection *selection);
    // Declared for listeners; range changes reach them through
    // HexEditorCoreQT::sigSelectionContentChanged.
    void selectionContentChangedSignal(Selection *selection);
};

#endif
