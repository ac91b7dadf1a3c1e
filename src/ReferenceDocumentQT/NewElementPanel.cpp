/*
 * Runs a dialog that finishes a grammar element handed to it ready made and puts it into a
 * structure. setRequest must come before the dialog is shown, because showEvent fills the name
 * field from the element. OK leads through slotOkClicked to commit, which checks the name, applies
 * name and colour and inserts the element; sigElementAdded goes out when that worked. The panel
 * keeps one reference of its own in newElement_, and releaseNewElement is where it is given up.
 */
#include "NewElementPanel.h"

#include <QLineEdit>
#include <QPushButton>

#include "Asker.h"
#include "QKorvanithString.h"
#include "strutil.h"
#include "trace.h"
#include "ui_NewElementPanel.h"

static const char TRACE_MODULE[] = "src/ReferenceDocumentQT/newelementpanel";

NewElementPanel::NewElementPanel(QWidget *parent) : QDialog(parent), form_(new Ui::NewElementPanel)
{
    form_->setupUi(this);
    connect(form_->pushButtonColor, &QPushButton::clicked, this, &NewElementPanel::slotColorClicked);
    connect(form_->lineEditNewElementName, &QLineEdit::textChanged, this, &NewElementPanel::slotElementNameChanged);
    connect(form_->buttonBox, &QDialogButtonBox::accepted, this, &NewElementPanel::slotOkClicked);
    connect(form_->buttonBox, &QDialogButtonBox::rejected, this, &NewElementPanel::slotCancelClicked);
}

NewElementPanel::~NewElementPanel()
{
    releaseNewElement();
}

void NewElementPanel::releaseNewElement()
{
    // Without an element this does nothing, so commit, the next request and the destructor can
    // each call it without releasing twice.
    if (!newElement_) return;
    if (StructureElementDestroy(newElement_) != RC_SUCCESS) REPORT_DESTROY("new element", "StructureElementDestroy");
    newElement_ = nullptr;
}

void NewElementPanel::setRequest(STRUCTURE_ELEMENT_TYPE kind, int size, qint64 position, HSTRUCTURE structure,
                                 STRUCTURE_ELEMENT *elementAtPosition, STRUCTURE_ELEMENT *newElement, qint64 offset)
{
    // The old reference goes before the new one is taken, so the caller must hold its own
    // reference to newElement during the call, above all when the same element is passed again.
    releaseNewElement();
    kind_ = kind;
    size_ = size;
    position_ = position;
    structure_ = structure;
    elementAtPosition_ = elementAtPosition;
    offset_ = offset;
    if (newElement) {
        RC rc = StructureElementCreateReference(&newElement_, newElement);
        if (rc != RC_SUCCESS) {
            REPORT_RC(rc);
            // With no element held, showEvent and commit both report an invalid parameter instead
            // of working on a stale handle.
            newElement_ = nullptr;
        }
    }
}

void NewElementPanel::showEvent(QShowEvent *event)
{
    QDialog::showEvent(event);
    HSTRING name = nullptr;
    RC rc = newElement_ ? StructureElementQueryName(newElement_, &name) : RC_INVALID_PARAMETER;
    if (rc != RC_SUCCESS) {
        REPORT_RC(rc);
        return;
    }
    form_->lineEditNewElementName->setText(QKorvanithString(name));
    form_->lineEditNewElementName->setFocus();
    // The whole suggested name is selected, so typing replaces it.
    form_->lineEditNewElementName->selectAll();
    // The colour does not carry over from one request to the next: each showing starts at white.
    color_ = Qt::white;
    setWindowTitle(tr("Add %1 of size %2 at position %3 to file")
                       .arg(QString::fromUtf8(StructureElementTypeQueryName(kind_, true)))
                       .arg(size_)
                       .arg(position_));
    updateColorButton();
}

void NewElementPanel::updateColorButton()
{
    // Text and background get the same colour, which makes the caption disappear and the button a
    // plain swatch.
    form_->pushButtonColor->setStyleSheet(
        QString("QPushButton { background-color : %1; color : %2; }").arg(color_.name(), color_.name()));
}

void NewElementPanel::slotColorClicked()
{
    QColor chosen = Asker::current().color(this, color_, tr("Color"));
    if (!chosen.isValid()) return;
    color_ = chosen;
    updateColorButton();
}

void NewElementPanel::slotElementNameChanged(const QString &text)
{
    form_->buttonBox->button(QDialogButtonBox::Ok)->setEnabled(!text.isEmpty());
}

void NewElementPanel::slotOkClicked()
{
    hide();
    if (commit()) Q_EMIT sigElementAdded();
}

void NewElementPanel::slotCancelClicked()
{
    hide();
}

bool NewElementPanel::commit()
{
    // This also catches a second commit of the same request, since a successful one leaves
    // newElement_ null.
    if (!newElement_ || !structure_) {
        REPORT_RC(RC_INVALID_PARAMETER);
        return false;
    }
    HSTRING name = nullptr;
    RC rc = StringCreateFromUtf8String(&name, nullptr, form_->lineEditNewElementName->text().toUtf8().constData());
    if (rc != RC_SUCCESS) {
        REPORT_RC(rc);
        return false;
    }
    // The element is not in the structure yet, so the engine cannot see a
    // clash with the names already there: look for one here.
    STRUCTURE_ELEMENT *existing = nullptr;
    bool found = false;
    rc = StructureQueryElementByName(structure_, name, &existing, &found);
    if (rc == RC_SUCCESS && found) {
        TraceHigh(nullptr, TRACE_MODULE, __LINE__, "Element of that name exists already in structure");
        rc = RC_INVALID_CONTEXT;
    }
    // QColor's float getters give 0 to 1: white becomes {1, 1, 1}, and a red of 128 out of 255
    // about 0.502.
    const RGBCOLOR color = {float(color_.redF()), float(color_.greenF()), float(color_.blueF())};
    if (rc == RC_SUCCESS) rc = StructureElementSetName(newElement_, name);
    if (rc == RC_SUCCESS) {
        // A structure element shows its inner structure, so name and colour go to that structure
        // as well; other kinds take the colour themselves.
        if (kind_ == ELEMENT_STRUCTURE) {
            HSTRUCTURE inner = nullptr;
            rc = StructureElementStructureQueryStructure(newElement_, &inner);
            if (rc == RC_SUCCESS && !inner) rc = RC_INVALID_CONTEXT;
            if (rc == RC_SUCCESS) rc = StructureSetName(inner, name);
            if (rc == RC_SUCCESS) rc = StructureSetFillColor(inner, &color);
        } else {
            rc = StructureElementSetFillColor(newElement_, &color);
        }
    }
    // Insertion comes last, so an element whose name or colour was refused does not reach the
    // structure.
    if (rc == RC_SUCCESS) rc = StructureInsertElementAtPosition(structure_, elementAtPosition_, newElement_, offset_);
    StringDestroy(name);
    if (rc != RC_SUCCESS) {
        REPORT_RC(rc);
        return false;
    }
    releaseNewElement();
    return true;
}
