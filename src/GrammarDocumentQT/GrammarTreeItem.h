// The item behind one row of the grammar tree: one engine structure or
// element. While its row is current the item also drives the property
// widgets: attachPanel connects them to its slots and fills them from the
// engine, every finished edit goes to one engine setter, and the engine's
// change notifications refresh one field each.
#ifndef GRAMMARDOCUMENTQT_GRAMMARTREEITEM_H
#define GRAMMARDOCUMENTQT_GRAMMARTREEITEM_H

#include <QColor>
#include <QFont>
#include <QIcon>
#include <QModelIndex>
#include <QObject>
#include <QPointer>
#include <QThread>
#include <QVariant>
#include <QVector>
#include <functional>
#include <memory>

#include "OptionsPanelWidgets.h"
#include "element.h"
#include "kortypes.h"
#include "scripts.h"

class GrammarTreeModel;
class QLineEdit;
class QTableWidget;
struct FieldCommit;
typedef struct _STRUCTURE *HSTRUCTURE;

class GrammarTreeItem : public QObject
{
    Q_OBJECT
public:
    // common: the document form's widgets shared by every item.
    GrammarTreeItem(OptionsPanelWidgets *common, const QString &iconPath, GrammarTreeModel *model,
                    QObject *parent = nullptr);
    ~GrammarTreeItem() override;

    virtual GrammarTreeItem *child(int row) = 0;
    virtual int childCount() = 0;
    virtual int columnCount() { return 2; }
    virtual QVariant data(int column) = 0;
    virtual int row() = 0;
    virtual QString name() = 0;
    virtual GrammarTreeItem *parent() = 0;
    virtual bool inherits() = 0;
    virtual Qt::ItemFlags flags() = 0;
    virtual STRUCTURE_ELEMENT *engineElement() = 0;
    virtual void setDroppedElement(STRUCTURE_ELEMENT *) {}
    virtual QModelIndex appendElement(STRUCTURE_ELEMENT_TYPE kind, HSTRUCTURE structure, HSCRIPT script) = 0;
    virtual QModelIndex insertElement(STRUCTURE_ELEMENT_TYPE kind, HSTRUCTURE structure, HSCRIPT script) = 0;
    // The engine's code; RC_INVALID_CONTEXT when the name is taken.
    virtual RC setName(const QString &name) = 0;
    // The engine's reason why setName would refuse the name; empty when it may go on.
    virtual QString renameRefusal(const QString &name) = 0;
    // setName for the user: a refusal says why in a box and the item keeps its name.
    bool rename(const QString &name);
    virtual const RGBCOLOR *strokeColor() = 0;
    virtual const RGBCOLOR *fillColor() = 0;
    virtual bool strokeColorDerived() = 0;
    virtual bool fillColorDerived() = 0;
    virtual bool isEnabled() = 0;
    virtual void attachPanel();
    // Writes what is still pending (commitPendingEdits) and disconnects.
    virtual void detachPanel();
    // Writes to the engine whatever was typed into a field of the panel and
    // is not written yet. A field writes when its editing finishes (Return,
    // leaving it); a save, a close or a script run may come before either.
    void commitPendingEdits();

    // Runs work at once on the item's own thread; from any other (a mapping's
    // script changes the grammar on the mapping thread) queues it there, and
    // Qt drops it if the item goes first.
    template <typename Work>
    void onOwnThread(Work work)
    {
        if (QThread::currentThread() != thread())
            QMetaObject::invokeMethod(this, work, Qt::QueuedConnection);
        else
            work();
    }
    virtual void refreshLength() {}
    // Fills every field of the attached panel from the engine again.
    virtual void refreshPanel() { refreshName(); }
    virtual void refreshEnabled();
    // Takes the item off its engine object, so that the object no longer
    // leads to it; the model calls it before deleting the item.
    virtual void unregister() = 0;
    // True when element is the entry that stands for this item in its parent's list.
    virtual bool represents(STRUCTURE_ELEMENT *element) { return element && element == engineElement(); }

    void refreshName();
    void refreshStrokeColor();
    void refreshFillColor();
    STRUCTURE_ELEMENT_TYPE elementKind();
    // Row of engineElement in the parent item's structure, -1 without parent.
    int indexInParent();
    // The item's row in the view: indexInParent, past the parent's placeholder rows.
    int viewRow();

    const QIcon &icon() const { return icon_; }
    const QFont &font() const { return font_; }
    const QColor &textColor() const { return textColor_; }
    GrammarTreeModel *model() const { return model_; }
    QWidget *editingWidget() const { return editingWidget_; }
    // True while the item drives the panels; only then do refreshes write to them.
    bool isAttached() const { return attached_; }
    // Where indexInParent looks first; the parent tells it when it hands the item out.
    void rowHintFrom(int row) { rowHint_ = row; }

    // Shows the description the grammar keeps for the item.
    virtual void refreshDescription() = 0;

public Q_SLOTS:
    virtual void slotBaseStructureCountChanged() {}
    virtual void slotStrokeColorClicked() = 0;
    virtual void slotFillColorClicked() = 0;
    void slotStrokeColorDerivedToggled(bool derived);
    void slotFillColorDerivedToggled(bool derived);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    // The colour dialog; false when the user cancelled. color gets the choice.
    bool chooseColor(const RGBCOLOR *initial, RGBCOLOR *color);
    // Announces a layout change of the whole model.
    void announceLayoutChange();
    // A text field of a panel (place: a PropertyPanels panel, or the
    // window's form; name: its name there, or its list's): its row of
    // FieldCommits commits it when its editing
    // finishes, and from commitPendingEdits, while the field holds text the
    // user typed that differs from what it showed before. Only while the
    // item is attached.
    void linkTextField(int place, const char *name, QLineEdit *field);
    // The one commit of a field's text (a line edit's, a list's or a text
    // box's) by its row: refused, one box in the engine's words and the panel
    // shows what is kept; taken, a line edit's panel shows what is kept, a
    // text box keeps its text and cursor.
    void commitField(const FieldCommit *row, QWidget *widget, const QString &text);
    // The one commit of a table cell by its row of FieldCommits (the
    // table's name in its panel, place); the row then shows what the element
    // keeps, written as the table writes it.
    void commitCell(int place, const char *name, QTableWidget *table, int row, int column);

    QWidget *editingWidget_ = nullptr;
    QIcon icon_;
    QFont font_;
    QColor textColor_;
    GrammarTreeModel *model_;
    OptionsPanelWidgets *common_;
    int rowHint_ = 0;  // where indexInParent looks first
    bool attached_ = false;

private:
    // The text a field showed before the user's edit; unknown until an event
    // of the field has been seen.
    struct ShownText {
        QString text;
        bool known = false;
        bool committing = false;  // its write runs: a second end of the editing is the same one
    };
    struct TextField {
        QPointer<QLineEdit> field;
        const FieldCommit *row;
        std::shared_ptr<ShownText> shown;
    };
    static bool edited(QLineEdit *field, const ShownText &shown);
    // The end of a line edit's typing: its commit once, when it was edited.
    // The field and its text outlive a commit that ends the item.
    void commitTextField(QPointer<QLineEdit> field, const FieldCommit *row, std::shared_ptr<ShownText> shown);
    // The shared description box's typing, when it was edited.
    void commitDescription();
    QVector<QMetaObject::Connection> commonConnections_;
    QVector<TextField> textFields_;
    bool committing_ = false;
};

#endif
