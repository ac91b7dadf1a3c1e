/*
 * Binds the property panels of grammar elements to the element they show: widgets are filled from
 * the engine's queries, and edits go back through its setters. KindElementTreeItem holds the
 * shared part; its attachPanel connects the widgets and fills them, and detachPanel drops the
 * connections. Input widgets are refilled under a SignalBlocker, so that showing a value does not
 * write it back. Text fields and table cells are committed through linkText, linkList and
 * linkCells; most other widgets have slots. editingWidget_ marks the field being typed in, which
 * showLength and showValueExpression leave alone.
 */
#include "ElementKindItems.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QTableWidget>
#include <QTextEdit>


#include "Asker.h"
#include "FieldCommits.h"
#include "FixedValuesDialog.h"
#include "GrammarFolder.h"
#include <QLabel>
#include <QFileInfo>
#include "GrammarTreeModel.h"
#include "QKorvanithString.h"
#include "SignalBlocker.h"
#include "elementbinary.h"
#include "elementcustom.h"
#include "elementgrammar.h"
#include "elementstructref.h"
#include "elementnumber.h"
#include "elementoffset.h"
#include "array.h"
#include "structure.h"
#include "elementscript.h"
#include "elementstring.h"
#include "mask.h"
#include "rc.h"
#include "scripts.h"
#include "value.h"

static const char TRACE_MODULE[] = "src/GrammarDocumentQT/elementkinditems";

// Traces a failure and returns from the calling void function, so everything after a failing call
// is skipped. A function that holds something to release must release it before it uses the macro.
// The do-while makes it a single statement, which lets it follow an if without braces.
#define CHECK_RC(call)                   \
    do {                                 \
        RC rc_ = (call);                 \
        if (rc_ != RC_SUCCESS) {         \
            REPORT_RC(rc_);              \
            return;                      \
        }                                \
    } while (0)

// ---------------------------------------------------------------- shared

KindElementTreeItem::KindElementTreeItem(OptionsPanelWidgets *kindWidgets, OptionsPanelWidgets *repeatWidgets,
                                         OptionsPanelWidgets *common, STRUCTURE_ELEMENT *element,
                                         const QString &iconPath, GrammarTreeModel *model)
    : ElementTreeItem(repeatWidgets, common, element, iconPath, model), kindWidgets_(kindWidgets)
{
}

// The base class attaches its part first. Connecting before filling writes nothing back, because
// refreshAll blocks the signals of the inputs it sets. connectPanel also has to see the element
// before any edit, since the script kind takes its snapshot there. Without a kind panel or an
// element only the base part is attached.
void KindElementTreeItem::attachPanel()
{
    ElementTreeItem::attachPanel();
    if (!kindWidgets_ || !element_) return;
    connectPanel();
    placeFocusChain();
    refreshAll();
}

// Drops what connectPanel collected in kindConnections_, so that the panel's widgets no longer
// reach this item once they show another element. A connection made without being added to that
// list would stay alive and write to the wrong element.
void KindElementTreeItem::detachPanel()
{
    ElementTreeItem::detachPanel();
    for (const QMetaObject::Connection &connection : kindConnections_) disconnect(connection);
    kindConnections_.clear();
}

// Names that the panel does not have are skipped, so a caller may list fields without testing for
// them.
void KindElementTreeItem::setFieldsEnabled(std::initializer_list<const char *> fields, bool enabled)
{
    for (const char *field : fields)
        if (QWidget *widget = w<QWidget>(field)) widget->setEnabled(enabled);
}

// A ticked box locks its fields, because their value then comes from elsewhere; enabled governs
// only the box itself. Most callers pass inherits() for it. The fields are switched by the derived
// flag alone, so a rule that depends on the element's type has to be applied after this call, or
// it is undone here.
void KindElementTreeItem::showDerived(const char *box, bool derived, bool enabled,
                                      std::initializer_list<const char *> fields)
{
    if (QCheckBox *check = w<QCheckBox>(box)) {
        SignalBlocker blocker(check);
        check->setChecked(derived);
        check->setEnabled(enabled);
    }
    setFieldsEnabled(fields, !derived);
}

// Refills a table of fixed values, one row for each value in the element's order, so a row number
// is also the value's index for the engine. The name cell carries the value's handle for rowValue.
// text gives the second column; a null text leaves that column to the caller.
void KindElementTreeItem::fillFixedValues(QTableWidget *table, QString (*text)(HVALUE))
{
    if (!table) return;
    // setItem fires cellChanged, which linkCells has connected to the commit; unblocked, filling
    // the table would write each cell back to the element.
    SignalBlocker blocker(table);
    table->clearContents();
    // Emptied before the first query, so that a failure leaves an empty table and not the rows of
    // another element.
    table->setRowCount(0);
    int32 count = 0;
    CHECK_RC(StructureElementQueryFixedValueCount(element_, &count));
    table->setRowCount(count);
    for (int32 index = 0; index < count; index++) {
        HVALUE value = nullptr;
        CHECK_RC(StructureElementQueryFixedValueByIndex(element_, index, &value));
        HSTRING name = nullptr;
        CHECK_RC(ValueQueryName(value, &name));
        auto *nameCell = new QTableWidgetItem(QKorvanithString(name));
        nameCell->setData(Qt::UserRole, QVariant::fromValue<void *>(value));
        table->setItem(index, 0, nameCell);
        if (text) table->setItem(index, 1, new QTableWidgetItem(text(value)));
    }
}

// The value behind a row, read from the user data of its name cell. Null when the table is
// missing, the row is out of range or the row has no name cell yet.
HVALUE KindElementTreeItem::rowValue(QTableWidget *table, int row)
{
    QTableWidgetItem *cell = table ? table->item(row, 0) : nullptr;
    return cell ? static_cast<HVALUE>(cell->data(Qt::UserRole).value<void *>()) : nullptr;
}

void KindElementTreeItem::linkText(int place, const char *name) { linkTextField(place, name, w<QLineEdit>(name)); }

// An editable combo box is committed through its line edit, like a plain text field.
// QComboBox::lineEdit() is null for a box that is not editable.
void KindElementTreeItem::linkList(int place, const char *name)
{
    if (QComboBox *list = w<QComboBox>(name)) linkTextField(place, name, list->lineEdit());
}

// cellChanged fires for changes made by the program as well as for typed ones, so code that fills
// a table blocks it unless the commit is wanted. name is captured as a pointer and must outlive
// the connection, as a string literal does.
void KindElementTreeItem::linkCells(int place, const char *name)
{
    QTableWidget *table = w<QTableWidget>(name);
    if (!table) return;
    kindConnections_ << connect(table, &QTableWidget::cellChanged, this,
                                [this, place, name, table](int row, int column) {
                                    commitCell(place, name, table, row, column);
                                });
}

// Puts the kind panel's fields between the repeat panel's checkBoxMaxDerived and checkBoxEnabled
// in the tab order. setTabOrder links two widgets at a time, so each widget found becomes the
// start of the next pair. A list of A, a missing name and B gives checkBoxMaxDerived, A, B,
// checkBoxEnabled.
void KindElementTreeItem::placeFocusChain()
{
    if (!repeatWidgets_ || !kindWidgets_) return;
    QWidget *maximumDerived = repeatWidgets_->widget(QStringLiteral("checkBoxMaxDerived"));
    if (!maximumDerived) return;
    QWidget *previous = maximumDerived;
    for (const QString &name : kindWidgets_->tabOrder) {
        QWidget *next = kindWidgets_->widget(name);
        if (!next) continue;
        QWidget::setTabOrder(previous, next);
        previous = next;
    }
    QWidget *enabled = repeatWidgets_->widget(QStringLiteral("checkBoxEnabled"));
    // Without a single kind field there is nothing to lead back from, and the existing order is
    // kept.
    if (enabled && previous != maximumDerived) QWidget::setTabOrder(previous, enabled);
}

// These are suggestions for an editable list; writeLength takes any text that the engine does not
// refuse.
QStringList KindElementTreeItem::lengthEntries(LENGTH_UNIT unit)
{
    if (unit == LENGTH_UNIT_BITS) return {"1", "2", "4", "8", "16", "24", "32", "64"};
    return {"1", "2", "3", "4", "8"};
}

// Clearing and refilling an editable list changes its text, and that comes back as an edit. The
// flag makes writeLength return, so a suggestion such as "1" is not written as the element's
// length. A change that fills the list by another way needs the same guard.
void KindElementTreeItem::replaceLengthEntries(QComboBox *lengthList, LENGTH_UNIT unit)
{
    rebuildingLengthList_ = true;
    lengthList->clear();
    lengthList->addItems(lengthEntries(unit));
    rebuildingLengthList_ = false;
}

// Shows the element's length and unit in the two lists. The query is a parameter because number
// and offset elements ask through different functions. It does nothing while the panel is
// detached, since the widgets may then belong to another element.
void KindElementTreeItem::showLength(const char *lengthList, const char *unitList, LengthQuery query)
{
    if (!attached_ || !element_ || !kindWidgets_) return;
    QComboBox *size = w<QComboBox>(lengthList);
    // Replacing the text under the cursor would disturb the typing. Returning here also skips
    // keepShownLength, so the remembered length stays the one shown before the typing began, which
    // putBackShownLength needs.
    if (!size || editingWidget_ == size) return;
    int64 number = 0;
    HSTRING expression = nullptr;
    LENGTH_UNIT unit = LENGTH_UNIT_BYTES;
    CHECK_RC(query(element_, &number, &expression, nullptr, &unit));
    SignalBlocker sizeBlocker(size);
    QComboBox *units = w<QComboBox>(unitList);
    // The suggestions depend on the unit, so they are rebuilt only when it differs from the one
    // shown. This comes before the text is set, because the rebuild overwrites the text.
    if (units && units->currentIndex() != int(unit)) {
        // Blocked: the unit's slot would find the unit unchanged anyway.
        SignalBlocker blocker(units);
        units->setCurrentIndex(int(unit));
        replaceLengthEntries(size, unit);
    }
    const QString text = QKorvanithString(expression);
    // An expression wins over the number. Without one, 4 shows as "4", while 0 and negative
    // numbers show as "1".
    size->setCurrentText(!text.isEmpty() ? text : number < 1 ? QStringLiteral("1") : QString::number(number));
    keepShownLength();
}

// Remembers the element's own length as the panel shows it, so that putBackShownLength can undo
// keystrokes. It is reset first: after a failing query or without length data, taken stays false
// and nothing is put back later. The expression is copied into a QString, which later edits of the
// element cannot change.
void KindElementTreeItem::keepShownLength()
{
    const LENGTH_DATA *own = nullptr;
    shownLength_ = ShownLength();
    CHECK_RC(StructureElementQueryLengthData(element_, &own, false));
    if (!own) return;
    shownLength_.taken = true;
    shownLength_.own = own->own;
    shownLength_.number = own->number;
    shownLength_.text = QKorvanithString(own->expression);
    shownLength_.unit = own->unit;
}

// Undoes what typing a refused word has already written. While "remaining" is typed, a beginning
// such as "remain" can be stored as an expression before the word is complete. The length goes
// back to what keepShownLength remembered, through the setter of the element's kind.
void KindElementTreeItem::putBackShownLength(LengthSetter setLength)
{
    const LENGTH_DATA *now = nullptr;
    CHECK_RC(StructureElementQueryLengthData(element_, &now, false));
    if (!shownLength_.taken || !now) return;
    // Nothing written since: nothing to put back.
    if (now->own == shownLength_.own &&
        (!now->own || (now->number == shownLength_.number && QKorvanithString(now->expression) == shownLength_.text &&
                       now->unit == shownLength_.unit)))
        return;
    // The element had no length of its own, so it goes back to deriving one. Writing the
    // remembered number instead would fix the inherited length in this element.
    if (!shownLength_.own) {
        CHECK_RC(StructureElementSetLengthDerived(element_, true));
        return;
    }
    // A number 0 given without a text is the unlimited length to the setter;
    // the text "0" keeps a custom element's 0 and means the same to the rest.
    const QString text = shownLength_.text.isEmpty() && shownLength_.number == 0 ? QStringLiteral("0")
                                                                                  : shownLength_.text;
    // With a text, the text is handed over along with the number; without one, null is passed and
    // the number alone counts. A remembered 8 without an expression goes back as 8 and null.
    QKorvanithString shown(text);
    CHECK_RC(setLength(element_, shownLength_.number, text.isEmpty() ? nullptr : shown.toHString(),
                       shownLength_.unit));
}

KindElementTreeItem::LengthWord KindElementTreeItem::judgeLengthWord(const QString &text,
                                                                    std::initializer_list<int64> allowed,
                                                                    const QString &kind, int64 *number, QString *why)
{
    // Read from a file, either word is a length; typed, it would otherwise
    // be an expression naming a variable of that name.
    const QString word = text.trimmed().toLower();
    // The words stand for the numbers -1 and -2, and 0 means that the text is neither. Blanks
    // around the word and its case do not matter: " Remaining " gives -1, while "remaining + 1" is
    // left to be an expression.
    const int64 stands = word == QLatin1String("remaining") ? -1 : word == QLatin1String("actual") ? -2 : 0;
    if (!stands) return LengthWord::None;
    // An empty list refuses both words, as writeLength wants for numbers and offsets. With {-1},
    // "remaining" is taken and "actual" is refused. *number is set only for a taken word and *why
    // only for a refused one.
    for (int64 taken : allowed) {
        if (taken != stands) continue;
        *number = stands;
        return LengthWord::Taken;
    }
    // With a list that is not empty the refused word can take the first message; the second is for
    // kinds that accept neither word.
    if (stands == -2 && allowed.size() > 0)
        *why = tr("The length 'actual' is the length that a string's own end gives, which a %1 does not have. Give "
                 "its length, an expression or 'remaining'.")
                  .arg(kind);
    else
        *why = tr("A %1 is as long as its value and cannot take the length '%2'. Give its length in bytes or bits, "
                  "or an expression.")
                   .arg(kind, word);
    return LengthWord::Refused;
}

// Judges the text and, only when it is refused, acts on it: warns, puts the earlier length back
// and refreshes the panel. None and Taken come back without side effects, so the caller goes on to
// write the length itself. After Refused the caller must write nothing more.
KindElementTreeItem::LengthWord KindElementTreeItem::lengthWord(QWidget *field, const QString &text,
                                                               std::initializer_list<int64> allowed,
                                                               const QString &kind, int64 *number,
                                                               LengthSetter keystrokesWrittenWith)
{
    QString why;
    const LengthWord found = judgeLengthWord(text, allowed, kind, number, &why);
    if (found != LengthWord::Refused) return found;
    Asker::warning(field ? field->window() : nullptr, tr("Length"), why);
    // Restored before the refresh, which shows whatever the element then holds. Without a setter
    // no keystroke was written, and the step is skipped.
    if (keystrokesWrittenWith) putBackShownLength(keystrokesWrittenWith);
    // Cleared so that the refresh may replace the refused word in the field, which would otherwise
    // still count as being edited.
    editingWidget_ = nullptr;
    refreshAll();
    return LengthWord::Refused;
}

// The way back from judgeLengthWord: -1 gives "remaining", and 12 gives "12". -2 gives "actual"
// only when actualWord is set, which the string panel does; the custom panel shows it as the
// number.
QString KindElementTreeItem::lengthText(int64 number, bool actualWord)
{
    if (number == -2 && actualWord) return QStringLiteral("actual");
    if (number == -1) return QStringLiteral("remaining");
    return QString::number(number);
}

// Writes the length box of a number or an offset as its text changes. The order of the tests
// matters: text from a list rebuild is ignored, then a length word is refused with a message, then
// text the engine would refuse is dropped silently, and only what remains is stored.
void KindElementTreeItem::writeLength(const char *lengthList, const char *unitList,
                                      RC (*setLength)(STRUCTURE_ELEMENT *, int64, HSTRING, LENGTH_UNIT),
                                      RC (*setUnit)(STRUCTURE_ELEMENT *, LENGTH_UNIT), const QString &text)
{
    QComboBox *units = w<QComboBox>(unitList);
    // The rows of the unit list are in the order of LENGTH_UNIT, so the index is the unit. Without
    // a unit list the length counts as bytes.
    const LENGTH_UNIT unit = units ? LENGTH_UNIT(units->currentIndex()) : LENGTH_UNIT_BYTES;
    if (rebuildingLengthList_) return;
    // A number or an offset is as long as the value it reads: no word fits.
    int64 word = 0;
    const QString kind = elementKind() == ELEMENT_OFFSET ? tr("offset") : tr("number");
    if (lengthWord(w<QComboBox>(lengthList), text, {}, kind, &word, setLength) != LengthWord::None) return;
    if (!lengthTaken(text)) return;
    QKorvanithString length(text);
    // Set before the writes: if one of them leads to a refresh, showLength finds the box marked
    // and leaves its text and cursor as they are.
    editingWidget_ = w<QComboBox>(lengthList);
    // Even a plain "8" goes to the setter as a text, with 0 in the place of the number.
    CHECK_RC(setLength(element_, 0, length.toHString(), unit));
    CHECK_RC(setUnit(element_, unit));
}

// Asks the engine whether it would refuse the text, without storing it. The reason is not shown,
// since half-typed expressions come through here at each keystroke; the element simply keeps its
// last accepted length. A failing query counts as a refusal.
bool KindElementTreeItem::lengthTaken(const QString &text)
{
    QKorvanithString length(text);
    std::string reason;
    RC rc = StructureElementQueryLengthRefusal(element_, length.toHString(), &reason);
    if (rc != RC_SUCCESS) REPORT_RC(rc);
    return rc == RC_SUCCESS && reason.empty();
}

// Stores a newly chosen unit and offers the suggestions that go with it. Choosing the unit the
// element already has changes nothing, so the typed length is not lost to a rebuild.
void KindElementTreeItem::changeLengthUnit(const char *lengthList, LENGTH_UNIT unit,
                                           RC (*queryUnit)(STRUCTURE_ELEMENT *, LENGTH_UNIT *),
                                           RC (*setUnit)(STRUCTURE_ELEMENT *, LENGTH_UNIT))
{
    LENGTH_UNIT stored = LENGTH_UNIT_BYTES;
    CHECK_RC(queryUnit(element_, &stored));
    if (stored == unit) return;
    if (QComboBox *size = w<QComboBox>(lengthList)) replaceLengthEntries(size, unit);
    // Rebuilding the list has replaced the text in the box. With the mark cleared, the next
    // showLength may put the stored length back there.
    editingWidget_ = nullptr;
    CHECK_RC(setUnit(element_, unit));
}

// Shows a value expression and its derived box. Both queries run before the field is touched, so a
// failure leaves it unchanged. An element without an expression gives a null text and so an empty
// field. Nothing happens while the user types in this field.
void KindElementTreeItem::showValueExpression(const char *fieldName, const char *derivedBox,
                                              RC (*query)(STRUCTURE_ELEMENT *, HEXPEVAL *),
                                              RC (*queryDerived)(STRUCTURE_ELEMENT *, bool *))
{
    if (!attached_ || !element_ || !kindWidgets_) return;
    QLineEdit *field = w<QLineEdit>(fieldName);
    if (!field || editingWidget_ == field) return;
    HEXPEVAL expression = nullptr;
    bool derived = false;
    HSTRING text = nullptr;
    CHECK_RC(query(element_, &expression));
    CHECK_RC(queryDerived(element_, &derived));
    if (expression) CHECK_RC(ExpEvalQueryExpression(expression, &text));
    {
        SignalBlocker blocker(field);
        field->setText(QKorvanithString(text));
    }
    // A number's value defaults to what was read, which expressions reach by its name.
    if (field->text().isEmpty()) field->setPlaceholderText(name());
    showDerived(derivedBox, derived, inherits(), {fieldName});
}

void KindElementTreeItem::writeValueExpressionDerived(const char *field, bool derived,
                                                      RC (*set)(STRUCTURE_ELEMENT *, bool))
{
    // With a base element, the field shows the expression now in effect. An
    // element without one only drops its own: the box stays as ticked.
    if (inherits()) {
        switchDerived(set, derived);
        return;
    }
    CHECK_RC(set(element_, derived));
    setFieldsEnabled({field}, !derived);
}

// The common end of the slots behind the derived boxes. A failure is traced but does not return
// early: the refresh has to run in either case, so that the box shows what the element really has.
// The mark is cleared first because the refresh must also replace the field last typed in.
void KindElementTreeItem::switchDerived(RC (*set)(STRUCTURE_ELEMENT *, bool), bool derived)
{
    RC rc = set(element_, derived);
    if (rc != RC_SUCCESS) REPORT_RC(rc);
    editingWidget_ = nullptr;
    refreshAll();
}

QString StringValueText(HVALUE value)
{
    HSTRING text = nullptr;
    if (ValueQueryString(value, &text) != RC_SUCCESS) return QString();
    return QKorvanithString(text);
}

// The engine converts into a string that the caller supplies, so one is created here, copied into
// the result and destroyed on success as well as on failure. A value that cannot be converted
// gives an empty cell.
QString HexValueText(HVALUE value)
{
    HSTRING text = nullptr;
    if (StringCreate(&text, nullptr) != RC_SUCCESS) return QString();
    QString result;
    RC rc = ValueConvertToString(value, text, NUMBER_DISPLAY_HEX);
    if (rc == RC_SUCCESS)
        result = QKorvanithString(text);
    else
        REPORT_RC(rc);
    StringDestroy(text);
    return result;
}

// ---------------------------------------------------------------- number

NumberElementTreeItem::NumberElementTreeItem(OptionsPanelWidgets *number, OptionsPanelWidgets *repeat,
                                             OptionsPanelWidgets *common, STRUCTURE_ELEMENT *element,
                                             GrammarTreeModel *model)
    : KindElementTreeItem(number, repeat, common, element, QStringLiteral(":/Images/StructureElementNumber.png"),
                          model)
{
}

// Names that end in Derived are check boxes that go to switchDerived or, for the value expression,
// to writeValueExpressionDerived. QOverload picks the index version of currentIndexChanged, which
// also has a text version in Qt 5.
void NumberElementTreeItem::connectPanel()
{
    using Self = NumberElementTreeItem;
    auto indexChanged = QOverload<int>::of(&QComboBox::currentIndexChanged);
    link<QComboBox>("comboBoxNumberType", indexChanged, &Self::slotNumberTypeChanged);
    link<QCheckBox>("checkBoxNumberTypeDerived", &QCheckBox::toggled, &Self::slotNumberTypeDerivedChanged);
    // The length box is connected twice: this slot writes each change of the text, and linkList
    // adds the commit of the line edit.
    link<QComboBox>("comboBoxNumberLenSize", &QComboBox::editTextChanged, &Self::slotNumberLengthChanged);
    linkList(PropertyPanels::Number, "comboBoxNumberLenSize");
    link<QComboBox>("comboBoxNumberLenType", indexChanged, &Self::slotNumberLengthTypeChanged);
    link<QCheckBox>("checkBoxNumberLengthDerived", &QCheckBox::toggled, &Self::slotNumberLengthDerivedChanged);
    link<QComboBox>("comboBoxNumberEndianness", indexChanged, &Self::slotNumberEndiannessChanged);
    link<QCheckBox>("checkBoxNumberEndiannessDerived", &QCheckBox::toggled,
                    &Self::slotNumberEndiannessDerivedChanged);
    link<QComboBox>("comboBoxNumberSigned", indexChanged, &Self::slotNumberSignedChanged);
    link<QCheckBox>("checkBoxNumberSignedDerived", &QCheckBox::toggled, &Self::slotNumberSignedDerivedChanged);
    link<QComboBox>("comboBoxNumberDisplay", indexChanged, &Self::slotNumberDisplayChanged);
    link<QCheckBox>("checkBoxNumberDisplayDerived", &QCheckBox::toggled, &Self::slotNumberDisplayDerivedChanged);
    linkText(PropertyPanels::Number, "lineEditNumberMinValue");
    link<QCheckBox>("checkBoxNumberMinDerived", &QCheckBox::toggled, &Self::slotNumberMinValueDerivedChanged);
    linkText(PropertyPanels::Number, "lineEditNumberMaxValue");
    link<QCheckBox>("checkBoxNumberMaxDerived", &QCheckBox::toggled, &Self::slotNumberMaxValueDerivedChanged);
    linkText(PropertyPanels::Number, "lineEditNumberValue");
    link<QCheckBox>("checkBoxNumberValueDerived", &QCheckBox::toggled, &Self::slotNumberValueDerivedChanged);
    link<QCheckBox>("checkBoxNumberFixedDerived", &QCheckBox::toggled, &Self::slotNumberFixedValuesDerivedChanged);
    linkCells(PropertyPanels::Number, "tableWidgetNumberFixedValues");
    link<QTableWidget>("tableWidgetNumberFixedValues", &QTableWidget::itemClicked, &Self::numberUIEnableDisable);
    link<QPushButton>("pushButtonNumberFixedValuesAdd", &QPushButton::clicked, &Self::slotNumberFixedValuesAddClicked);
    link<QPushButton>("pushButtonNumberFixedValuesDel", &QPushButton::clicked, &Self::slotNumberFixedValuesDelClicked);
    link<QCheckBox>("checkBoxNumberMustMatch", &QCheckBox::toggled, &Self::slotNumberFixedValuesMustMatchChanged);
    linkCells(PropertyPanels::Number, "tableWidgetNumberMasks");
    link<QTableWidget>("tableWidgetNumberMasks", &QTableWidget::itemClicked, &Self::numberUIEnableDisable);
    link<QPushButton>("pushButtonNumberMasksDel", &QPushButton::clicked, &Self::slotNumberMasksDelClicked);
    // The dialog comes with the panel and is not this item's own, so its connections join the list
    // that detachPanel clears. Added and modified masks lead to the same refill of the table.
    if (FixedValuesDialog *dialog = kindWidgets_->fixedValuesDialog) {
        kindConnections_ << connect(dialog, &FixedValuesDialog::sigValueAdded, this, &Self::slotNumberMasksAdded);
        kindConnections_ << connect(dialog, &FixedValuesDialog::sigValueModified, this, &Self::slotNumberMasksAdded);
    }
}

// Fills the whole number panel from the element. The type comes first, because it decides whether
// a display can be chosen. A failing query ends the refresh at that point, and the widgets further
// down keep what they showed. With the edit mark cleared, the length and value fields are refilled
// too, even if the user was just typing there.
void NumberElementTreeItem::refreshAll()
{
    editingWidget_ = nullptr;
    bool inherited = inherits();
    NUMBER_TYPE type = NUMBER_INTEGER;
    bool derived = false;
    CHECK_RC(StructureElementNumberQueryType(element_, &type));
    CHECK_RC(StructureElementNumberQueryTypeDerived(element_, &derived));
    if (type == NUMBER_TYPE_NOT_SET) type = NUMBER_INTEGER;  // what the mapper reads
    if (QComboBox *list = w<QComboBox>("comboBoxNumberType")) {
        SignalBlocker blocker(list);
        // The list's rows start at 0 and the types at 1, so type 1 is row 0; slotNumberTypeChanged
        // adds the 1 again.
        list->setCurrentIndex(int(type) - 1);
    }
    showDerived("checkBoxNumberTypeDerived", derived, inherited, {"comboBoxNumberType"});
    if (QComboBox *display = w<QComboBox>("comboBoxNumberDisplay")) display->setEnabled(type != NUMBER_FLOAT);

    CHECK_RC(StructureElementNumberQueryLengthDerived(element_, &derived));
    showDerived("checkBoxNumberLengthDerived", derived, inherited, {"comboBoxNumberLenSize", "comboBoxNumberLenType"});

    ENDIAN_TYPE endianness = ENDIAN_TYPE_BIG;
    CHECK_RC(StructureElementNumberQueryEndianess(element_, &endianness));
    CHECK_RC(StructureElementNumberQueryEndianessDerived(element_, &derived));
    if (QComboBox *list = w<QComboBox>("comboBoxNumberEndianness")) {
        SignalBlocker blocker(list);
        // The values 2 to 4 are the rows 0 to 2, and anything else selects nothing.
        // slotNumberEndiannessChanged adds the 2 back, so both places must change together.
        list->setCurrentIndex(int(endianness) >= 2 && int(endianness) <= 4 ? int(endianness) - 2 : -1);
    }
    // The box stays usable without a base element, unlike those that pass inherited.
    showDerived("checkBoxNumberEndiannessDerived", derived, true, {"comboBoxNumberEndianness"});

    SIGNED_TYPE signedness = SIGNED_TYPE(1);
    CHECK_RC(StructureElementNumberQuerySigned(element_, &signedness));
    CHECK_RC(StructureElementNumberQuerySignedDerived(element_, &derived));
    if (QComboBox *list = w<QComboBox>("comboBoxNumberSigned")) {
        SignalBlocker blocker(list);
        // 1 is row 0 and 2 is row 1, the one that SignedInEffect takes as signed.
        list->setCurrentIndex(int(signedness) >= 1 && int(signedness) <= 2 ? int(signedness) - 1 : -1);
    }
    showDerived("checkBoxNumberSignedDerived", derived, true, {"comboBoxNumberSigned"});

    NUMBER_DISPLAY_TYPE display = NUMBER_DISPLAY_DECIMAL;
    CHECK_RC(StructureElementNumberQueryDisplay(element_, &display));
    CHECK_RC(StructureElementNumberQueryDisplayDerived(element_, &derived));
    // No display of its own anywhere: the results show such numbers in decimal.
    if (int(display) == 0) display = NUMBER_DISPLAY_DECIMAL;
    if (QComboBox *list = w<QComboBox>("comboBoxNumberDisplay")) {
        SignalBlocker blocker(list);
        list->setCurrentIndex(displayTypeToIndex(display));
    }
    showDerived("checkBoxNumberDisplayDerived", derived, inherited, {"comboBoxNumberDisplay"});
    // This has to follow showDerived, which enables the list again whenever the display is not
    // derived. A float offers no choice of display.
    if (type == NUMBER_FLOAT) setFieldsEnabled({"comboBoxNumberDisplay"}, false);

    refreshLimit(true, inherited);
    refreshLimit(false, inherited);
    refreshValueExpression();
    CHECK_RC(StructureElementQueryFixedValuesDerived(element_, &derived));
    showDerived("checkBoxNumberFixedDerived", derived, inherited, {"tableWidgetNumberFixedValues"});
    bool mustMatch = false;
    CHECK_RC(StructureElementQueryMustMatch(element_, &mustMatch));
    if (QCheckBox *box = w<QCheckBox>("checkBoxNumberMustMatch")) {
        SignalBlocker blocker(box);
        box->setChecked(mustMatch);
    }
    fillFixedValuesTable();
    fillMasksTable();
    refreshLength();
}

// Writes a value as the element's type, signedness and display ask for it. A float is shown with
// six significant digits whatever the display, so 3.14159265 becomes 3.14159. A missing value, a
// failing type query or an unknown display gives an empty text.
QString NumberElementTreeItem::fixedValueText(STRUCTURE_ELEMENT *element, HVALUE value)
{
    NUMBER_TYPE type = NUMBER_INTEGER;
    if (!value || StructureElementNumberQueryType(element, &type) != RC_SUCCESS) return QString();
    if (type == NUMBER_FLOAT) {
        double number = 0;  // a float has no other display
        ValueQueryNumberFloat(value, &number);
        return QString::number(number, 'g', 6);
    }
    SIGNED_TYPE signedness = SIGNED_TYPE(1);
    NUMBER_DISPLAY_TYPE display = NUMBER_DISPLAY_DECIMAL;
    StructureElementNumberQuerySigned(element, &signedness);
    StructureElementNumberQueryDisplay(element, &display);
    // No display set at all means decimal, as in refreshAll.
    if (int(display) == 0) display = NUMBER_DISPLAY_DECIMAL;
    int base = 0;
    switch (display) {
    case NUMBER_DISPLAY_DECIMAL: base = 10; break;
    case NUMBER_DISPLAY_HEX: base = 16; break;
    case NUMBER_DISPLAY_OCTAL: base = 8; break;
    case NUMBER_DISPLAY_BINARY: base = 2; break;
    default: return QString();
    }
    QString text;
    if (int(signedness) == 2) {
        int64 number = 0;
        ValueQueryNumberSigned(value, &number);
        text = QString::number(qlonglong(number), base);
    } else {
        uint64 number = 0;
        ValueQueryNumberUnsigned(value, &number);
        text = QString::number(qulonglong(number), base);
    }
    // Only hexadecimal gets a prefix: 255 shows as 0xff, while 8 in octal shows as 10. A minus
    // sign stays in front of the prefix.
    if (base == 16) text = text.startsWith('-') ? "-0x" + text.mid(1) : "0x" + text;
    return text;
}

void NumberElementTreeItem::fillFixedValuesTable()
{
    QTableWidget *table = w<QTableWidget>("tableWidgetNumberFixedValues");
    if (!table) return;
    // The number's text depends on the element as well as on the value, so no text function is
    // passed and the second column is filled in a pass of its own. That pass needs its own
    // blocker, since the one in fillFixedValues ended with the call.
    fillFixedValues(table, nullptr);
    SignalBlocker blocker(table);
    for (int row = 0; row < table->rowCount(); row++)
        table->setItem(row, 1, new QTableWidgetItem(fixedValueText(element_, rowValue(table, row))));
}

// Whether the number's integers count as signed: its own signedness, or the
// one it inherits from its base element or its structure.
static bool SignedInEffect(STRUCTURE_ELEMENT *element)
{
    SIGNED_TYPE signedness = SIGNED_TYPE(1);
    if (StructureElementNumberQuerySigned(element, &signedness) != RC_SUCCESS) return false;
    return int(signedness) == 2;
}

// Shows the lower or the upper limit; one body serves both, so that they cannot drift apart. An
// element without a limit gets an empty field. Integers are shown in decimal here, whatever
// display the element has, and floats with six significant digits.
void NumberElementTreeItem::refreshLimit(bool minimum, bool inherited)
{
    QLineEdit *field = w<QLineEdit>(minimum ? "lineEditNumberMinValue" : "lineEditNumberMaxValue");
    HVALUE value = nullptr;
    bool derived = false;
    CHECK_RC(minimum ? StructureElementQueryMinValue(element_, &value) : StructureElementQueryMaxValue(element_, &value));
    CHECK_RC(minimum ? StructureElementQueryMinValueDerived(element_, &derived)
                     : StructureElementQueryMaxValueDerived(element_, &derived));
    // Shown as the number's values are held against it, in their type.
    HVALUE typed = nullptr;
    // The converted limit is created for this call and released further down. No CHECK_RC may
    // stand between the two, since its return would skip the release.
    if (value) CHECK_RC(StructureElementNumberCreateLimitInEffect(element_, minimum, &typed));
    value = typed;
    if (field) {
        SignalBlocker blocker(field);
        QString text;
        if (value) {
            NUMBER_TYPE type = NUMBER_INTEGER;
            StructureElementNumberQueryType(element_, &type);
            if (type == NUMBER_FLOAT) {
                double number = 0;
                ValueQueryNumberFloat(value, &number);
                text = QString::number(number, 'g', 6);
            } else if (SignedInEffect(element_)) {
                int64 number = 0;
                ValueQueryNumberSigned(value, &number);
                text = QString::number(qlonglong(number));
            } else {
                uint64 number = 0;
                ValueQueryNumberUnsigned(value, &number);
                text = QString::number(qulonglong(number));
            }
        }
        field->setText(text);
    }
    if (typed) ValueDestroy(typed);
    showDerived(minimum ? "checkBoxNumberMinDerived" : "checkBoxNumberMaxDerived", derived, inherited,
                {minimum ? "lineEditNumberMinValue" : "lineEditNumberMaxValue"});
}

void NumberElementTreeItem::slotNumberMinValueDerivedChanged(bool derived)
{
    switchDerived(StructureElementSetMinValueDerived, derived);
}

void NumberElementTreeItem::slotNumberMaxValueDerivedChanged(bool derived)
{
    switchDerived(StructureElementSetMaxValueDerived, derived);
}

void NumberElementTreeItem::slotNumberFixedValuesDerivedChanged(bool derived)
{
    switchDerived(StructureElementSetFixedValuesDerived, derived);
}

void NumberElementTreeItem::slotNumberFixedValuesAddClicked()
{
    QTableWidget *table = w<QTableWidget>("tableWidgetNumberFixedValues");
    if (!table) return;
    // The count before the addition is the number of the new last row: with three values, rows 0
    // to 2, the new one is row 3.
    const int row = table->rowCount();
    CHECK_RC(StructureElementAddDefaultFixedValue(element_, nullptr));
    fillFixedValuesTable();
    table->selectRow(row);
    // Opens the name for typing at once. The refill ran with the table's signals blocked, so the
    // buttons are updated by hand afterwards.
    if (table->item(row, 0)) table->editItem(table->item(row, 0));
    numberUIEnableDisable();
}

void NumberElementTreeItem::slotNumberFixedValuesDelClicked()
{
    QTableWidget *table = w<QTableWidget>("tableWidgetNumberFixedValues");
    if (!table || table->currentRow() < 0) return;
    const int row = table->currentRow();
    // The row number is the value's index, because the table is filled in the element's order. The
    // element goes first: if it fails, the row stays and table and element still agree.
    CHECK_RC(StructureElementRemoveFixedValueAtIndex(element_, row));
    table->removeRow(row);
    numberUIEnableDisable();
}

void NumberElementTreeItem::slotNumberMasksDelClicked()
{
    QTableWidget *table = w<QTableWidget>("tableWidgetNumberMasks");
    if (!table || table->currentRow() < 0) return;
    const int row = table->currentRow();
    // As with the fixed values, the element is changed before the row goes, so a failure leaves
    // both as they were. The first remaining mask is selected afterwards.
    CHECK_RC(StructureElementNumberDeleteMaskAtIndex(element_, row));
    table->removeRow(row);
    table->selectRow(0);
    numberUIEnableDisable();
}

// Switches the buttons that need a selected row. It is called after clicks and also after fills
// and removals, because those change the selection without a click.
void NumberElementTreeItem::numberUIEnableDisable()
{
    auto usable = [](QTableWidget *table) {
        return table && table->rowCount() > 0 && !table->selectedItems().isEmpty();
    };
    if (QPushButton *remove = w<QPushButton>("pushButtonNumberFixedValuesDel"))
        remove->setEnabled(usable(w<QTableWidget>("tableWidgetNumberFixedValues")));
    const bool masks = usable(w<QTableWidget>("tableWidgetNumberMasks"));
    if (QPushButton *edit = w<QPushButton>("pushButtonNumberMasksEdit")) edit->setEnabled(masks);
    if (QPushButton *remove = w<QPushButton>("pushButtonNumberMasksDel")) remove->setEnabled(masks);
}

// A row is inserted only after all queries for its mask have succeeded, so a failure leaves
// complete rows and no half-filled one. The name cell carries the mask's handle, and the bits are
// shown in hexadecimal: 240 becomes 0xf0.
void NumberElementTreeItem::fillMasksTable()
{
    QTableWidget *table = w<QTableWidget>("tableWidgetNumberMasks");
    if (!table) return;
    SignalBlocker blocker(table);
    table->setRowCount(0);
    int32 count = 0;
    CHECK_RC(StructureElementNumberQueryMaskCount(element_, &count));
    for (int32 index = 0; index < count; index++) {
        HMASK mask = nullptr;
        HSTRING name = nullptr;
        uint64 bits = 0;
        CHECK_RC(StructureElementNumberQueryMaskByIndex(element_, index, &mask));
        CHECK_RC(MaskQueryName(mask, &name));
        CHECK_RC(MaskQueryValue(mask, &bits));
        table->insertRow(index);
        auto *nameCell = new QTableWidgetItem(QKorvanithString(name));
        nameCell->setData(Qt::UserRole, QVariant::fromValue<void *>(mask));
        table->setItem(index, 0, nameCell);
        table->setItem(index, 1, new QTableWidgetItem(QStringLiteral("0x%1").arg(qulonglong(bits), 0, 16)));
    }
    numberUIEnableDisable();
}

void NumberElementTreeItem::refreshLength()
{
    showLength("comboBoxNumberLenSize", "comboBoxNumberLenType", StructureElementNumberQueryLengthInEffect);
}

// An empty value field shows the element's name as its placeholder, so a new name has to reach
// that field as well. The refresh does nothing while the panel is detached, and the base class's
// result is passed on unchanged.
RC NumberElementTreeItem::setName(const QString &name)
{
    const RC rc = KindElementTreeItem::setName(name);
    refreshValueExpression();
    return rc;
}

void NumberElementTreeItem::refreshValueExpression()
{
    showValueExpression("lineEditNumberValue", "checkBoxNumberValueDerived", StructureElementNumberQueryValueExpression,
                        StructureElementNumberQueryValueExpressionDerived);
}

void NumberElementTreeItem::slotNumberValueDerivedChanged(bool derived)
{
    writeValueExpressionDerived("lineEditNumberValue", derived, StructureElementNumberSetValueExpressionDerived);
}

void NumberElementTreeItem::slotNumberTypeChanged(int index)
{
    const NUMBER_TYPE type = NUMBER_TYPE(index + 1);
    if (QComboBox *display = w<QComboBox>("comboBoxNumberDisplay")) {
        // This selection is not blocked: if the row changes, slotNumberDisplayChanged writes the
        // display of row 0 while the element still has its previous type. The type is stored last.
        if (type == NUMBER_FLOAT) display->setCurrentIndex(0);
        display->setEnabled(type != NUMBER_FLOAT);
    }
    CHECK_RC(StructureElementNumberSetType(element_, type));
}

void NumberElementTreeItem::slotNumberTypeDerivedChanged(bool derived)
{
    switchDerived(StructureElementNumberSetTypeDerived, derived);
}

void NumberElementTreeItem::slotNumberLengthChanged(const QString &text)
{
    writeLength("comboBoxNumberLenSize", "comboBoxNumberLenType", StructureElementNumberSetLength,
                StructureElementNumberSetLengthUnit, text);
}

void NumberElementTreeItem::slotNumberLengthTypeChanged(int index)
{
    changeLengthUnit("comboBoxNumberLenSize", LENGTH_UNIT(index), StructureElementNumberQueryLengthUnit,
                     StructureElementNumberSetLengthUnit);
}

void NumberElementTreeItem::slotNumberLengthDerivedChanged(bool derived)
{
    switchDerived(StructureElementNumberSetLengthDerived, derived);
}

void NumberElementTreeItem::slotNumberEndiannessChanged(int index)
{
    // Adds the 2 that refreshAll subtracts: rows 0 to 2 are the values 2 to 4.
    CHECK_RC(StructureElementNumberSetEndianess(element_, ENDIAN_TYPE(index + 2)));
}

void NumberElementTreeItem::slotNumberEndiannessDerivedChanged(bool derived)
{
    switchDerived(StructureElementNumberSetEndianessDerived, derived);
}

void NumberElementTreeItem::slotNumberSignedChanged(int index)
{
    CHECK_RC(StructureElementNumberSetSigned(element_, SIGNED_TYPE(index + 1)));
}

void NumberElementTreeItem::slotNumberSignedDerivedChanged(bool derived)
{
    switchDerived(StructureElementNumberSetSignedDerived, derived);
}

void NumberElementTreeItem::slotNumberDisplayChanged(int index)
{
    CHECK_RC(StructureElementNumberSetDisplay(element_, indexToDisplayType(index)));
    // The fixed values are written in the chosen display, so their texts have to be made anew: 16
    // turns from "16" into "0x10".
    fillFixedValuesTable();
}

void NumberElementTreeItem::slotNumberDisplayDerivedChanged(bool derived)
{
    switchDerived(StructureElementNumberSetDisplayDerived, derived);
}

void NumberElementTreeItem::slotNumberFixedValuesMustMatchChanged(bool mustMatch)
{
    CHECK_RC(StructureElementSetMustMatch(element_, mustMatch));
}

void NumberElementTreeItem::slotNumberMasksAdded()
{
    fillMasksTable();
}

// ---------------------------------------------------------------- offset

OffsetElementTreeItem::OffsetElementTreeItem(OptionsPanelWidgets *offset, OptionsPanelWidgets *repeat,
                                             OptionsPanelWidgets *common, STRUCTURE_ELEMENT *element,
                                             GrammarTreeModel *model)
    : KindElementTreeItem(offset, repeat, common, element, QStringLiteral(":/Images/StructureElementOffset.png"),
                          model)
{
}

void OffsetElementTreeItem::connectPanel()
{
    using Self = OffsetElementTreeItem;
    auto indexChanged = QOverload<int>::of(&QComboBox::currentIndexChanged);
    link<QComboBox>("comboBoxOffsetLenSize", &QComboBox::editTextChanged, &Self::slotOffsetLengthChanged);
    linkList(PropertyPanels::Offset, "comboBoxOffsetLenSize");
    link<QComboBox>("comboBoxOffsetLenType", indexChanged, &Self::slotOffsetLengthTypeChanged);
    link<QCheckBox>("checkBoxOffsetLengthDerived", &QCheckBox::toggled, &Self::slotOffsetLengthDerivedChanged);
    link<QComboBox>("comboBoxOffsetEndianness", indexChanged, &Self::slotOffsetEndiannessChanged);
    link<QCheckBox>("checkBoxEndiannessDerived", &QCheckBox::toggled, &Self::slotOffsetEndiannessDerivedChanged);
    link<QComboBox>("comboBoxOffsetStructure", indexChanged, &Self::slotOffsetStructureChanged);
    link<QComboBox>("comboBoxOffsetRelativeTo", indexChanged, &Self::slotOffsetRelativeToChanged);
    linkText(PropertyPanels::Offset, "lineEditOffsetAdditional");
    link<QCheckBox>("checkBoxOffsetAdditionalDerived", &QCheckBox::toggled, &Self::slotOffsetAdditionalDerivedChanged);
    link<QComboBox>("comboBoxOffsetDisplay", indexChanged, &Self::slotOffsetDisplayChanged);
    link<QCheckBox>("checkBoxOffsetDisplayDerived", &QCheckBox::toggled, &Self::slotOffsetDisplayDerivedChanged);
    link<QComboBox>("comboBoxOffsetRefSize", indexChanged, &Self::slotOffsetRefSizeChanged);
    link<QCheckBox>("checkBoxOffsetFollowNULLRef", &QCheckBox::toggled, &Self::slotOffsetFollowNULLRefChanged);
    linkText(PropertyPanels::Offset, "lineEditValue");
    link<QCheckBox>("checkBoxValueDerived", &QCheckBox::toggled, &Self::slotOffsetValueDerivedChanged);
}

// Rebuilds the list of structures and keeps the selection by its text, because row numbers shift
// when structures are added or removed. If no entry has the old text any more, findText gives -1
// and nothing is selected. The blocked signals keep the rebuild from changing the element's
// reference.
void OffsetElementTreeItem::slotBaseStructureCountChanged()
{
    QComboBox *list = w<QComboBox>("comboBoxOffsetStructure");
    if (!list || !model_) return;
    SignalBlocker blocker(list);
    const QString current = list->currentText();
    list->clear();
    model_->fillStructureCombo(list);
    list->setCurrentIndex(list->findText(current, Qt::MatchExactly));
}

// Fills a list of elements that an offset may refer to. The first entry stands for no element, and
// the slots write null for row 0; the other items carry their element's pointer as item data.
// After a failing query only the first entry is offered.
void OffsetElementTreeItem::fillCandidates(const char *name, const QString &first,
                                           RC (*query)(STRUCTURE_ELEMENT *, DYNAMIC_ARRAY *))
{
    QComboBox *list = w<QComboBox>(name);
    if (!list) return;
    SignalBlocker blocker(list);
    list->clear();
    list->addItem(first);
    DYNAMIC_ARRAY candidates;
    DynamicArrayInit(&candidates, sizeof(STRUCTURE_ELEMENT *));
    RC rc = query(element_, &candidates);
    if (rc != RC_SUCCESS) REPORT_RC(rc);
    auto **elements = static_cast<STRUCTURE_ELEMENT **>(candidates.data);
    for (uint64 index = 0; rc == RC_SUCCESS && index < candidates.count; index++) {
        HSTRING text = nullptr;
        StructureElementQueryName(elements[index], &text);
        list->addItem(QKorvanithString(text), QVariant::fromValue<void *>(elements[index]));
    }
    // Frees the array of pointers only. The elements themselves stay the grammar's, and the list
    // items go on pointing to them.
    DynamicArrayRelease(&candidates);
}

void OffsetElementTreeItem::selectElement(const char *name, STRUCTURE_ELEMENT *target)
{
    QComboBox *list = w<QComboBox>(name);
    if (!list) return;
    SelectListedElement(list, target);  // a failing name query is traced by the engine
}

// The refresh goes on past a failing query (the engine traces it).
void OffsetElementTreeItem::refreshAll()
{
    // The three lists are filled before anything is selected, because the selections further down
    // look for their entries in them. The fills run blocked, so emptying a list does not reset the
    // element's references.
    slotBaseStructureCountChanged();
    fillCandidates("comboBoxOffsetRefSize", tr("Size inside referenced structure"),
                   StructureElementOffsetQueryReferencedSizeCandidates);
    fillCandidates("comboBoxOffsetRelativeTo", tr("File Start"), StructureElementOffsetQueryRelativeToCandidates);
    const bool inherited = inherits();
    bool derived = false;
    StructureElementOffsetQueryLengthDerived(element_, &derived);
    showDerived("checkBoxOffsetLengthDerived", derived, inherited, {"comboBoxOffsetLenSize", "comboBoxOffsetLenType"});

    ENDIAN_TYPE endianness = ENDIAN_TYPE_BIG;
    StructureElementOffsetQueryEndianess(element_, &endianness);
    StructureElementOffsetQueryEndianessDerived(element_, &derived);
    if (QComboBox *list = w<QComboBox>("comboBoxOffsetEndianness")) {
        SignalBlocker blocker(list);
        list->setCurrentIndex(int(endianness) >= 2 && int(endianness) <= 4 ? int(endianness) - 2 : -1);
    }
    // As in the number panel, this box can be switched without a base element.
    showDerived("checkBoxEndiannessDerived", derived, true, {"comboBoxOffsetEndianness"});

    HSTRUCTURE structure = nullptr;
    StructureElementOffsetQueryReferencedStructure(element_, &structure);
    if (structure) {
        HSTRING name = nullptr;
        StructureQueryName(structure, &name);
        if (QComboBox *list = w<QComboBox>("comboBoxOffsetStructure")) {
            SignalBlocker blocker(list);
            list->setCurrentIndex(list->findText(QKorvanithString(name), Qt::MatchExactly));
        }
    }
    STRUCTURE_ELEMENT *target = nullptr;
    StructureElementOffsetQueryRelativeToElement(element_, &target);
    selectElement("comboBoxOffsetRelativeTo", target);

    int64 number = 0;
    HSTRING expression = nullptr;
    StructureElementOffsetQueryAdditionalOffset(element_, &number, &expression, nullptr);
    StructureElementOffsetQueryAdditionalOffsetDerived(element_, &derived);
    if (QLineEdit *field = w<QLineEdit>("lineEditOffsetAdditional")) {
        SignalBlocker blocker(field);
        const QString text = QKorvanithString(expression);
        // An expression wins over the number; without one, an additional offset of 16 shows as
        // "16" and none as "0".
        field->setText(!text.isEmpty() ? text : QString::number(number));
    }
    showDerived("checkBoxOffsetAdditionalDerived", derived, inherited, {"lineEditOffsetAdditional"});

    NUMBER_DISPLAY_TYPE display = NUMBER_DISPLAY_DECIMAL;
    StructureElementOffsetQueryDisplay(element_, &display);
    StructureElementOffsetQueryDisplayDerived(element_, &derived);
    // No display of its own anywhere (the file writes none for hexadecimal):
    // the results show such offsets in hexadecimal.
    if (int(display) == 0) display = NUMBER_DISPLAY_HEX;
    if (QComboBox *list = w<QComboBox>("comboBoxOffsetDisplay")) {
        SignalBlocker blocker(list);
        list->setCurrentIndex(displayTypeToIndex(display));
    }
    showDerived("checkBoxOffsetDisplayDerived", derived, inherited, {"comboBoxOffsetDisplay"});

    target = nullptr;
    StructureElementOffsetQueryReferencedSizeElement(element_, &target);
    selectElement("comboBoxOffsetRefSize", target);

    bool follow = true;
    StructureElementOffsetQueryFollowNullReference(element_, &follow);
    if (QCheckBox *box = w<QCheckBox>("checkBoxOffsetFollowNULLRef")) {
        SignalBlocker blocker(box);
        box->setChecked(follow);
    }
    // The edit mark is not cleared in this refresh, so a length or a value being typed stays
    // untouched. switchDerived and lengthWord clear it beforehand when those fields must be
    // refilled.
    refreshLength();
    refreshValueExpression();
}

void OffsetElementTreeItem::refreshLength()
{
    showLength("comboBoxOffsetLenSize", "comboBoxOffsetLenType", StructureElementOffsetQueryLength);
}

// Renames the element and then renews the placeholder of the value field, which shows the name
// while the field is empty.
RC OffsetElementTreeItem::setName(const QString &name)
{
    const RC rc = KindElementTreeItem::setName(name);
    refreshValueExpression();
    return rc;
}

void OffsetElementTreeItem::refreshValueExpression()
{
    showValueExpression("lineEditValue", "checkBoxValueDerived", StructureElementOffsetQueryValueExpression,
                        StructureElementOffsetQueryValueExpressionDerived);
}

void OffsetElementTreeItem::slotOffsetValueDerivedChanged(bool derived)
{
    writeValueExpressionDerived("lineEditValue", derived, StructureElementOffsetSetValueExpressionDerived);
}

void OffsetElementTreeItem::slotOffsetLengthChanged(const QString &text)
{
    writeLength("comboBoxOffsetLenSize", "comboBoxOffsetLenType", StructureElementOffsetSetLength,
                StructureElementSetLengthUnit, text);
}

void OffsetElementTreeItem::slotOffsetLengthTypeChanged(int index)
{
    changeLengthUnit("comboBoxOffsetLenSize", LENGTH_UNIT(index), StructureElementQueryLengthUnit,
                     StructureElementSetLengthUnit);
}

void OffsetElementTreeItem::slotOffsetLengthDerivedChanged(bool derived)
{
    switchDerived(StructureElementOffsetSetLengthDerived, derived);
}

void OffsetElementTreeItem::slotOffsetEndiannessChanged(int index)
{
    CHECK_RC(StructureElementOffsetSetEndianess(element_, ENDIAN_TYPE(index + 2)));
}

void OffsetElementTreeItem::slotOffsetEndiannessDerivedChanged(bool derived)
{
    switchDerived(StructureElementOffsetSetEndianessDerived, derived);
}

// The list's items carry the element that holds a structure, not the structure itself, so that is
// queried first. An index of -1 means that nothing is selected, and an item without data names no
// structure; neither changes the reference.
void OffsetElementTreeItem::slotOffsetStructureChanged(int index)
{
    QComboBox *list = w<QComboBox>("comboBoxOffsetStructure");
    if (!list || index < 0) return;
    auto *structureElement = static_cast<STRUCTURE_ELEMENT *>(list->itemData(index).value<void *>());
    if (!structureElement) return;
    HSTRUCTURE structure = nullptr;
    CHECK_RC(StructureElementStructureQueryStructure(structureElement, &structure));
    CHECK_RC(StructureElementOffsetSetReferencedStructure(element_, structure));
}

void OffsetElementTreeItem::slotOffsetRelativeToChanged(int index)
{
    QComboBox *list = w<QComboBox>("comboBoxOffsetRelativeTo");
    if (!list || index < 0) return;
    // Row 0 is "File Start" and is written as null; the rows after it carry their element in the
    // item data.
    auto *target = index == 0 ? nullptr : static_cast<STRUCTURE_ELEMENT *>(list->itemData(index).value<void *>());
    CHECK_RC(StructureElementOffsetSetRelativeToElement(element_, target));
}

void OffsetElementTreeItem::slotOffsetAdditionalDerivedChanged(bool derived)
{
    switchDerived(StructureElementOffsetSetAdditionalOffsetDerived, derived);
}

void OffsetElementTreeItem::slotOffsetDisplayChanged(int index)
{
    CHECK_RC(StructureElementOffsetSetDisplay(element_, indexToDisplayType(index)));
}

void OffsetElementTreeItem::slotOffsetDisplayDerivedChanged(bool derived)
{
    switchDerived(StructureElementOffsetSetDisplayDerived, derived);
}

void OffsetElementTreeItem::slotOffsetRefSizeChanged(int index)
{
    QComboBox *list = w<QComboBox>("comboBoxOffsetRefSize");
    if (!list || index < 0) return;
    // Row 0 stands for the size given inside the referenced structure and is written as null.
    auto *target = index == 0 ? nullptr : static_cast<STRUCTURE_ELEMENT *>(list->itemData(index).value<void *>());
    CHECK_RC(StructureElementOffsetSetReferencedSizeElement(element_, target));
}

void OffsetElementTreeItem::slotOffsetFollowNULLRefChanged(bool follow)
{
    CHECK_RC(StructureElementOffsetSetFollowNullReference(element_, follow));
}

// ---------------------------------------------------------------- binary

BinaryElementTreeItem::BinaryElementTreeItem(OptionsPanelWidgets *binary, OptionsPanelWidgets *repeat,
                                             OptionsPanelWidgets *common, STRUCTURE_ELEMENT *element,
                                             GrammarTreeModel *model)
    : KindElementTreeItem(binary, repeat, common, element, QStringLiteral(":/Images/StructureElementBinary.png"),
                          model)
{
}

void BinaryElementTreeItem::connectPanel()
{
    using Self = BinaryElementTreeItem;
    // currentTextChanged covers typing and choosing an entry alike, so both go through the same
    // checks in slotBinaryLengthEdited.
    link<QComboBox>("comboBoxBinaryLength", &QComboBox::currentTextChanged, &Self::slotBinaryLengthEdited);
    linkList(PropertyPanels::Binary, "comboBoxBinaryLength");
    link<QComboBox>("comboBoxBinaryLenFormat", QOverload<int>::of(&QComboBox::currentIndexChanged),
                    &Self::slotBinaryLengthTypeChanged);
    link<QCheckBox>("checkBoxBinaryLengthDerived", &QCheckBox::toggled, &Self::slotBinaryLengthDerivedChanged);
    link<QCheckBox>("checkBoxBinaryUnused", &QCheckBox::toggled, &Self::slotBinaryUnusedChanged);
    link<QCheckBox>("checkBoxBinaryUnusedDerived", &QCheckBox::toggled, &Self::slotBinaryUnusedDerivedChanged);
    link<QCheckBox>("checkBoxBinaryFixedValuesDerived", &QCheckBox::toggled,
                    &Self::slotBinaryFixedValuesDerivedChanged);
    linkCells(PropertyPanels::Binary, "tableWidgetBinaryFixedValues");
    link<QTableWidget>("tableWidgetBinaryFixedValues", &QTableWidget::itemSelectionChanged,
                       &Self::slotBinaryFixedValuesSelectionChanged);
    link<QPushButton>("pushButtonBinaryFixedValuesAdd", &QPushButton::clicked, &Self::slotBinaryFixedValuesAddClicked);
    link<QPushButton>("pushButtonBinaryFixedValuesDel", &QPushButton::clicked, &Self::slotBinaryFixedValuesDelClicked);
    link<QCheckBox>("checkBoxBinaryFixedValuesMustMatch", &QCheckBox::toggled,
                    &Self::slotBinaryFixedValuesMustMatchChanged);
}

// Fills the binary panel; a failing query ends the refresh there. The length is shown first and
// remembered at once, so that a refused word typed later can be undone. The edit mark is not
// consulted, so the length is replaced even while the user types in it.
void BinaryElementTreeItem::refreshAll()
{
    int64 number = 0;
    HSTRING expression = nullptr;
    LENGTH_UNIT unit = LENGTH_UNIT_BYTES;
    bool derived = false;
    CHECK_RC(StructureElementBinaryQueryLength(element_, &number, &expression, &unit));
    CHECK_RC(StructureElementBinaryQueryLengthDerived(element_, &derived));
    if (QComboBox *length = w<QComboBox>("comboBoxBinaryLength")) {
        SignalBlocker blocker(length);
        const QString text = QKorvanithString(expression);
        if (!text.isEmpty())
            length->setCurrentText(text);
        else if (number == -1)
            length->setCurrentIndex(0);
        else
            length->setCurrentText(QString::number(number));
    }
    if (QComboBox *units = w<QComboBox>("comboBoxBinaryLenFormat")) {
        SignalBlocker blocker(units);
        units->setCurrentIndex(int(unit));
    }
    showDerived("checkBoxBinaryLengthDerived", derived, inherits(), {"comboBoxBinaryLength", "comboBoxBinaryLenFormat"});
    // Taken after the length has been shown, so that slotBinaryLengthEdited can return to exactly
    // this state when it refuses a word.
    keepShownLength();
    bool unused = false;
    CHECK_RC(StructureElementQueryUnused(element_, &unused));
    CHECK_RC(StructureElementQueryUnusedDerived(element_, &derived));
    if (QCheckBox *box = w<QCheckBox>("checkBoxBinaryUnused")) {
        SignalBlocker blocker(box);
        box->setChecked(unused);
    }
    showDerived("checkBoxBinaryUnusedDerived", derived, inherits(), {"checkBoxBinaryUnused"});
    CHECK_RC(StructureElementQueryFixedValuesDerived(element_, &derived));
    // The whole group is locked while the values are derived, the buttons and the must-match box
    // included, and not just the table as in the number panel.
    showDerived("checkBoxBinaryFixedValuesDerived", derived, inherits(),
                {"pushButtonBinaryFixedValuesAdd", "pushButtonBinaryFixedValuesDel",
                 "checkBoxBinaryFixedValuesMustMatch", "tableWidgetBinaryFixedValues"});
    QTableWidget *table = w<QTableWidget>("tableWidgetBinaryFixedValues");
    fillFixedValues(table, HexValueText);
    bool mustMatch = false;
    CHECK_RC(StructureElementQueryMustMatch(element_, &mustMatch));
    if (QCheckBox *box = w<QCheckBox>("checkBoxBinaryFixedValuesMustMatch")) {
        SignalBlocker blocker(box);
        box->setChecked(mustMatch);
    }
    if (QPushButton *remove = w<QPushButton>("pushButtonBinaryFixedValuesDel"))
        remove->setEnabled(table && !table->selectedItems().isEmpty());
}

// Writes the length box at each change of its text. A refused word has already been dealt with by
// lengthWord, "remaining" is stored as a number, and other text is stored as an expression if the
// engine accepts it. Otherwise the element keeps its last length.
void BinaryElementTreeItem::slotBinaryLengthEdited(const QString &text)
{
    QComboBox *units = w<QComboBox>("comboBoxBinaryLenFormat");
    const int index = units ? units->currentIndex() : -1;
    // Only rows 0 and 1 are units. No selection, which gives -1, or a missing list leaves the unit
    // unspecified.
    const LENGTH_UNIT unit = index == 0 || index == 1 ? LENGTH_UNIT(index) : LENGTH_UNSPECIFIED;
    int64 word = 0;
    switch (lengthWord(w<QComboBox>("comboBoxBinaryLength"), text, {-1}, tr("binary element"), &word,
                       StructureElementBinarySetLength)) {
    case LengthWord::Refused: return;
    // Stored as -1 without a text; as a text it would be read as the name of a variable.
    case LengthWord::Taken: CHECK_RC(StructureElementBinarySetLength(element_, word, nullptr, unit)); return;
    case LengthWord::None: break;
    }
    if (!lengthTaken(text)) return;
    QKorvanithString length(text);
    CHECK_RC(StructureElementBinarySetLength(element_, 0, length.toHString(), unit));
}

void BinaryElementTreeItem::slotBinaryLengthTypeChanged(int)
{
    // The setter takes length and unit together, so a new unit is stored by committing the present
    // text again.
    if (QComboBox *length = w<QComboBox>("comboBoxBinaryLength")) slotBinaryLengthEdited(length->currentText());
}

void BinaryElementTreeItem::slotBinaryLengthDerivedChanged(bool derived)
{
    switchDerived(StructureElementBinarySetLengthDerived, derived);
}

void BinaryElementTreeItem::slotBinaryUnusedChanged(bool unused)
{
    CHECK_RC(StructureElementSetUnused(element_, unused));
}

void BinaryElementTreeItem::slotBinaryUnusedDerivedChanged(bool derived)
{
    switchDerived(StructureElementSetUnusedDerived, derived);
}

void BinaryElementTreeItem::slotBinaryFixedValuesDerivedChanged(bool derived)
{
    switchDerived(StructureElementSetFixedValuesDerived, derived);
}

void BinaryElementTreeItem::slotBinaryFixedValuesSelectionChanged()
{
    QTableWidget *table = w<QTableWidget>("tableWidgetBinaryFixedValues");
    // Deleting needs a row, so the button follows the selection. The slot also runs when a new row
    // is selected by slotBinaryFixedValuesAddClicked.
    if (QPushButton *remove = w<QPushButton>("pushButtonBinaryFixedValuesDel"))
        remove->setEnabled(table && !table->selectedItems().isEmpty());
}

void BinaryElementTreeItem::slotBinaryFixedValuesAddClicked()
{
    QTableWidget *table = w<QTableWidget>("tableWidgetBinaryFixedValues");
    if (!table) return;
    HVALUE value = nullptr;
    CHECK_RC(ValueCreate(&value));
    QKorvanithString name(QStringLiteral("<unnamed>"));
    // Each step runs only if the one before succeeded, and the result is checked only after the
    // value has been released. A CHECK_RC in between would return without the release.
    RC rc = ValueSetName(value, name.toHString());
    if (rc == RC_SUCCESS) rc = ValueSetBinary(value, nullptr, 0, 0);
    if (rc == RC_SUCCESS) rc = StructureElementAddFixedValue(element_, value);
    // The element holds its own reference.
    ValueDestroy(value);
    CHECK_RC(rc);
    // The cells pass through their commit: "0" is the byte 00.
    const int row = table->rowCount();
    table->insertRow(row);
    auto *nameCell = new QTableWidgetItem(QStringLiteral("<unnamed>"));
    // The handle is put into the cell before setItem, because setItem fires cellChanged and
    // rowValue then has to find the value. The pointer remains valid through the element's
    // reference.
    nameCell->setData(Qt::UserRole, QVariant::fromValue<void *>(value));
    table->setItem(row, 0, nameCell);
    table->setItem(row, 1, new QTableWidgetItem(QStringLiteral("0")));
    // Selecting the row enables the delete button through the selection slot, and the name is
    // opened for typing.
    table->selectRow(row);
    table->editItem(table->item(row, 0));
}

void BinaryElementTreeItem::slotBinaryFixedValuesDelClicked()
{
    QTableWidget *table = w<QTableWidget>("tableWidgetBinaryFixedValues");
    if (!table || table->currentRow() < 0) return;
    const int row = table->currentRow();
    table->removeRow(row);
    CHECK_RC(StructureElementRemoveFixedValueAtIndex(element_, row));
}

void BinaryElementTreeItem::slotBinaryFixedValuesMustMatchChanged(bool mustMatch)
{
    CHECK_RC(StructureElementSetMustMatch(element_, mustMatch));
}

// ---------------------------------------------------------------- string

StringElementTreeItem::StringElementTreeItem(OptionsPanelWidgets *string, OptionsPanelWidgets *repeat,
                                             OptionsPanelWidgets *common, STRUCTURE_ELEMENT *element,
                                             GrammarTreeModel *model)
    : KindElementTreeItem(string, repeat, common, element, QStringLiteral(":/Images/StructureElementString.png"),
                          model)
{
}

// Length and delimiter have no slot of their own here; linkText alone commits them. The type's
// slot also switches which of the two fields can be used.
void StringElementTreeItem::connectPanel()
{
    using Self = StringElementTreeItem;
    auto indexChanged = QOverload<int>::of(&QComboBox::currentIndexChanged);
    link<QComboBox>("comboBoxStringType", indexChanged, &Self::slotStringTypeChanged);
    link<QCheckBox>("checkBoxStringTypeDerived", &QCheckBox::toggled, &Self::slotStringTypeDerivedChanged);
    linkText(PropertyPanels::String, "lineEditStringLength");
    link<QCheckBox>("checkBoxStringLengthDerived", &QCheckBox::toggled, &Self::slotStringLengthDerivedChanged);
    link<QComboBox>("comboBoxStringEncoding", indexChanged, &Self::slotStringEncodingChanged);
    link<QCheckBox>("checkBoxStringEncodingDerived", &QCheckBox::toggled, &Self::slotStringEncodingDerivedChanged);
    linkText(PropertyPanels::String, "lineEditStringDelimiter");
    link<QCheckBox>("checkBoxStringDelimiterDerived", &QCheckBox::toggled, &Self::slotStringDelimiterDerivedChanged);
    link<QCheckBox>("checkBoxStringFixedDerived", &QCheckBox::toggled, &Self::slotStringFixedValuesDerivedChanged);
    link<QTableWidget>("tableWidgetStringFixed", &QTableWidget::itemSelectionChanged,
                       &Self::slotStringFixedValuesSelectionChanged);
    linkCells(PropertyPanels::String, "tableWidgetStringFixed");
    link<QCheckBox>("checkBoxStringFixedMustMatch", &QCheckBox::toggled, &Self::slotStringFixedValuesMustMatchChanged);
    link<QPushButton>("pushButtonStringFixedAdd", &QPushButton::clicked, &Self::slotStringFixedValuesAddClicked);
    link<QPushButton>("pushButtonStringFixedDel", &QPushButton::clicked, &Self::slotStringFixedValuesDelClicked);
}

// type is a value of STRING_LENGTH_TYPE, not a row of the list. A fixed or Pascal string uses the
// length field and a delimited one the delimiter field; a zero-terminated string uses neither.
void StringElementTreeItem::setFieldStates(int type)
{
    setFieldsEnabled({"lineEditStringLength"}, type == STRING_LENGTH_FIXED || type == STRING_LENGTH_PASCAL);
    setFieldsEnabled({"lineEditStringDelimiter"}, type == STRING_LENGTH_DELIMITER_TERMINATED);
}

// The refresh goes on past a failing query (the engine traces it).
void StringElementTreeItem::refreshAll()
{
    const bool inherited = inherits();
    STRING_LENGTH_TYPE type = STRING_LENGTH_FIXED;
    bool derived = false;
    StructureElementStringQueryType(element_, &type);
    StructureElementStringQueryTypeDerived(element_, &derived);
    if (QComboBox *list = w<QComboBox>("comboBoxStringType")) {
        SignalBlocker blocker(list);
        // Type 1 is row 0; slotStringTypeChanged adds the 1 again.
        list->setCurrentIndex(int(type) - 1);
    }
    showDerived("checkBoxStringTypeDerived", derived, inherited, {"comboBoxStringType"});

    int64 number = 0;
    HSTRING expression = nullptr;
    StructureElementStringQueryLength(element_, &number, &expression, nullptr);
    StructureElementStringQueryLengthDerived(element_, &derived);
    if (QLineEdit *length = w<QLineEdit>("lineEditStringLength")) {
        SignalBlocker blocker(length);
        const QString text = QKorvanithString(expression);
        // An expression is shown first. Without one, -1 gives "remaining", -2 gives "actual" and
        // 12 gives "12".
        length->setText(!text.isEmpty() ? text : lengthText(number, true));
    }
    showDerived("checkBoxStringLengthDerived", derived, inherited, {"lineEditStringLength"});

    const char *encoding = nullptr;
    StructureElementStringQueryEncoding(element_, &encoding);
    StructureElementStringQueryEncodingDerived(element_, &derived);
    if (QComboBox *list = w<QComboBox>("comboBoxStringEncoding")) {
        SignalBlocker blocker(list);
        const int found = encoding ? list->findText(QString::fromUtf8(encoding), Qt::MatchExactly) : -1;
        if (found >= 0) list->setCurrentIndex(found);
    }
    showDerived("checkBoxStringEncodingDerived", derived, true, {"comboBoxStringEncoding"});

    // The delimiter and its derived box show the element's whatever its
    // type: a string derived from it may take the delimiter for a type of its
    // own, and a save keeps it. Only a delimited string's field is editable.
    uint64 count = 0;
    const uint8 *bytes = nullptr;
    StructureElementStringQueryDelimiter(element_, &count, &bytes);
    StructureElementStringQueryDelimiterDerived(element_, &derived);
    QString text;
    // Two upper-case hex digits for each byte, without blanks: the bytes 13 and 10 give "0D0A".
    // The pointer is tested along with the count, so without bytes the field is empty.
    for (uint64 index = 0; bytes && index < count; index++)
        text += QStringLiteral("%1").arg(bytes[index], 2, 16, QLatin1Char('0')).toUpper();
    if (QLineEdit *delimiter = w<QLineEdit>("lineEditStringDelimiter")) {
        SignalBlocker blocker(delimiter);
        delimiter->setText(text);
    }
    showDerived("checkBoxStringDelimiterDerived", derived, inherited, {"lineEditStringDelimiter"});
    // These two locks have to follow the showDerived calls, which enable a field whenever its
    // value is not derived and know nothing of the string's type.
    if (type != STRING_LENGTH_DELIMITER_TERMINATED) setFieldsEnabled({"lineEditStringDelimiter"}, false);
    if (type == STRING_LENGTH_ZERO_TERMINATED || type == STRING_LENGTH_DELIMITER_TERMINATED)
        setFieldsEnabled({"lineEditStringLength"}, false);

    StructureElementQueryFixedValuesDerived(element_, &derived);
    showDerived("checkBoxStringFixedDerived", derived, inherited, {"tableWidgetStringFixed"});
    QTableWidget *table = w<QTableWidget>("tableWidgetStringFixed");
    fillFixedValues(table, StringValueText);
    // The refill has dropped the selection, so there is no row to delete until the user picks one.
    if (QPushButton *remove = w<QPushButton>("pushButtonStringFixedDel"))
        remove->setEnabled(table && !table->selectedItems().isEmpty());
    bool mustMatch = false;
    StructureElementQueryMustMatch(element_, &mustMatch);
    if (QCheckBox *box = w<QCheckBox>("checkBoxStringFixedMustMatch")) {
        SignalBlocker blocker(box);
        box->setChecked(mustMatch);
    }
}

void StringElementTreeItem::slotStringTypeChanged(int index)
{
    // The row is turned back into the type by adding 1. The fields are switched before the type is
    // stored, so they match the chosen entry at once.
    setFieldStates(index + 1);
    CHECK_RC(StructureElementStringSetType(element_, STRING_LENGTH_TYPE(index + 1)));
}

void StringElementTreeItem::slotStringTypeDerivedChanged(bool derived)
{
    switchDerived(StructureElementStringSetTypeDerived, derived);
}

void StringElementTreeItem::slotStringLengthDerivedChanged(bool derived)
{
    switchDerived(StructureElementStringSetLengthDerived, derived);
}

void StringElementTreeItem::slotStringEncodingChanged(int index)
{
    QComboBox *list = w<QComboBox>("comboBoxStringEncoding");
    if (!list || index < 0) return;
    // The encoding is stored by the entry's text, not by its row, so the list's entries have to be
    // names the engine knows. The UTF-8 copy lives until the call has returned.
    CHECK_RC(StructureElementStringSetEncoding(element_, list->itemText(index).toUtf8().constData()));
}

void StringElementTreeItem::slotStringEncodingDerivedChanged(bool derived)
{
    switchDerived(StructureElementStringSetEncodingDerived, derived);
}

void StringElementTreeItem::slotStringDelimiterDerivedChanged(bool derived)
{
    switchDerived(StructureElementStringSetDelimiterDerived, derived);
}

void StringElementTreeItem::slotStringFixedValuesDerivedChanged(bool derived)
{
    switchDerived(StructureElementSetFixedValuesDerived, derived);
}

void StringElementTreeItem::slotStringFixedValuesSelectionChanged()
{
    QTableWidget *table = w<QTableWidget>("tableWidgetStringFixed");
    if (QPushButton *remove = w<QPushButton>("pushButtonStringFixedDel"))
        remove->setEnabled(table && !table->selectedItems().isEmpty());
}

void StringElementTreeItem::slotStringFixedValuesAddClicked()
{
    QTableWidget *table = w<QTableWidget>("tableWidgetStringFixed");
    if (!table) return;
    HVALUE value = nullptr;
    CHECK_RC(ValueCreate(&value));
    QKorvanithString name(QStringLiteral("<unnamed>"));
    QKorvanithString text(QStringLiteral("<string>"));
    // The results are chained and checked after ValueDestroy, so the value is released whichever
    // step fails.
    RC rc = ValueSetName(value, name.toHString());
    if (rc == RC_SUCCESS) rc = ValueSetString(value, text.toHString());
    if (rc == RC_SUCCESS) rc = StructureElementAddFixedValue(element_, value);
    ValueDestroy(value);  // the element holds its own reference
    CHECK_RC(rc);
    const int row = table->rowCount();
    table->insertRow(row);
    auto *nameCell = new QTableWidgetItem(QStringLiteral("<unnamed>"));
    // Set before the cell enters the table: setItem fires cellChanged, and the value is looked up
    // through this cell. The two cells repeat the name and text that the value was just given.
    nameCell->setData(Qt::UserRole, QVariant::fromValue<void *>(value));
    table->setItem(row, 0, nameCell);
    table->setItem(row, 1, new QTableWidgetItem(QStringLiteral("<string>")));
    table->selectRow(row);
    table->editItem(table->item(row, 0));
}

void StringElementTreeItem::slotStringFixedValuesDelClicked()
{
    QTableWidget *table = w<QTableWidget>("tableWidgetStringFixed");
    if (!table || table->currentRow() < 0) return;
    const int row = table->currentRow();
    // The element is changed before the table. If it refuses, the row stays, and row numbers and
    // value indexes still match.
    CHECK_RC(StructureElementRemoveFixedValueAtIndex(element_, row));
    table->removeRow(row);
}

void StringElementTreeItem::slotStringFixedValuesMustMatchChanged(bool mustMatch)
{
    CHECK_RC(StructureElementSetMustMatch(element_, mustMatch));
}

// ---------------------------------------------------------------- script

ScriptElementTreeItem::ScriptElementTreeItem(OptionsPanelWidgets *script, OptionsPanelWidgets *repeat,
                                             OptionsPanelWidgets *common, STRUCTURE_ELEMENT *element,
                                             GrammarTreeModel *model)
    : KindElementTreeItem(script, repeat, common, element, QStringLiteral(":/Images/StructureElementScript.png"),
                          model)
{
}

// The order of the table is the order of the list's rows: Lua, Python, binary template. Any other
// index, -1 included, gives no engine. A further language needs an entry here and the bound of 3
// raised in this function and in languageToIndex.
SCRIPT_ENGINE_TYPE ScriptElementTreeItem::indexToLanguage(int index)
{
    static const SCRIPT_ENGINE_TYPE languages[] = {SCRIPT_ENGINE_LUA, SCRIPT_ENGINE_PYTHON,
                                                   SCRIPT_ENGINE_BINARY_TEMPLATE};
    return index >= 0 && index < 3 ? languages[index] : SCRIPT_ENGINE_NONE;
}

// Searches through indexToLanguage, so the two directions cannot disagree. A language without a
// row gives -1: the binary template is row 2, and no engine is -1.
int ScriptElementTreeItem::languageToIndex(SCRIPT_ENGINE_TYPE language)
{
    for (int index = 0; index < 3; index++)
        if (indexToLanguage(index) == language) return index;
    return -1;
}

// Besides connecting, this takes the snapshot that writeSource compares with. It therefore has to
// run at each attach and before the first keystroke. If one of the queries fails, nothing is
// connected and edits are not written.
void ScriptElementTreeItem::connectPanel()
{
    // The element as the panel is filled for it, before any edit.
    HSCRIPT script = nullptr;
    HSTRING source = nullptr;
    bool derived = false;
    CHECK_RC(StructureElementScriptQueryScript(element_, &script));
    CHECK_RC(StructureElementScriptQueryScriptDerived(element_, &derived));
    CHECK_RC(StructureElementScriptQuerySource(element_, &source));
    // True for an inherited script and for none at all. In both cases the first keystroke gives
    // the element a script that it did not have, and writeSource can take it away again.
    attachedWithoutOwnScript_ = derived || !script;
    // A copy, since the element's source changes with the keystrokes while this text has to stay
    // as it was.
    attachedSource_ = QKorvanithString(source);
    languageChosen_ = false;
    link<QComboBox>("comboBoxScriptLanguage", QOverload<int>::of(&QComboBox::currentIndexChanged),
                    &ScriptElementTreeItem::slotScriptLanguageChanged);
    // Every keystroke commits the source.
    if (QTextEdit *source = w<QTextEdit>("textEditScriptDescription")) {
        const FieldCommit *row = FieldCommitFor(PropertyPanels::Script, "textEditScriptDescription");
        kindConnections_ << connect(source, &QTextEdit::textChanged, this,
                                    [this, row, source] { commitField(row, source, source->toPlainText()); });
    }
}

void ScriptElementTreeItem::refreshAll()
{
    SCRIPT_ENGINE_TYPE language = SCRIPT_ENGINE_NONE;
    HSTRING source = nullptr;
    CHECK_RC(StructureElementScriptQueryLanguage(element_, &language));
    CHECK_RC(StructureElementScriptQuerySource(element_, &source));
    if (QComboBox *list = w<QComboBox>("comboBoxScriptLanguage")) {
        SignalBlocker blocker(list);
        if (languageToIndex(language) >= 0) list->setCurrentIndex(languageToIndex(language));
    }
    if (QTextEdit *text = w<QTextEdit>("textEditScriptDescription")) {
        // Unblocked, setPlainText would fire textChanged and commit the source, which gives an
        // inheriting element a script of its own merely by being shown.
        SignalBlocker blocker(text);
        text->setPlainText(QKorvanithString(source));
    }
}

// Turns an inherited script into a copy that belongs to the element, so that an edit of one half,
// source or language, keeps the other. It returns at once when the script is not derived.
void ScriptElementTreeItem::makeScriptOwn()
{
    bool derived = false;
    CHECK_RC(StructureElementScriptQueryScriptDerived(element_, &derived));
    if (!derived) return;
    SCRIPT_ENGINE_TYPE language = SCRIPT_ENGINE_NONE;
    HSTRING source = nullptr;
    // Both are read before anything is written: once the element has its own script, these queries
    // no longer answer for the inherited one.
    CHECK_RC(StructureElementScriptQueryLanguage(element_, &language));
    CHECK_RC(StructureElementScriptQuerySource(element_, &source));
    // The inherited source is copied before the element gets a script of its own.
    QKorvanithString text{QString(QKorvanithString(source))};
    CHECK_RC(StructureElementScriptSetSource(element_, text.toHString()));
    CHECK_RC(StructureElementScriptSetLanguage(element_, language));
}

void ScriptElementTreeItem::slotScriptLanguageChanged(int index)
{
    HGRAMMAR grammar = model_ ? model_->grammar() : nullptr;
    // One announcement for the whole edit, even when the script becomes own first.
    if (grammar) GrammarDisableChangeCallback(grammar);
    // From now on the script is the user's choice, so writeSource no longer removes it when the
    // source is typed back to the text first shown.
    languageChosen_ = true;
    makeScriptOwn();
    RC rc = StructureElementScriptSetLanguage(element_, indexToLanguage(index));
    // Traced without returning, because the change callback was disabled above and must be enabled
    // again on every path. The checks inside makeScriptOwn return only from that method.
    if (rc != RC_SUCCESS) REPORT_RC(rc);
    if (grammar) GrammarEnableChangeCallback(grammar, true);
}

// Stores the source at each keystroke, as one change for the grammar. Suppose the element inherits
// "x = 1": typing a blank behind it makes the script the element's own, and deleting the blank
// removes that script again. The result goes to the caller, and the callback is enabled again
// before the return.
RC ScriptElementTreeItem::writeSource(const QString &source)
{
    HGRAMMAR grammar = model_ ? model_->grammar() : nullptr;
    if (grammar) GrammarDisableChangeCallback(grammar);
    RC rc = RC_SUCCESS;
    // All three conditions are needed. An element that had its own script keeps it, a chosen
    // language is kept even with the old source, and any other text is an edit to be stored.
    if (attachedWithoutOwnScript_ && !languageChosen_ && source == attachedSource_) {
        // Typed back to what it showed: the script the keys made the
        // element's own goes again, and it inherits or has none as before.
        rc = StructureElementScriptSetScript(element_, nullptr);
    } else {
        makeScriptOwn();
        QKorvanithString text(source);
        rc = StructureElementScriptSetSource(element_, text.toHString());
    }
    if (grammar) GrammarEnableChangeCallback(grammar, true);
    return rc;
}

// ---------------------------------------------------------------- grammar reference

GrammarRefElementTreeItem::GrammarRefElementTreeItem(OptionsPanelWidgets *grammarRef, OptionsPanelWidgets *repeat,
                                                     OptionsPanelWidgets *common, STRUCTURE_ELEMENT *element,
                                                     GrammarTreeModel *model)
    : KindElementTreeItem(grammarRef, repeat, common, element,
                          QStringLiteral(":/Images/StructureElementStructRef.png"), model)
{
}

void GrammarRefElementTreeItem::connectPanel()
{
    using Self = GrammarRefElementTreeItem;
    linkText(PropertyPanels::GrammarRef, "lineEditGrammarRefFileName");
    link<QPushButton>("pushButtonGrammarRefSelect", &QPushButton::clicked, &Self::slotGrammarRefFileNameSelectClicked);
    linkText(PropertyPanels::GrammarRef, "lineEditGrammarRefUTI");
    linkText(PropertyPanels::GrammarRef, "lineEditGrammarRefExtension");
}

void GrammarRefElementTreeItem::refreshAll()
{
    struct Field {
        const char *name;
        RC (*query)(STRUCTURE_ELEMENT *, HSTRING *);
    };
    // Pairs each field with its query, so that the loop treats all three alike. The first failing
    // query ends the refresh, and the fields after it keep their text.
    const Field fields[] = {{"lineEditGrammarRefExtension", StructureElementGrammarRefQueryFileExtension},
                            {"lineEditGrammarRefUTI", StructureElementGrammarRefQueryUTI},
                            {"lineEditGrammarRefFileName", StructureElementGrammarRefQueryFileName}};
    for (const Field &field : fields) {
        HSTRING text = nullptr;
        CHECK_RC(field.query(element_, &text));
        if (QLineEdit *edit = w<QLineEdit>(field.name)) {
            SignalBlocker blocker(edit);
            edit->setText(QKorvanithString(text));
        }
    }
}

// A file in the grammar folder is named by its file name alone (the manager
// looks there), any other by its canonical path.
void GrammarRefElementTreeItem::slotGrammarRefFileNameSelectClicked()
{
    const QString folder = GrammarFolder::grammarsFolder().absolutePath();
    const QString chosen =
        Asker::current().openFileName(nullptr, tr("Select grammar"), folder, tr("Grammars (*.grammar)"));
    // An empty name means that the dialog was cancelled, and the reference stays as it is.
    if (chosen.isEmpty()) return;
    // The slash belongs to the comparison: with the folder /data/grammars, a file in
    // /data/grammars2 would otherwise pass for one inside it. A file elsewhere gets its canonical
    // path, with links and dots resolved.
    const QString name = chosen.startsWith(folder + QLatin1Char('/')) ? QFileInfo(chosen).fileName()
                                                                      : QFileInfo(chosen).canonicalFilePath();
    QKorvanithString text(name);
    CHECK_RC(StructureElementGrammarRefSetFileName(element_, text.toHString()));
    if (QLineEdit *edit = w<QLineEdit>("lineEditGrammarRefFileName")) {
        // The name has already been stored, so the field is only brought up to date and must not
        // commit it a second time.
        SignalBlocker blocker(edit);
        edit->setText(name);
    }
}

// ---------------------------------------------------------------- structure reference

StructRefElementTreeItem::StructRefElementTreeItem(OptionsPanelWidgets *structRef, OptionsPanelWidgets *repeat,
                                                   OptionsPanelWidgets *common, STRUCTURE_ELEMENT *element,
                                                   GrammarTreeModel *model)
    : KindElementTreeItem(structRef, repeat, common, element,
                          QStringLiteral(":/Images/StructureElementStructRef.png"), model)
{
}

void StructRefElementTreeItem::connectPanel()
{
    link<QComboBox>("comboBoxStructure", QOverload<int>::of(&QComboBox::currentIndexChanged),
                    &StructRefElementTreeItem::slotStructureRefChanged);
}

// Called when the set of structures changes and at the start of refreshAll. A selection whose text
// has vanished from the list becomes no selection, but the element's reference is not touched,
// because the signals are blocked.
void StructRefElementTreeItem::slotBaseStructureCountChanged()
{
    QComboBox *list = w<QComboBox>("comboBoxStructure");
    if (!list || !model_) return;
    SignalBlocker blocker(list);
    // The list keeps showing the referenced structure.
    const QString current = list->currentText();
    list->clear();
    model_->fillStructureCombo(list);
    list->setCurrentIndex(list->findText(current, Qt::MatchExactly));
}

void StructRefElementTreeItem::refreshAll()
{
    slotBaseStructureCountChanged();
    HSTRING name = nullptr;
    CHECK_RC(StructureElementStructureRefQueryReferencedStructureName(element_, &name));
    if (QComboBox *list = w<QComboBox>("comboBoxStructure")) {
        SignalBlocker blocker(list);
        // The name from the element decides, not the selection that the rebuild carried over,
        // which may still be that of another element. An unknown name selects nothing.
        list->setCurrentIndex(list->findText(QKorvanithString(name), Qt::MatchExactly));
    }
}

// Items carry the structure's element, from which the structure itself is queried. Without a
// selection or without item data there is nothing to refer to, and the old reference stays.
void StructRefElementTreeItem::slotStructureRefChanged(int index)
{
    QComboBox *list = w<QComboBox>("comboBoxStructure");
    if (!list || index < 0) return;
    auto *structureElement = static_cast<STRUCTURE_ELEMENT *>(list->itemData(index).value<void *>());
    if (!structureElement) return;
    HSTRUCTURE structure = nullptr;
    CHECK_RC(StructureElementStructureQueryStructure(structureElement, &structure));
    CHECK_RC(StructureElementStructureRefSetReferencedStructure(element_, structure));
}

// ---------------------------------------------------------------- custom

CustomElementTreeItem::CustomElementTreeItem(OptionsPanelWidgets *custom, OptionsPanelWidgets *repeat,
                                             OptionsPanelWidgets *common, STRUCTURE_ELEMENT *element,
                                             GrammarTreeModel *model)
    : KindElementTreeItem(custom, repeat, common, element, QStringLiteral(":/Images/StructureElementCustom.png"),
                          model)
{
}

void CustomElementTreeItem::connectPanel()
{
    using Self = CustomElementTreeItem;
    // textEdited fires for typing only, not for setText, so filling the field cannot reach this
    // slot. linkText adds the commit of the same field.
    link<QLineEdit>("lineEditLength", &QLineEdit::textEdited, &Self::slotLengthEdited);
    linkText(PropertyPanels::Custom, "lineEditLength");
    link<QComboBox>("comboBoxLengthUnit", QOverload<int>::of(&QComboBox::currentIndexChanged),
                    &Self::slotLengthUnitChanged);
    link<QCheckBox>("checkBoxLengthDerived", &QCheckBox::toggled, &Self::slotLengthDerivedChanged);
}

// Fills the custom panel. An element without a script gives an empty label. A failing query ends
// the refresh, so the length is remembered only when the whole panel was filled.
void CustomElementTreeItem::refreshAll()
{
    HSCRIPT script = nullptr;
    HSTRING scriptName = nullptr;
    CHECK_RC(StructureElementCustomQueryScript(element_, &script));
    if (script) CHECK_RC(ScriptQueryName(script, &scriptName));
    if (QLabel *label = w<QLabel>("labelScriptName")) label->setText(QKorvanithString(scriptName));
    int64 number = 0;
    HSTRING expression = nullptr;
    LENGTH_UNIT unit = LENGTH_UNIT_BYTES;
    bool derived = false;
    CHECK_RC(StructureElementQueryLength(element_, &number, &expression, &unit));
    CHECK_RC(StructureElementQueryLengthDerived(element_, &derived));
    if (QLineEdit *length = w<QLineEdit>("lineEditLength")) {
        SignalBlocker blocker(length);
        const QString text = QKorvanithString(expression);
        // -1 shows as "remaining", the one word that slotLengthEdited takes back; other numbers
        // show as digits.
        length->setText(!text.isEmpty() ? text : lengthText(number, false));
    }
    if (QComboBox *units = w<QComboBox>("comboBoxLengthUnit")) {
        SignalBlocker blocker(units);
        // The list has rows for the units 0 and 1. Another unit selects nothing, and
        // slotLengthEdited turns that -1 back into the unspecified unit.
        units->setCurrentIndex(int(unit) <= 1 ? int(unit) : -1);
    }
    showDerived("checkBoxLengthDerived", derived, inherits(), {"lineEditLength", "comboBoxLengthUnit"});
    keepShownLength();
}

// Follows the same path as the binary length: a refused word ends here, "remaining" becomes -1
// without a text, and anything else is stored as an expression once the engine accepts it. Until
// then the element keeps its former length.
void CustomElementTreeItem::slotLengthEdited(const QString &text)
{
    QComboBox *units = w<QComboBox>("comboBoxLengthUnit");
    const int index = units ? units->currentIndex() : -1;
    const LENGTH_UNIT unit = index == 0 || index == 1 ? LENGTH_UNIT(index) : LENGTH_UNSPECIFIED;
    int64 word = 0;
    switch (lengthWord(w<QLineEdit>("lineEditLength"), text, {-1}, tr("custom element"), &word,
                       StructureElementSetLength)) {
    case LengthWord::Refused: return;
    case LengthWord::Taken: CHECK_RC(StructureElementSetLength(element_, word, nullptr, unit)); return;
    case LengthWord::None: break;
    }
    if (!lengthTaken(text)) return;
    QKorvanithString length(text);
    CHECK_RC(StructureElementSetLength(element_, 0, length.toHString(), unit));
}

void CustomElementTreeItem::slotLengthUnitChanged(int)
{
    // Commits the present text again, since the setter takes the length together with its unit.
    // All checks on the text run again as well.
    if (QLineEdit *length = w<QLineEdit>("lineEditLength")) slotLengthEdited(length->text());
}

void CustomElementTreeItem::slotLengthDerivedChanged(bool derived)
{
    switchDerived(StructureElementSetLengthDerived, derived);
}
