/*
 * Loads the property forms from the program's resources and wires up their widgets. A table gives
 * for each panel the form's path, the widgets to collect, those to hide and the focus order; the
 * private loader works through that row once per panel and adds the result to a stacked widget.
 * The public loaders then hand the panel's bundle to the tree model. Order matters: the stack for
 * the element kinds sits inside the Repeat form, so that form has to be loaded before the kind
 * panels.
 */
#include "PropertyPanels.h"

#include <QCheckBox>
#include <QComboBox>
#include <QCompleter>
#include <QFile>
#include <QHeaderView>
#include <QPushButton>
#include <QStackedWidget>
#include <QTableWidget>
#include <QUiLoader>

#include "GrammarTreeModel.h"
#include "QStringFactory.h"
#include "trace.h"

static const char TRACE_MODULE[] = "src/GrammarDocumentQT/PropertyPanels";

// Stays outside any namespace because Q_INIT_RESOURCE cannot be used inside one.
static void initResources()
{
    // The forms live in this static library's resource bundle, which a
    // program only registers when asked to.
    static bool done = false;
    if (!done) {
        Q_INIT_RESOURCE(GrammarDocumentQT);
        done = true;
    }
}

// The file has to be open before the loader reads it. The widget returned has no parent, so it
// belongs to the caller until a stacked widget takes it over. A form that opens but cannot be
// built also gives null, without the trace line written here.
QWidget *loadOptionsPanel(const QString &resourcePath)
{
    initResources();
    QFile file(resourcePath);
    if (!file.open(QFile::ReadOnly)) {
        TraceFatal(NULL, TRACE_MODULE, __LINE__, "Error opening resource file: %s",
                   file.errorString().toUtf8().constData());
        return nullptr;
    }
    QUiLoader loader;
    return loader.load(&file, nullptr);
}

namespace {

// One row of the panel table. The order of the bundle names is kept in the bundle. A hidden name
// must also be in the bundle list, because load looks it up there and would otherwise leave the
// widget visible; focus names are looked up in the form itself.
struct Form {
    const char *path;
    QStringList bundle;
    QStringList hidden;
    QStringList tabOrder;  // set again by the loader; empty: the form's own
};

// The rows stand in the order of the Panel enum, which is used directly as the index: Repeat is 0
// and takes the first row, StructRef is 9 and takes the last. A new panel needs its row at the
// matching place. PanelCount is the size of the table and not a valid argument. The table is built
// on the first call and stays for the whole run, so the returned reference can be kept.
const Form &formOf(PropertyPanels::Panel panel)
{
    static const Form forms[PropertyPanels::PanelCount] = {
        {":/OptionsRepeat.ui",
         {"lineEditRepeatMin", "checkBoxMinDerived", "lineEditRepeatMax", "checkBoxMaxDerived", "checkBoxEnabled"},
         {},
         {}},
        {":/OptionsStructure.ui",
         {"comboBoxConsists", "comboBoxExtends", "comboBoxRepeat", "checkBoxElementOrderDerived",
          "checkBoxAlignmentDerived", "comboBoxMax", "lineEditAlignment", "comboBoxMin", "checkBoxRepeatMaxDerived",
          "comboBoxElementOrder", "checkBoxRepeatMinDerived", "lineEditLength", "checkBoxLengthDerived",
          "lineEditValue", "checkBoxValueDerived", "labelFilter", "comboBoxFilter", "checkBoxFilterDerived",
          "comboBoxEndianness", "checkBoxEndiannessDerived", "comboBoxSigned", "comboBoxEncoding",
          "checkBoxSignedDerived", "checkBoxEncodingDerived", "checkBoxEnabled", "checkBoxDebug",
          "checkBoxDebugDerived"},
         {"labelFilter", "comboBoxFilter", "checkBoxFilterDerived"},
         {}},
        {":/OptionsBinary.ui",
         {"comboBoxBinaryLength", "comboBoxBinaryLenFormat", "checkBoxBinaryLengthDerived",
          "checkBoxBinaryUnused", "checkBoxBinaryUnusedDerived", "checkBoxBinaryFixedValuesDerived", "tableWidgetBinaryFixedValues", "pushButtonBinaryFixedValuesAdd",
          "pushButtonBinaryFixedValuesDel", "checkBoxBinaryFixedValuesMustMatch"},
         {},
         {"comboBoxBinaryLength", "comboBoxBinaryLenFormat", "checkBoxBinaryLengthDerived",
          "checkBoxBinaryUnused", "checkBoxBinaryUnusedDerived", "checkBoxBinaryFixedValuesDerived", "tableWidgetBinaryFixedValues", "pushButtonBinaryFixedValuesAdd",
          "pushButtonBinaryFixedValuesDel", "checkBoxBinaryFixedValuesMustMatch"}},
        {":/OptionsCustom.ui",
         {"labelScriptName", "lineEditLength", "comboBoxLengthUnit", "checkBoxLengthDerived"},
         {},
         {"lineEditLength", "comboBoxLengthUnit", "checkBoxLengthDerived"}},
        {":/OptionsScript.ui",
         {"comboBoxScriptLanguage", "textEditScriptDescription"},
         {},
         {"comboBoxScriptLanguage", "textEditScriptDescription"}},
        {":/OptionsGrammarRef.ui",
         {"pushButtonGrammarRefSelect", "lineEditGrammarRefExtension", "lineEditGrammarRefUTI",
          "lineEditGrammarRefFileName"},
         {},
         {"lineEditGrammarRefFileName", "lineEditGrammarRefUTI", "lineEditGrammarRefExtension"}},
        {":/OptionsNumber.ui",
         {"comboBoxNumberType", "checkBoxNumberTypeDerived", "comboBoxNumberLenSize", "comboBoxNumberLenType",
          "checkBoxNumberLengthDerived", "checkBoxNumberEndiannessDerived", "checkBoxNumberSignedDerived",
          "checkBoxNumberDisplayDerived", "checkBoxNumberMinDerived", "checkBoxNumberMaxDerived",
          "comboBoxNumberEndianness", "comboBoxNumberSigned", "comboBoxNumberDisplay", "lineEditNumberMinValue",
          "lineEditNumberMaxValue", "labelValue", "lineEditNumberValue", "checkBoxNumberValueDerived",
          "checkBoxNumberFixedDerived", "tableWidgetNumberFixedValues", "tableWidgetNumberMasks",
          "pushButtonNumberFixedValuesAdd", "pushButtonNumberFixedValuesDel", "pushButtonNumberMasksEdit",
          "checkBoxNumberMustMatch", "pushButtonNumberMasksAdd", "pushButtonNumberMasksDel"},
         {"labelValue", "lineEditNumberValue", "checkBoxNumberValueDerived"},
         {"comboBoxNumberType", "checkBoxNumberTypeDerived", "comboBoxNumberLenSize", "comboBoxNumberLenType",
          "checkBoxNumberLengthDerived", "comboBoxNumberEndianness", "checkBoxNumberEndiannessDerived",
          "comboBoxNumberSigned", "checkBoxNumberSignedDerived", "comboBoxNumberDisplay",
          "checkBoxNumberDisplayDerived", "lineEditNumberMinValue", "checkBoxNumberMinDerived",
          "lineEditNumberMaxValue", "checkBoxNumberMaxDerived", "lineEditNumberValue", "checkBoxNumberValueDerived",
          "checkBoxNumberFixedDerived", "tableWidgetNumberFixedValues", "pushButtonNumberFixedValuesAdd",
          "pushButtonNumberFixedValuesDel", "checkBoxNumberMustMatch", "tableWidgetNumberMasks",
          "pushButtonNumberMasksAdd", "pushButtonNumberMasksDel", "pushButtonNumberMasksEdit"}},
        {":/OptionsOffset.ui",
         {"comboBoxOffsetStructure", "comboBoxOffsetRefSize", "checkBoxOffsetLengthDerived",
          "comboBoxOffsetEndianness", "comboBoxOffsetLenSize", "comboBoxOffsetLenType", "comboBoxOffsetDisplay",
          "comboBoxOffsetRelativeTo", "checkBoxOffsetFollowNULLRef", "lineEditOffsetAdditional",
          "checkBoxEndiannessDerived", "checkBoxOffsetAdditionalDerived", "checkBoxOffsetDisplayDerived",
          "labelValue", "lineEditValue", "checkBoxValueDerived"},
         {"labelValue", "lineEditValue", "checkBoxValueDerived"},
         {"comboBoxOffsetLenSize", "comboBoxOffsetLenType", "checkBoxOffsetLengthDerived",
          "comboBoxOffsetEndianness", "checkBoxEndiannessDerived", "comboBoxOffsetStructure",
          "comboBoxOffsetRelativeTo", "lineEditOffsetAdditional", "checkBoxOffsetAdditionalDerived",
          "comboBoxOffsetDisplay", "checkBoxOffsetDisplayDerived", "comboBoxOffsetRefSize", "lineEditValue",
          "checkBoxValueDerived", "checkBoxOffsetFollowNULLRef"}},
        {":/OptionsString.ui",
         {"lineEditStringLength", "comboBoxStringType", "lineEditStringDelimiter", "comboBoxStringEncoding",
          "checkBoxStringTypeDerived", "checkBoxStringLengthDerived", "checkBoxStringEncodingDerived",
          "checkBoxStringDelimiterDerived", "checkBoxStringFixedDerived", "tableWidgetStringFixed",
          "pushButtonStringFixedAdd", "pushButtonStringFixedDel", "checkBoxStringFixedMustMatch"},
         {},
         {"comboBoxStringType", "checkBoxStringTypeDerived", "lineEditStringLength", "checkBoxStringLengthDerived",
          "comboBoxStringEncoding", "checkBoxStringEncodingDerived", "lineEditStringDelimiter",
          "checkBoxStringDelimiterDerived", "checkBoxStringFixedDerived", "tableWidgetStringFixed",
          "pushButtonStringFixedAdd", "pushButtonStringFixedDel", "checkBoxStringFixedMustMatch"}},
        {":/OptionsStructRef.ui", {"comboBoxStructure"}, {}, {"comboBoxStructure"}},
    };
    return forms[panel];
}

// Lets the columns share the full width and fits the row heights to their contents. Null is
// accepted because a bundle gives null for a widget that the form lacks or that has another class.
void stretchTable(QTableWidget *table)
{
    if (!table) return;
    table->horizontalHeader()->setSectionResizeMode(QHeaderView::Stretch);
    table->verticalHeader()->setSectionResizeMode(QHeaderView::ResizeToContents);
}

}  // namespace

// Only keeps the pointers; no form is read until a loader is called, and the element stack is null
// until then.
PropertyPanels::PropertyPanels(QStackedWidget *properties, FixedValuesDialog *fixedValues, QObject *parent)
    : QObject(parent), properties_(properties), fixedValues_(fixedValues)
{
}

// Reads the table alone, so it works before any panel is loaded; for String it gives
// ":/OptionsString.ui".
QString PropertyPanels::resourcePath(Panel panel) { return QString::fromLatin1(formOf(panel).path); }
QStringList PropertyPanels::bundleNames(Panel panel) { return formOf(panel).bundle; }

// Builds, wires and stacks one panel. True means the panel exists, whether built now or earlier;
// false means its form could not be loaded.
bool PropertyPanels::load(Panel panel)
{
    // The stored widget doubles as the mark for "loaded". Without this return a second call would
    // add each name to the bundle again and repeat the connections. After a failure the slot is
    // still null, so a later call tries again.
    if (panels_[panel]) return true;
    const Form &form = formOf(panel);
    QWidget *widget = loadOptionsPanel(QString::fromLatin1(form.path));
    if (!widget) return false;
    panels_[panel] = widget;
    // An ignored horizontal policy keeps the width these forms ask for from forcing the
    // surrounding stack wider; they take whatever width there is.
    if (panel == Repeat || panel == Structure || panel == Binary || panel == Custom)
        widget->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Expanding);

    OptionsPanelWidgets &bundle = bundles_[panel];
    // A name the form lacks still gets its entry, with a null widget, so the bundle keeps the
    // table's order and length.
    for (const QString &name : form.bundle) bundle.add(name, widget->findChild<QWidget *>(name));
    for (const QString &name : form.hidden)
        if (QWidget *hidden = bundle.widget(name)) hidden->hide();
    bundle.tabOrder = form.tabOrder;
    QWidget *previous = nullptr;
    // Links each widget to the one before it. A name missing from the form is skipped and its
    // neighbours are joined: of A, B and C without B, the focus goes from A to C. An empty list
    // leaves the form's own order.
    for (const QString &name : form.tabOrder) {
        QWidget *next = widget->findChild<QWidget *>(name);
        if (previous && next) QWidget::setTabOrder(previous, next);
        if (next) previous = next;
    }

    if (panel == Number) {
        // The dialog is the window's and is only passed along, so that code holding the Number
        // bundle can reach it.
        bundle.fixedValuesDialog = fixedValues_;
        stretchTable(bundle.get<QTableWidget>("tableWidgetNumberFixedValues"));
        QTableWidget *masks = bundle.get<QTableWidget>("tableWidgetNumberMasks");
        stretchTable(masks);
        // The table and the two buttons are forwarded signal to signal, so the window can connect
        // to this object before the form exists. Each is tested first, as a form may lack it.
        if (masks)
            connect(masks, &QTableWidget::cellDoubleClicked, this, &PropertyPanels::sigNumberMasksCellDoubleClicked);
        if (QPushButton *add = bundle.get<QPushButton>("pushButtonNumberMasksAdd"))
            connect(add, &QPushButton::clicked, this, &PropertyPanels::sigNumberMasksAddClicked);
        if (QPushButton *edit = bundle.get<QPushButton>("pushButtonNumberMasksEdit"))
            connect(edit, &QPushButton::clicked, this, &PropertyPanels::sigNumberMasksEditClicked);
    }
    if (panel == Structure) {
        // "Unlimited" is the maximum's word, "unlimited" (as a file gives it)
        // an expression: Return keeps the one typed instead of choosing the
        // entry that differs in case only.
        for (const char *name : {"comboBoxMin", "comboBoxMax"}) {
            QComboBox *list = bundle.get<QComboBox>(name);
            // A combo box that is not editable has no completer, hence the second test.
            if (list && list->completer()) list->completer()->setCaseSensitivity(Qt::CaseSensitive);
        }
    }
    if (panel == String) {
        stretchTable(bundle.get<QTableWidget>("tableWidgetStringFixed"));
        // Filled here and not in loadStringPanel, because this code runs once per panel and
        // repeated calls must not add the encodings twice.
        if (QComboBox *encodings = bundle.get<QComboBox>("comboBoxStringEncoding"))
            encodings->addItems(QStringFactory().encodingNames());
    }

    // Finds the stack into which the kind panels go. It must be set before any of them is loaded:
    // a panel loaded while it is null is put into no stack, and later calls return early without
    // adding it.
    if (panel == Repeat) elementStack_ = widget->findChild<QStackedWidget *>("stackedElementPropertiesWidget");
    QStackedWidget *stack = (panel == Repeat || panel == Structure) ? properties_ : elementStack_;
    // The stacked widget becomes the parent and from then on owns the panel.
    if (stack) stack->addWidget(widget);
    return true;
}

// Takes no model: the bundle is fetched through widgets() after this call, as the model needs it
// when it is constructed.
void PropertyPanels::loadStructurePanel() { load(Structure); }

// Without a model this only loads the form; a later call with one hands over the same bundle
// without reading the form again. If loading fails the model is not called. The pointer leads into
// this object's own array, so it is valid only as long as this object lives. The loaders below
// follow the same pattern.
void PropertyPanels::loadRepeatPanel(GrammarTreeModel *model)
{
    if (load(Repeat) && model) model->setRepeatWidgets(&bundles_[Repeat]);
}
void PropertyPanels::loadBinaryPanel(GrammarTreeModel *model)
{
    if (load(Binary) && model) model->setBinaryWidgets(&bundles_[Binary]);
}
void PropertyPanels::loadCustomPanel(GrammarTreeModel *model)
{
    if (load(Custom) && model) model->setCustomWidgets(&bundles_[Custom]);
}
void PropertyPanels::loadScriptPanel(GrammarTreeModel *model)
{
    if (load(Script) && model) model->setScriptWidgets(&bundles_[Script]);
}
void PropertyPanels::loadGrammarRefPanel(GrammarTreeModel *model)
{
    if (load(GrammarRef) && model) model->setGrammarRefWidgets(&bundles_[GrammarRef]);
}
void PropertyPanels::loadNumberPanel(GrammarTreeModel *model)
{
    if (load(Number) && model) model->setNumberWidgets(&bundles_[Number]);
}
void PropertyPanels::loadOffsetPanel(GrammarTreeModel *model)
{
    if (load(Offset) && model) model->setOffsetWidgets(&bundles_[Offset]);
}
void PropertyPanels::loadStringPanel(GrammarTreeModel *model)
{
    if (load(String) && model) model->setStringWidgets(&bundles_[String]);
}
void PropertyPanels::loadStructRefPanel(GrammarTreeModel *model)
{
    if (load(StructRef) && model) model->setStructRefWidgets(&bundles_[StructRef]);
}

// Repeat comes first because its form contains the stack the other panels are added to. The order
// of the rest sets the order of their pages in that stack, Binary before Custom and so on. The
// Structure panel is not loaded here; loadStructurePanel does that.
void PropertyPanels::loadElementPanels(GrammarTreeModel *model)
{
    loadRepeatPanel(model);
    loadBinaryPanel(model);
    loadCustomPanel(model);
    loadScriptPanel(model);
    loadGrammarRefPanel(model);
    loadNumberPanel(model);
    loadOffsetPanel(model);
    loadStringPanel(model);
    loadStructRefPanel(model);
}
