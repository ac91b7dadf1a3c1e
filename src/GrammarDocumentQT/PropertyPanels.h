// The property panels of a grammar window: each form is read once from the
// program's resources, put into its stacked widget and its named widgets are
// collected into a bundle that the tree model hands to its items.
#ifndef GRAMMARDOCUMENTQT_PROPERTYPANELS_H
#define GRAMMARDOCUMENTQT_PROPERTYPANELS_H

#include <QObject>
#include <QString>
#include <QStringList>

#include "OptionsPanelWidgets.h"

class QStackedWidget;
class QWidget;
class FixedValuesDialog;
class GrammarTreeModel;

// A new panel (no parent) built from the form at the resource path, or null
// with the trace line "Error opening resource file: ..." when it cannot be read.
QWidget *loadOptionsPanel(const QString &resourcePath);

class PropertyPanels : public QObject
{
    Q_OBJECT
public:
    enum Panel { Repeat, Structure, Binary, Custom, Script, GrammarRef, Number, Offset, String, StructRef, PanelCount };

    // properties: the window's stacked widget for the Structure and Repeat
    // panels; fixedValues: the window's mask dialog (kept in the Number bundle).
    PropertyPanels(QStackedWidget *properties, FixedValuesDialog *fixedValues, QObject *parent = nullptr);

    // Each loads its panel on the first call; every call hands the bundle to
    // the model when one is given (the Structure bundle goes to the model's
    // constructor instead).
    void loadRepeatPanel(GrammarTreeModel *model);
    void loadStructurePanel();
    void loadBinaryPanel(GrammarTreeModel *model);
    void loadCustomPanel(GrammarTreeModel *model);
    void loadScriptPanel(GrammarTreeModel *model);
    void loadGrammarRefPanel(GrammarTreeModel *model);
    void loadNumberPanel(GrammarTreeModel *model);
    void loadOffsetPanel(GrammarTreeModel *model);
    void loadStringPanel(GrammarTreeModel *model);
    void loadStructRefPanel(GrammarTreeModel *model);
    // Every loader in the order the window needs them: Structure first, then
    // (with the model) Repeat and the kind panels.
    void loadElementPanels(GrammarTreeModel *model);

    OptionsPanelWidgets *widgets(Panel panel) { return &bundles_[panel]; }
    QWidget *panel(Panel panel) const { return panels_[panel]; }
    QStackedWidget *stackedElementPropertiesWidget() const { return elementStack_; }

    // The form's resource path and its bundle's object names in bundle order.
    static QString resourcePath(Panel panel);
    static QStringList bundleNames(Panel panel);

Q_SIGNALS:
    // The Number panel's masks table and buttons (the window opens the dialog).
    void sigNumberMasksCellDoubleClicked(int row, int column);
    void sigNumberMasksAddClicked();
    void sigNumberMasksEditClicked();

private:
    bool load(Panel panel);

    QStackedWidget *properties_;
    QStackedWidget *elementStack_ = nullptr;
    FixedValuesDialog *fixedValues_;
    QWidget *panels_[PanelCount] = {};
    OptionsPanelWidgets bundles_[PanelCount];
};

#endif
