/*
 * Shows one grammar as a tree beside property panels, and carries it from creation or reading
 * through editing to saving, installing and export. Selecting a row hands the shared panels from
 * one item to another. Changes to the grammar come back through the engine's change callback,
 * which marks the window modified, selects the row concerned and announces the change. After a
 * pause the grammar is written to memory and compared with the form kept at the last load or save,
 * so that an undone edit clears the mark. Teardown has a fixed order: tree items, then the
 * grammar, then the form.
 */
#include "GrammarDocument.h"

#include <QDir>
#include <QFileInfo>
#include <QItemSelectionModel>
#include <QMenu>
#include <QPointer>
#include <QStackedWidget>
#include <QTableWidget>
#include <QThread>
#include <QTimer>
#include <QToolBar>

#include "Asker.h"
#include "ElementTreeItem.h"
#include "FixedValuesDialog.h"
#include "GrammarFolder.h"
#include "GrammarTreeModel.h"
#include "PropertyPanels.h"
#include "QKorvanithString.h"
#include "ScriptRunWatch.h"
#include "StructureTreeItem.h"
#include "documentservices.h"
#include "giomem.h"
#include "korenv.h"
#include "log.h"
#include "rc.h"
#include "scriptrunner.h"
#include "structure.h"
#include "structurewriter.h"
#include "ui_ByteloupeDocument.h"
#include "ui_GrammarDocument.h"
#include "writegraphviz.h"

static const char TRACE_MODULE[] = "src/GrammarDocumentQT/grammardocument";
static const char OWNER_TEXT[] = "Grammar Document";

// Given to the engine at each write, and compared with the version of a grammar that was read.
const char GrammarDocument::formatVersion[] = "1.17";
// In milliseconds. initWindow reads it once per window, so a new value reaches only windows made
// afterwards.
int GrammarDocument::modifiedCheckDelayMs = 300;

// ---------------------------------------------------------------- construction

GrammarDocument::GrammarDocument(QWidget *parent, HGRAMMAR grammar)
    : ByteloupeDocument(parent), form_(new Ui::GrammarDocument), content_(new QWidget(ui->centralWidget)),
      info_(new GrammarInfo(this))
{
    // The window is built before the null test, so it has its widgets even without a grammar.
    // grammar_ and model_ then stay null, which the slots test for.
    initWindow();
    if (!grammar) return;
    // The window takes a reference under its own name and address; releaseGrammar gives it back
    // with the same owner, this.
    RC rc = GrammarCreateReference(&grammar_, grammar, OWNER_TEXT, this);
    if (rc != RC_SUCCESS) {
        REPORT_RC(rc);
        grammar_ = nullptr;
        return;
    }
    if ((rc = GrammarSetLog(grammar_, log)) != RC_SUCCESS) {
        REPORT_RC(rc);
        return;
    }
    if ((rc = GrammarAddChangeCallback(grammar_, grammarChangeCallback, this)) != RC_SUCCESS) {
        REPORT_RC(rc);
        return;
    }
    setupGrammarTree();
    // Comes last: what the grammar looks like now is what later edits are compared with.
    keepSavedForm();
}

GrammarDocument::GrammarDocument(QWidget *parent, const QString &extension)
    : ByteloupeDocument(parent), form_(new Ui::GrammarDocument), content_(new QWidget(ui->centralWidget)),
      info_(new GrammarInfo(this))
{
    initWindow();
    RC rc = GrammarCreate(&grammar_, GrammarFolder::engineGrammarManager(), 0, OWNER_TEXT);
    if (rc != RC_SUCCESS) {
        REPORT_RC(rc);
        grammar_ = nullptr;
        return;
    }
    if ((rc = GrammarSetLog(grammar_, log)) != RC_SUCCESS) {
        REPORT_RC(rc);
        return;
    }
    QString name = tr("New grammar");
    // For the extension "png" the grammar is named "PNG grammar" and described as "Grammar for PNG
    // files", while the extension itself is stored as given.
    if (!extension.isEmpty()) {
        const QString upper = extension.toUpper();
        QKorvanithString text(extension);
        if ((rc = GrammarSetFileExtension(grammar_, text.toHString())) != RC_SUCCESS) {
            REPORT_RC(rc);
            return;
        }
        QKorvanithString description(tr("Grammar for %1 files").arg(upper));
        if ((rc = GrammarSetDescription(grammar_, description.toHString())) != RC_SUCCESS) {
            REPORT_RC(rc);
            return;
        }
        name = tr("%1 grammar").arg(upper);
    }
    QKorvanithString nameText(name);
    if ((rc = GrammarSetName(grammar_, nameText.toHString())) != RC_SUCCESS) {
        REPORT_RC(rc);
        return;
    }
    // Without USER the grammar simply has no author.
    HSTRING user = nullptr;
    rc = EnvQueryUserName(&user);
    if (rc != RC_SUCCESS) REPORT_RC(rc);
    if (user) {
        rc = GrammarSetAuthor(grammar_, user);
        // The setter is done with the string, so it is released before the result is looked at;
        // the early return below would otherwise leak it.
        StringDestroy(user);
        if (rc != RC_SUCCESS) {
            REPORT_RC(rc);
            return;
        }
    }
    createStartStructure();
    // Registered after the setters above, so that filling in a new grammar does not count as an
    // edit.
    if ((rc = GrammarAddChangeCallback(grammar_, grammarChangeCallback, this)) != RC_SUCCESS) {
        REPORT_RC(rc);
        return;
    }
    setupGrammarTree();
    keepSavedForm();
}

void GrammarDocument::initWindow()
{
    modifiedCheck_ = new QTimer(this);
    // Single shot, and started again by each change, so it fires once after the last change of a
    // burst.
    modifiedCheck_->setSingleShot(true);
    modifiedCheck_->setInterval(modifiedCheckDelayMs);
    connect(modifiedCheck_, &QTimer::timeout, this, &GrammarDocument::checkModified);
    form_->setupUi(content_);
    ui->verticalLayout->addWidget(content_);
    QToolBar *toolBar = new QToolBar(tr("Tool Bar"), this);
    toolBar->setObjectName(QStringLiteral("toolBar"));
    toolBar->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
    toolBar->setContextMenuPolicy(Qt::PreventContextMenu);
    toolBar->addActions({form_->actionAddStructure, form_->actionDeleteStructure, form_->actionDeleteElement,
                         form_->actionGrammarInfo});
    addToolBar(Qt::TopToolBarArea, toolBar);
    resize(757, 713);
    connect(form_->actionAddStructure, &QAction::triggered, this, &GrammarDocument::slotClickedAddStructure);
    connect(form_->actionDeleteStructure, &QAction::triggered, this, &GrammarDocument::slotClickedDeleteStructure);
    connect(form_->actionDeleteElement, &QAction::triggered, this, &GrammarDocument::slotClickedDeleteElement);
    connect(form_->actionGrammarInfo, &QAction::triggered, this, &GrammarDocument::slotGrammarInfoClicked);
    connect(form_->actionGrammarInstall, &QAction::triggered, this, &GrammarDocument::slotMenuGrammarInstall);

    // Both calls use the form's install action, so they have to follow setupUi.
    setupMenus();
    setWindowFilePath(QString());

    // The widgets shared by structures and elements, registered by name. setupGrammarTree passes
    // this set to the model next to the structure panel's own widgets.
    common_.add(QStringLiteral("lineEditName"), form_->lineEditName);
    common_.add(QStringLiteral("textEditDescription"), form_->textEditDescription);
    common_.add(QStringLiteral("pushButtonStrokeColor"), form_->pushButtonStrokeColor);
    common_.add(QStringLiteral("pushButtonFillColor"), form_->pushButtonFillColor);
    common_.add(QStringLiteral("checkBoxStrokeColorDerived"), form_->checkBoxStrokeColorDerived);
    common_.add(QStringLiteral("checkBoxFillColorDerived"), form_->checkBoxFillColorDerived);
    // Made before the panels, which are given the dialog.
    fixedValues_ = new FixedValuesDialog(this);
    panels_ = new PropertyPanels(form_->stackedPropertiesWidget, fixedValues_, this);
    connect(panels_, &PropertyPanels::sigNumberMasksCellDoubleClicked, this,
            &GrammarDocument::slotNumberMasksCellDoubleClicked);
    connect(panels_, &PropertyPanels::sigNumberMasksAddClicked, this, &GrammarDocument::slotNumberMasksAddClicked);
    connect(panels_, &PropertyPanels::sigNumberMasksEditClicked, this, &GrammarDocument::slotNumberMasksEditClicked);

    form_->horizontalLayout_2->setStretch(0, 1);
    form_->horizontalLayout_2->setStretch(1, 1);
    form_->tabWidget->setContentsMargins(0, 0, 0, 0);
    form_->frameMessages->hide();

    // Registered by name so that these types can be stored in a QVariant and carried by queued
    // signals.
    qRegisterMetaType<GrammarDocument *>("GrammarDocument*");
    qRegisterMetaType<HGRAMMAR>("HGRAMMAR");
    qRegisterMetaType<QSharedPointer<GrammarInfoDelegate>>("QSharedPointer<GrammarInfoDelegate>");
    connect(info_, &GrammarInfo::sigGrammarNameChanged, this, &GrammarDocument::slotGrammarNameChanged);
    connect(info_, &GrammarInfo::sigGrammarInfoSet, this, &GrammarDocument::slotGrammarInfoSet);
    connect(form_->grammarTreeView, &GrammarTreeView::sigContextMenuAction, this,
            &GrammarDocument::slotHexTreeContextMenuAction);

    exportGraphViz_ = new QAction(tr("Export to Graphviz..."), this);
    connect(exportGraphViz_, &QAction::triggered, this, &GrammarDocument::slotMenuFileExportGrammarToGraphViz);
    ui->menuFile->insertAction(ui->actionFileSeparator, exportGraphViz_);
    form_->grammarTreeView->setFocus();
}

void GrammarDocument::createStartStructure()
{
    // Announcements are off while the structure is put together. They are turned on again below
    // whether or not the steps succeeded.
    RC rc = GrammarDisableChangeCallback(grammar_);
    if (rc != RC_SUCCESS) REPORT_RC(rc);
    HSTRING extension = nullptr;
    HSTRING name = nullptr;
    HSTRUCTURE structure = nullptr;
    rc = GrammarQueryFileExtension(grammar_, &extension);
    if (rc == RC_SUCCESS) {
        QKorvanithString text(extension);
        // The extension "png" gives the name "PNG file". Without an extension the engine makes a
        // unique name from "File".
        if (!text.isEmpty())
            name = QKorvanithString(tr("%1 file").arg(text.toUpper())).toNewHString();
        else
            rc = GrammarCreateUniqueNodeName(grammar_, "File", &name);
        // A null name without an error code becomes an error here, so that the steps below, each
        // of which runs only on success, are skipped.
        if (rc == RC_SUCCESS && !name) rc = RC_OUT_OF_MEMORY;
    }
    if (rc == RC_SUCCESS) rc = StructureCreate(&structure, grammar_, OWNER_TEXT, this);
    if (rc == RC_SUCCESS) rc = StructureSetName(structure, name);
    if (rc == RC_SUCCESS) rc = GrammarAddNode(grammar_, structure);
    if (rc == RC_SUCCESS) rc = GrammarSetStartNode(grammar_, structure);
    if (rc != RC_SUCCESS) REPORT_RC(rc);
    // The grammar holds the structure once it is added.
    if (structure && StructureDestroy(structure, this) != RC_SUCCESS)
        REPORT_DESTROY("structure", "StructureDestroy");
    if ((rc = GrammarEnableChangeCallback(grammar_, false)) != RC_SUCCESS) REPORT_RC(rc);
    // The name is destroyed on success and on failure alike, as both ways through the steps end
    // here.
    if (name) StringDestroy(name);
}

GrammarDocument::~GrammarDocument()
{
    // Emitted first, while receivers can still reach the window's grammar and tree.
    Q_EMIT sigDocumentClosed(this);
    dropGrammarTree();
    // As children, the dialogs would be deleted by Qt after this body, when the grammar is already
    // released. Deleting them here lets the mask dialog give back its working copy while the
    // grammar still exists.
    delete fixedValues_;
    fixedValues_ = nullptr;
    delete info_;
    info_ = nullptr;
    releaseGrammar();
    delete form_;
}

// The model's items write to the panels and listen to the grammar: they go
// before the grammar and the widgets do.
void GrammarDocument::dropGrammarTree()
{
    // The current item lets go of the panel while it still exists. The three pointers are then
    // cleared, because they point at items that go with the model.
    if (currentStructureItem_) currentStructureItem_->detachPanel();
    if (currentElementItem_) currentElementItem_->detachPanel();
    currentItem_ = nullptr;
    currentStructureItem_ = nullptr;
    currentElementItem_ = nullptr;
    if (!model_) return;
    // A view does not delete its selection model when it gets another model. The old one is
    // fetched before setModel replaces it, and deleted afterwards.
    QItemSelectionModel *selection = form_->grammarTreeView->selectionModel();
    form_->grammarTreeView->setModel(nullptr);
    delete selection;
    delete model_;
    model_ = nullptr;
}

void GrammarDocument::releaseGrammar()
{
    if (!grammar_) return;
    // The member is cleared first, so that code reached from the calls below finds no grammar
    // instead of one being released.
    HGRAMMAR grammar = grammar_;
    grammar_ = nullptr;
    RC rc = GrammarRemoveChangeCallback(grammar, grammarChangeCallback, this);
    if (rc != RC_SUCCESS) REPORT_RC(rc);
    // The manager the grammar was registered with keeps it until it is
    // unregistered there.
    HGRAMMARMGR manager = nullptr;
    if (GrammarQueryGrammarManager(grammar, &manager) == RC_SUCCESS && manager) {
        rc = GrammarManagerUnregisterGrammar(manager, nullptr, grammar);
        if (rc != RC_SUCCESS) REPORT_RC(rc);
    }
    if (GrammarDestroy(grammar, this) != RC_SUCCESS) REPORT_DESTROY("grammar", "GrammarDestroy");
}

// ---------------------------------------------------------------- tree and panels

GrammarTreeView *GrammarDocument::treeView() const
{
    return form_->grammarTreeView;
}

QAction *GrammarDocument::installAction() const
{
    return form_->actionGrammarInstall;
}

void GrammarDocument::setupGrammarTree()
{
    // Also serves a reload: whatever tree is there goes before the panels are loaded and a new
    // model is made.
    dropGrammarTree();
    // The structure panel is loaded before the model, which takes its widgets; the element panels
    // come after it, since they take the model.
    panels_->loadStructurePanel();
    model_ = new GrammarTreeModel(grammar_, panels_->widgets(PropertyPanels::Structure), &common_, this);
    panels_->loadElementPanels(model_);
    if (DocumentServices *services = DocumentServices::current())
        form_->grammarTreeView->setGlobalDataTypeScripts(services->globalScriptCollection(SCRIPT_TYPE_ELEMENT));
    GrammarTreeView *view = form_->grammarTreeView;
    view->setModel(model_);
    view->setColumnWidth(0, 200);
    // setModel gives the view a new selection model, so this connection is made for each tree. It
    // has to precede selectRow below, whose change of current row is what fills the panels.
    connect(view->selectionModel(), &QItemSelectionModel::currentChanged, this,
            &GrammarDocument::slotGrammarTreeViewItemPressed);
    // The first structure becomes the current row, which shows it in the panels.
    const QModelIndex first = model_->index(0, 0);
    if (first.isValid()) selectRow(first);
    view->expandToDepth(0);
}

void GrammarDocument::slotGrammarTreeViewItemPressed(const QModelIndex &current, const QModelIndex &)
{
    if (!current.isValid() || !model_) return;
    GrammarTreeItem *item = model_->itemForIndex(current);
    // The current item chosen again, or a placeholder row, leaves the panels as they are.
    if (!item || item == currentItem_ || dynamic_cast<PlaceHolderTreeItem *>(item)) return;
    // The items share the panels, so the old item detaches before the new one attaches. With both
    // attached, a typed text could reach the wrong item.
    if (currentStructureItem_) currentStructureItem_->detachPanel();
    if (currentElementItem_) currentElementItem_->detachPanel();
    currentItem_ = item;
    currentStructureItem_ = dynamic_cast<StructureTreeItem *>(item);
    currentElementItem_ = dynamic_cast<ElementTreeItem *>(item);
    if (currentStructureItem_) {
        form_->actionDeleteElement->setEnabled(false);
        // The start structure cannot be deleted from the toolbar.
        form_->actionDeleteStructure->setEnabled(!currentStructureItem_->isStartStructure());
        currentStructureItem_->attachPanel();
        form_->stackedPropertiesWidget->setCurrentWidget(panels_->panel(PropertyPanels::Structure));
    } else if (currentElementItem_) {
        form_->actionDeleteElement->setEnabled(true);
        form_->actionDeleteStructure->setEnabled(false);
        currentElementItem_->attachPanel();
        // Indexed by the element kind, so the order has to follow STRUCTURE_ELEMENT_TYPE. The test
        // below returns for ELEMENT_NONE and for anything past ELEMENT_STRUCTURE_REF before the
        // table is read. A new kind needs an entry here and a wider test. The last two kinds share
        // one panel.
        static const PropertyPanels::Panel kindPanels[] = {
            PropertyPanels::PanelCount, PropertyPanels::Binary, PropertyPanels::Custom,
            PropertyPanels::GrammarRef, PropertyPanels::Number, PropertyPanels::Offset,
            PropertyPanels::Script,     PropertyPanels::String, PropertyPanels::StructRef,
            PropertyPanels::StructRef};
        const int kind = currentElementItem_->elementType();
        if (kind <= ELEMENT_NONE || kind > ELEMENT_STRUCTURE_REF) return;
        // Two stacks are nested: the outer one shows the Repeat panel for every element kind, and
        // the inner one shows the panel of the kind itself.
        form_->stackedPropertiesWidget->setCurrentWidget(panels_->panel(PropertyPanels::Repeat));
        panels_->stackedElementPropertiesWidget()->setCurrentWidget(panels_->panel(kindPanels[kind]));
    }
}

void GrammarDocument::selectRow(const QModelIndex &index)
{
    QItemSelectionModel *selection = form_->grammarTreeView->selectionModel();
    // A change of the current index emits currentChanged, which runs
    // slotGrammarTreeViewItemPressed and so moves the panels. When index is current already, the
    // panels stay untouched.
    selection->setCurrentIndex(index, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    selection->select(index, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
}

void GrammarDocument::slotClickedAddStructure()
{
    if (!model_) return;
    // With announcements on, a change of the grammar's structure list would make
    // grammarChangeCallback select the start structure, and the new row would lose its place while
    // its name is typed.
    RC rc = GrammarDisableChangeCallback(grammar_);
    if (rc != RC_SUCCESS) REPORT_RC(rc);
    const QModelIndex index = model_->addStructure();
    if (index.isValid()) {
        form_->grammarTreeView->selectionModel()->setCurrentIndex(
            index, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows | QItemSelectionModel::Current);
        form_->grammarTreeView->edit(index);
    }
    if ((rc = GrammarEnableChangeCallback(grammar_, false)) != RC_SUCCESS) REPORT_RC(rc);
    // The change goes unannounced, so that the new row stays current for
    // its name; the file holds the structure all the same, and closing asks.
    if (index.isValid()) {
        // These are the two calls the silenced callback would have made.
        setModified();
        queueModifiedCheck();
    }
}

void GrammarDocument::slotClickedDeleteStructure()
{
    if (!model_ || !currentStructureItem_) return;
    // Row and parent are read before selectRow, which makes another item current and changes
    // currentStructureItem_.
    const int row = currentStructureItem_->row();
    auto *parent = static_cast<StructureTreeItem *>(currentStructureItem_->parent());
    if (!parent) return;
    if (!mayDelete(currentStructureItem_->engineElement(), true)) return;
    if (row >= 0) {
        const QModelIndex above = model_->index(row - 1, 0, model_->indexForItem(parent));
        // The row above becomes current before the removal, so the panels no longer show the
        // structure that goes. The validity test covers the first row, where row - 1 is -1.
        if (above.isValid()) selectRow(above);
    }
    model_->removeElement(parent, row);
}

void GrammarDocument::slotClickedDeleteElement()
{
    if (!model_ || !currentElementItem_) return;
    auto *parent = dynamic_cast<StructureTreeItem *>(currentElementItem_->parent());
    if (!parent) return;
    if (!mayDelete(currentElementItem_->engineElement(), false)) return;
    // The index among the parent's elements is used here, not the tree row.
    model_->removeElement(parent, currentElementItem_->indexInParent());
}

// Finds the structure that holds the element and the element's index there, then asks the engine
// for a reason against deleting it. An empty reason means yes. A reason is shown in a box and
// means no. An engine error is reported and also means no, as does an element that its holder does
// not list.
bool GrammarDocument::mayDelete(STRUCTURE_ELEMENT *element, bool structure)
{
    if (!element) return false;
    // The engine judges every door alike: its reason is the box's text.
    HSTRUCTURE holder = nullptr;
    int32 index = 0;
    bool found = false;
    std::string reason;
    RC rc = StructureElementQueryHoldingStructure(element, &holder);
    if (rc == RC_SUCCESS && holder) rc = StructureQueryElementIndex(holder, element, &index, &found);
    if (rc == RC_SUCCESS && found) rc = StructureQueryDeleteRefusal(holder, index, &reason);
    if (rc != RC_SUCCESS) {
        REPORT_RC(rc);
        return false;
    }
    if (!found) return false;
    if (reason.empty()) return true;
    Asker::warning(this, structure ? tr("Error deleting structure") : tr("Error deleting element"),
                   QString::fromStdString(reason));
    return false;
}

void GrammarDocument::slotHexTreeContextMenuAction(GrammarTreeView::ActionElem *action)
{
    if (!model_ || !currentItem_ || !action) return;
    switch (action->action) {
    case GrammarTreeModel::AddElement: {
        // The item and its kind are kept in locals, because adding an element can run the change
        // callback, which may make another row current.
        GrammarTreeItem *item = currentItem_;
        const bool onStructure = currentStructureItem_ != nullptr;
        const QModelIndex itemIndex = model_->indexForItem(item);
        const QModelIndex added = action->insert
                                      ? item->insertElement(action->kind, action->structure, action->script)
                                      : item->appendElement(action->kind, action->structure, action->script);
        // A structure is opened so that the element added inside it can be seen and named.
        if (onStructure) form_->grammarTreeView->expand(itemIndex);
        if (added.isValid()) {
            selectRow(added);
            // The new row goes straight into editing. An invalid index means nothing was added,
            // and the selection stays.
            form_->grammarTreeView->edit(added);
        }
        break;
    }
    case GrammarTreeModel::RemoveItem:
        // Goes through the toolbar's slots, so that the same mayDelete question is asked.
        if (currentStructureItem_)
            slotClickedDeleteStructure();
        else
            slotClickedDeleteElement();
        break;
    default:
        // A programming error; an exception would end the program from inside the event loop.
        TraceFatal(NULL, TRACE_MODULE, __LINE__, "Unknown right click menu action.");
        break;
    }
}

void GrammarDocument::fillInsertElementMenu(QMenu *menu)
{
    form_->grammarTreeView->fillElementMenu(menu, true);
}

// Text still being typed may not have reached the grammar yet. Closing, writing, exporting and
// running a grammar script therefore call this first, or they would work on the grammar without
// it.
void GrammarDocument::commitPendingEdits()
{
    if (currentItem_) currentItem_->commitPendingEdits();
}

void GrammarDocument::closeEvent(QCloseEvent *event)
{
    // The question sees the text still being typed as a change, and no
    // change whose keys were put back (the check they started runs now).
    commitPendingEdits();
    if (modifiedCheck_->isActive()) checkModified();
    ByteloupeDocument::closeEvent(event);
}

// ---------------------------------------------------------------- grammar changes

// The tree item already registered with element, or null; makes none.
static GrammarTreeItem *registeredItem(STRUCTURE_ELEMENT *element)
{
    STRUCTURE_ELEMENT_TYPE kind = ELEMENT_NONE;
    HSTRUCTURE structure = nullptr;
    void *registered = nullptr;
    RC rc = StructureElementQueryType(element, &kind);
    // A structure keeps its item as the data of its change callback, other elements keep theirs as
    // user data. Both places have to hold a GrammarTreeItem pointer for the cast below.
    if (rc == RC_SUCCESS && kind == ELEMENT_STRUCTURE) {
        rc = StructureElementStructureQueryStructure(element, &structure);
        if (rc == RC_SUCCESS && structure) rc = StructureQueryChangeCallbackData(structure, &registered);
    } else if (rc == RC_SUCCESS) {
        rc = StructureElementQueryUserData(element, &registered);
    }
    if (rc != RC_SUCCESS) REPORT_RC(rc);
    return static_cast<GrammarTreeItem *>(registered);
}

// A change made on another thread (a mapping's script) is shown on the
// window's own thread. The engine objects it names may be gone by then: it
// takes along the changed element's item, if there is one already, and
// otherwise only what kind of change it was.
void GrammarDocument::queueGrammarChange(const GRAMMAR_CHANGE_DATA *data)
{
    // Null data counts as no finished change: the window is marked modified, but nothing is
    // selected or announced.
    const bool after = data && !data->before;
    const bool startStructure = after && data->change == GRAMMAR_CHANGE_STRUCTURE_ELEMENTS;
    QPointer<GrammarTreeItem> item;
    // Looked up on the calling thread, while the element still exists. The QPointer turns null if
    // the item is deleted before the queued call runs.
    if (after && data->change == GRAMMAR_CHANGE_ELEMENT && data->element) item = registeredItem(data->element);
    // The window is the context object, so the call runs on its thread and is dropped if the
    // window goes first.
    QMetaObject::invokeMethod(this, [this, after, startStructure, item] {
        setModified();
        // Keeps checkModified from clearing the mark until the next load or save.
        changedElsewhere_ = true;
        if (!after) return;
        GrammarTreeItem *shown = item;
        if (startStructure && model_ && grammar_) {
            HSTRUCTURE start = nullptr;
            // The start structure is asked for here, on the window's thread, instead of being
            // carried over as a handle that may be stale by now.
            RC rc = GrammarQueryStartNode(grammar_, &start);
            if (rc != RC_SUCCESS) REPORT_RC(rc);
            if (rc == RC_SUCCESS && start) shown = model_->itemForStructure(start);
        }
        if (shown && model_) {
            const QModelIndex index = model_->indexForItem(shown);
            if (index.isValid()) selectRow(index);
        }
        emitGrammarChanged();
    }, Qt::QueuedConnection);
}

RC GrammarDocument::grammarChangeCallback(HGRAMMAR grammar, GRAMMAR_CHANGE_DATA *data, void *userData)
{
    auto *window = static_cast<GrammarDocument *>(userData);
    // The widgets belong to the window's thread. A change from any other thread is queued, and the
    // engine goes on without waiting for the window.
    if (QThread::currentThread() != window->thread()) {
        window->queueGrammarChange(data);
        return RC_SUCCESS;
    }
    // Done for the announcement before a change as well as for the one after it; selecting and
    // announcing below happen for the latter alone.
    window->setModified();
    window->queueModifiedCheck();
    // One request per change: the announcement made after it.
    if (!data || data->before) return RC_SUCCESS;
    GrammarTreeModel *model = window->model_;
    GrammarTreeItem *item = nullptr;
    RC rc = RC_SUCCESS;
    if (model && data->change == GRAMMAR_CHANGE_ELEMENT && data->element) {
        STRUCTURE_ELEMENT_TYPE kind = ELEMENT_NONE;
        rc = StructureElementQueryType(data->element, &kind);
        // A structure is found in the model by its handle, any other element by the element
        // itself.
        if (rc == RC_SUCCESS && kind == ELEMENT_STRUCTURE) {
            HSTRUCTURE structure = nullptr;
            rc = StructureElementStructureQueryStructure(data->element, &structure);
            if (rc == RC_SUCCESS) item = model->itemForStructure(structure);
        } else if (rc == RC_SUCCESS) {
            item = model->itemForElement(data->element);
        }
    } else if (model && data->change == GRAMMAR_CHANGE_STRUCTURE_ELEMENTS) {
        // A change of the structure list names no single element to show, so the start structure's
        // row is selected.
        HSTRUCTURE start = nullptr;
        rc = GrammarQueryStartNode(grammar, &start);
        if (rc == RC_SUCCESS && start) item = model->itemForStructure(start);
    }
    if (rc != RC_SUCCESS) REPORT_RC(rc);
    if (item) {
        const QModelIndex index = model->indexForItem(item);
        if (index.isValid()) window->selectRow(index);
    }
    // Sent even when no row was found, since other windows may depend on the grammar all the same.
    window->emitGrammarChanged();
    // A failed lookup is reported above but not returned: it concerns the display, not the change
    // itself.
    return RC_SUCCESS;
}

// Writes the grammar to a memory stream and returns the bytes. False covers a missing grammar, an
// engine error and an empty result; after an error the callers do not use the bytes.
bool GrammarDocument::writeForm(QByteArray *bytes)
{
    bytes->clear();
    if (!grammar_) return false;
    HGIO memory = nullptr;
    DYNAMIC_ARRAY *written = nullptr;
    RC rc = GioCreateMemory(&memory);
    if (rc == RC_SUCCESS) rc = GioOpen(memory, GIO_OPEN_WRITE, nullptr);
    // As writeToStream writes: the same version and ids.
    if (rc == RC_SUCCESS) rc = GrammarWriteToGio(grammar_, formatVersion, memory, true, false);
    if (rc == RC_SUCCESS) rc = GioQueryMemoryArray(memory, &written);
    if (rc == RC_SUCCESS && written)
        *bytes = QByteArray(reinterpret_cast<const char *>(written->data), int(written->count));
    if (rc != RC_SUCCESS) REPORT_RC(rc);
    if (memory && GioDestroy(memory) != RC_SUCCESS) REPORT_DESTROY("memory stream", "GioDestroy");
    return rc == RC_SUCCESS && !bytes->isEmpty();
}

void GrammarDocument::keepSavedForm()
{
    changedElsewhere_ = false;
    writtenForm_.clear();
    // An empty form means there is nothing to compare with: checkModified then leaves the mark
    // set, and closing asks once too often instead of losing an edit.
    if (!writeForm(&savedForm_)) savedForm_.clear();
}

void GrammarDocument::queueModifiedCheck()
{
    // Once for all the announcements of an edit (a setter and the refreshes
    // it causes, the keys of a text written one by one), when they pause:
    // writing a large grammar takes a while, not to be spent on every key.
    modifiedCheck_->start();
}

bool GrammarDocument::modifiedCheckPending() const { return modifiedCheck_->isActive(); }

// Can clear the modified mark but does not set it. A name changed from "A" to "B" and back writes
// the same bytes as savedForm_, so the mark goes. A change from another thread, a missing saved
// form or a failed write leaves it.
void GrammarDocument::checkModified()
{
    modifiedCheck_->stop();
    if (!isModified() || changedElsewhere_ || savedForm_.isEmpty()) return;
    QByteArray now;
    if (writeForm(&now) && now == savedForm_) resetModified();
}

void GrammarDocument::emitGrammarChanged()
{
    Q_EMIT sigApplicationDelegate(
        QSharedPointer<DocumentDelegate>::create(DocumentDelegate::GrammarChanged, this));
}

void GrammarDocument::slotGrammarNameChanged(HGRAMMAR, const QString &name)
{
    auto request = QSharedPointer<DocumentDelegate>::create(DocumentDelegate::GrammarRenamed, this);
    request->data = QVariant(name);
    Q_EMIT sigApplicationDelegate(request);
}

void GrammarDocument::slotGrammarInfoSet(QSharedPointer<GrammarInfoDelegate> info)
{
    if (!grammar_ || !info) return;
    // Pairs each setter with its text. The texts are references into info, which the shared
    // pointer parameter keeps alive through the loop.
    struct Field {
        RC (*set)(HGRAMMAR, HSTRING);
        const QString &text;
    };
    const Field fields[] = {
        {GrammarSetName, info->name},   {GrammarSetDescription, info->description},
        {GrammarSetAuthor, info->author}, {GrammarSetEmail, info->email},
        {GrammarSetUTI, info->uti},     {GrammarSetFileExtension, info->fileExtension},
    };
    for (const Field &field : fields) {
        QKorvanithString text(field.text);
        RC rc = field.set(grammar_, text.toHString());
        // One refused field is reported and the others are still set.
        if (rc != RC_SUCCESS) REPORT_RC(rc);
    }
    RC rc = GrammarSetComplete(grammar_, info->complete);
    if (rc != RC_SUCCESS) REPORT_RC(rc);
}

void GrammarDocument::slotGrammarInfoClicked()
{
    if (!grammar_) return;
    info_->setGrammar(grammar_);
    info_->open();
}

QString GrammarDocument::grammarName() const
{
    if (!grammar_) return QString();
    HSTRING name = nullptr;
    RC rc = GrammarQueryName(grammar_, &name);
    if (rc != RC_SUCCESS) {
        REPORT_RC(rc);
        return QString();
    }
    return QKorvanithString(name);
}

// ---------------------------------------------------------------- masks of the Number panel

void GrammarDocument::slotNumberMasksAddClicked()
{
    if (!model_ || !currentElementItem_) return;
    fixedValues_->setMask(currentElementItem_->engineElement(), nullptr);
    fixedValues_->open();
}

void GrammarDocument::slotNumberMasksEditClicked()
{
    if (!model_ || !currentElementItem_) return;
    auto *table = panels_->widgets(PropertyPanels::Number)->get<QTableWidget>(QStringLiteral("tableWidgetNumberMasks"));
    if (!table || table->currentRow() < 0) return;
    QTableWidgetItem *cell = table->item(table->currentRow(), 0);
    if (!cell) return;
    // The mask's handle sits in the first column's user data, whichever cell of the row is
    // current.
    auto mask = static_cast<HMASK>(cell->data(Qt::UserRole).value<void *>());
    fixedValues_->setMask(currentElementItem_->engineElement(), mask);
    fixedValues_->open();
}

void GrammarDocument::slotNumberMasksCellDoubleClicked(int, int column)
{
    auto *table = panels_->widgets(PropertyPanels::Number)->get<QTableWidget>(QStringLiteral("tableWidgetNumberMasks"));
    // Column 1 is edited in place; a double click in any other column opens the mask dialog.
    if (column == 1) {
        if (table && table->currentItem()) table->editItem(table->currentItem());
        return;
    }
    slotNumberMasksEditClicked();
}

// ---------------------------------------------------------------- files

bool GrammarDocument::openFile(HSTRING path)
{
    // A save calls this once its file has replaced the target.
    if (!writtenForm_.isEmpty()) {
        // The written bytes become the saved form at this point and not in writeToStream, because
        // a save can still fail between writing and replacing the target, and the edits would then
        // pass for saved. For a plain open writtenForm_ is empty, and loadDocument takes the saved
        // form itself.
        savedForm_ = writtenForm_;
        writtenForm_.clear();
        changedElsewhere_ = false;
    }
    return ByteloupeDocument::openFile(path);
}

bool GrammarDocument::loadDocument(HSTRING path)
{
    // The new grammar is read before the old one goes, so that a file that
    // cannot be read leaves the window over the grammar it shows.
    HGRAMMARMGR manager = GrammarFolder::engineGrammarManager();
    char version[GRAMMAR_VERSION_BUFFER_SIZE] = {};
    HGRAMMAR loaded = nullptr;
    // Taken before the read, so that a change during the read shows at the save.
    const FileStamp stamp = FileStamp::of(QKorvanithString(path));
    loadFailure_.clear();
    // Asks the log to keep the first error of the read, which firstLoggedError fetches if the read
    // fails.
    RC rc = log ? LogKeepFirstError(log) : RC_SUCCESS;
    if (rc != RC_SUCCESS) REPORT_RC(rc);
    rc = GrammarManagerReadFile(manager, version, path, log, &loaded);
    if (rc != RC_SUCCESS) {
        REPORT_RC(rc);
        loadFailure_ = firstLoggedError();
        // When the log holds no message, the user gets the bare error number.
        if (loadFailure_.isEmpty()) loadFailure_ = tr("The grammar could not be read (error %1).").arg(int(rc));
        return false;
    }
    // Log and callback are attached while the old grammar is still in place. If that fails, the
    // new grammar is unregistered and destroyed, and the window keeps showing the old one.
    if ((rc = GrammarSetLog(loaded, log)) == RC_SUCCESS)
        rc = GrammarAddChangeCallback(loaded, grammarChangeCallback, this);
    if (rc != RC_SUCCESS) {
        REPORT_RC(rc);
        GrammarRemoveChangeCallback(loaded, grammarChangeCallback, this);
        if ((rc = GrammarManagerUnregisterGrammar(manager, nullptr, loaded)) != RC_SUCCESS) REPORT_RC(rc);
        if (GrammarDestroy(loaded, nullptr) != RC_SUCCESS) REPORT_DESTROY("grammar", "GrammarDestroy");
        return false;
    }
    // The tree goes before the grammar its items listen to, and both go before grammar_ takes the
    // new handle.
    dropGrammarTree();
    releaseGrammar();
    grammar_ = loaded;
    noteFileRead(stamp);
    memcpy(version_, version, sizeof version_);
    // Guarantees an end to the text that checkGrammarVersion compares.
    version_[sizeof version_ - 1] = '\0';
    const bool result = ByteloupeDocument::loadDocument(path);
    setupGrammarTree();
    // Follows the setup of the tree, so that nothing done while building it counts as an edit. The
    // saved form is then taken from the fresh grammar.
    resetModified();
    keepSavedForm();
    // Last, because it may open a box, and the window behind it should be complete by then.
    checkGrammarVersion();
    // The base class's result is passed on, but the tree is set up either way, since the new
    // grammar is in place already.
    return result;
}

QString GrammarDocument::firstLoggedError()
{
    HSTRING text = nullptr;
    LOG_POS position = {};
    RC rc = log ? LogQueryFirstError(log, &text, &position) : RC_SUCCESS;
    if (rc != RC_SUCCESS) REPORT_RC(rc);
    if (!text) return QString();
    const QString message = QKorvanithString(text);
    if (StringDestroy(text) != RC_SUCCESS) REPORT_DESTROY("text", "StringDestroy");
    // The reader gives the message's line in value1.
    return position.value1 > 0 ? tr("Line %1: %2").arg(qlonglong(position.value1)).arg(message) : message;
}

void GrammarDocument::checkGrammarVersion()
{
    // A positive result means the file's version is the newer one. The user is warned, and the
    // grammar stays open.
    if (StringCompareVersions(version_, formatVersion) > 0)
        Asker::warning(this, tr("Version mismatch"),
                       tr("The opened grammar was created with a newer version of Byteloupe. "
                          "Please check for a newer version."));
}

bool GrammarDocument::writeToStream(HGIO stream)
{
    // Emptied first, so that a failed write leaves no older form for openFile to take as saved.
    writtenForm_.clear();
    if (!grammar_) return false;
    // Save, save as and install all write here. The grammar is written once,
    // as the form the modified mark compares with once the file holds it.
    commitPendingEdits();
    // The writing is checked first: one that would read back otherwise is
    // refused with the structure's name, and the file stays as it was.
    std::string written, reason;
    HSTRING fileName = nullptr;
    RC rc = GrammarQueryFileName(grammar_, &fileName);
    if (rc == RC_SUCCESS) rc = GrammarWriteChecked(grammar_, formatVersion, true, fileName, &written, &reason);
    if (rc != RC_SUCCESS) {
        REPORT_RC(rc);
        // The engine's reason, where there is one, is kept in writeFailure for the message to the
        // user.
        if (!reason.empty()) writeFailure = QString::fromStdString(reason);
        return false;
    }
    // The bytes kept here are the very ones written to the stream, so the saved form matches the
    // file's content.
    writtenForm_ = QByteArray(written.data(), int(written.size()));
    rc = GioWrite(stream, writtenForm_.constData(), size_t(writtenForm_.size()));
    if (rc != RC_SUCCESS) {
        REPORT_RC(rc);
        writtenForm_.clear();
        return false;
    }
    return true;
}

QString GrammarDocument::displayName()
{
    return filePath().isEmpty() ? tr("Unsaved Grammar") : QFileInfo(filePath()).fileName();
}

QString GrammarDocument::askSaveFileName(const QString &folder)
{
    QString name = Asker::current().saveFileName(this, tr("Save grammar..."), folder, tr("Grammar (*.grammar)"));
    // "png" becomes "png.grammar". A cancelled dialog gives an empty name, which stays empty so
    // that callers can tell.
    if (!name.isEmpty() && !name.endsWith(QLatin1String(".grammar"))) name += QLatin1String(".grammar");
    return name;
}

QWidget *GrammarDocument::messagesPane()
{
    return form_->frameMessages;
}

// ---------------------------------------------------------------- menus, install, export

void GrammarDocument::setupMenus()
{
    // The base class goes first; the install entry is then placed before the second separator,
    // with a separator of its own above it.
    ByteloupeDocument::setupMenus();
    installSeparator_ = ui->menuGrammar->insertSeparator(ui->actionMenuGrammarSecondSeparator);
    ui->menuGrammar->insertAction(ui->actionMenuGrammarSecondSeparator, form_->actionGrammarInstall);
    connect(ui->menuGrammar, &QMenu::aboutToShow, this, &GrammarDocument::slotMenuGrammarAboutToShow);
    setContextMenuPolicy(Qt::NoContextMenu);
}

void GrammarDocument::setWindowFilePath(const QString &path)
{
    ByteloupeDocument::setWindowFilePath(path);
    const QDir folder = path.isEmpty() ? QDir::current() : QFileInfo(path).absoluteDir();
    // Compares the file's own folder alone. slotMenuGrammarAboutToShow judges again when the menu
    // opens, and there a file in a subfolder counts as installed too.
    form_->actionGrammarInstall->setEnabled(folder != GrammarFolder::grammarsFolder());
}

void GrammarDocument::slotMenuGrammarAboutToShow()
{
    // A file inside the grammar folder (its canonical path and a separator,
    // so that a folder merely named alike does not count) is installed.
    const QString folder = GrammarFolder::grammarsFolder().canonicalPath() + QLatin1Char('/');
    // An unsaved grammar has an empty path, which does not start with the folder, so it can be
    // installed.
    form_->actionGrammarInstall->setEnabled(!filePath().startsWith(folder));
}

void GrammarDocument::slotMenuGrammarInstall()
{
    if (!grammar_) return;
    const QDir folder = GrammarFolder::grammarsFolder();
    QString target;
    if (filePath().isEmpty()) {
        // An unsaved grammar has no file name to reuse, so the user is asked for one, starting in
        // the grammar folder.
        target = askSaveFileName(folder.absolutePath());
        if (target.isEmpty()) return;
    } else {
        // Only the last suffix is replaced: "png.v2.xml" is installed as "png.v2.grammar".
        target = folder.absoluteFilePath(QFileInfo(filePath()).completeBaseName() + QLatin1String(".grammar"));
        // Another grammar of that name is replaced only when the user agrees.
        const QFileInfo existing(target);
        // No question is asked when the target is the window's own file. Otherwise No is the
        // default button, and any answer but Yes ends the installation with nothing written.
        if (existing.exists() && existing.canonicalFilePath() != filePath() &&
            Asker::question(this, tr("Install grammar"),
                            tr("A grammar named '%1' is already installed. Replace it?").arg(existing.fileName()),
                            QMessageBox::Yes | QMessageBox::No, QMessageBox::No) != QMessageBox::Yes)
            return;
    }
    // Writes through writeToStream like any save, so pending edits and the engine's check are
    // included. After a failure the action stays enabled for another try.
    if (!saveToFile(target)) return;
    form_->actionGrammarInstall->setEnabled(false);
    // The controller refreshes the grammar lists of the open file windows.
    emitGrammarChanged();
}

void GrammarDocument::slotMenuFileExportGrammarToGraphViz()
{
    if (!grammar_) return;
    // The exporter reads the engine's grammar, so text still being typed has to get there first.
    commitPendingEdits();
    const QString path = Asker::current().saveFileName(this, QStringLiteral("Export to GraphViz..."), QString(),
                                                       QString());
    if (path.isEmpty()) return;
    HGRAPHVIZWRITER writer = nullptr;
    RC rc = GraphVizWriterCreate(&writer);
    if (rc != RC_SUCCESS) {
        REPORT_RC(rc);
        return;
    }
    QKorvanithString target(path);
    rc = GraphVizWriterWriteGrammar(writer, grammar_, target.toHString());
    if (rc != RC_SUCCESS) REPORT_RC(rc);
    // Reached after a failed export too, so the writer is released in both cases.
    if (GraphVizWriterDestroy(writer) != RC_SUCCESS) REPORT_DESTROY("graph writer", "GraphVizWriterDestroy");
}

// ---------------------------------------------------------------- scripts

QList<QAction *> GrammarDocument::scriptsForMenu()
{
    // The order in the menu is the grammar's own grammar scripts, its generic scripts, then the
    // global grammar scripts. If a query fails, the scripts gathered so far are returned. Without
    // a grammar only the global ones appear.
    QList<QAction *> list;
    if (grammar_) {
        HSCRIPTCOLLECTION scripts = nullptr;
        RC rc = GrammarQueryScriptCollection(grammar_, SCRIPT_TYPE_GRAMMAR, &scripts);
        if (rc != RC_SUCCESS) {
            REPORT_RC(rc);
            return list;
        }
        appendScripts(list, scripts);
        rc = GrammarQueryScriptCollection(grammar_, SCRIPT_TYPE_GENERIC, &scripts);
        if (rc != RC_SUCCESS) {
            REPORT_RC(rc);
            return list;
        }
        appendScripts(list, scripts);
    }
    if (DocumentServices *services = DocumentServices::current())
        appendScripts(list, services->globalScriptCollection(SCRIPT_TYPE_GRAMMAR));
    return list;
}

void GrammarDocument::slotExecuteScript()
{
    auto *action = qobject_cast<QAction *>(sender());
    if (!action) return;
    // The menu action carries the script's handle in its data.
    auto script = static_cast<HSCRIPT>(action->data().value<void *>());
    if (!script) return;
    SCRIPT_TYPE kind = SCRIPT_TYPE_NONE;
    RC rc = ScriptQueryType(script, &kind);
    if (rc != RC_SUCCESS) {
        REPORT_RC(rc);
        return;
    }
    if (kind != SCRIPT_TYPE_GRAMMAR) {
        // Other kinds are left to the base class. It is called directly from this slot, so
        // sender() still gives the same action there.
        ByteloupeDocument::slotExecuteScript();
        return;
    }
    // The grammar the script gets is not edited while another window script is in progress.
    if (!ScriptRunWatch::admit(this, script)) return;
    // Follows the admission, so a run that is turned away commits nothing; the script then sees
    // the text as typed.
    commitPendingEdits();
    // The watch supplies the runner, and the lambda tells it what to work on: this window's
    // grammar.
    rc = ScriptRunWatch::run(this, script, logSource, stringFactory,
                             [this](HSCRIPTRUNNER runner) { return ScriptRunnerProcessGrammar(runner, grammar_); });
    if (rc != RC_SUCCESS) REPORT_RC(rc);
}
