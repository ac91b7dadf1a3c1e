// The dialog that edits a grammar's header: name, description, author,
// e-mail, start structure, UTI, file extensions and the complete flag. It is
// filled from the grammar on every opening and writes every field on OK.
#ifndef GRAMMARDOCUMENTQT_GRAMMARINFO_H
#define GRAMMARDOCUMENTQT_GRAMMARINFO_H

#include <QDialog>
#include <QSharedPointer>
#include <QString>

#include "kogrammar.h"

namespace Ui {
class GrammarInfo;
}

// A request with the grammar's header, for the window's slotGrammarInfoSet.
struct GrammarInfoDelegate {
    QString name;
    QString description;
    QString author;
    QString email;
    QString uti;
    QString fileExtension;
    bool complete = false;
};

class GrammarInfo : public QDialog
{
    Q_OBJECT
public:
    explicit GrammarInfo(QWidget *parent);
    ~GrammarInfo() override;

    // Remembers the grammar (not retained) and fills the form from it.
    void setGrammar(HGRAMMAR grammar);
    HGRAMMAR grammar() const { return grammar_; }

Q_SIGNALS:
    void sigGrammarInfoSet(QSharedPointer<GrammarInfoDelegate> info);
    void sigSetStartStructureBold();
    void sigGrammarNameChanged(HGRAMMAR grammar, const QString &name);

public Q_SLOTS:
    void slotInfoOK();
    void slotInfoCancel();

private:
    Ui::GrammarInfo *form_;
    HGRAMMAR grammar_ = nullptr;
};

// Grammars travel in signals as opaque handles.
Q_DECLARE_OPAQUE_POINTER(HGRAMMAR)
Q_DECLARE_METATYPE(HGRAMMAR)

#endif
