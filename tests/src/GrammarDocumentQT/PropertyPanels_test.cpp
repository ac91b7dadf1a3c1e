/*
 * Loads the property panels from their forms and checks what the rest of the program relies on
 * finding in them. The tests compare each panel's widget bundle with its list of names, and its
 * text fields with the table that says how they are committed. They also cover which stack holds a
 * panel, which widgets stay hidden and what happens when a form is missing. The panels come from a
 * host that has been given a grammar, so setGrammar() precedes any look at them except in the test
 * of the missing form, which calls the loader directly.
 */
#include <QComboBox>
#include <QLineEdit>
#include <QTableWidget>
#include <QTextEdit>
#include <QStackedWidget>

#include <gtest/gtest.h>

#include "FieldCommits.h"
#include "QStringFactory.h"
#include "grammar_fixture.h"
#include "qt_test_support.h"

namespace {

// The loops below cover just what is listed here, so a new panel has to be added by hand. If it is
// left out but has rows in the table of commits, the totals of fields and rows no longer agree.
const PropertyPanels::Panel kAllPanels[] = {
    PropertyPanels::Repeat, PropertyPanels::Structure, PropertyPanels::Binary, PropertyPanels::Custom,
    PropertyPanels::Script, PropertyPanels::GrammarRef, PropertyPanels::Number, PropertyPanels::Offset,
    PropertyPanels::String, PropertyPanels::StructRef};

TEST(PropertyPanels, EveryPanelLoadsWithEveryBundleWidget)
{
    GrammarHost host;
    HGRAMMAR grammar = ReadGrammar("png.grammar");
    ASSERT_NE(nullptr, grammar);
    host.setGrammar(grammar);
    for (PropertyPanels::Panel panel : kAllPanels) {
        SCOPED_TRACE(PropertyPanels::resourcePath(panel).toStdString());
        ASSERT_NE(nullptr, host.panels->panel(panel));
        const OptionsPanelWidgets *bundle = host.panels->widgets(panel);
        QStringList names = PropertyPanels::bundleNames(panel);
        // Stops before the loop when the sizes differ, since the loop uses one index for both
        // lists. Names must match position by position, not merely as a set.
        ASSERT_EQ(names.size(), bundle->entries.size());
        for (int i = 0; i < names.size(); i++) {
            SCOPED_TRACE(names[i].toStdString());
            EXPECT_EQ(names[i], bundle->entries[i].name);
            EXPECT_NE(nullptr, bundle->entries[i].widget.data());
        }
    }
    // The Number panel's bundle must point to the host's own dialog for fixed values, not to a
    // second one.
    EXPECT_EQ(host.fixedValues, host.panels->widgets(PropertyPanels::Number)->fixedValuesDialog);
    GrammarDestroy(grammar, nullptr);
}

// Every widget of a panel that takes typed text (a line edit, an editable
// list, a text box, each column of a table) has its row in the table of commits, and
// every row names a widget of its panel.
TEST(PropertyPanels, EveryTextFieldAndCellHasItsRowInTheTableOfCommits)
{
    GrammarHost host;
    HGRAMMAR grammar = ReadGrammar("png.grammar");
    ASSERT_NE(nullptr, grammar);
    host.setGrammar(grammar);
    int typed = 0;
    for (PropertyPanels::Panel panel : kAllPanels) {
        for (const OptionsPanelWidgets::Entry &entry : host.panels->widgets(panel)->entries) {
            SCOPED_TRACE(entry.name.toStdString());
            const QByteArray name = entry.name.toLatin1();
            auto *list = qobject_cast<QComboBox *>(entry.widget.data());
            auto *table = qobject_cast<QTableWidget *>(entry.widget.data());
            // A list counts only when it is editable; choosing from a fixed list is not typed text
            // and needs no row.
            if (qobject_cast<QLineEdit *>(entry.widget.data()) || qobject_cast<QTextEdit *>(entry.widget.data()) ||
                (list && list->isEditable())) {
                typed++;
                EXPECT_NE(nullptr, FieldCommitFor(panel, name.constData()));
            } else if (table) {
                // A table is counted by column, because a commit is looked up by widget name and
                // column: a table with three columns adds three to the total and needs three rows.
                for (int column = 0; column < table->columnCount(); column++) {
                    typed++;
                    EXPECT_NE(nullptr, FieldCommitFor(panel, name.constData(), column)) << column;
                }
            }
        }
    }
    int rows = 0;
    for (const FieldCommit &row : FieldCommits()) {
        // Rows whose place lies at or beyond PanelCount belong to no panel, so they have no bundle
        // to be looked up in and stay out of the total.
        if (row.place >= PropertyPanels::PanelCount) continue;
        rows++;
        EXPECT_NE(nullptr, host.panels->widgets(PropertyPanels::Panel(row.place))->widget(row.widget)) << row.widget;
    }
    // The loops have shown that each field finds a row and each row a widget. Equal totals add
    // that no row is left over, such as a second row for one field or a row for a widget that
    // takes no text.
    EXPECT_EQ(typed, rows);
    GrammarDestroy(grammar, nullptr);
}

TEST(PropertyPanels, PanelsGoIntoTheirStacksOnceAcrossGrammars)
{
    GrammarHost host;
    HGRAMMAR png = ReadGrammar("png.grammar");
    HGRAMMAR gif = ReadGrammar("gif.grammar");
    host.setGrammar(png);
    // The second grammar must reuse the panels already in place; adding them again would raise the
    // counts checked next.
    host.setGrammar(gif);
    EXPECT_EQ(2, host.properties->count());  // Structure and Repeat
    QStackedWidget *kinds = host.panels->stackedElementPropertiesWidget();
    ASSERT_NE(nullptr, kinds);
    // Ten panels less Structure and Repeat, which sit in the outer stack, leave eight for the
    // element kinds.
    EXPECT_EQ(8, kinds->count());
    EXPECT_GE(host.properties->indexOf(host.panels->panel(PropertyPanels::Structure)), 0);
    EXPECT_GE(host.properties->indexOf(host.panels->panel(PropertyPanels::Repeat)), 0);
    host.model.reset();
    GrammarDestroy(png, nullptr);
    GrammarDestroy(gif, nullptr);
}

TEST(PropertyPanels, HiddenWidgetsStayHiddenAndStringEncodingsFollowTheFactory)
{
    GrammarHost host;
    HGRAMMAR grammar = ReadGrammar("png.grammar");
    host.setGrammar(grammar);
    host.window.show();
    struct Hidden {
        PropertyPanels::Panel panel;
        const char *name;
    };
    // Three settings with a label, a field and a derived box each, so a setting disappears as a
    // whole and leaves no lone label behind.
    const Hidden hidden[] = {{PropertyPanels::Structure, "labelFilter"},
                             {PropertyPanels::Structure, "comboBoxFilter"},
                             {PropertyPanels::Structure, "checkBoxFilterDerived"},
                             {PropertyPanels::Number, "labelValue"},
                             {PropertyPanels::Number, "lineEditNumberValue"},
                             {PropertyPanels::Number, "checkBoxNumberValueDerived"},
                             {PropertyPanels::Offset, "labelValue"},
                             {PropertyPanels::Offset, "lineEditValue"},
                             {PropertyPanels::Offset, "checkBoxValueDerived"}};
    for (const Hidden &h : hidden) {
        SCOPED_TRACE(h.name);
        QWidget *widget = host.panels->widgets(h.panel)->widget(h.name);
        // A widget renamed in its form fails here with its name in the trace, before the pointer
        // is used.
        ASSERT_NE(nullptr, widget);
        EXPECT_TRUE(widget->isHidden());
    }
    QComboBox *encodings = host.panels->widgets(PropertyPanels::String)->get<QComboBox>("comboBoxStringEncoding");
    QStringList names;
    for (int i = 0; i < encodings->count(); i++) names << encodings->itemText(i);
    EXPECT_EQ(QStringFactory().encodingNames(), names);
    // Without this, two empty lists would pass the comparison above.
    EXPECT_FALSE(names.isEmpty());
    host.model.reset();
    GrammarDestroy(grammar, nullptr);
}

TEST(PropertyPanels, MissingFormIsTracedNotThrown)
{
    // A missing form is an expected outcome for the caller: the loader returns null and leaves
    // exactly one line in the trace.
    EXPECT_EQ(nullptr, loadOptionsPanel(":/NoSuchPanel.ui"));
    EXPECT_EQ(1, CountTraceLines("Error opening resource file: "));
}

}  // namespace
