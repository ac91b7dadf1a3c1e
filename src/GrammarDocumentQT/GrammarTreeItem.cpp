#include "GrammarTreeItem.h"

#include <cassert>

#include <QCheckBox>
#include <QComboBox>
#include <QEvent>
#include <QLineEdit>
#include <QPushButton>
#include <QTableWidget>
#include <QTextEdit>

#include "Asker.h"
#include "FieldCommits.h"
#include "GrammarTreeModel.h"
#include "SignalBlocker.h"
#include "StructureTreeItem.h"
#include "structure.h"

static const char TRACE_MODULE[] = "src/GrammarDocumentQT/GrammarTreeItem";

GrammarTreeItem::GrammarTreeItem(OptionsPanelWidgets *common, const QString &iconPath, GrammarTreeModel *model,
                                 QObject *parent)
    : QObject(parent), icon_(iconPath.isEmpty() ? QIcon() : QIcon(iconPath)), model_(model), common_(common)
{
}

GrammarTreeItem::~GrammarTreeItem() = default;

void GrammarTreeItem::attachPanel()
{
    editingWidget_ = nullptr;
    attached_ = true;
    if (!common_) return;
    QTextEdit *description = common_->get<QTextEdit>("textEditDescription");
    QLineEdit *name = common_->get<QLineEdit>("lineEditName");
    QCheckBox *strokeDerived = common_->get<QCheckBox>("checkBoxStrokeColorDerived");
    QCheckBox *fillDerived = common_->get<QCheckBox>("checkBoxFillColorDerived");
    QPushButton *stroke = common_->get<QPushButton>("pushButtonStrokeColor");
    QPushButton *fill = common_->get<QPushButton>("pushButtonFillColor");
    // The description is written when editing ends: when the field loses the
    // focus or the item is detached, not on every keystroke.
    if (description) description->installEventFilter(this);
    commonConnections_ << connect(model_, &GrammarTreeModel::baseStructureCountChangedSignal, this,
                                  &GrammarTreeItem::slotBaseStructureCountChanged);
    linkTextField(FieldCommit::WindowForm, "lineEditName", name);
    if (strokeDerived)
        commonConnections_ << connect(strokeDerived, &QCheckBox::toggled, this,
                                      &GrammarTreeItem::slotStrokeColorDerivedToggled);
    if (fillDerived)
        commonConnections_ << connect(fillDerived, &QCheckBox::toggled, this,
                                      &GrammarTreeItem::slotFillColorDerivedToggled);
    if (stroke) commonConnections_ << connect(stroke, &QPushButton::clicked, this, &GrammarTreeItem::slotStrokeColorClicked);
    if (fill) commonConnections_ << connect(fill, &QPushButton::clicked, this, &GrammarTreeItem::slotFillColorClicked);
    refreshName();
    refreshStrokeColor();
    refreshFillColor();
}

void GrammarTreeItem::detachPanel()
{
    if (!attached_) return;
    commitPendingEdits();
    if (QTextEdit *description = common_ ? common_->get<QTextEdit>("textEditDescription") : nullptr)
        description->removeEventFilter(this);
    for (const QMetaObject::Connection &connection : commonConnections_) disconnect(connection);
    commonConnections_.clear();
    for (const TextField &text : textFields_) {
        if (!text.field) continue;
        text.field->removeEventFilter(this);
        if (QComboBox *list = qobject_cast<QComboBox *>(text.field->parentWidget())) list->removeEventFilter(this);
    }
    textFields_.clear();
    attached_ = false;
}

void GrammarTreeItem::linkTextField(int place, const char *name, QLineEdit *field)
{
    if (!field) return;
    // Every text field commits through its row of the table.
    const FieldCommit *row = FieldCommitFor(place, name);
    assert(row && row->commit && "a text field without its row in FieldCommits");
    if (!row || !row->commit) return;
    auto shown = std::make_shared<ShownText>();
    textFields_.push_back({field, row, shown});
    // The field's events, and those of an editable list it belongs to (which
    // hands its keys on to the field directly), tell the text before an edit.
    field->installEventFilter(this);
    if (QComboBox *list = qobject_cast<QComboBox *>(field->parentWidget())) list->installEventFilter(this);
    QPointer<QLineEdit> guarded(field);
    commonConnections_ << connect(field, &QLineEdit::editingFinished, this,
                                  [this, guarded, row, shown] { commitTextField(guarded, row, shown); });
}

void GrammarTreeItem::commitTextField(QPointer<QLineEdit> field, const FieldCommit *row,
                                      std::shared_ptr<ShownText> shown)
{
    // Qt ends the editing also when the focus merely leaves the field, and
    // a box that refuses the text takes the focus while it shows: that end
    // belongs to the commit under way.
    if (!field || shown->committing) return;
    if (edited(field, *shown)) {
        // The text is read before the commit: a refresh during it rewrites the field.
        const QString text = field->text();
        field->setModified(false);
        QWidget *widget = qobject_cast<QComboBox *>(field->parentWidget());
        shown->committing = true;
        commitField(row, widget ? widget : field.data(), text);
        shown->committing = false;
    }
    if (!field) return;
    field->setModified(false);
    shown->text = field->text();
    shown->known = true;
}

void GrammarTreeItem::commitField(const FieldCommit *row, QWidget *widget, const QString &text)
{
    if (!row || !row->commit) return;
    QPointer<GrammarTreeItem> self(this);
    QPointer<QWidget> guarded(widget);
    FieldEdit edit;
    edit.item = this;
    edit.widget = widget;
    edit.text = text;
    std::string refusal;
    // While the commit runs, the engine's announcements leave the field as typed.
    editingWidget_ = widget;
    const RC rc = row->commit(edit, true, &refusal);
    if (rc != RC_SUCCESS) REPORT_RC(rc);
    if (self) editingWidget_ = nullptr;
    if (!refusal.empty())
        Asker::warning(guarded ? guarded->window() : nullptr, tr(row->title), QString::fromStdString(refusal));
    // The field shows what the grammar keeps, refused or taken, as the file
    // holds it; a text box taken keeps its text, its cursor and its undo.
    if (!self || !attached_) return;
    if (qobject_cast<QTextEdit *>(widget) && refusal.empty()) return;
    if (guarded && guarded == (common_ ? common_->get<QTextEdit>("textEditDescription") : nullptr))
        refreshDescription();
    else
        refreshPanel();
}

void GrammarTreeItem::commitCell(int place, const char *name, QTableWidget *table, int row, int column)
{
    FieldEdit edit;
    edit.item = this;
    edit.widget = table;
    edit.row = row;
    CommitCell(place, name, column, edit);
}

void GrammarTreeItem::commitDescription()
{
    QTextEdit *field = common_ ? common_->get<QTextEdit>("textEditDescription") : nullptr;
    if (!field || !field->document()->isModified()) return;
    field->document()->setModified(false);
    commitField(FieldCommitFor(FieldCommit::WindowForm, "textEditDescription"), field, field->toPlainText());
}

bool GrammarTreeItem::edited(QLineEdit *field, const ShownText &shown)
{
    return field->isModified() && !(shown.known && shown.text == field->text());
}

void GrammarTreeItem::commitPendingEdits()
{
    // A write that detaches the item commits again from within: once is enough.
    if (!attached_ || committing_) return;
    committing_ = true;
    commitDescription();
    // A write refreshes the panel, which may take the fields' list along.
    const QVector<TextField> fields = textFields_;
    for (const TextField &text : fields) {
        if (text.field && text.field->isModified()) commitTextField(text.field, text.row, text.shown);
    }
    committing_ = false;
}

bool GrammarTreeItem::eventFilter(QObject *watched, QEvent *event)
{
    // An unmodified field shows the engine's value or the text last written:
    // remember it, so that typing it again is no edit.
    for (const TextField &text : textFields_) {
        if (!text.field || text.field->isModified()) continue;
        if (watched == text.field || watched == text.field->parentWidget()) {
            text.shown->text = text.field->text();
            text.shown->known = true;
        }
    }
    if (event->type() == QEvent::FocusOut && common_ && watched == common_->get<QTextEdit>("textEditDescription"))
        commitDescription();
    return QObject::eventFilter(watched, event);
}

bool GrammarTreeItem::rename(const QString &name)
{
    // An editor committed without a change: the name is its own, not taken.
    if (name == this->name()) return true;
    const RC rc = setName(name);
    if (rc == RC_SUCCESS) return true;
    // An element shares its name with the elements derived from it, so the
    // name must be free in every structure of the family: the engine says
    // why, as it does to a script. Other failures are traced where they happen.
    if (rc == RC_INVALID_CONTEXT) {
        const QString reason = renameRefusal(name);
        QLineEdit *field = common_ ? common_->get<QLineEdit>("lineEditName") : nullptr;
        if (!reason.isEmpty()) Asker::warning(field ? field->window() : nullptr, tr("Rename"), reason);
    }
    return false;
}

void GrammarTreeItem::announceLayoutChange() { model_->announceLayoutChange(); }

void GrammarTreeItem::refreshName()
{
    QLineEdit *field = common_ ? common_->get<QLineEdit>("lineEditName") : nullptr;
    if (attached_ && field && field != editingWidget_) {
        field->setText(name());
        field->setModified(false);
    }
    announceLayoutChange();
}

static QColor toQColor(const RGBCOLOR *color)
{
    QColor result;
    if (color) result.setRgbF(qBound(0.0, (double)color->red, 1.0), qBound(0.0, (double)color->green, 1.0),
                              qBound(0.0, (double)color->blue, 1.0));
    return result;
}

static void showColor(QPushButton *button, QCheckBox *derivedBox, const RGBCOLOR *color, bool derived)
{
    QString name = toQColor(color).name();
    if (button)
        button->setStyleSheet(QString("QPushButton { background-color : %1; color : %2; }").arg(name, name));
    if (derivedBox) {
        SignalBlocker blocker(derivedBox);
        derivedBox->setChecked(derived);
    }
    if (button) button->setEnabled(!derived);
}

void GrammarTreeItem::refreshStrokeColor()
{
    if (!common_ || !attached_) return;
    showColor(common_->get<QPushButton>("pushButtonStrokeColor"), common_->get<QCheckBox>("checkBoxStrokeColorDerived"),
              strokeColor(), strokeColorDerived());
}

void GrammarTreeItem::refreshFillColor()
{
    if (!common_ || !attached_) return;
    showColor(common_->get<QPushButton>("pushButtonFillColor"), common_->get<QCheckBox>("checkBoxFillColorDerived"),
              fillColor(), fillColorDerived());
}

void GrammarTreeItem::slotStrokeColorDerivedToggled(bool derived)
{
    if (QPushButton *button = common_ ? common_->get<QPushButton>("pushButtonStrokeColor") : nullptr)
        button->setEnabled(!derived);
}

void GrammarTreeItem::slotFillColorDerivedToggled(bool derived)
{
    if (QPushButton *button = common_ ? common_->get<QPushButton>("pushButtonFillColor") : nullptr)
        button->setEnabled(!derived);
}

bool GrammarTreeItem::chooseColor(const RGBCOLOR *initial, RGBCOLOR *color)
{
    QColor chosen = Asker::current().color(nullptr, toQColor(initial), QString());
    if (!chosen.isValid()) return false;
    color->red = (float)chosen.redF();
    color->green = (float)chosen.greenF();
    color->blue = (float)chosen.blueF();
    return true;
}

void GrammarTreeItem::refreshEnabled()
{
    textColor_ = isEnabled() ? QColor(Qt::black) : QColor(Qt::darkGray);
    refreshName();
}

STRUCTURE_ELEMENT_TYPE GrammarTreeItem::elementKind()
{
    STRUCTURE_ELEMENT_TYPE kind = ELEMENT_NONE;
    RC rc = StructureElementQueryType(engineElement(), &kind);
    if (rc != RC_SUCCESS) {
        REPORT_RC(rc);
        return ELEMENT_NONE;
    }
    return kind;
}

int GrammarTreeItem::indexInParent()
{
    StructureTreeItem *parentItem = qobject_cast<StructureTreeItem *>(parent());
    if (!parentItem) return -1;
    HSTRUCTURE structure = parentItem->structure();
    int32 count = 0;
    RC rc = StructureQueryElementCount(structure, &count);
    if (rc != RC_SUCCESS) {
        REPORT_RC(rc);
        return -1;
    }
    // The row seldom changes: check the last answer before searching.
    STRUCTURE_ELEMENT *element = nullptr;
    if (rowHint_ < count && StructureQueryElementByIndex(structure, rowHint_, &element) == RC_SUCCESS &&
        represents(element))
        return rowHint_;
    for (int32 index = 0; index < count; index++) {
        if ((rc = StructureQueryElementByIndex(structure, index, &element)) != RC_SUCCESS) {
            REPORT_RC(rc);
            return -1;
        }
        if (represents(element)) {
            rowHint_ = index;
            return index;
        }
    }
    return -1;
}

int GrammarTreeItem::viewRow()
{
    int index = indexInParent();
    StructureTreeItem *parentItem = qobject_cast<StructureTreeItem *>(parent());
    return index < 0 || !parentItem ? index : parentItem->rowOfElementIndex(index);
}
