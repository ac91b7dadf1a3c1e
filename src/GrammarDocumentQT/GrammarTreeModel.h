// One engine grammar as a two-column tree: the top-level structures, their
// elements and nested structures below. Rows are read from the engine when
// the view asks, through items made on first use; the model also adds and
// removes structures and elements and carries drag and drop inside the tree.
//
// Dragged rows travel as tokens that this model hands out while it encodes
// the drag and resolves in its own table; mime data without this model's
// mark (a drop from another program or another model) is refused.
#ifndef GRAMMARDOCUMENTQT_GRAMMARTREEMODEL_H
#define GRAMMARDOCUMENTQT_GRAMMARTREEMODEL_H

#include <QAbstractItemModel>
#include <functional>
#include <QHash>
#include <QVector>

#include "OptionsPanelWidgets.h"
#include "element.h"
#include "kogrammar.h"
#include "scripts.h"

class GrammarTreeItem;
class StructureTreeItem;
class PlaceHolderTreeItem;
class QComboBox;
typedef struct _STRUCTURE *HSTRUCTURE;

class GrammarTreeModel : public QAbstractItemModel
{
    Q_OBJECT
public:
    enum { ElementPointerRole = Qt::UserRole };
    // What a context-menu entry asks for (see GrammarTreeView::ActionElem).
    enum Action { AddElement = 0, RemoveItem = 1 };

    GrammarTreeModel(HGRAMMAR grammar, OptionsPanelWidgets *structureWidgets, OptionsPanelWidgets *common,
                     QObject *parent = nullptr);
    ~GrammarTreeModel() override;

    void setRepeatWidgets(OptionsPanelWidgets *widgets) { repeat_ = widgets; }
    void setBinaryWidgets(OptionsPanelWidgets *widgets) { binary_ = widgets; }
    void setCustomWidgets(OptionsPanelWidgets *widgets) { custom_ = widgets; }
    void setGrammarRefWidgets(OptionsPanelWidgets *widgets) { grammarRef_ = widgets; }
    void setNumberWidgets(OptionsPanelWidgets *widgets) { number_ = widgets; }
    void setOffsetWidgets(OptionsPanelWidgets *widgets) { offset_ = widgets; }
    void setScriptWidgets(OptionsPanelWidgets *widgets) { script_ = widgets; }
    void setStringWidgets(OptionsPanelWidgets *widgets) { string_ = widgets; }
    void setStructRefWidgets(OptionsPanelWidgets *widgets) { structRef_ = widgets; }

    HGRAMMAR grammar() const { return grammar_; }
    StructureTreeItem *rootItem() const { return root_; }

    // Item factory and look-up; the model owns every item it makes.
    StructureTreeItem *createStructureItem(HSTRUCTURE structure);
    GrammarTreeItem *createElementItem(STRUCTURE_ELEMENT *element);
    PlaceHolderTreeItem *createPlaceholder(StructureTreeItem *owner);
    StructureTreeItem *itemForStructure(HSTRUCTURE structure);
    GrammarTreeItem *itemForElement(STRUCTURE_ELEMENT *element);
    QModelIndex indexForItem(GrammarTreeItem *item) const;
    GrammarTreeItem *itemForIndex(const QModelIndex &index) const;

    QModelIndex addStructure();
    QModelIndex addElement(StructureTreeItem *parent, int row, STRUCTURE_ELEMENT_TYPE kind, HSTRUCTURE structure,
                           HSCRIPT script);
    // Deletes the element at row unless the engine refuses it
    // (StructureQueryDeleteRefusal); the caller shows the reason.
    void removeElement(StructureTreeItem *parent, int row);
    // Carries out a context-menu request on the item; an unknown action is
    // traced and ignored. Returns the index of a new element, else invalid.
    QModelIndex applyAction(GrammarTreeItem *item, int action, bool insert, STRUCTURE_ELEMENT_TYPE kind,
                            HSTRUCTURE structure, HSCRIPT script);
    void fillStructureCombo(QComboBox *combo);

    // Tells the views to read names, counts and rows again, unless the model
    // is inside a change it announces itself.
    void announceLayoutChange();
    // Tells the panel that a structure's base changed: which structures may
    // be another one's base follows from every structure's.
    void announceBaseChange();

    void beginDrag();
    void setDropOnRootForbidden(bool forbidden) { dropOnRootForbidden_ = forbidden; }
    bool dropOnRootForbidden() const { return dropOnRootForbidden_; }
    void finishDrop();

    QModelIndex index(int row, int column, const QModelIndex &parent = QModelIndex()) const override;
    QModelIndex parent(const QModelIndex &index) const override;
    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    int columnCount(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role) const override;
    QMap<int, QVariant> itemData(const QModelIndex &index) const override;
    bool setData(const QModelIndex &index, const QVariant &value, int role) override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
    Qt::ItemFlags flags(const QModelIndex &index) const override;
    Qt::DropActions supportedDropActions() const override;
    QStringList mimeTypes() const override;
    QMimeData *mimeData(const QModelIndexList &indexes) const override;
    bool canDropMimeData(const QMimeData *data, Qt::DropAction action, int row, int column,
                         const QModelIndex &parent) const override;
    bool dropMimeData(const QMimeData *data, Qt::DropAction action, int row, int column,
                      const QModelIndex &parent) override;
    bool insertRows(int row, int count, const QModelIndex &parent) override;
    bool removeRows(int row, int count, const QModelIndex &parent) override;
    bool moveRows(const QModelIndex &sourceParent, int sourceRow, int count, const QModelIndex &destinationParent,
                  int destinationChild) override;

Q_SIGNALS:
    void baseStructureCountChangedSignal();
    void baseStructureChangedSignal();

private:
    template <class Item>
    Item *own(Item *item)
    {
        items_.append(item);
        return item;
    }
    void forgetDragTokens();
    // Whether structures derived from structure have copies of its elements.
    bool reachesDerivedStructures(StructureTreeItem *structure);
    // Runs change, which may add or remove rows anywhere, as one layout change.
    void changeLayout(const std::function<void()> &change);
    void changeRows(StructureTreeItem *parent, int first, int last, bool inserted,
                    const std::function<void()> &change);

    OptionsPanelWidgets *common_;
    OptionsPanelWidgets *repeat_ = nullptr;
    OptionsPanelWidgets *binary_ = nullptr;
    OptionsPanelWidgets *custom_ = nullptr;
    OptionsPanelWidgets *grammarRef_ = nullptr;
    OptionsPanelWidgets *number_ = nullptr;
    OptionsPanelWidgets *offset_ = nullptr;
    OptionsPanelWidgets *script_ = nullptr;
    OptionsPanelWidgets *string_ = nullptr;
    OptionsPanelWidgets *structRef_ = nullptr;
    OptionsPanelWidgets *structure_;
    HGRAMMAR grammar_ = nullptr;
    StructureTreeItem *root_ = nullptr;
    StructureTreeItem *dropTarget_ = nullptr;
    bool dropOnRootForbidden_ = false;
    bool rowsRemoved_ = false;
    QVector<GrammarTreeItem *> items_;
    // Drag tokens: handed out while a drag is encoded, each holding one
    // element reference until the next drag or the model's end.
    mutable QHash<quint64, STRUCTURE_ELEMENT *> dragTokens_;
    mutable quint64 nextToken_ = 1;
    mutable bool encodingDrag_ = false;
    QByteArray mark_;  // this model's mark in its drag data
    // Whether derived structures have copies of the element (or of what is
    // inside it); asked on every move of a drag, so kept while one lasts.
    bool hasDerivedCopies(STRUCTURE_ELEMENT *element) const;
    // Whether rows may be dropped into target at row (-1: at its end).
    bool acceptsDropAt(StructureTreeItem *target, int row) const;
    mutable QHash<STRUCTURE_ELEMENT *, bool> derivedCache_;
    int ownChange_ = 0;  // depth of changes the model announces itself
};

// The engine element of a row, under ElementPointerRole.
Q_DECLARE_METATYPE(STRUCTURE_ELEMENT *)

#endif
