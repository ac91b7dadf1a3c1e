// The dialog in which a script gets its name, language, kind and
// description. For a new script it creates the script object and copies the
// source of the matching sample script (the template) into it; for an
// existing one it stores the changed fields back. The editor that owns it
// may give it a name check, which OK runs before anything is stored.
#ifndef SCRIPTEDITOR_SCRIPTINFO_H
#define SCRIPTEDITOR_SCRIPTINFO_H

#include <functional>

#include <QDialog>
#include <QString>

#include "GrammarInfo.h"
#include "documentservices.h"
#include "kogrammar.h"
#include "log.h"
#include "scripts.h"

namespace Ui {
class ScriptInfo;
}

class ScriptInfo : public QDialog
{
    Q_OBJECT

public:
    // Gives the reason a name cannot be used, or an empty text.
    typedef std::function<QString(const QString &name)> NameCheck;

    // log receives the messages of the template reader (borrowed).
    ScriptInfo(HLOG log, QWidget *parent);
    ~ScriptInfo() override;

    // The script shown (borrowed; may be null) and the fields filled from it.
    void setScript(HSCRIPT script);
    HSCRIPT script() const { return script_; }
    void setNewScript(bool newScript) { newScript_ = newScript; }
    bool isNewScript() const { return newScript_; }
    // Handed on unchanged with sigScriptAdded; borrowed until the grammar's
    // window closes (slotGrammarClosed).
    void setGrammar(HGRAMMAR grammar) { grammar_ = grammar; }
    HGRAMMAR grammar() const { return grammar_; }
    // 0 leaves the kind free; another kind fixes it.
    void setFixedType(SCRIPT_TYPE type);
    // Run on OK; a refusal is shown and the dialog stays open. None: no check.
    void setNameCheck(const NameCheck &check) { nameCheck_ = check; }

    Ui::ScriptInfo *form() const { return form_; }

    // The kind box's index of a kind and back; the kinds without an item
    // (none, element) give index 0, an unknown index gives kind 0.
    static int indexForType(SCRIPT_TYPE type);
    static SCRIPT_TYPE typeForIndex(int index);
    // The resource path of the template of a language and kind; empty when
    // there is none.
    static QString templatePath(SCRIPT_ENGINE_TYPE language, SCRIPT_TYPE type);
    // Copies the template's source into script; false when there is none
    // or it cannot be read (the script keeps its source then).
    static bool applyTemplate(HSCRIPT script, SCRIPT_ENGINE_TYPE language, SCRIPT_TYPE type, HLOG log);

Q_SIGNALS:
    void sigScriptEdited(HSCRIPT script);
    void sigScriptAdded(HSCRIPT script, HGRAMMAR grammar);

public Q_SLOTS:
    void slotCancelClicked();
    void slotOkClicked();
    // The grammar's window closes and the grammar with its scripts may go:
    // the dialog forgets them, and closes unanswered when it is about them.
    void slotGrammarClosed(HGRAMMAR grammar);

protected:
    void showEvent(QShowEvent *event) override;

private:
    bool storeFields(HSCRIPT script);

    bool newScript_ = false;
    HLOG log_;
    HSCRIPT script_ = nullptr;
    // The shown script's language: a binary template stays one.
    SCRIPT_ENGINE_TYPE shownLanguage_ = SCRIPT_ENGINE_NONE;
    HGRAMMAR grammar_ = nullptr;
    NameCheck nameCheck_;
    Ui::ScriptInfo *form_;
};


#endif
