/*
 * Copies a grammar's header into a form and, on OK, writes it back. Filling the form also
 * remembers the grammar, and OK writes to that one, so the form has to be filled before it is
 * shown. Texts are committed first, then the start structure and the complete flag; signals tell
 * listeners about a new name and that the start structure may have moved.
 */
#include "GrammarInfo.h"

#include "FieldCommits.h"
#include "QKorvanithString.h"
#include "structure.h"
#include "ui_GrammarInfo.h"

#include <QLineEdit>
#include <QTextEdit>

static const char TRACE_MODULE[] = "src/GrammarDocumentQT/GrammarInfo";

GrammarInfo::GrammarInfo(QWidget *parent) : QDialog(parent), form_(new Ui::GrammarInfo)
{
    form_->setupUi(this);
    // Setting window flags hides a visible window, so this is done here, before the first show.
    setWindowFlags(Qt::Tool | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
    // A grammar file holds no MIME type: the field shows none and takes none.
    form_->lineEditMIMEType->setReadOnly(true);
    form_->lineEditMIMEType->setToolTip(tr("A grammar file holds no MIME type."));
    connect(form_->buttonBox, &QDialogButtonBox::accepted, this, &GrammarInfo::slotInfoOK);
    connect(form_->buttonBox, &QDialogButtonBox::rejected, this, &GrammarInfo::slotInfoCancel);
}

// Frees only the struct of pointers; the widgets are children of the dialog and go with it.
GrammarInfo::~GrammarInfo() { delete form_; }

// The text of an engine string query; empty after a traced failure.
static QString queried(RC (*query)(HGRAMMAR, HSTRING *), HGRAMMAR grammar)
{
    HSTRING text = nullptr;
    RC rc = query(grammar, &text);
    if (rc != RC_SUCCESS) {
        REPORT_RC(rc);
        return QString();
    }
    return QKorvanithString(text);
}

void GrammarInfo::setGrammar(HGRAMMAR grammar)
{
    grammar_ = grammar;
    form_->lineEditName->setText(queried(GrammarQueryName, grammar));
    form_->textEditDescription->setPlainText(queried(GrammarQueryDescription, grammar));
    form_->lineEditAuthor->setText(queried(GrammarQueryAuthor, grammar));
    form_->lineEditEmail->setText(queried(GrammarQueryEmail, grammar));

    form_->comboBoxStart->clear();
    QString startName = queried(GrammarQueryStartNodeName, grammar);
    int32 count = 0;
    int current = 0;
    RC rc = GrammarQueryNodeCount(grammar, &count);
    if (rc != RC_SUCCESS) REPORT_RC(rc);
    // Rows are added in node order, so node index and list row agree: with nodes A, B, C and start
    // name B, current becomes 1. Without a match it stays 0.
    for (int32 i = 0; i < count; i++) {
        HSTRUCTURE structure = nullptr;
        HSTRING name = nullptr;
        if ((rc = GrammarQueryNodeByIndex(grammar, i, &structure)) != RC_SUCCESS ||
            (rc = StructureQueryName(structure, &name)) != RC_SUCCESS) {
            REPORT_RC(rc);
            break;
        }
        QString text = QKorvanithString(name);
        if (text == startName) current = i;
        // The row carries the structure's handle as a plain pointer, which OK reads back; it is
        // only usable while that structure exists, so the list must be filled again after
        // structures change.
        form_->comboBoxStart->addItem(text, QVariant::fromValue((void *)structure));
    }
    form_->comboBoxStart->setCurrentIndex(count > 0 ? current : -1);

    form_->lineEditUTI->setText(queried(GrammarQueryUTI, grammar));
    form_->lineEditExtension->setText(queried(GrammarQueryFileExtension, grammar));
    bool complete = false;
    if ((rc = GrammarQueryComplete(grammar, &complete)) != RC_SUCCESS) REPORT_RC(rc);
    form_->checkBoxGrammarComplete->setChecked(complete);
}

void GrammarInfo::slotInfoOK()
{
    HGRAMMAR grammar = grammar_;
    if (grammar) {
        // Every text is judged before any is written, as a script's setter
        // judges it: a refused one says why in one box, its field shows what
        // the grammar keeps, and the dialog stays open with nothing written.
        FieldEdit base;
        base.grammar = grammar;
        if (!CommitDialogFields(this, FieldCommit::InfoDialog, base, [&](const FieldCommit &, const FieldEdit &edit) {
                if (edit.widget == form_->lineEditName) Q_EMIT sigGrammarNameChanged(grammar, edit.text);
            }))
            return;
        // An empty list yields a null handle, and the start structure is then left alone. A
        // failure here or with the flag is reported, but the dialog still closes.
        HSTRUCTURE start = (HSTRUCTURE)form_->comboBoxStart->currentData().value<void *>();
        RC rc = RC_SUCCESS;
        if (start && (rc = GrammarChangeStartNode(grammar, start)) != RC_SUCCESS) REPORT_RC(rc);
        if ((rc = GrammarSetComplete(grammar, form_->checkBoxGrammarComplete->isChecked())) != RC_SUCCESS)
            REPORT_RC(rc);
    }
    Q_EMIT sigSetStartStructureBold();
    hide();
}

// The grammar stays untouched; typed text remains in the hidden fields until setGrammar overwrites
// it.
void GrammarInfo::slotInfoCancel() { hide(); }
