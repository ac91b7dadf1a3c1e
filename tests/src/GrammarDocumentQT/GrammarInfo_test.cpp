/*
 * Drives the grammar info dialog without a user: a test hands it a grammar, edits its child
 * widgets, calls the OK or Cancel slot directly and reads the result back through the engine's own
 * queries. setGrammar fills the fields and drops unsaved edits, slotInfoOK writes them back,
 * slotInfoCancel leaves the grammar alone. The fixture owns the grammar handle, and the dialog
 * works on that same handle. Checking the engine as well as the widgets shows whether an edit was
 * really stored.
 */
#include <QCheckBox>
#include <QComboBox>
#include <QSignalSpy>
#include <QTextEdit>

#include <gtest/gtest.h>

#include "FieldCommits.h"
#include "GrammarInfo.h"
#include "QKorvanithString.h"
#include "grammar_fixture.h"
#include "scripted_asker.h"
#include "structure.h"

namespace {

// Turns a query with an out parameter into a value an EXPECT can compare. The return code is
// dropped, so a query that writes nothing leaves the null handle it started with.
QString Queried(RC (*query)(HGRAMMAR, HSTRING *), HGRAMMAR grammar)
{
    HSTRING text = nullptr;
    query(grammar, &text);
    return QKorvanithString(text);
}

struct InfoDialog : public ::testing::Test {
    QWidget parent;
    // Declared after parent because its initializer takes the parent's address, and members are
    // built in order of declaration.
    GrammarInfo *dialog = new GrammarInfo(&parent);
    HGRAMMAR grammar = nullptr;
    // Finds a child by both type and object name, and gives null if either differs. The refusal
    // test relies on that to tell a line edit from a text edit.
    template <class T>
    T *w(const char *name)
    {
        return dialog->findChild<T *>(name);
    }
    void TearDown() override
    {
        if (grammar) GrammarDestroy(grammar, nullptr);
    }
};

TEST_F(InfoDialog, FillsFromTheGrammarAndWritesEveryFieldOnOK)
{
    grammar = ReadGrammar("png.grammar");
    ASSERT_NE(nullptr, grammar);
    dialog->setGrammar(grammar);
    EXPECT_EQ("PNG images", w<QLineEdit>("lineEditName")->text());
    EXPECT_EQ("Byteloupe tests", w<QLineEdit>("lineEditAuthor")->text());
    EXPECT_EQ("public.png", w<QLineEdit>("lineEditUTI")->text());
    EXPECT_EQ("png, apng", w<QLineEdit>("lineEditExtension")->text());
    EXPECT_TRUE(w<QCheckBox>("checkBoxGrammarComplete")->isChecked());
    QComboBox *start = w<QComboBox>("comboBoxStart");
    // Fatal on a mismatch, since index 2 is selected below and must exist.
    ASSERT_EQ(3, start->count());
    EXPECT_EQ("PNG file", start->currentText());

    QStringList named;
    // Checks the handle at the moment of the signal. The lambda holds locals by reference, so the
    // signal must not fire after this body ends.
    QObject::connect(dialog, &GrammarInfo::sigGrammarNameChanged, [&](HGRAMMAR g, const QString &n) {
        EXPECT_EQ(grammar, g);
        named << n;
    });
    QSignalSpy bold(dialog, &GrammarInfo::sigSetStartStructureBold);
    // Tags and an ampersand would come back changed if the description were stored or loaded as
    // HTML.
    const QString html = "<b>bold</b> & <i>not</i>";
    w<QLineEdit>("lineEditName")->setText("Pictures");
    w<QTextEdit>("textEditDescription")->setPlainText(html);
    w<QLineEdit>("lineEditEmail")->setText("me@example.org");
    start->setCurrentIndex(2);
    w<QCheckBox>("checkBoxGrammarComplete")->setChecked(false);
    dialog->slotInfoOK();
    EXPECT_EQ("Pictures", Queried(GrammarQueryName, grammar));
    EXPECT_EQ(html, Queried(GrammarQueryDescription, grammar));
    EXPECT_EQ("me@example.org", Queried(GrammarQueryEmail, grammar));
    EXPECT_EQ("IHDR", Queried(GrammarQueryStartNodeName, grammar));
    // Starts as true, so the false expected below has to come from the query.
    bool complete = true;
    GrammarQueryComplete(grammar, &complete);
    EXPECT_FALSE(complete);
    ASSERT_EQ(1, named.count());
    EXPECT_EQ("Pictures", named[0]);
    EXPECT_EQ(1, bold.count());
    // The description comes back as it was typed, not as markup.
    dialog->setGrammar(grammar);
    EXPECT_EQ(html, w<QTextEdit>("textEditDescription")->toPlainText());
    // OK without a change still tells the window.
    dialog->slotInfoOK();
    EXPECT_EQ(2, named.count());
    EXPECT_EQ(2, bold.count());
}

TEST_F(InfoDialog, CancelWritesNothing)
{
    grammar = ReadGrammar("png.grammar");
    dialog->setGrammar(grammar);
    w<QLineEdit>("lineEditName")->setText("Changed");
    w<QComboBox>("comboBoxStart")->setCurrentIndex(1);
    dialog->slotInfoCancel();
    EXPECT_EQ("PNG images", Queried(GrammarQueryName, grammar));
    EXPECT_EQ("PNG file", Queried(GrammarQueryStartNodeName, grammar));
    // Reopening shows the grammar, not the abandoned edit.
    dialog->setGrammar(grammar);
    EXPECT_EQ("PNG images", w<QLineEdit>("lineEditName")->text());
}

TEST_F(InfoDialog, EmptyGrammarAndUnresolvedStartName)
{
    ASSERT_EQ(RC_SUCCESS, GrammarCreate(&grammar, nullptr, 0, "test"));
    dialog->setGrammar(grammar);
    EXPECT_EQ(0, w<QComboBox>("comboBoxStart")->count());
    dialog->slotInfoOK();
    HSTRUCTURE start = nullptr;
    // With an empty combo there is no structure to choose, so OK must leave the start node unset.
    GrammarQueryStartNode(grammar, &start);
    EXPECT_EQ(nullptr, start);

    // Two structures and a start name that names neither: the first is offered.
    for (const char *name : {"First", "Second"}) {
        HSTRUCTURE structure = nullptr;
        StructureCreate(&structure, grammar, "test", nullptr);
        QKorvanithString text{QString(name)};
        StructureSetName(structure, text.toHString());
        GrammarAddNode(grammar, structure);
        // Gives up only the loop's own handle: the combo still lists the structure afterwards, so
        // the grammar keeps what was added.
        StructureDestroy(structure, nullptr);
    }
    QKorvanithString missing(QStringLiteral("Elsewhere"));
    GrammarSetStartNodeName(grammar, missing.toHString());
    dialog->setGrammar(grammar);
    EXPECT_EQ("First", w<QComboBox>("comboBoxStart")->currentText());
    dialog->slotInfoOK();
    // OK stores the offered choice, so the name that matched nothing is replaced.
    EXPECT_EQ("First", Queried(GrammarQueryStartNodeName, grammar));
}

// Each text of the dialog's table rows, given a character a grammar file
// cannot hold: one box in the engine's words, the field shows the text kept,
// nothing is written and the dialog stays open. The MIME type, which the
// file does not hold, takes nothing.
TEST_F(InfoDialog, ATextTheFileCannotHoldIsRefusedOnceAndNothingIsWritten)
{
    ScriptedAsker asker;
    grammar = ReadGrammar("png.grammar");
    ASSERT_NE(nullptr, grammar);
    QSignalSpy named(dialog, &GrammarInfo::sigGrammarNameChanged);
    int rows = 0;
    for (const FieldCommit &row : FieldCommits()) {
        if (row.place != FieldCommit::InfoDialog) continue;
        SCOPED_TRACE(row.widget);
        auto *field = w<QLineEdit>(row.widget);
        auto *box = w<QTextEdit>(row.widget);  // the description
        ASSERT_TRUE(field || box);
        auto text = [&] { return field ? field->text() : box->toPlainText(); };
        // Reloads for each row, which clears the edits the previous refusal left in the widgets.
        dialog->setGrammar(grammar);
        dialog->show();
        // A row without a setting has to be a read-only line edit. It is skipped before the
        // counter, so the 6 below counts writable rows only.
        if (!row.setting) {
            EXPECT_TRUE(field && field->isReadOnly());
            continue;
        }
        rows++;
        const QString kept = text();
        asker.asked.clear();
        // This text is valid, so finding no email in the grammar afterwards proves that one bad
        // field holds back the others too.
        w<QLineEdit>("lineEditEmail")->setText("someone@example.org");  // an edit beside the refused one
        if (field)
            field->setText(QStringLiteral("a\x01b"));
        else
            box->setPlainText(QStringLiteral("a\x01b"));
        dialog->slotInfoOK();
        ASSERT_EQ(1u, asker.asked.size());
        EXPECT_TRUE(asker.asked[0].text.contains("character")) << asker.asked[0].text.toStdString();
        EXPECT_EQ(kept, text());
        EXPECT_TRUE(dialog->isVisible());
        EXPECT_EQ("", Queried(GrammarQueryEmail, grammar).toStdString());
    }
    EXPECT_EQ(6, rows);
    EXPECT_EQ(0, named.count());
    // What the file holds is taken.
    dialog->setGrammar(grammar);
    w<QLineEdit>("lineEditAuthor")->setText(QStringLiteral("Ann"));
    dialog->slotInfoOK();
    // The box from the last refused row may still be in the list, so one entry is allowed; a
    // second would mean that "Ann" was refused.
    EXPECT_TRUE(asker.asked.size() <= 1u);
    EXPECT_EQ("Ann", Queried(GrammarQueryAuthor, grammar));
    EXPECT_FALSE(dialog->isVisible());
}

}  // namespace
