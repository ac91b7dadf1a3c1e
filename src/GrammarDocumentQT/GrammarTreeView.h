// The tree view of a grammar window: a context menu to add elements of every
// kind after or before the item under the mouse and to remove it, Return to
// rename, Left to go to the parent row, and the start and end of drag and
// drop inside the tree. A chosen entry goes to the window as an ActionElem.
#ifndef GRAMMARDOCUMENTQT_GRAMMARTREEVIEW_H
#define GRAMMARDOCUMENTQT_GRAMMARTREEVIEW_H

#include <QList>
#include <QTreeView>

#include "element.h"
#include "kogrammar.h"
#include "scripts.h"

class QMenu;
class GrammarTreeModel;

class GrammarTreeView : public QTreeView
{
    Q_OBJECT
public:
    struct ActionElem {
        int action = 0;  // 0 add an element, 1 remove the item
        bool insert = false;
        STRUCTURE_ELEMENT_TYPE kind = ELEMENT_NONE;
        HSTRUCTURE structure = nullptr;
        HSCRIPT script = nullptr;
    };

    explicit GrammarTreeView(QWidget *parent = nullptr);
    ~GrammarTreeView() override;

    // Fills menu with the element kinds, in place of what it held; each
    // entry carries an ActionElem record that lives as long as the entry.
    void fillElementMenu(QMenu *menu, bool insert);
    HGRAMMAR grammar() const;
    // The program's global data-type scripts offered besides the grammar's own.
    void setGlobalDataTypeScripts(HSCRIPTCOLLECTION scripts) { globalScripts_ = scripts; }
    QMenu *contextMenu() const { return menu_; }

Q_SIGNALS:
    void sigContextMenuAction(GrammarTreeView::ActionElem *action);

public Q_SLOTS:
    void slotContextMenuReq(const QPoint &position);
    void fillOffsetMenu(QMenu *offsetMenu, QMenu *structRefMenu, bool insert);
    void fillCustomMenu(QMenu *menu, bool insert);

protected:
    void keyPressEvent(QKeyEvent *event) override;
    void dragEnterEvent(QDragEnterEvent *event) override;
    void startDrag(Qt::DropActions supportedActions) override;
    // Shows the menu and returns the chosen entry (tests replace it).
    virtual QAction *runMenu(QMenu *menu, const QPoint &globalPosition);

private:
    QAction *addEntry(QMenu *menu, const QString &text, const ActionElem &record);
    GrammarTreeModel *grammarModel() const;

    QMenu *menu_;
    QMenu *appendMenu_;
    QMenu *insertMenu_;
    HSCRIPTCOLLECTION globalScripts_ = nullptr;
};

Q_DECLARE_METATYPE(GrammarTreeView::ActionElem *)

#endif
