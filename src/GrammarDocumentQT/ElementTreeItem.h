// The tree item of one engine element that is not a nested structure: a
// leaf row, the Repeat panel (repeat counts, Enabled), the description and
// the colours. The items of the element kinds build on it.
#ifndef GRAMMARDOCUMENTQT_ELEMENTTREEITEM_H
#define GRAMMARDOCUMENTQT_ELEMENTTREEITEM_H

#include "GrammarTreeItem.h"
#include "value.h"

class QComboBox;
class QLineEdit;
class QCheckBox;
class StructureTreeItem;

class ElementTreeItem : public GrammarTreeItem
{
    Q_OBJECT
public:
    // element may be null (a placeholder until an element is dropped on it).
    ElementTreeItem(OptionsPanelWidgets *repeatWidgets, OptionsPanelWidgets *common, STRUCTURE_ELEMENT *element,
                    const QString &iconPath, GrammarTreeModel *model, QObject *parent = nullptr);
    ~ElementTreeItem() override;

    GrammarTreeItem *child(int) override { return nullptr; }
    int childCount() override { return 0; }
    QVariant data(int column) override;
    int row() override { return 0; }
    QString name() override;
    GrammarTreeItem *parent() override;
    bool inherits() override;
    Qt::ItemFlags flags() override;
    STRUCTURE_ELEMENT *engineElement() override { return element_; }
    QModelIndex appendElement(STRUCTURE_ELEMENT_TYPE kind, HSTRUCTURE structure, HSCRIPT script) override;
    QModelIndex insertElement(STRUCTURE_ELEMENT_TYPE kind, HSTRUCTURE structure, HSCRIPT script) override;
    RC setName(const QString &name) override;
    QString renameRefusal(const QString &name) override;
    const RGBCOLOR *strokeColor() override;
    const RGBCOLOR *fillColor() override;
    bool strokeColorDerived() override;
    bool fillColorDerived() override;
    bool isEnabled() override;
    void attachPanel() override;
    void detachPanel() override;
    void refreshEnabled() override;
    void refreshPanel() override
    {
        refreshName();
        refreshRepeat();
    }
    void unregister() override;

    STRUCTURE_ELEMENT_TYPE elementType();
    void refreshRepeat();
    void refreshDescription() override;

    // Positions of the number and offset panels' display lists.
    static int displayTypeToIndex(NUMBER_DISPLAY_TYPE display);
    static NUMBER_DISPLAY_TYPE indexToDisplayType(int index);

    // Refreshes what change touched; on the item's thread only. The engine
    // callback calls it directly on that thread and queues it from any other.
    void applyChange(STRUCTURE_ELEMENT_CHANGE change);
    static RC elementChangeCallback(STRUCTURE_ELEMENT *element, bool before, STRUCTURE_ELEMENT_CHANGE change);

public Q_SLOTS:
    void slotStrokeColorClicked() override;
    void slotFillColorClicked() override;
    void slotOptionsRepeatMinDerivedChanged(bool derived);
    void slotOptionsRepeatMaxDerivedChanged(bool derived);
    void slotOptionsEnabledChanged(bool enabled);

protected:
    // Takes a reference to element and registers the item with it.
    void adoptElement(STRUCTURE_ELEMENT *element);

    OptionsPanelWidgets *repeatWidgets_;
    STRUCTURE_ELEMENT *element_ = nullptr;

private:
    QVector<QMetaObject::Connection> connections_;
};

// Selects the element in a list whose entries carry their elements (the
// first entry, "<none>", for none). An element that is no candidate (one of
// another structure, or linked so by a file or a script) is listed all the
// same, by its name, so that the list shows the link the grammar holds and a
// save writes; *added (when given) tells whether it was. The name's failing query is
// answered, after the entry is added unnamed.
RC SelectListedElement(QComboBox *list, STRUCTURE_ELEMENT *element, bool *added = nullptr);

// The row that stands for a dropped element until the drag has ended.
class PlaceHolderTreeItem : public ElementTreeItem
{
    Q_OBJECT
public:
    PlaceHolderTreeItem(StructureTreeItem *owner, OptionsPanelWidgets *common, GrammarTreeModel *model);
    GrammarTreeItem *parent() override;
    QString name() override;
    // Keeps a reference to the dropped element (not registered with it: the
    // element keeps its own item).
    void setDroppedElement(STRUCTURE_ELEMENT *element) override;
    void unregister() override {}

private:
    StructureTreeItem *owner_;
};

#endif
