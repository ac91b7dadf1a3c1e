/*
 * Drives the property panel of a structure through its real widgets and compares the result with
 * what the engine stores. The fixture attaches one tree item at a time to the shared panel. Edits
 * travel from a widget through the attached item into the grammar, whose change callback counts
 * them; changes made directly in the engine must travel back into the widgets. Boxes and colour
 * dialogs are answered by a scripted asker, which also records them. Attaching sets the counter to
 * zero, so a test counts only what happens after its last attach().
 */
#include <functional>

#include <QComboBox>
#include <QTest>

#include <gtest/gtest.h>

#include "QKorvanithString.h"
#include "QStringFactory.h"
#include "StructureTreeItem.h"
#include "grammar_fixture.h"
#include "qt_test_support.h"
#include "scripted_asker.h"

namespace {

// Counts the grammar's announcements after a change.
RC CountChange(HGRAMMAR, GRAMMAR_CHANGE_DATA *data, void *userData)
{
    if (!data->before) ++*static_cast<int *>(userData);
    return RC_SUCCESS;
}

// Types as a user would: the selection makes the new text replace the old, and Return finishes the
// edit. Typing an empty text would press no key and leave the old content, so that case deletes
// the selection instead.
void TypeInto(QLineEdit *field, const QString &text)
{
    field->selectAll();
    if (text.isEmpty())
        QTest::keyClick(field, Qt::Key_Delete);
    else
        QTest::keyClicks(field, text);
    QTest::keyClick(field, Qt::Key_Return);
}

// An edit of an editable list's text, finished (no completion of what is typed).
void Commit(QLineEdit *field, const QString &text)
{
    field->setText(text);
    // setText() clears the modified flag, so the flag has to be set after it for the text to pass
    // as edited by the user.
    field->setModified(true);
    Q_EMIT field->editingFinished();
}

void Choose(QComboBox *combo, int index)
{
    combo->setCurrentIndex(index);
    // Setting the index from code does not emit activated(), which Qt keeps for a choice by the
    // user, so the helper emits it itself.
    Q_EMIT combo->activated(index);
}

QString Text(HSTRING string) { return QKorvanithString(string); }

struct StructurePanel : public ::testing::Test {
    ScriptedAsker asker;  // boxes are answered, never shown
    GrammarHost host;
    HGRAMMAR grammar = nullptr;
    GrammarTreeModel *model = nullptr;
    StructureTreeItem *attached = nullptr;
    int changes = 0;

    void open(const char *file)
    {
        grammar = ReadGrammar(file);
        ASSERT_NE(nullptr, grammar);
        model = host.setGrammar(grammar);
        // The counter's address is the callback's user data, and TearDown() passes the same
        // function and address to remove it.
        GrammarAddChangeCallback(grammar, CountChange, &changes);
    }
    // Moves the shared panel to another structure; the index must belong to a structure's row. The
    // old item is detached first, which may still write an unfinished edit. The counter is cleared
    // last, so neither that write nor the filling of the widgets counts.
    StructureTreeItem *attach(const QModelIndex &index)
    {
        if (attached) attached->detachPanel();
        attached = qobject_cast<StructureTreeItem *>(model->itemForIndex(index));
        attached->attachPanel();
        changes = 0;
        return attached;
    }
    void TearDown() override
    {
        // Detaching can write a pending edit, so it comes first, while the callback, the model and
        // the grammar still exist.
        if (attached) attached->detachPanel();
        if (grammar) GrammarRemoveChangeCallback(grammar, CountChange, &changes);
        host.model.reset();
        if (grammar) GrammarDestroy(grammar, nullptr);
    }
    template <class T>
    T *w(const char *name)
    {
        return host.structureWidget<T>(name);
    }
};

TEST_F(StructurePanel, EachWidgetWritesItsSetting)
{
    // The edit works on widgets only, while the check asks the engine directly, so a value that
    // merely shows in the panel does not pass.
    struct Case {
        const char *what;
        std::function<void(StructurePanel &)> edit;
        std::function<void(HSTRUCTURE)> check;
    };
    // List entries stand for values by position: index 1 of the order list is Variable, index 2 of
    // the endianness list is Dynamic. Two cases do more than copy: " Type " is stored without its
    // outer blanks, and the box for enabled is the opposite of the stored disabled flag.
    const Case cases[] = {
        {"order Variable", [](StructurePanel &t) { Choose(t.w<QComboBox>("comboBoxElementOrder"), 1); },
         [](HSTRUCTURE s) { ORDER_TYPE o; StructureQueryOrder(s, &o); EXPECT_EQ(ORDER_TYPE_VARIABLE, o); }},
        {"endianness Dynamic", [](StructurePanel &t) { Choose(t.w<QComboBox>("comboBoxEndianness"), 2); },
         [](HSTRUCTURE s) { ENDIAN_TYPE e; StructureQueryDefaultEndianness(s, &e); EXPECT_EQ(ENDIAN_TYPE_DYNAMIC, e); }},
        {"signed Yes", [](StructurePanel &t) { Choose(t.w<QComboBox>("comboBoxSigned"), 1); },
         [](HSTRUCTURE s) { SIGNED_TYPE v; StructureQueryDefaultSigned(s, &v); EXPECT_EQ(SIGNED_TYPE_SIGNED, v); }},
        {"alignment 8", [](StructurePanel &t) { TypeInto(t.w<QLineEdit>("lineEditAlignment"), "8"); },
         [](HSTRUCTURE s) { uint64 a; StructureQueryAlignment(s, &a); EXPECT_EQ(8u, a); }},
        {"max Unlimited", [](StructurePanel &t) { Commit(t.w<QComboBox>("comboBoxMax")->lineEdit(), "Unlimited"); },
         [](HSTRUCTURE s) {
             int64 n = 0; HSTRING x = nullptr;
             StructureQueryRepeatMax(s, &n, &x, nullptr);
             // "Unlimited" is stored as the number -1 with no expression beside it; the word
             // itself must not end up as an expression.
             EXPECT_EQ(-1, n);
             EXPECT_EQ(nullptr, x);
         }},
        {"max expression",
         [](StructurePanel &t) { Commit(t.w<QComboBox>("comboBoxMax")->lineEdit(), "Length / 2"); },
         [](HSTRUCTURE s) { HSTRING x = nullptr; StructureQueryRepeatMax(s, nullptr, &x, nullptr); EXPECT_EQ("Length / 2", Text(x)); }},
        {"min 2", [](StructurePanel &t) { TypeInto(t.w<QComboBox>("comboBoxMin")->lineEdit(), "2"); },
         [](HSTRUCTURE s) { int64 n = 0; StructureQueryRepeatMin(s, &n, nullptr, nullptr); EXPECT_EQ(2, n); }},
        {"empty length", [](StructurePanel &t) { TypeInto(t.w<QLineEdit>("lineEditLength"), ""); },
         [](HSTRUCTURE s) {
             HSTRING x = nullptr; int64 n = 0;
             StructureQueryLength(s, &n, &x, nullptr, nullptr);
             // An emptied field removes the expression altogether, which the engine reports as a
             // null string.
             EXPECT_EQ(nullptr, x);
         }},
        {"value Type", [](StructurePanel &t) { TypeInto(t.w<QLineEdit>("lineEditValue"), " Type "); },
         [](HSTRUCTURE s) { HSTRING x = nullptr; StructureQueryValueExpression(s, &x); EXPECT_EQ("Type", Text(x)); }},
        {"debug", [](StructurePanel &t) { t.w<QCheckBox>("checkBoxDebug")->setChecked(true); },
         [](HSTRUCTURE s) { bool d = false; StructureQueryDebug(s, &d); EXPECT_TRUE(d); }},
        {"disabled", [](StructurePanel &t) { t.w<QCheckBox>("checkBoxEnabled")->setChecked(false); },
         [](HSTRUCTURE s) { bool d = false; StructureQueryDisabled(s, &d); EXPECT_TRUE(d); }},
        {"encoding", [](StructurePanel &t) {
             QComboBox *c = t.w<QComboBox>("comboBoxEncoding");
             Choose(c, c->findText("UTF-8"));
         },
         [](HSTRUCTURE s) { const char *e = nullptr; StructureQueryDefaultEncoding(s, &e); EXPECT_STREQ("UTF-8", e); }},
    };
    open("png.grammar");
    QModelIndex chunk = model->index(1, 0);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // All cases edit the same Chunk, so earlier settings stay in place, and each check reads
        // only its own. Attaching anew gives every case a freshly filled panel and a counter at
        // zero.
        StructureTreeItem *item = attach(chunk);
        c.edit(*this);
        c.check(item->structure());
        EXPECT_EQ(1, changes);  // one announcement per finished edit
    }
    // The disabled structure is drawn grey.
    EXPECT_EQ(QColor(Qt::darkGray), model->data(chunk, Qt::ForegroundRole).value<QColor>());
}

TEST_F(StructurePanel, FieldsFollowEngineChangesButNotTheFieldBeingEdited)
{
    open("png.grammar");
    StructureTreeItem *item = attach(model->index(1, 0));
    EXPECT_EQ("Length + 12", w<QLineEdit>("lineEditLength")->text());
    // Set behind the panel's back, without any widget: the attached item has to notice the change
    // and refresh the field.
    StructureSetAlignment(item->structure(), 16);
    EXPECT_EQ("16", w<QLineEdit>("lineEditAlignment")->text());
    StructureSetRepeatMax(item->structure(), -1, nullptr);
    EXPECT_EQ("Unlimited", w<QComboBox>("comboBoxMax")->currentText());
    StructureSetDefaultSigned(item->structure(), SIGNED_TYPE_SIGNED);
    EXPECT_EQ(1, w<QComboBox>("comboBoxSigned")->currentIndex());
    // Renaming with Return writes once; the field keeps what was typed.
    changes = 0;
    // Typed at the end of "Chunk", which gives "ChunkX". The single change counted afterwards
    // belongs to the whole edit, Return included.
    QTest::keyClicks(host.name, "X");
    QTest::keyClick(host.name, Qt::Key_Return);
    EXPECT_EQ(1, changes);
    EXPECT_EQ("ChunkX", item->name());
    EXPECT_EQ("ChunkX", host.name->text());
    // A refused name: the stored one shows again, and a box says why.
    host.name->selectAll();
    // IHDR is already the name of the structure in row 2, so this rename must be refused and the
    // field go back to "ChunkX".
    QTest::keyClicks(host.name, "IHDR");
    QTest::keyClick(host.name, Qt::Key_Return);
    EXPECT_EQ("ChunkX", item->name());
    EXPECT_EQ("ChunkX", host.name->text());
    ASSERT_FALSE(asker.asked.empty());
    EXPECT_EQ("Rename", asker.asked.back().title.toStdString());
    // Another row and back: the name field shows the attached item's name.
    attach(model->index(2, 0));
    EXPECT_EQ("IHDR", host.name->text());
    attach(model->index(1, 0));
    EXPECT_EQ("ChunkX", host.name->text());
}

TEST_F(StructurePanel, LeavingAFieldWithoutAnEditWritesNothing)
{
    open("png.grammar");
    StructureTreeItem *item = attach(model->index(1, 0));
    // A line edit also reports the end of editing when it merely loses the focus, so the signal
    // alone must not cause a write.
    for (const char *name : {"lineEditLength", "lineEditAlignment", "lineEditValue"}) Q_EMIT w<QLineEdit>(name)->editingFinished();
    Q_EMIT w<QComboBox>("comboBoxMin")->lineEdit()->editingFinished();
    Q_EMIT w<QComboBox>("comboBoxMax")->lineEdit()->editingFinished();
    Q_EMIT host.name->editingFinished();
    EXPECT_EQ(0, changes);
    HSTRING length = nullptr;
    StructureQueryLength(item->structure(), nullptr, &length, nullptr, nullptr);
    EXPECT_EQ("Length + 12", Text(length));
    // The description is written when editing ends, once.
    QTest::keyClicks(host.description, "Chunks");
    // Unlike the name, the description has not been finished with Return: the typed text is still
    // only in the widget, and detaching is what writes it.
    EXPECT_EQ(0, changes);
    item->detachPanel();
    // Keeps TearDown() from detaching the same item a second time.
    attached = nullptr;
    EXPECT_EQ(1, changes);
    HSTRING description = nullptr;
    StructureQueryDescription(item->structure(), &description);
    EXPECT_EQ("Chunks", Text(description));
}

TEST_F(StructurePanel, ARepeatCountThatDoesNotParseIsRefusedWithAMessage)
{
    // Hides the fixture's asker of the same name; the checks below read the list of this one.
    ScriptedAsker asker;
    open("png.grammar");
    StructureTreeItem *item = attach(model->index(1, 0));
    QComboBox *max = w<QComboBox>("comboBoxMax");
    Commit(max->lineEdit(), "1 +");
    ASSERT_GE(asker.asked.size(), 1u);
    EXPECT_EQ(Asker::Warning, asker.asked[0].kind);
    int64 number = 0;
    HSTRING text = nullptr;
    StructureQueryRepeatMax(item->structure(), &number, &text, nullptr);
    EXPECT_EQ(nullptr, text);
    // The field falls back to the stored maximum. Comparing it with the plain number works because
    // Chunk has a finite one; -1 would show as "Unlimited".
    EXPECT_EQ(QString::number(number), max->currentText());
    EXPECT_EQ(0, changes);
}

// The length words of strings and binaries are no structure length: a file
// keeps none for a structure, so the field refuses them and keeps the length.
TEST_F(StructurePanel, ALengthWordIsRefusedAndTheLengthKept)
{
    open("png.grammar");
    StructureTreeItem *item = attach(model->index(1, 0));
    for (const char *word : {"actual", "remaining"}) {
        SCOPED_TRACE(word);
        // A new asker for each word, so that exactly one box is expected each time instead of a
        // growing total.
        ScriptedAsker asker;
        changes = 0;
        TypeInto(w<QLineEdit>("lineEditLength"), word);
        ASSERT_EQ(1u, asker.asked.size());
        EXPECT_EQ(Asker::Warning, asker.asked[0].kind);
        HSTRING text = nullptr;
        StructureQueryLength(item->structure(), nullptr, &text, nullptr, nullptr);
        EXPECT_EQ("Length + 12", Text(text));
        EXPECT_EQ("Length + 12", w<QLineEdit>("lineEditLength")->text().toStdString());
        EXPECT_EQ(0, changes);
    }
}

TEST_F(StructurePanel, ListsAreRebuiltOnEveryAttachAndFollowTheStructure)
{
    open("every-attribute.grammar");
    QModelIndex main = model->index(0, 0), block = model->index(1, 0);
    // Goes back and forth between two structures so that entries left from an earlier attach would
    // make the lists longer than the counts checked below.
    attach(block);
    attach(main);
    attach(block);
    QComboBox *extends = w<QComboBox>("comboBoxExtends");
    QComboBox *encoding = w<QComboBox>("comboBoxEncoding");
    int32 candidates = 0;
    StructureQueryPossibleParentCount(attached->structure(), &candidates);
    EXPECT_EQ(candidates + 1, extends->count());
    EXPECT_EQ(QStringFactory().encodingNames().size(), encoding->count());
    EXPECT_EQ("Base", extends->currentText());
    EXPECT_TRUE(extends->isEnabled());
    // Block extends Base: its derived boxes switch; Main's cannot.
    QCheckBox *lengthDerived = w<QCheckBox>("checkBoxLengthDerived");
    EXPECT_TRUE(lengthDerived->isEnabled());
    lengthDerived->setChecked(true);
    // Taking the length from the parent locks the field, as its own text no longer decides; the
    // flag must reach the engine too.
    EXPECT_FALSE(w<QLineEdit>("lineEditLength")->isEnabled());
    bool derived = false;
    StructureQueryLengthDerived(attached->structure(), &derived);
    EXPECT_TRUE(derived);
    attach(main);
    EXPECT_FALSE(w<QCheckBox>("checkBoxLengthDerived")->isEnabled());
    EXPECT_EQ("Block", w<QComboBox>("comboBoxConsists")->currentText());
    // A nested structure cannot extend another; its repeat count may come
    // from the number before it.
    attach(model->index(12, 0, main));
    EXPECT_FALSE(w<QComboBox>("comboBoxExtends")->isEnabled());
    QComboBox *repeat = w<QComboBox>("comboBoxRepeat");
    ASSERT_GE(repeat->findText("Count"), 1);
    Choose(repeat, repeat->findText("Count"));
    STRUCTURE_ELEMENT *count = nullptr;
    StructureQueryRepeatCountElement(attached->structure(), &count);
    // The engine must hold the element in Main's first row, so the choice is compared by the
    // element's address and not by its name.
    EXPECT_EQ(model->itemForIndex(model->index(0, 0, main))->engineElement(), count);
    // A new top-level structure while attached: both lists fall back to "<none>".
    attach(block);
    int before = w<QComboBox>("comboBoxConsists")->count();
    model->addStructure();
    EXPECT_EQ(before + 1, w<QComboBox>("comboBoxConsists")->count());
    // Only the display falls back here. The structure still extends Base, as the next attach
    // shows.
    EXPECT_EQ(0, w<QComboBox>("comboBoxExtends")->currentIndex());
    attach(block);
    EXPECT_EQ("Base", w<QComboBox>("comboBoxExtends")->currentText());
    // Choosing "<none>" ends the inheritance.
    Choose(w<QComboBox>("comboBoxExtends"), 0);
    HSTRUCTURE base = nullptr;
    StructureQueryParent(attached->structure(), &base);
    EXPECT_EQ(nullptr, base);
}

// A repeat count taken from another structure is no candidate of the list:
// the list shows it all the same, by the element's name, and holds the very
// element, not a candidate of the same name; "<none>" takes it away.
TEST_F(StructurePanel, ARepeatCountFromAnotherStructureIsShownAndCanBeCleared)
{
    open("cross-repeat.grammar");
    const QModelIndex header = model->index(0, 0), record = model->index(1, 0), main = model->index(2, 0);
    // Header and Main each have a count element in their first row, so text cannot tell the two
    // apart. The tests below compare the engine pointers stored as the entries' data.
    STRUCTURE_ELEMENT *headerCount = model->itemForIndex(model->index(0, 0, header))->engineElement();
    STRUCTURE_ELEMENT *mainCount = model->itemForIndex(model->index(0, 0, main))->engineElement();
    for (const QModelIndex &index : {record, model->index(1, 0, main)}) {
        SCOPED_TRACE(index.parent().isValid() ? "Items" : "Record");
        attach(index);
        QComboBox *repeat = w<QComboBox>("comboBoxRepeat");
        EXPECT_EQ("count", repeat->currentText());
        EXPECT_EQ(static_cast<void *>(headerCount), repeat->currentData().value<void *>());
        EXPECT_TRUE(repeat->isEnabled());
    }
    // Items lists Main's count as a candidate besides Header's.
    QComboBox *repeat = w<QComboBox>("comboBoxRepeat");
    // The loop ended on Items, so the list is still the one of Items. It must offer Main's own
    // count besides the entry that shows Header's.
    EXPECT_GE(repeat->findData(QVariant::fromValue<void *>(mainCount)), 1);
    attach(record);
    repeat = w<QComboBox>("comboBoxRepeat");
    Choose(repeat, 0);
    STRUCTURE_ELEMENT *count = nullptr;
    StructureQueryRepeatCountElement(attached->structure(), &count);
    EXPECT_EQ(nullptr, count);
    EXPECT_EQ("<none>", repeat->currentText());
}

TEST_F(StructurePanel, ColoursComeFromTheColourDialog)
{
    ScriptedAsker asker;
    open("png.grammar");
    StructureTreeItem *item = attach(model->index(1, 0));
    EXPECT_TRUE(host.stroke->styleSheet().contains("#000000"));
    // A click on a disabled button does nothing in Qt, so the button is enabled by hand to be sure
    // the dialog is asked for.
    host.fill->setEnabled(true);
    host.fill->click();  // cancelled
    EXPECT_EQ(1, asker.colorDialogs);
    EXPECT_EQ(0, changes);
    // The asker had no colour to give for the first click, which counted as cancelled; this one is
    // handed out at the next click.
    asker.colors.push_back(QColor(255, 0, 0));
    host.stroke->setEnabled(true);
    host.stroke->click();
    const RGBCOLOR *colour = item->strokeColor();
    ASSERT_NE(nullptr, colour);
    // The engine keeps colour parts as fractions: 255 of the dialog becomes 1.0, and 0 stays 0.0.
    EXPECT_FLOAT_EQ(1.0f, colour->red);
    EXPECT_FLOAT_EQ(0.0f, colour->green);
    EXPECT_TRUE(host.stroke->styleSheet().contains("#ff0000"));
    // Choosing a colour makes it the structure's own, so the derived box goes off and the button
    // stays usable.
    EXPECT_FALSE(host.strokeDerived->isChecked());
    EXPECT_TRUE(host.stroke->isEnabled());
    // The derived box only switches the button.
    host.strokeDerived->setChecked(true);
    EXPECT_FALSE(host.stroke->isEnabled());
    // Still the one change from choosing red; neither the cancelled dialog nor the derived box
    // added another.
    EXPECT_EQ(1, changes);
}

}  // namespace
