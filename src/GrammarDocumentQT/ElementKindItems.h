// The tree items of the element kinds with panels of their own: each fills
// its kind's shared panel from the element while it is attached and writes
// every edit back through one engine setter. Only the attached item is
// connected to the panel's widgets.
#ifndef GRAMMARDOCUMENTQT_ELEMENTKINDITEMS_H
#define GRAMMARDOCUMENTQT_ELEMENTKINDITEMS_H

#include "ElementTreeItem.h"
#include "koexpeval.h"
#include "value.h"

class QComboBox;
class QLineEdit;
class QTableWidget;

// Base of the kind items: the kind's widget record and the connections
// made while attached.
class KindElementTreeItem : public ElementTreeItem
{
    Q_OBJECT
public:
    KindElementTreeItem(OptionsPanelWidgets *kindWidgets, OptionsPanelWidgets *repeatWidgets,
                        OptionsPanelWidgets *common, STRUCTURE_ELEMENT *element, const QString &iconPath,
                        GrammarTreeModel *model);
    void attachPanel() override;
    void detachPanel() override;
    void refreshPanel() override
    {
        ElementTreeItem::refreshPanel();
        refreshAll();
    }

    // Length entries offered for each unit (numbers and offsets).
    static QStringList lengthEntries(LENGTH_UNIT unit);

    // The length words of a grammar file: "remaining" (the space left, -1)
    // and "actual" (a string's length as read, -2).
    enum class LengthWord { None, Taken, Refused };
    using LengthSetter = RC (*)(STRUCTURE_ELEMENT *, int64, HSTRING, LENGTH_UNIT);
    // Whether text is a length word. One of the numbers in allowed is given
    // in *number; another is refused, *why saying why in words that name the kind.
    static LengthWord judgeLengthWord(const QString &text, std::initializer_list<int64> allowed, const QString &kind,
                                      int64 *number, QString *why);
    // Puts back the element's own length as the panel last showed it, before
    // the keystrokes of an edit wrote theirs with setLength.
    void putBackShownLength(LengthSetter setLength);

protected:
    // Makes the kind's connections (kept for detachPanel) and fills the panel.
    virtual void connectPanel() = 0;
    virtual void refreshAll() = 0;
    template <class W>
    W *w(const char *name) const
    {
        return kindWidgets_ ? kindWidgets_->get<W>(QString::fromLatin1(name)) : nullptr;
    }
    template <class W, class Signal, class Slot>
    void link(const char *name, Signal signal, Slot slot)
    {
        using Receiver = typename QtPrivate::FunctionPointer<Slot>::Object;
        if (W *widget = w<W>(name))
            kindConnections_ << connect(widget, signal, static_cast<Receiver *>(this), slot);
    }
    // A line edit of the kind panel (place), committed by its row (linkTextField).
    void linkText(int place, const char *name);
    // An editable list of the kind panel whose typed text is committed by its row.
    void linkList(int place, const char *name);
    // A table of the kind panel whose cells are committed by their rows (commitCell).
    void linkCells(int place, const char *name);
    // A derived box and the fields it governs.
    void showDerived(const char *box, bool derived, bool enabled, std::initializer_list<const char *> fields);
    void setFieldsEnabled(std::initializer_list<const char *> fields, bool enabled);
    // The element's fixed values: name (with the value as user data) and text.
    void fillFixedValues(QTableWidget *table, QString (*text)(HVALUE));
    // The value handle kept in the row's name cell, or null.
    static HVALUE rowValue(QTableWidget *table, int row);
    // Keyboard focus: the kind panel's chain between the Repeat panel's
    // maximum derived box and its "Enabled" box, the order they stand in.
    void placeFocusChain();

    // Length and unit of numbers and offsets.
    using LengthQuery = RC (*)(STRUCTURE_ELEMENT *, int64 *, HSTRING *, HEXPEVAL *, LENGTH_UNIT *);
    // The length text (expression, else the number, "1" below 1) and the unit.
    void showLength(const char *lengthList, const char *unitList, LengthQuery query);
    // A unit chosen in the list: the length list offers the unit's entries
    // and the engine converts the length (its announcement shows it).
    void changeLengthUnit(const char *lengthList, LENGTH_UNIT unit, RC (*queryUnit)(STRUCTURE_ELEMENT *, LENGTH_UNIT *),
                          RC (*setUnit)(STRUCTURE_ELEMENT *, LENGTH_UNIT));
    // A length typed into the length list, in the unit the unit list shows.
    void writeLength(const char *lengthList, const char *unitList,
                     RC (*setLength)(STRUCTURE_ELEMENT *, int64, HSTRING, LENGTH_UNIT),
                     RC (*setUnit)(STRUCTURE_ELEMENT *, LENGTH_UNIT), const QString &text);
    // A length word typed key by key (judgeLengthWord): one refused says why
    // in a box, the keys before the word wrote their texts with
    // keystrokesWrittenWith, and the length the panel showed before them comes back.
    LengthWord lengthWord(QWidget *field, const QString &text, std::initializer_list<int64> allowed,
                          const QString &kind, int64 *number, LengthSetter keystrokesWrittenWith);
    // Typed key by key, a length is written where the engine takes it: a text
    // it refuses may be one that the next key completes.
    bool lengthTaken(const QString &text);
    // Keeps the element's own length as the panel shows it now, for a refused
    // word to put back; called where the panel is filled, not while typing.
    void keepShownLength();
    // The element's own length as the panel last showed it, before the
    // keystrokes of an edit wrote theirs.
    struct ShownLength {
        bool taken = false, own = false;
        int64 number = 0;
        QString text;
        LENGTH_UNIT unit = LENGTH_UNIT_BYTES;
    };
    ShownLength shownLength_;
    // The number of a length as a grammar file holds it: a word or the count.
    static QString lengthText(int64 number, bool actualWord);
    // The entries of unit; length edits meanwhile are ignored.
    void replaceLengthEntries(QComboBox *lengthList, LENGTH_UNIT unit);
    bool rebuildingLengthList_ = false;

    // The value expression of numbers and offsets (widgets hidden by the loader).
    void showValueExpression(const char *field, const char *derivedBox, RC (*query)(STRUCTURE_ELEMENT *, HEXPEVAL *),
                             RC (*queryDerived)(STRUCTURE_ELEMENT *, bool *));
    // A derived box switched: the element inherits again, or takes what is in
    // effect as its own; the whole panel shows what is now in effect, since
    // other settings (a float's display, a string's length field) follow it.
    void switchDerived(RC (*set)(STRUCTURE_ELEMENT *, bool), bool derived);
    void writeValueExpressionDerived(const char *field, bool derived, RC (*set)(STRUCTURE_ELEMENT *, bool));

    OptionsPanelWidgets *kindWidgets_;
    QVector<QMetaObject::Connection> kindConnections_;
};

class NumberElementTreeItem : public KindElementTreeItem
{
    Q_OBJECT
public:
    NumberElementTreeItem(OptionsPanelWidgets *number, OptionsPanelWidgets *repeat, OptionsPanelWidgets *common,
                          STRUCTURE_ELEMENT *element, GrammarTreeModel *model);
    void refreshLength() override;
    RC setName(const QString &name) override;
    void refreshValueExpression();
    // A fixed value of the number in its display; empty for a display the
    // number list cannot show (the exponent display).
    static QString fixedValueText(STRUCTURE_ELEMENT *element, HVALUE value);

public Q_SLOTS:
    void slotNumberTypeChanged(int index);
    void slotNumberTypeDerivedChanged(bool derived);
    void slotNumberLengthChanged(const QString &text);
    void slotNumberLengthTypeChanged(int index);
    void slotNumberLengthDerivedChanged(bool derived);
    void slotNumberEndiannessChanged(int index);
    void slotNumberEndiannessDerivedChanged(bool derived);
    void slotNumberSignedChanged(int index);
    void slotNumberSignedDerivedChanged(bool derived);
    void slotNumberDisplayChanged(int index);
    void slotNumberDisplayDerivedChanged(bool derived);
    void slotNumberMinValueDerivedChanged(bool derived);
    void slotNumberMaxValueDerivedChanged(bool derived);
    void slotNumberValueDerivedChanged(bool derived);
    void slotNumberFixedValuesDerivedChanged(bool derived);
    void slotNumberFixedValuesAddClicked();
    void slotNumberFixedValuesDelClicked();
    void slotNumberFixedValuesMustMatchChanged(bool mustMatch);
    void slotNumberMasksDelClicked();
    void slotNumberMasksAdded();
    void numberUIEnableDisable();

protected:
    void connectPanel() override;
    void refreshAll() override;

private:
    void fillMasksTable();
    void fillFixedValuesTable();
    void refreshLimit(bool minimum, bool inherited);
};

class OffsetElementTreeItem : public KindElementTreeItem
{
    Q_OBJECT
public:
    OffsetElementTreeItem(OptionsPanelWidgets *offset, OptionsPanelWidgets *repeat, OptionsPanelWidgets *common,
                          STRUCTURE_ELEMENT *element, GrammarTreeModel *model);
    void refreshLength() override;
    RC setName(const QString &name) override;
    void refreshValueExpression();

public Q_SLOTS:
    void slotBaseStructureCountChanged() override;
    void slotOffsetLengthChanged(const QString &text);
    void slotOffsetLengthTypeChanged(int index);
    void slotOffsetLengthDerivedChanged(bool derived);
    void slotOffsetEndiannessChanged(int index);
    void slotOffsetEndiannessDerivedChanged(bool derived);
    void slotOffsetStructureChanged(int index);
    void slotOffsetRelativeToChanged(int index);
    void slotOffsetAdditionalDerivedChanged(bool derived);
    void slotOffsetDisplayChanged(int index);
    void slotOffsetDisplayDerivedChanged(bool derived);
    void slotOffsetRefSizeChanged(int index);
    void slotOffsetFollowNULLRefChanged(bool follow);
    void slotOffsetValueDerivedChanged(bool derived);

protected:
    void connectPanel() override;
    void refreshAll() override;

private:
    // Entry 0 (no element) and one entry per candidate the query gives.
    void fillCandidates(const char *list, const QString &first, RC (*query)(STRUCTURE_ELEMENT *, DYNAMIC_ARRAY *));
    void selectElement(const char *list, STRUCTURE_ELEMENT *target);
};

class BinaryElementTreeItem : public KindElementTreeItem
{
    Q_OBJECT
public:
    BinaryElementTreeItem(OptionsPanelWidgets *binary, OptionsPanelWidgets *repeat, OptionsPanelWidgets *common,
                          STRUCTURE_ELEMENT *element, GrammarTreeModel *model);

public Q_SLOTS:
    void slotBinaryLengthEdited(const QString &text);
    void slotBinaryLengthTypeChanged(int index);
    void slotBinaryLengthDerivedChanged(bool derived);
    void slotBinaryUnusedChanged(bool unused);
    void slotBinaryUnusedDerivedChanged(bool derived);
    void slotBinaryFixedValuesMustMatchChanged(bool mustMatch);
    void slotBinaryFixedValuesDerivedChanged(bool derived);
    void slotBinaryFixedValuesSelectionChanged();
    void slotBinaryFixedValuesAddClicked();
    void slotBinaryFixedValuesDelClicked();

protected:
    void connectPanel() override;
    void refreshAll() override;
};

class StringElementTreeItem : public KindElementTreeItem
{
    Q_OBJECT
public:
    StringElementTreeItem(OptionsPanelWidgets *string, OptionsPanelWidgets *repeat, OptionsPanelWidgets *common,
                          STRUCTURE_ELEMENT *element, GrammarTreeModel *model);

public Q_SLOTS:
    void slotStringTypeChanged(int index);
    void slotStringTypeDerivedChanged(bool derived);
    void slotStringLengthDerivedChanged(bool derived);
    void slotStringEncodingChanged(int index);
    void slotStringEncodingDerivedChanged(bool derived);
    void slotStringDelimiterDerivedChanged(bool derived);
    void slotStringFixedValuesMustMatchChanged(bool mustMatch);
    void slotStringFixedValuesDerivedChanged(bool derived);
    void slotStringFixedValuesSelectionChanged();
    void slotStringFixedValuesAddClicked();
    void slotStringFixedValuesDelClicked();

protected:
    void connectPanel() override;
    void refreshAll() override;

private:
    void setFieldStates(int type);
};

class ScriptElementTreeItem : public KindElementTreeItem
{
    Q_OBJECT
public:
    ScriptElementTreeItem(OptionsPanelWidgets *script, OptionsPanelWidgets *repeat, OptionsPanelWidgets *common,
                          STRUCTURE_ELEMENT *element, GrammarTreeModel *model);

    static SCRIPT_ENGINE_TYPE indexToLanguage(int index);
    static int languageToIndex(SCRIPT_ENGINE_TYPE language);
    // Sets the element's source; typed back to what the panel showed of an
    // element without a script of its own, it has none again.
    RC writeSource(const QString &text);

public Q_SLOTS:
    void slotScriptLanguageChanged(int index);

protected:
    void connectPanel() override;
    void refreshAll() override;

private:
    // An inherited script becomes the element's own (with the inherited
    // language and source) before it is changed.
    void makeScriptOwn();
    // Whether the element had a script of its own when the panel was filled
    // for it, the source it showed, and whether a language was chosen since.
    bool attachedWithoutOwnScript_ = false;
    QString attachedSource_;
    bool languageChosen_ = false;
};

class GrammarRefElementTreeItem : public KindElementTreeItem
{
    Q_OBJECT
public:
    GrammarRefElementTreeItem(OptionsPanelWidgets *grammarRef, OptionsPanelWidgets *repeat,
                              OptionsPanelWidgets *common, STRUCTURE_ELEMENT *element, GrammarTreeModel *model);

public Q_SLOTS:
    void slotGrammarRefFileNameSelectClicked();

protected:
    void connectPanel() override;
    void refreshAll() override;
};

class StructRefElementTreeItem : public KindElementTreeItem
{
    Q_OBJECT
public:
    StructRefElementTreeItem(OptionsPanelWidgets *structRef, OptionsPanelWidgets *repeat,
                             OptionsPanelWidgets *common, STRUCTURE_ELEMENT *element, GrammarTreeModel *model);

public Q_SLOTS:
    void slotBaseStructureCountChanged() override;
    void slotStructureRefChanged(int index);

protected:
    void connectPanel() override;
    void refreshAll() override;
};

class CustomElementTreeItem : public KindElementTreeItem
{
    Q_OBJECT
public:
    CustomElementTreeItem(OptionsPanelWidgets *custom, OptionsPanelWidgets *repeat, OptionsPanelWidgets *common,
                          STRUCTURE_ELEMENT *element, GrammarTreeModel *model);

public Q_SLOTS:
    void slotLengthEdited(const QString &text);
    void slotLengthUnitChanged(int index);
    void slotLengthDerivedChanged(bool derived);

protected:
    void connectPanel() override;
    void refreshAll() override;
};

// The texts the binary and string fixed-value cells show of a value: its
// bytes in upper-case hexadecimal, its text.
QString HexValueText(HVALUE value);
QString StringValueText(HVALUE value);

#endif
