/*
 * Ties one grammar element of the engine to its tree row and to the shared Repeat, description and
 * colour widgets. Edits go from a widget through a slot to an engine setter. The engine then
 * announces the change to a static callback, which finds the item through the element's user data
 * and lets it refresh the matching widgets on its own thread. Refreshes read values back from the
 * engine and block the widgets' signals, so filling a panel does not count as an edit. The item
 * holds a reference to its element from adoption to destruction; registration for announcements is
 * separate and ends with unregister().
 */
#include "ElementTreeItem.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QTextEdit>

#include "GrammarTreeModel.h"
#include "PropertyPanels.h"
#include "QKorvanithString.h"
#include "SignalBlocker.h"
#include "StructureTreeItem.h"
#include "structure.h"

static const char TRACE_MODULE[] = "src/GrammarDocumentQT/elementtreeitem";

ElementTreeItem::ElementTreeItem(OptionsPanelWidgets *repeatWidgets, OptionsPanelWidgets *common,
                                 STRUCTURE_ELEMENT *element, const QString &iconPath, GrammarTreeModel *model,
                                 QObject *parent)
    : GrammarTreeItem(common, iconPath, model, parent), repeatWidgets_(repeatWidgets)
{
    if (element) adoptElement(element);
}

void ElementTreeItem::adoptElement(STRUCTURE_ELEMENT *element)
{
    // The reference comes first, so that element_ stays valid as long as the item does. If it
    // fails, element_ is null and the item behaves like one without an element.
    RC rc = StructureElementCreateReference(&element_, element);
    if (rc != RC_SUCCESS) {
        REPORT_RC(rc);
        element_ = nullptr;
        return;
    }
    // The cast fixes the pointer type stored as user data. The callback turns the void pointer
    // back into a GrammarTreeItem, and unregister() compares against the same type, so all three
    // places must agree.
    rc = StructureElementSetUserData(element_, static_cast<GrammarTreeItem *>(this), nullptr,
                                     &ElementTreeItem::elementChangeCallback);
    if (rc != RC_SUCCESS) REPORT_RC(rc);
}

ElementTreeItem::~ElementTreeItem()
{
    // Gives back only the reference. The element's user data is cleared by unregister(), not here.
    if (element_ && StructureElementDestroy(element_) != RC_SUCCESS)
        REPORT_DESTROY("element", "StructureElementDestroy");
}

void ElementTreeItem::unregister()
{
    void *registered = nullptr;
    if (!element_ || StructureElementQueryUserData(element_, &registered) != RC_SUCCESS) return;
    // The element has room for one registered item. If another item has registered since, its
    // entry is left alone, or that item would hear of no further changes.
    if (registered == static_cast<GrammarTreeItem *>(this)) {
        RC rc = StructureElementSetUserData(element_, nullptr, nullptr, nullptr);
        if (rc != RC_SUCCESS) REPORT_RC(rc);
    }
}

// ---------------------------------------------------------------- tree

QString ElementTreeItem::name()
{
    HSTRING name = nullptr;
    if (element_) {
        RC rc = StructureElementQueryName(element_, &name);
        if (rc != RC_SUCCESS) REPORT_RC(rc);
    }
    return QKorvanithString(name);
}

QVariant ElementTreeItem::data(int column)
{
    if (column == 0) return name();
    if (column != 1) return QVariant(QString());
    // elementType() asks the engine without checking for null, so a placeholder without an element
    // is given ELEMENT_NONE here.
    STRUCTURE_ELEMENT_TYPE kind = element_ ? elementType() : ELEMENT_NONE;
    return QString::fromUtf8(StructureElementTypeQueryName(kind, true));
}

// No parent pointer is kept: the engine is asked for the enclosing structure and the model maps it
// to its item, so the answer follows the element when it moves. Null means no element, a failed
// query or no enclosing structure.
GrammarTreeItem *ElementTreeItem::parent()
{
    if (!element_) return nullptr;
    HSTRUCTURE enclosing = nullptr;
    RC rc = StructureElementQueryEnclosingStructure(element_, &enclosing);
    if (rc != RC_SUCCESS) {
        REPORT_RC(rc);
        return nullptr;
    }
    return enclosing ? model_->itemForStructure(enclosing) : nullptr;
}

// An element with a parent element has come from a base structure. This decides both whether the
// row can be dragged and whether the derived boxes can be used.
bool ElementTreeItem::inherits()
{
    STRUCTURE_ELEMENT *parentElement = nullptr;
    if (!element_) return false;
    RC rc = StructureElementQueryParent(element_, &parentElement);
    if (rc != RC_SUCCESS) REPORT_RC(rc);
    return parentElement != nullptr;
}

// An element a derived structure has from its base stays where it stands:
// the base decides where it is, and a grammar read again puts it there.
Qt::ItemFlags ElementTreeItem::flags()
{
    return inherits() ? Qt::ItemIsSelectable | Qt::ItemIsEnabled
                      : Qt::ItemIsSelectable | Qt::ItemIsDragEnabled | Qt::ItemIsEnabled;
}

// Adds a sibling, since a leaf has no children: for an item at position 2 the new element is asked
// for at position 3, while insertElement asks for position 2 itself. Without an enclosing
// structure item, both return an invalid index and add nothing.
QModelIndex ElementTreeItem::appendElement(STRUCTURE_ELEMENT_TYPE kind, HSTRUCTURE structure, HSCRIPT script)
{
    StructureTreeItem *enclosing = qobject_cast<StructureTreeItem *>(parent());
    if (!enclosing) return QModelIndex();
    return model_->addElement(enclosing, indexInParent() + 1, kind, structure, script);
}

QModelIndex ElementTreeItem::insertElement(STRUCTURE_ELEMENT_TYPE kind, HSTRUCTURE structure, HSCRIPT script)
{
    StructureTreeItem *enclosing = qobject_cast<StructureTreeItem *>(parent());
    if (!enclosing) return QModelIndex();
    return model_->addElement(enclosing, indexInParent(), kind, structure, script);
}

// Asks the engine why it would refuse the name, without renaming anything. An empty answer means
// that no reason was given.
QString ElementTreeItem::renameRefusal(const QString &name)
{
    QKorvanithString text(name);
    std::string reason;
    const RC rc = StructureElementQueryRenameRefusal(element_, text.toHString(), &reason);
    if (rc != RC_SUCCESS) REPORT_RC(rc);
    return QString::fromStdString(reason);
}

RC ElementTreeItem::setName(const QString &name)
{
    if (!element_) return RC_INVALID_PARAMETER;
    QKorvanithString text(name);
    RC rc = StructureElementSetName(element_, text.toHString());
    if (rc != RC_SUCCESS) REPORT_RC(rc);
    return rc;
}

const RGBCOLOR *ElementTreeItem::strokeColor()
{
    const RGBCOLOR *color = nullptr;
    RC rc = StructureElementQueryStrokeColor(element_, &color);
    if (rc != RC_SUCCESS) REPORT_RC(rc);
    return color;
}

const RGBCOLOR *ElementTreeItem::fillColor()
{
    const RGBCOLOR *color = nullptr;
    RC rc = StructureElementQueryFillColor(element_, &color);
    if (rc != RC_SUCCESS) REPORT_RC(rc);
    return color;
}

// Shared by the yes/no queries. No element gives false, so isEnabled(), which negates the disabled
// flag, reports a placeholder without an element as enabled.
static bool queryFlag(RC (*query)(STRUCTURE_ELEMENT *, bool *), STRUCTURE_ELEMENT *element)
{
    bool value = false;
    if (!element) return false;
    RC rc = query(element, &value);
    if (rc != RC_SUCCESS) REPORT_RC(rc);
    return value;
}

bool ElementTreeItem::strokeColorDerived() { return queryFlag(StructureElementQueryStrokeColorDerived, element_); }
bool ElementTreeItem::fillColorDerived() { return queryFlag(StructureElementQueryFillColorDerived, element_); }
bool ElementTreeItem::isEnabled() { return !queryFlag(StructureElementQueryDisabled, element_); }

STRUCTURE_ELEMENT_TYPE ElementTreeItem::elementType()
{
    STRUCTURE_ELEMENT_TYPE kind = ELEMENT_NONE;
    RC rc = StructureElementQueryType(element_, &kind);
    if (rc != RC_SUCCESS) REPORT_RC(rc);
    return kind;
}

// The list has four entries for the engine values 1, 3, 4 and 5. Value 4, for instance, is at
// position 2, and indexToDisplayType(2) gives 4 again. Any other value, such as 2, gives -1, which
// leaves a combo box without a selection. Both functions must change together with the order of
// the list.
int ElementTreeItem::displayTypeToIndex(NUMBER_DISPLAY_TYPE display)
{
    switch ((int)display) {
    case 1: return 0;
    case 3: return 1;
    case 4: return 2;
    case 5: return 3;
    default: return -1;
    }
}

NUMBER_DISPLAY_TYPE ElementTreeItem::indexToDisplayType(int index)
{
    // Positions outside 0 to 3, including the -1 of an empty selection, give 0, which is none of
    // the listed values.
    static const int types[] = {1, 3, 4, 5};
    return (NUMBER_DISPLAY_TYPE)(index >= 0 && index < 4 ? types[index] : 0);
}

// ---------------------------------------------------------------- the Repeat panel

void ElementTreeItem::attachPanel()
{
    GrammarTreeItem::attachPanel();
    // The widgets are shared between items, so the connections made here are kept for
    // detachPanel() to cut.
    if (repeatWidgets_) {
        linkTextField(PropertyPanels::Repeat, "lineEditRepeatMin", repeatWidgets_->get<QLineEdit>("lineEditRepeatMin"));
        if (QCheckBox *box = repeatWidgets_->get<QCheckBox>("checkBoxMinDerived"))
            connections_ << connect(box, &QCheckBox::toggled, this, &ElementTreeItem::slotOptionsRepeatMinDerivedChanged);
        linkTextField(PropertyPanels::Repeat, "lineEditRepeatMax", repeatWidgets_->get<QLineEdit>("lineEditRepeatMax"));
        if (QCheckBox *box = repeatWidgets_->get<QCheckBox>("checkBoxMaxDerived"))
            connections_ << connect(box, &QCheckBox::toggled, this, &ElementTreeItem::slotOptionsRepeatMaxDerivedChanged);
        if (QCheckBox *box = repeatWidgets_->get<QCheckBox>("checkBoxEnabled"))
            connections_ << connect(box, &QCheckBox::toggled, this, &ElementTreeItem::slotOptionsEnabledChanged);
    }
    // Filling comes last and writes nothing back, because each refresh blocks the signals of the
    // widget it sets.
    refreshRepeat();
    refreshDescription();
    refreshEnabled();
}

void ElementTreeItem::detachPanel()
{
    GrammarTreeItem::detachPanel();
    // Left connected, this item would go on writing to its element when the boxes are toggled for
    // the next item attached.
    for (const QMetaObject::Connection &connection : connections_) disconnect(connection);
    connections_.clear();
}

void ElementTreeItem::refreshRepeat()
{
    if (!attached_ || !repeatWidgets_ || !element_) return;
    // The minimum is handled first, then the maximum. A failed query ends the whole refresh, so a
    // failure on the minimum leaves the maximum's widgets as they were too.
    for (bool minimum : {true, false}) {
        QLineEdit *field = repeatWidgets_->get<QLineEdit>(minimum ? "lineEditRepeatMin" : "lineEditRepeatMax");
        QCheckBox *box = repeatWidgets_->get<QCheckBox>(minimum ? "checkBoxMinDerived" : "checkBoxMaxDerived");
        int64 number = 0;
        HSTRING text = nullptr;
        bool derived = false;
        RC rc = minimum ? StructureElementQueryRepeatMin(element_, &number, &text, nullptr)
                        : StructureElementQueryRepeatMax(element_, &number, &text, nullptr);
        if (rc == RC_SUCCESS)
            rc = minimum ? StructureElementQueryRepeatMinDerived(element_, &derived)
                         : StructureElementQueryRepeatMaxDerived(element_, &derived);
        if (rc != RC_SUCCESS) {
            REPORT_RC(rc);
            return;
        }
        if (field) {
            SignalBlocker blocker(field);
            // An expression is shown as its text; without one the number is shown, so a plain
            // count of 3 reads "3".
            field->setText(text ? QString(QKorvanithString(text)) : QString::number(number));
            field->setModified(false);
            // An inherited count cannot be typed over; the derived box has to be cleared first.
            // That box can be used only where there is a parent element to inherit from.
            field->setEnabled(!derived);
        }
        if (box) {
            // Without the blocker, setChecked() would call the derived slot, which writes to the
            // engine and calls this refresh again.
            SignalBlocker blocker(box);
            box->setChecked(derived);
            box->setEnabled(inherits());
        }
    }
}

void ElementTreeItem::refreshDescription()
{
    QTextEdit *field = common_ ? common_->get<QTextEdit>("textEditDescription") : nullptr;
    if (!attached_ || !field || !element_) return;
    HSTRING text = nullptr;
    RC rc = StructureElementQueryDescription(element_, &text);
    if (rc != RC_SUCCESS) REPORT_RC(rc);
    SignalBlocker blocker(field);
    field->setPlainText(QKorvanithString(text));
    // Text that came from the engine must not look like an edit by the user.
    field->document()->setModified(false);
}

void ElementTreeItem::refreshEnabled()
{
    GrammarTreeItem::refreshEnabled();
    QCheckBox *box = repeatWidgets_ ? repeatWidgets_->get<QCheckBox>("checkBoxEnabled") : nullptr;
    // A box the user is just toggling already shows the new state, so the announcement of that
    // same edit leaves it alone.
    if (!attached_ || !box || box == editingWidget_) return;
    SignalBlocker blocker(box);
    box->setChecked(isEnabled());
}

// The refresh also runs after a refused write, so the box and field return to what the element
// reports.
void ElementTreeItem::slotOptionsRepeatMinDerivedChanged(bool derived)
{
    if (!element_) return;
    RC rc = StructureElementSetRepeatMinDerived(element_, derived);
    if (rc != RC_SUCCESS) REPORT_RC(rc);
    // The field shows the count now in effect, which the element maps.
    refreshRepeat();
}

void ElementTreeItem::slotOptionsRepeatMaxDerivedChanged(bool derived)
{
    if (!element_) return;
    RC rc = StructureElementSetRepeatMaxDerived(element_, derived);
    if (rc != RC_SUCCESS) REPORT_RC(rc);
    // The field shows the count now in effect, which the element maps.
    refreshRepeat();
}

void ElementTreeItem::slotOptionsEnabledChanged(bool enabled)
{
    if (!element_) return;
    // Marked before the setter, because the engine's announcement can reach refreshEnabled() while
    // the setter is still running. applyChange() removes the mark. The box says enabled and the
    // engine stores disabled, hence the negation below.
    editingWidget_ = repeatWidgets_->get<QCheckBox>("checkBoxEnabled");
    RC rc = StructureElementSetDisabled(element_, !enabled);
    if (rc != RC_SUCCESS) REPORT_RC(rc);
}

void ElementTreeItem::slotStrokeColorClicked()
{
    RGBCOLOR color;
    // The null check must stand first, since strokeColor() queries the element unchecked. The
    // colour is written only if chooseColor() returns true.
    if (!element_ || !chooseColor(strokeColor(), &color)) return;
    RC rc = StructureElementSetStrokeColor(element_, &color);
    if (rc != RC_SUCCESS) REPORT_RC(rc);
    refreshStrokeColor();
}

void ElementTreeItem::slotFillColorClicked()
{
    RGBCOLOR color;
    if (!element_ || !chooseColor(fillColor(), &color)) return;
    RC rc = StructureElementSetFillColor(element_, &color);
    if (rc != RC_SUCCESS) REPORT_RC(rc);
    refreshFillColor();
}

// ---------------------------------------------------------------- engine listener

RC ElementTreeItem::elementChangeCallback(STRUCTURE_ELEMENT *element, bool before, STRUCTURE_ELEMENT_CHANGE change)
{
    // Changes are announced before and after they happen; only the second call matters here, when
    // the new value can be read.
    if (before) return RC_SUCCESS;
    void *registered = nullptr;
    RC rc = StructureElementQueryUserData(element, &registered);
    if (rc != RC_SUCCESS) {
        REPORT_RC(rc);
        return rc;
    }
    // Gives null when nothing is registered or when the registered item is not an ElementTreeItem;
    // such changes are passed over as success.
    ElementTreeItem *item = qobject_cast<ElementTreeItem *>(static_cast<GrammarTreeItem *>(registered));
    if (!item) return RC_SUCCESS;
    // The item and its widgets belong to its thread.
    item->onOwnThread([item, change] { item->applyChange(change); });
    return RC_SUCCESS;
}

// The range 3 to 16 compares the numeric values of the enumeration, so renumbering it changes
// which changes reach refreshLength(). That method is overridden by items that show a length.
// Changes matching no branch refresh nothing.
void ElementTreeItem::applyChange(STRUCTURE_ELEMENT_CHANGE change)
{
    if (change == STRUCTURE_ELEMENT_CHANGE_DISABLED)
        refreshEnabled();
    else if (change >= 3 && change <= 16)
        refreshLength();
    else if (change == STRUCTURE_ELEMENT_CHANGE_NAME)
        refreshName();
    else if (change == STRUCTURE_ELEMENT_CHANGE_REPEAT_MIN || change == STRUCTURE_ELEMENT_CHANGE_REPEAT_MAX)
        refreshRepeat();
    // Cleared whatever the change was, so that a later change from elsewhere shows in the box
    // again.
    editingWidget_ = nullptr;
}

// ---------------------------------------------------------------- placeholder

PlaceHolderTreeItem::PlaceHolderTreeItem(StructureTreeItem *owner, OptionsPanelWidgets *common, GrammarTreeModel *model)
    : ElementTreeItem(nullptr, common, nullptr, QString(), model), owner_(owner)
{
}

// The row belongs under the structure it is shown in, whichever structure the dropped element is
// in.
GrammarTreeItem *PlaceHolderTreeItem::parent() { return owner_; }

QString PlaceHolderTreeItem::name() { return element_ ? ElementTreeItem::name() : QString(); }

// Null only releases the element held so far. A failed reference leaves element_ null, so the
// destructor does not release something never acquired.
void PlaceHolderTreeItem::setDroppedElement(STRUCTURE_ELEMENT *element)
{
    if (element_ && StructureElementDestroy(element_) != RC_SUCCESS)
        REPORT_DESTROY("element", "StructureElementDestroy");
    element_ = nullptr;
    if (!element) return;
    RC rc = StructureElementCreateReference(&element_, element);
    if (rc != RC_SUCCESS) {
        REPORT_RC(rc);
        element_ = nullptr;
    }
}

RC SelectListedElement(QComboBox *list, STRUCTURE_ELEMENT *element, bool *added)
{
    if (added) *added = false;
    // Selecting or adding an entry here only shows the link; unblocked, it would be taken for a
    // choice by the user and written back.
    SignalBlocker blocker(list);
    if (!element) {
        list->setCurrentIndex(0);
        return RC_SUCCESS;
    }
    // Entries are matched by the element's address, not by name, so two elements of the same name
    // stay apart. The entries must therefore carry their element as a void pointer too.
    const QVariant data = QVariant::fromValue<void *>(element);
    int index = list->findData(data);
    RC rc = RC_SUCCESS;
    if (index < 0) {
        HSTRING name = nullptr;
        rc = StructureElementQueryName(element, &name);
        list->addItem(QKorvanithString(name), data);
        // addItem() appends, so in a list of three entries the new one is at position 3.
        index = list->count() - 1;
        if (added) *added = true;
    }
    list->setCurrentIndex(index);
    return rc;
}
