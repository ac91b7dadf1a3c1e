/*
 * Works the element rows of the grammar tree through the property panel's widgets and compares
 * what the fields show with what the engine stores. A fixture test calls open() first, which reads
 * a grammar, builds the model and registers a change counter, and then attach(), which binds one
 * item to the shared fields. Edits go in as text plus the signals a user would cause, and the
 * engine is queried directly for the result. TearDown undoes the bindings before it destroys the
 * grammar. The display type test needs no fixture.
 */
#include <QTest>

#include <gtest/gtest.h>

#include "ElementTreeItem.h"
#include "QKorvanithString.h"
#include "StructureTreeItem.h"
#include "grammar_fixture.h"
#include "qt_test_support.h"
#include "scripted_asker.h"

namespace {

// Counts only calls whose before flag is clear, so a change announced both before and after adds
// one, not two. userData must point to an int.
RC CountChange(HGRAMMAR, GRAMMAR_CHANGE_DATA *data, void *userData)
{
    if (!data->before) ++*static_cast<int *>(userData);
    return RC_SUCCESS;
}

struct ElementPanel : public ::testing::Test {
    ScriptedAsker asker;  // boxes are answered, never shown
    GrammarHost host;
    HGRAMMAR grammar = nullptr;
    GrammarTreeModel *model = nullptr;
    ElementTreeItem *attached = nullptr;
    // Its address is registered with the grammar in open(), so TearDown must pass the same address
    // when it removes the callback.
    int changes = 0;

    void open(const char *file)
    {
        grammar = ReadGrammar(file);
        ASSERT_NE(nullptr, grammar);
        model = host.setGrammar(grammar);
        GrammarAddChangeCallback(grammar, CountChange, &changes);
    }
    // The old item is detached first, so that only one item at a time is bound to the shared
    // fields. The counter is cleared last, so nothing reported while switching items counts as an
    // edit of the test.
    ElementTreeItem *attach(const QModelIndex &index)
    {
        if (attached) attached->detachPanel();
        attached = qobject_cast<ElementTreeItem *>(model->itemForIndex(index));
        attached->attachPanel();
        changes = 0;
        return attached;
    }
    // The order matters: the item leaves the panel while the model still exists, the callback goes
    // while the grammar still exists, and the grammar is destroyed last. A test that detaches the
    // item or ends the model itself must set attached to null, or the item would be detached here
    // again.
    void TearDown() override
    {
        if (attached) attached->detachPanel();
        if (grammar) GrammarRemoveChangeCallback(grammar, CountChange, &changes);
        host.model.reset();
        if (grammar) GrammarDestroy(grammar, nullptr);
    }
    QLineEdit *minField() { return host.repeatWidget<QLineEdit>("lineEditRepeatMin"); }
};

// QLineEdit::setText clears the modified flag and emits no editingFinished, so both are supplied
// here, the flag after the text.
void Edit(QLineEdit *field, const QString &text)
{
    field->setText(text);
    field->setModified(true);
    Q_EMIT field->editingFinished();
}

TEST_F(ElementPanel, RepeatFieldsStoreNumbersAndExpressionsAndRefuseNonsense)
{
    ScriptedAsker asker;
    open("png.grammar");
    QModelIndex data = model->index(2, 0, model->index(1, 0));  // Chunk / Data
    ElementTreeItem *item = attach(data);
    STRUCTURE_ELEMENT *element = item->engineElement();
    struct Case {
        const char *typed;
        bool accepted;
        int64 number;      // stored number when accepted
        const char *text;  // stored expression when accepted, or null
    };
    const Case cases[] = {
        {"3", true, 3, nullptr},
        {"Length", true, 0, "Length"},
        {"abc +", false, 0, nullptr},
        {"2", true, 2, nullptr},
    };
    // What the element must still hold after a refusal. When "abc +" is refused, the row before it
    // has left lastText at "Length", so both the engine and the field must still give "Length".
    int64 lastNumber = 1;
    QString lastText;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.typed);
        asker.asked.clear();
        Edit(minField(), c.typed);
        // No row of the table expects -7, so a query that wrote nothing would fail the comparison
        // with 3 or 2.
        int64 number = -7;
        HSTRING text = nullptr;
        StructureElementQueryRepeatMin(element, &number, &text, nullptr);
        if (c.accepted) {
            EXPECT_TRUE(asker.asked.empty());
            if (c.text)
                EXPECT_EQ(c.text, QString(QKorvanithString(text)));
            else
                EXPECT_EQ(c.number, number);
            lastNumber = number;
            lastText = text ? QString(QKorvanithString(text)) : QString();
        } else {
            ASSERT_EQ(1u, asker.asked.size());
            EXPECT_EQ(Asker::Warning, asker.asked[0].kind);
            EXPECT_EQ(lastText, text ? QString(QKorvanithString(text)) : QString());
            EXPECT_EQ(lastText.isEmpty() ? QString::number(lastNumber) : lastText, minField()->text());
        }
    }
    // An expression shown in the field survives the focus merely leaving it.
    Edit(minField(), "Length");
    changes = 0;
    Q_EMIT minField()->editingFinished();
    EXPECT_EQ(0, changes);
    HSTRING text = nullptr;
    StructureElementQueryRepeatMin(element, nullptr, &text, nullptr);
    EXPECT_EQ("Length", QString(QKorvanithString(text)));
    // And shows again on the next attach.
    attach(model->index(0, 0, model->index(1, 0)));
    attach(data);
    EXPECT_EQ("Length", minField()->text());
}

TEST_F(ElementPanel, DerivedRepeatBoxesOnlyForInheritedElements)
{
    open("every-attribute.grammar");
    attach(model->index(0, 0, model->index(0, 0)));  // Main / Count
    EXPECT_FALSE(host.repeatWidget<QCheckBox>("checkBoxMinDerived")->isEnabled());
    EXPECT_FALSE(host.repeatWidget<QCheckBox>("checkBoxMaxDerived")->isEnabled());
    ElementTreeItem *bytes = attach(model->index(0, 0, model->index(1, 0)));  // Block / Bytes overrides Base's
    EXPECT_TRUE(bytes->inherits());
    QCheckBox *minDerived = host.repeatWidget<QCheckBox>("checkBoxMinDerived");
    EXPECT_TRUE(minDerived->isEnabled());
    // Switched rather than set, so the box changes whatever state the grammar gave it. The field
    // must then take input just when the value is not derived.
    minDerived->setChecked(!minDerived->isChecked());
    EXPECT_EQ(!minDerived->isChecked(), minField()->isEnabled());
}

TEST_F(ElementPanel, EnabledBoxAndNameFollowTheEngine)
{
    open("png.grammar");
    QModelIndex type = model->index(1, 0, model->index(1, 0));
    ElementTreeItem *item = attach(type);
    QCheckBox *enabled = host.repeatWidget<QCheckBox>("checkBoxEnabled");
    EXPECT_EQ(QColor(Qt::black), model->data(type, Qt::ForegroundRole).value<QColor>());
    enabled->setChecked(false);
    bool disabled = false;
    StructureElementQueryDisabled(item->engineElement(), &disabled);
    EXPECT_TRUE(disabled);
    EXPECT_FALSE(enabled->isChecked());
    EXPECT_EQ(QColor(Qt::darkGray), model->data(type, Qt::ForegroundRole).value<QColor>());
    // The grey must cover the whole row, so the second column is asked as well.
    EXPECT_EQ(QColor(Qt::darkGray), model->data(type.siblingAtColumn(1), Qt::ForegroundRole).value<QColor>());
    // A rename in the tree's editor reaches the name field.
    model->setData(type, "Kind", Qt::EditRole);
    EXPECT_EQ("Kind", host.name->text());
    // The description goes to the element when editing ends.
    QTest::keyClicks(host.description, "Four letters");
    // The typed text is looked for in the engine only after detaching, which ends the editing.
    // Clearing attached keeps TearDown from detaching a second time.
    item->detachPanel();
    attached = nullptr;
    HSTRING description = nullptr;
    StructureElementQueryDescription(item->engineElement(), &description);
    EXPECT_EQ("Four letters", QString(QKorvanithString(description)));
}

TEST(ElementTreeItem, DisplayTypesMapToListPositions)
{
    // Each pair is a display type and its list position. The types skip 2, so 2 is answered with
    // -1 just like 9, and positions outside the list, 7 and -1, give 0, which is none of the four
    // types.
    const std::pair<int, int> pairs[] = {{1, 0}, {3, 1}, {4, 2}, {5, 3}};
    for (auto pair : pairs) {
        EXPECT_EQ(pair.second, ElementTreeItem::displayTypeToIndex((NUMBER_DISPLAY_TYPE)pair.first));
        EXPECT_EQ(pair.first, (int)ElementTreeItem::indexToDisplayType(pair.second));
    }
    EXPECT_EQ(-1, ElementTreeItem::displayTypeToIndex((NUMBER_DISPLAY_TYPE)2));
    EXPECT_EQ(-1, ElementTreeItem::displayTypeToIndex((NUMBER_DISPLAY_TYPE)9));
    EXPECT_EQ(0, (int)ElementTreeItem::indexToDisplayType(7));
    EXPECT_EQ(0, (int)ElementTreeItem::indexToDisplayType(-1));
}

}  // namespace

namespace {

TEST_F(ElementPanel, ADescriptionTypedBeforeTheModelEndsGoesToTheAttachedElementOnly)
{
    open("png.grammar");
    QModelIndex chunk = model->index(1, 0);
    // Fetched without attaching its item: this neighbour must stay without a description.
    STRUCTURE_ELEMENT *length = model->itemForIndex(model->index(0, 0, chunk))->engineElement();
    STRUCTURE_ELEMENT *type = attach(model->index(1, 0, chunk))->engineElement();
    QTest::keyClicks(host.description, "Typed");
    // Cleared before the reset, so that TearDown does not use an item of a model that has ended.
    // The elements can still be queried afterwards because the grammar lives until TearDown.
    attached = nullptr;
    host.model.reset();  // the window closes with the item still attached
    HSTRING description = nullptr;
    StructureElementQueryDescription(type, &description);
    EXPECT_EQ("Typed", QString(QKorvanithString(description)));
    // Set back to null so the first element's text cannot pass for the second's.
    description = nullptr;
    StructureElementQueryDescription(length, &description);
    EXPECT_EQ("", QString(QKorvanithString(description)));
}

}  // namespace
