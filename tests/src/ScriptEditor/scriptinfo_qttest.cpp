// The script information dialog: the fields it shows, what OK stores and
// signals, and the name check the editor gives it.
#include <QComboBox>
#include <QLineEdit>
#include <QSignalSpy>
#include <QTextEdit>

#include <gtest/gtest.h>

#include "QKorvanithString.h"
#include "ScriptInfo.h"
#include "qt_test_support.h"
#include "scripted_asker.h"
#include "ui_ScriptInfo.h"

namespace {

// A snapshot of one script's stored values. It does not follow later changes, so tests call Read
// again after each step.
struct Fields {
    QString name;
    SCRIPT_ENGINE_TYPE language;
    SCRIPT_TYPE type;
    QString description;
    QString source;
};

// Asks the script itself and not the dialog's widgets, so a comparison shows what was really
// stored. A failed query marks the test as failed, but the remaining fields are still read.
Fields Read(HSCRIPT script)
{
    // The braces zero the two enums, so they hold a defined value even if their query fails.
    Fields fields{};
    // One handle variable serves three queries; each text is converted before the next query
    // overwrites it.
    HSTRING text = nullptr;
    EXPECT_EQ(RC_SUCCESS, ScriptQueryName(script, &text));
    fields.name = QKorvanithString(text);
    EXPECT_EQ(RC_SUCCESS, ScriptQueryLanguage(script, &fields.language));
    EXPECT_EQ(RC_SUCCESS, ScriptQueryType(script, &fields.type));
    EXPECT_EQ(RC_SUCCESS, ScriptQueryDescription(script, &text));
    fields.description = QKorvanithString(text);
    EXPECT_EQ(RC_SUCCESS, ScriptQuerySource(script, &text));
    fields.source = QKorvanithString(text);
    return fields;
}

// Makes a script with name, language and type set, but no description or source. The caller
// destroys it. The checks are EXPECT because ASSERT returns without a value and cannot be used in
// a function that returns one.
HSCRIPT Script(const char *name, SCRIPT_ENGINE_TYPE language, SCRIPT_TYPE type)
{
    HSCRIPT script = nullptr;
    EXPECT_EQ(RC_SUCCESS, ScriptCreate(&script));
    QKorvanithString text(QString::fromUtf8(name));
    EXPECT_EQ(RC_SUCCESS, ScriptSetName(script, text.toHString()));
    EXPECT_EQ(RC_SUCCESS, ScriptSetLanguage(script, language));
    EXPECT_EQ(RC_SUCCESS, ScriptSetType(script, type));
    return script;
}

}  // namespace

TEST(ScriptInfo, NewScriptTakesTheFieldsAndTheTemplateSource)
{
    ScriptInfo dialog(nullptr, nullptr);
    QSignalSpy added(&dialog, &ScriptInfo::sigScriptAdded);
    // The address of this local gives a unique non-null handle, and the test compares it only by
    // address with what the signal carries.
    int grammar = 0;
    dialog.setGrammar(reinterpret_cast<HGRAMMAR>(&grammar));
    dialog.setScript(nullptr);
    dialog.setNewScript(true);
    dialog.setFixedType(SCRIPT_TYPE_NONE);
    // A new script of free kind starts as a Python data-type script.
    EXPECT_EQ(QStringLiteral("Python"), dialog.form()->languageComboBox->currentText());
    EXPECT_EQ(QStringLiteral("Data Type"), dialog.form()->typeComboBox->currentText());
    EXPECT_TRUE(dialog.form()->typeComboBox->isEnabled());

    // The name mixes a Latin-1 letter with a character outside Latin-1, so a narrowing conversion
    // on the way to the script would show up. The line break in the description is checked in the
    // same way.
    dialog.form()->nameLineEdit->setText(QStringLiteral("Zähler ✓"));
    dialog.form()->languageComboBox->setCurrentText(QStringLiteral("Lua"));
    dialog.form()->typeComboBox->setCurrentText(QStringLiteral("Process Results"));
    dialog.form()->descriptionTextEdit->setPlainText(QStringLiteral("Counts\nresults"));
    dialog.slotOkClicked();
    // Has to be an ASSERT, since the next lines index into the recorded signal.
    ASSERT_EQ(1, added.size());
    HSCRIPT script = added[0][0].value<HSCRIPT>();
    EXPECT_EQ(reinterpret_cast<HGRAMMAR>(&grammar), added[0][1].value<HGRAMMAR>());
    const Fields fields = Read(script);
    EXPECT_EQ(QStringLiteral("Zähler ✓"), fields.name);
    EXPECT_EQ(SCRIPT_ENGINE_LUA, fields.language);
    EXPECT_EQ(SCRIPT_TYPE_PROCESS_RESULTS, fields.type);
    EXPECT_EQ(QStringLiteral("Counts\nresults"), fields.description);
    // The template's source only, not its name.
    EXPECT_TRUE(fields.source.startsWith(QStringLiteral("-- Called once before the first result.")));
    // OK also ends the new-script state of the dialog.
    EXPECT_FALSE(dialog.isNewScript());
    ScriptDestroy(script);
}

TEST(ScriptInfo, FixedKindsAndTheKindsWithoutAnItem)
{
    ScriptInfo dialog(nullptr, nullptr);
    // A fixed kind selects its item and locks the box; SCRIPT_TYPE_NONE further down unlocks it
    // again.
    dialog.setFixedType(SCRIPT_TYPE_SELECTION);
    EXPECT_FALSE(dialog.form()->typeComboBox->isEnabled());
    EXPECT_EQ(QStringLiteral("Selection"), dialog.form()->typeComboBox->currentText());
    // Element has no item: it shows, and becomes, a data type.
    dialog.setFixedType(SCRIPT_TYPE_ELEMENT);
    EXPECT_EQ(QStringLiteral("Data Type"), dialog.form()->typeComboBox->currentText());
    dialog.setFixedType(SCRIPT_TYPE_NONE);
    EXPECT_TRUE(dialog.form()->typeComboBox->isEnabled());
    // The round trip over 0 to 5 also proves that the six types differ: if two indexes gave the
    // same type, one of them would come back wrong.
    for (int index = 0; index < 6; index++) EXPECT_EQ(index, ScriptInfo::indexForType(ScriptInfo::typeForIndex(index)));
    // Index 6 is one past the last item and gives the value that setFixedType takes as a free
    // choice.
    EXPECT_EQ(SCRIPT_TYPE_NONE, ScriptInfo::typeForIndex(6));
}

TEST(ScriptInfo, EditingStoresTheFieldsAndKeepsBinaryTemplates)
{
    // The language the script starts with, the text the box shows for it, and the language
    // expected after OK.
    struct Case {
        SCRIPT_ENGINE_TYPE language;
        const char *shown;
        SCRIPT_ENGINE_TYPE stored;
    };
    // The last row is the special one: the box shows Python for a binary template, yet an OK with
    // the box untouched must leave the stored language alone. Storing the shown text blindly would
    // turn the script into Python.
    const Case cases[] = {
        {SCRIPT_ENGINE_LUA, "Lua", SCRIPT_ENGINE_LUA},
        {SCRIPT_ENGINE_PYTHON, "Python", SCRIPT_ENGINE_PYTHON},
        {SCRIPT_ENGINE_BINARY_TEMPLATE, "Python", SCRIPT_ENGINE_BINARY_TEMPLATE},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.language);
        HSCRIPT script = Script("Old", c.language, SCRIPT_TYPE_FILE);
        // Each row gets its own script, dialog and spies, so the signal counts start at zero.
        ScriptInfo dialog(nullptr, nullptr);
        QSignalSpy edited(&dialog, &ScriptInfo::sigScriptEdited);
        QSignalSpy added(&dialog, &ScriptInfo::sigScriptAdded);
        dialog.setScript(script);
        dialog.setNewScript(false);
        EXPECT_EQ(QStringLiteral("Old"), dialog.form()->nameLineEdit->text());
        EXPECT_EQ(QString::fromLatin1(c.shown), dialog.form()->languageComboBox->currentText());
        EXPECT_EQ(QStringLiteral("File"), dialog.form()->typeComboBox->currentText());
        // Unchanged fields still report an edit.
        dialog.slotOkClicked();
        EXPECT_EQ(1, edited.size());
        EXPECT_EQ(c.stored, Read(script).language);
        dialog.form()->nameLineEdit->setText(QStringLiteral("New"));
        // The same dialog takes a second OK, so the count goes from 1 to 2, while the other spy
        // proves that no edit is announced as an added script.
        dialog.slotOkClicked();
        EXPECT_EQ(QStringLiteral("New"), Read(script).name);
        EXPECT_EQ(2, edited.size());
        EXPECT_EQ(0, added.size());
        // Cancel stores nothing.
        dialog.form()->nameLineEdit->setText(QStringLiteral("Cancelled"));
        // The field now says "Cancelled", but the script must still have the name from the last
        // OK.
        dialog.slotCancelClicked();
        EXPECT_EQ(QStringLiteral("New"), Read(script).name);
        ScriptDestroy(script);
    }
}

TEST(ScriptInfo, RefusedNamesKeepTheDialogOpenAndStoreNothing)
{
    ScriptedAsker asker;
    HSCRIPT script = Script("Keep", SCRIPT_ENGINE_LUA, SCRIPT_TYPE_GENERIC);
    ScriptInfo dialog(nullptr, nullptr);
    QSignalSpy edited(&dialog, &ScriptInfo::sigScriptEdited);
    // The check returns the message to show, or an empty string to accept: "a/b" gives "no
    // slashes", "ab" gives an empty one.
    dialog.setNameCheck([](const QString &name) {
        return name.contains(QLatin1Char('/')) ? QStringLiteral("no slashes") : QString();
    });
    dialog.setScript(script);
    dialog.setNewScript(false);
    // Needed for the visibility checks: a dialog that was never shown is not visible, so the final
    // check would pass without OK closing anything.
    dialog.show();
    dialog.form()->nameLineEdit->setText(QStringLiteral("a/b"));
    dialog.slotOkClicked();
    EXPECT_TRUE(dialog.isVisible());
    EXPECT_EQ(0, edited.size());
    EXPECT_EQ(QStringLiteral("Keep"), Read(script).name);
    ASSERT_EQ(1u, asker.asked.size());
    EXPECT_EQ(QStringLiteral("no slashes"), asker.asked[0].text);
    // A refusal is not final: the corrected name goes through in the same dialog. The count of 1
    // afterwards belongs to this OK alone.
    dialog.form()->nameLineEdit->setText(QStringLiteral("ab"));
    dialog.slotOkClicked();
    EXPECT_FALSE(dialog.isVisible());
    EXPECT_EQ(1, edited.size());
    EXPECT_EQ(QStringLiteral("ab"), Read(script).name);
    ScriptDestroy(script);
}
