// The tree item of one engine structure: the grammar's invisible root, a
// top-level structure or a structure nested in another. Its rows are the
// structure's elements (items made on first use) with, during a drop, a block
// of placeholder rows. While attached it drives the structure panel.
#ifndef GRAMMARDOCUMENTQT_STRUCTURETREEITEM_H
#define GRAMMARDOCUMENTQT_STRUCTURETREEITEM_H

#include <QList>

#include "GrammarTreeItem.h"
#include "structure.h"

class PlaceHolderTreeItem;
class QComboBox;

class StructureTreeItem : public GrammarTreeItem
{
    Q_OBJECT
public:
    StructureTreeItem(OptionsPanelWidgets *structureWidgets, OptionsPanelWidgets *common, HSTRUCTURE structure,
                      GrammarTreeModel *model);
    ~StructureTreeItem() override;

    HSTRUCTURE structure() const { return structure_; }

    GrammarTreeItem *child(int row) override;
    int childCount() override;
    QVariant data(int column) override;
    int row() override { return viewRow(); }
    QString name() override;
    GrammarTreeItem *parent() override;
    bool inherits() override;
    Qt::ItemFlags flags() override;
    STRUCTURE_ELEMENT *engineElement() override;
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
    void refreshLength() override;
    void refreshEnabled() override;
    void refreshPanel() override
    {
        refreshName();
        refreshAll();
    }
    void unregister() override;
    // A copied structure element may stand for the structure without being
    // the structure's own element: any structure element of this structure does.
    bool represents(STRUCTURE_ELEMENT *element) override;

    bool isRoot();
    bool isTopLevel();
    bool isStartStructure();

    // Drag and drop: placeholder rows stand for dropped elements until the drag ends.
    void insertPlaceholders(int row, int count);
    int placeholderCount() const { return placeholders_.size(); }
    const QList<PlaceHolderTreeItem *> &placeholders() const { return placeholders_; }
    // The row that shows the element at index, past the placeholder block.
    int rowOfElementIndex(int index) const
    {
        return !placeholders_.isEmpty() && index >= placeholderRow_ ? index + placeholders_.size() : index;
    }
    // The rows that deleting the element of row takes away: the element's, and
    // an unused filler's beside it that the deletion merges away. False where
    // the placeholder block parts them.
    bool deletedRows(int row, int *first, int *last);
    void removeRow(int row);
    // Puts the dropped elements (copies after a copy drop) in place of the placeholders.
    void finishDrop(bool rowsRemoved);
    void insertItemElement(GrammarTreeItem *item, int index);
    void moveRowsFrom(int destinationRow, int count, StructureTreeItem *source, int sourceRow);

    void refreshAll();
    void refreshExtends();
    void refreshConsistsOf();
    void refreshRepeatElement();
    void refreshAlignment();
    void refreshValue();
    void refreshMin();
    void refreshMax();
    void refreshOrder();
    void refreshEndianness();
    void refreshSigned();
    void refreshEncoding();
    void refreshDescription() override;
    void refreshStartFont();
    void refreshDebug();
    void refreshAlignmentDerived();
    void refreshLengthDerived();
    void refreshValueDerived();
    void refreshMinDerived();
    void refreshMaxDerived();
    void refreshOrderDerived();
    void refreshEncodingDerived();
    void refreshEndiannessDerived();
    void refreshSignedDerived();
    void refreshDebugDerived();
    void fillExtendsCombo();
    // The base candidates again, with the base selected.
    void refreshBaseCandidates();
    void fillConsistsOfCombo();
    void fillRepeatCombo();
    // A repeat count as the lists show it: the number, "Unlimited" for the
    // maximum -1, or the expression's text.
    static QString repeatText(HSTRUCTURE structure, bool maximum);

    // Refreshes what change touched; on the item's thread only. The engine
    // callback calls it directly on that thread and queues it from any other.
    void applyChange(STRUCTURE_CHANGE change);
    static RC structureChangeCallback(HSTRUCTURE structure, bool before, STRUCTURE_CHANGE change);

public Q_SLOTS:
    void slotBaseStructureCountChanged() override;
    void slotStructureExtendsChanged(int index);
    void slotStructureConsistsOfChanged(int index);
    void slotStructureElementRepeatChanged(int index);
    void slotStructureLengthDerivedChanged(bool derived);
    void slotStructureValueDerivedChanged(bool derived);
    void slotStructureAlignmentDerivedChanged(bool derived);
    void slotStructureElementOrderChanged(const QString &text);
    void slotStructureElementOrderDerivedChanged(bool derived);
    void slotStructureMinDerivedChanged(bool derived);
    void slotStructureMaxDerivedChanged(bool derived);
    void slotStructureEndiannessChanged(const QString &text);
    void slotStructureEndiannessDerivedChanged(bool derived);
    void slotStructureSignedChanged(const QString &text);
    void slotStructureSignedDerivedChanged(bool derived);
    void slotStructureEncodingChanged(const QString &text);
    void slotStructureEncodingDerivedChanged(bool derived);
    void slotStructureEnabledChanged(bool enabled);
    void slotStructureDebugChanged(bool debug);
    void slotStructureDebugDerivedChanged(bool derived);
    void slotStrokeColorClicked() override;
    void slotFillColorClicked() override;

private:
    template <class T>
    T *widget(const char *name) const
    {
        return structureWidgets_ ? structureWidgets_->get<T>(name) : nullptr;
    }
    // True when field may be written by a refresh: attached and not being edited.
    bool mayRefresh(QWidget *field) const { return attached_ && field && field != editingWidget_; }
    void refreshDerived(RC (*query)(HSTRUCTURE, bool *), const char *box, const char *field, bool onlyWhenInherits);
    void writeDerived(RC (*setter)(HSTRUCTURE, bool), const char *box, const char *field, bool derived);
    void selectByName(QComboBox *combo, HSTRING name);
    // Element index of a row, past the placeholder block.
    int elementIndexOfRow(int row) const;

    HSTRUCTURE structure_;
    OptionsPanelWidgets *structureWidgets_;
    QList<PlaceHolderTreeItem *> placeholders_;
    int placeholderRow_ = 0;
    QVector<QMetaObject::Connection> connections_;
};

#endif
