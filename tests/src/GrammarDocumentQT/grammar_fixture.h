// What the grammar editor tests share: a grammar read from a fixture file,
// and a host window with the common widgets, the property panels and a tree
// model over the grammar, the way the grammar window puts them together.
#ifndef TESTS_GRAMMAR_FIXTURE_H
#define TESTS_GRAMMAR_FIXTURE_H

#include <memory>
#include <string>

#include <QCheckBox>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QStackedWidget>
#include <QTextEdit>
#include <QVBoxLayout>
#include <QWidget>

#include "FixedValuesDialog.h"
#include "GrammarTreeModel.h"
#include "PropertyPanels.h"
#include "kogrammar.h"
#include "strutil.h"
#include "structurereader.h"

// A grammar read from tests/data/grammars; null (and a failed expectation) when reading fails.
inline HGRAMMAR ReadGrammar(const char *file)
{
    HGRAMMAR grammar = nullptr;
    if (GrammarCreate(&grammar, nullptr, 0, "test") != RC_SUCCESS) return nullptr;
    std::string path = std::string(BYTELOUPE_TEST_DATA "/grammars/") + file;
    HSTRING name = nullptr;
    StringCreateFromUtf8String(&name, nullptr, path.c_str());
    char version[GRAMMAR_VERSION_BUFFER_SIZE];
    RC rc = GrammarReadFromFile(grammar, version, name, nullptr, false);
    // The name is released before rc is looked at, so success and failure both free it.
    StringDestroy(name);
    // A grammar whose file could not be read is destroyed here. A non-null result therefore
    // belongs to the caller, who ends it with GrammarDestroy after the host and its model are
    // gone.
    if (rc != RC_SUCCESS) {
        GrammarDestroy(grammar, nullptr);
        return nullptr;
    }
    return grammar;
}

struct GrammarHost {
    // A value member, not a heap object: a test that puts it under another parent has to detach it
    // before that parent is destroyed, or the parent would delete it.
    QWidget window;
    // These widgets are owned by window as their Qt parent, hence the plain pointers. Members are
    // destroyed in reverse order, so model goes first, then panels, then common, and window with
    // its children last; model is built over widgets from both panels and common.
    QLineEdit *name;
    QTextEdit *description;
    QPushButton *stroke;
    QPushButton *fill;
    QCheckBox *strokeDerived;
    QCheckBox *fillDerived;
    QStackedWidget *properties;
    FixedValuesDialog *fixedValues;
    OptionsPanelWidgets common;
    std::unique_ptr<PropertyPanels> panels;
    std::unique_ptr<GrammarTreeModel> model;

    GrammarHost()
    {
        QVBoxLayout *layout = new QVBoxLayout(&window);
        name = new QLineEdit(&window);
        description = new QTextEdit(&window);
        QHBoxLayout *colours = new QHBoxLayout;
        stroke = new QPushButton("Stroke", &window);
        fill = new QPushButton("Fill", &window);
        strokeDerived = new QCheckBox("derived", &window);
        fillDerived = new QCheckBox("derived", &window);
        colours->addWidget(stroke);
        colours->addWidget(strokeDerived);
        colours->addWidget(fill);
        colours->addWidget(fillDerived);
        properties = new QStackedWidget(&window);
        layout->addWidget(name);
        layout->addWidget(description);
        layout->addLayout(colours);
        layout->addWidget(properties);
        fixedValues = new FixedValuesDialog(&window);
        common.add("lineEditName", name);
        common.add("textEditDescription", description);
        common.add("pushButtonStrokeColor", stroke);
        common.add("pushButtonFillColor", fill);
        common.add("checkBoxStrokeColorDerived", strokeDerived);
        common.add("checkBoxFillColorDerived", fillDerived);
        panels = std::make_unique<PropertyPanels>(properties, fixedValues);
    }

    // Loads the panels the first time and builds a new model over grammar.
    GrammarTreeModel *setGrammar(HGRAMMAR grammar)
    {
        // The structure panel has to be loaded first, because the model's constructor is handed
        // its widgets.
        panels->loadStructurePanel();
        // Ends the old model before the new one is constructed; the assignment alone would have
        // both alive over the same widgets for a moment.
        model.reset();
        model = std::make_unique<GrammarTreeModel>(grammar, panels->widgets(PropertyPanels::Structure), &common);
        panels->loadElementPanels(model.get());
        // The host keeps ownership, so the pointer dangles after the next setGrammar.
        return model.get();
    }

    template <class T>
    T *structureWidget(const char *widgetName)
    {
        return panels->widgets(PropertyPanels::Structure)->get<T>(widgetName);
    }
    template <class T>
    T *repeatWidget(const char *widgetName)
    {
        return panels->widgets(PropertyPanels::Repeat)->get<T>(widgetName);
    }
};

#endif
