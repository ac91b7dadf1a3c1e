/*
 * Creates a script, or edits the name, language, kind and description of an existing one, in a
 * dialog that is hidden and reused. The caller loads it with setScript and its other settings
 * before opening it, and nothing is stored until OK. A new script is filled from the fields, given
 * a sample source for its language and kind, and handed over by signal; an existing one is changed
 * in place. If the grammar concerned closes meanwhile, slotGrammarClosed drops the handles and
 * hides the dialog.
 */
#include "ScriptInfo.h"

#include <QFile>
#include <QPushButton>
#include <QShowEvent>
#include <QTemporaryFile>

#include "Asker.h"
#include "QKorvanithString.h"
#include "trace.h"
#include "ui_ScriptInfo.h"

static const char TRACE_MODULE[] = "src/ScriptEditor/ScriptInfo";

namespace {

bool Succeeded(RC rc)
{
    if (rc == RC_SUCCESS) return true;
    REPORT_RC(rc);
    return false;
}

// The kind box's items, in order.
const SCRIPT_TYPE kindsByIndex[] = {SCRIPT_TYPE_DATA_TYPE,       SCRIPT_TYPE_FILE,    SCRIPT_TYPE_GENERIC,
                                    SCRIPT_TYPE_GRAMMAR,         SCRIPT_TYPE_PROCESS_RESULTS,
                                    SCRIPT_TYPE_SELECTION};
// Six kinds, so the valid box indexes run from 0 to 5. The table and the items of the box must
// keep the same order.
const int kindCount = int(sizeof kindsByIndex / sizeof kindsByIndex[0]);

}  // namespace

// The log is borrowed: it is passed to the template reader and never destroyed here.
ScriptInfo::ScriptInfo(HLOG log, QWidget *parent) : QDialog(parent), log_(log), form_(new Ui::ScriptInfo)
{
    form_->setupUi(this);
    form_->typeComboBox->setCurrentIndex(0);
    connect(form_->buttonBox, &QDialogButtonBox::accepted, this, &ScriptInfo::slotOkClicked);
    connect(form_->buttonBox, &QDialogButtonBox::rejected, this, &ScriptInfo::slotCancelClicked);
}

ScriptInfo::~ScriptInfo()
{
    delete form_;
}

// The inverse of typeForIndex: SCRIPT_TYPE_GENERIC gives 2, and 2 gives it back. A kind outside
// the table is traced and falls back to 0, the data type entry.
int ScriptInfo::indexForType(SCRIPT_TYPE type)
{
    for (int index = 0; index < kindCount; index++)
        if (kindsByIndex[index] == type) return index;
    TraceFatal(nullptr, TRACE_MODULE, __LINE__, "Unknown script type : '%d'", int(type));
    return 0;
}

SCRIPT_TYPE ScriptInfo::typeForIndex(int index)
{
    // An empty box has index -1, which ends up as SCRIPT_TYPE_NONE.
    if (index >= 0 && index < kindCount) return kindsByIndex[index];
    TraceFatal(nullptr, TRACE_MODULE, __LINE__, "Unknown script type index: '%d'", index);
    return SCRIPT_TYPE_NONE;
}

// Null prepares the dialog for a new script. With a script, the first query that fails ends the
// filling, and the fields after it are not loaded from it.
void ScriptInfo::setScript(HSCRIPT script)
{
    script_ = script;
    form_->nameLineEdit->clear();
    form_->descriptionTextEdit->clear();
    // A new script starts as Python; binary templates are shown as Python.
    SCRIPT_ENGINE_TYPE language = SCRIPT_ENGINE_PYTHON;
    SCRIPT_TYPE type = SCRIPT_TYPE_NONE;
    HSTRING name = nullptr, description = nullptr;
    if (script) {
        if (!Succeeded(ScriptQueryName(script, &name))) return;
        form_->nameLineEdit->setText(QKorvanithString(name));
        if (!Succeeded(ScriptQueryLanguage(script, &language))) return;
    }
    // Remembers the real language, because the box cannot show a binary template; storeFields
    // needs it to tell such a script from a Python one.
    shownLanguage_ = script ? language : SCRIPT_ENGINE_NONE;
    // Relies on the box listing Lua first and Python second.
    form_->languageComboBox->setCurrentIndex(language == SCRIPT_ENGINE_LUA ? 0 : 1);
    if (script && !Succeeded(ScriptQueryType(script, &type))) return;
    form_->typeComboBox->setCurrentIndex(indexForType(type));
    if (script) {
        if (!Succeeded(ScriptQueryDescription(script, &description))) return;
        form_->descriptionTextEdit->setPlainText(QKorvanithString(description));
    }
}

// A given kind is selected and locked, and SCRIPT_TYPE_NONE unlocks the box without changing its
// choice.
void ScriptInfo::setFixedType(SCRIPT_TYPE type)
{
    form_->typeComboBox->setEnabled(type == SCRIPT_TYPE_NONE);
    if (type != SCRIPT_TYPE_NONE) form_->typeComboBox->setCurrentIndex(indexForType(type));
}

void ScriptInfo::showEvent(QShowEvent *event)
{
    form_->nameLineEdit->setFocus();
    event->accept();
}

void ScriptInfo::slotCancelClicked()
{
    // No script has been touched before OK, so hiding is all that cancelling takes.
    hide();
}

// Name, language, kind and description, field by field: a failure keeps
// the fields stored before it.
bool ScriptInfo::storeFields(HSCRIPT script)
{
    QKorvanithString name(form_->nameLineEdit->text());
    if (!Succeeded(ScriptSetName(script, name.toHString()))) return false;
    const QString languageText = form_->languageComboBox->currentText();
    SCRIPT_ENGINE_TYPE language = SCRIPT_ENGINE_NONE;
    // The texts must equal the box's items exactly; another text is traced and leaves the language
    // as NONE.
    if (languageText == QLatin1String("Lua"))
        language = SCRIPT_ENGINE_LUA;
    else if (languageText == QLatin1String("Python"))
        language = SCRIPT_ENGINE_PYTHON;
    else
        TraceFatal(nullptr, TRACE_MODULE, __LINE__, "Unknown script engine: '%s'", languageText.toUtf8().constData());
    // The box has no binary templates: one shown as Python keeps its language.
    if (!newScript_ && shownLanguage_ == SCRIPT_ENGINE_BINARY_TEMPLATE && language == SCRIPT_ENGINE_PYTHON)
        language = SCRIPT_ENGINE_BINARY_TEMPLATE;
    // A binary template shown as Python is therefore stored as a binary template again, and only
    // choosing Lua changes it.
    if (!Succeeded(ScriptSetLanguage(script, language))) return false;
    if (!Succeeded(ScriptSetType(script, typeForIndex(form_->typeComboBox->currentIndex())))) return false;
    QKorvanithString description(form_->descriptionTextEdit->toPlainText());
    return Succeeded(ScriptSetDescription(script, description.toHString()));
}

void ScriptInfo::slotOkClicked()
{
    // A refused name keeps the dialog open with everything the user typed.
    if (nameCheck_) {
        const QString why = nameCheck_(form_->nameLineEdit->text());
        if (!why.isEmpty()) {
            Asker::warning(this, tr("Script name"), why);
            form_->nameLineEdit->setFocus();
            return;
        }
    }
    // A new script is created and filled completely before anyone hears of it. If a field cannot
    // be stored it is destroyed, so no half-filled script leaves the dialog.
    if (newScript_) {
        HSCRIPT script = nullptr;
        if (!Succeeded(ScriptCreate(&script))) {
            hide();
            return;
        }
        if (!storeFields(script)) {
            ScriptDestroy(script);
            hide();
            return;
        }
        SCRIPT_ENGINE_TYPE language = SCRIPT_ENGINE_NONE;
        SCRIPT_TYPE type = SCRIPT_TYPE_NONE;
        // Reads back what was stored, and these values choose the template. If no template can be
        // applied, the script is still handed over.
        ScriptQueryLanguage(script, &language);
        ScriptQueryType(script, &type);
        applyTemplate(script, language, type, log_);
        script_ = script;
        // The state is settled and the dialog hidden before the signal, so a receiver may show a
        // message or set up the dialog again.
        newScript_ = false;
        hide();
        // The receiver takes over the creation reference.
        Q_EMIT sigScriptAdded(script, grammar_);
        return;
    }
    // The signal is sent only when all fields were stored; after a failure the dialog just closes.
    if (script_ && storeFields(script_)) {
        hide();
        Q_EMIT sigScriptEdited(script_);
        return;
    }
    hide();
}

// True when script is one of the grammar's own scripts.
static bool GrammarHoldsScript(HGRAMMAR grammar, HSCRIPT script)
{
    // Compares handles, not names. A failed query counts as not held, and the grammar must still
    // be alive to be asked.
    int32 count = 0;
    if (!Succeeded(GrammarQueryScriptCount(grammar, &count))) return false;
    for (int32 index = 0; index < count; index++) {
        HSCRIPT held = nullptr;
        if (!Succeeded(GrammarQueryScriptByIndex(grammar, index, &held))) return false;
        if (held == script) return true;
    }
    return false;
}

void ScriptInfo::slotGrammarClosed(HGRAMMAR grammar)
{
    if (!grammar) return;
    // Both answers are worked out before any field is cleared, since each depends on the values
    // still in place.
    const bool aboutScript = !newScript_ && script_ && GrammarHoldsScript(grammar, script_);
    const bool aboutGrammar = grammar_ == grammar;
    if (aboutGrammar) grammar_ = nullptr;
    if (aboutScript) script_ = nullptr;
    // A dialog for a new script in the closing grammar is hidden, as is one editing a script of
    // that grammar. One editing a global script stays open, even if grammar_ still named the
    // grammar from an earlier use.
    if ((aboutGrammar && newScript_) || aboutScript) {
        newScript_ = false;
        hide();
    }
}

// Joins kind word and language word: a generic Python script gives
// ":/SampleScripts/GenericScriptPython.script". A language or kind without a word gives an empty
// path, which applyTemplate takes as having no template.
QString ScriptInfo::templatePath(SCRIPT_ENGINE_TYPE language, SCRIPT_TYPE type)
{
    const char *languageWord = nullptr;
    switch (language) {
    case SCRIPT_ENGINE_LUA: languageWord = "Lua"; break;
    case SCRIPT_ENGINE_PYTHON: languageWord = "Python"; break;
    default:
        TraceFatal(nullptr, TRACE_MODULE, __LINE__, "Unknown script engine type '%d'!", int(language));
        return QString();
    }
    const char *kindWord = nullptr;
    switch (type) {
    case SCRIPT_TYPE_GENERIC: kindWord = "GenericScript"; break;
    case SCRIPT_TYPE_GRAMMAR: kindWord = "GrammarScript"; break;
    case SCRIPT_TYPE_FILE: kindWord = "FileScript"; break;
    case SCRIPT_TYPE_PROCESS_RESULTS: kindWord = "ProcessResultsScript"; break;
    case SCRIPT_TYPE_DATA_TYPE: kindWord = "DataTypeScript"; break;
    case SCRIPT_TYPE_SELECTION: kindWord = "SelectionScript"; break;
    default:
        TraceFatal(nullptr, TRACE_MODULE, __LINE__, "Unknown script type '%d'!", int(type));
        return QString();
    }
    return QStringLiteral(":/SampleScripts/%1%2.script").arg(QLatin1String(kindWord), QLatin1String(languageWord));
}

// Loads the template into a separate script and carries over only its source, so the name,
// language and kind the user chose stay as they are.
bool ScriptInfo::applyTemplate(HSCRIPT script, SCRIPT_ENGINE_TYPE language, SCRIPT_TYPE type, HLOG log)
{
    const QString path = templatePath(language, type);
    if (path.isEmpty()) return false;
    // The engine reads script files from the file system: the template goes
    // through a temporary copy, removed when this function returns.
    QFile resource(path);
    QTemporaryFile copy;
    if (!resource.open(QIODevice::ReadOnly) || !copy.open()) return false;
    // The flush and the close below put the whole text on disk before the engine opens the file by
    // name. Closing does not remove it; the destructor of copy does.
    if (copy.write(resource.readAll()) < 0 || !copy.flush()) return false;
    copy.close();

    HSCRIPT sample = nullptr;
    if (!Succeeded(ScriptCreate(&sample))) return false;
    QKorvanithString copyPath(copy.fileName());
    HSTRING source = nullptr, text = nullptr;
    bool done = Succeeded(ScriptReadFromFile(sample, copyPath.toHString(), log)) &&
                Succeeded(ScriptQuerySource(sample, &source)) && Succeeded(StringCreate(&text, nullptr)) &&
                Succeeded(StringAssign(text, source)) && Succeeded(ScriptSetSource(script, text));
    // text is still null if the chain stopped before creating it. The sample is destroyed whether
    // or not the chain succeeded.
    if (text && StringDestroy(text) != RC_SUCCESS)
        TraceFatal(nullptr, TRACE_MODULE, __LINE__, "Error destroying '%s' by '%s'", "string", "StringDestroy");
    if (ScriptDestroy(sample) != RC_SUCCESS)
        TraceFatal(nullptr, TRACE_MODULE, __LINE__, "Error destroying '%s' by '%s'", "script", "ScriptDestroy");
    return done;
}
