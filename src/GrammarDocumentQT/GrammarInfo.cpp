#include "GrammarInfo.h"

#include "Asker.h"
#include "QKorvanithString.h"
#include "structure.h"
#include "ui_GrammarInfo.h"

static const char TRACE_MODULE[] = "src/GrammarDocumentQT/GrammarInfo";

GrammarInfo::GrammarInfo(QWidget *parent) : QDialog(parent), form_(new Ui::GrammarInfo)
{
    form_->setupUi(this);
    setWindowFlags(Qt::Tool | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
    // A grammar file holds no MIME type: the field shows none and takes none.
    form_->lineEditMIMEType->setReadOnly(true);
    form_->lineEditMIMEType->setToolTip(tr("A grammar file holds no MIME type."));
    connect(form_->buttonBox, &QDialogButtonBox::accepted, this, &GrammarInfo::slotInfoOK);
    connect(form_->buttonBox, &QDialogButtonBox::rejected, this, &GrammarInfo::slotInfoCancel);
}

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
        form_->comboBoxStart->addItem(text, QVariant::fromValue((void *)structure));
    }
    form_->comboBoxStart->setCurrentIndex(count > 0 ? current : -1);

    form_->lineEditUTI->setText(queried(GrammarQueryUTI, grammar));
    form_->lineEditExtension->setText(queried(GrammarQueryFileExtension, grammar));
    bool complete = false;
    if ((rc = GrammarQueryComplete(grammar, &complete)) != RC_SUCCESS) REPORT_RC(rc);
    form_->checkBoxGrammarComplete->setChecked(complete);
}

// The header texts the dialog edits: the grammar's setting, its setter and
// query, and the field that shows it.
namespace {
struct HeaderText {
    GRAMMAR_CHANGE setting;
    RC (*set)(HGRAMMAR, HSTRING);
    RC (*query)(HGRAMMAR, HSTRING *);
    QLineEdit *line;  // the field, or
    QTextEdit *text;  // the description's
    QString typed() const { return line ? line->text() : text->toPlainText(); }
    void show(const QString &kept) const
    {
        if (line)
            line->setText(kept);
        else
            text->setPlainText(kept);
    }
};
}  // namespace

void GrammarInfo::slotInfoOK()
{
    HGRAMMAR grammar = grammar_;
    if (grammar) {
        const HeaderText texts[] = {
            {GRAMMAR_CHANGE_NAME, GrammarSetName, GrammarQueryName, form_->lineEditName, nullptr},
            {GRAMMAR_CHANGE_DESCRIPTION, GrammarSetDescription, GrammarQueryDescription, nullptr,
             form_->textEditDescription},
            {GRAMMAR_CHANGE_AUTHOR, GrammarSetAuthor, GrammarQueryAuthor, form_->lineEditAuthor, nullptr},
            {GRAMMAR_CHANGE_EMAIL, GrammarSetEmail, GrammarQueryEmail, form_->lineEditEmail, nullptr},
            {GRAMMAR_CHANGE_UTI, GrammarSetUTI, GrammarQueryUTI, form_->lineEditUTI, nullptr},
            {GRAMMAR_CHANGE_FILE_EXTENSION, GrammarSetFileExtension, GrammarQueryFileExtension,
             form_->lineEditExtension, nullptr},
        };
        // Every text is judged before any is written, as a script's setter
        // judges it: a refused one says why in one box, its field shows what
        // the grammar keeps, and the dialog stays open with nothing written.
        for (const HeaderText &text : texts) {
            QKorvanithString value(text.typed());
            std::string reason;
            RC rc = GrammarQueryHeaderTextRefusal(grammar, text.setting, value.toHString(), &reason);
            if (rc != RC_SUCCESS) REPORT_RC(rc);
            if (reason.empty()) continue;
            Asker::warning(this, windowTitle(), QString::fromStdString(reason));
            text.show(queried(text.query, grammar));
            return;
        }
        const QString name = form_->lineEditName->text();
        for (const HeaderText &text : texts) {
            QKorvanithString value(text.typed());
            RC rc = text.set(grammar, value.toHString());
            if (rc != RC_SUCCESS) REPORT_RC(rc);
            if (text.setting == GRAMMAR_CHANGE_NAME) Q_EMIT sigGrammarNameChanged(grammar, name);
        }
        HSTRUCTURE start = (HSTRUCTURE)form_->comboBoxStart->currentData().value<void *>();
        RC rc = RC_SUCCESS;
        if (start && (rc = GrammarChangeStartNode(grammar, start)) != RC_SUCCESS) REPORT_RC(rc);
        if ((rc = GrammarSetComplete(grammar, form_->checkBoxGrammarComplete->isChecked())) != RC_SUCCESS)
            REPORT_RC(rc);
    }
    Q_EMIT sigSetStartStructureBold();
    hide();
}

void GrammarInfo::slotInfoCancel() { hide(); }
