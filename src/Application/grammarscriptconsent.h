// Scripts of a downloaded grammar run code on this machine: before they first
// run, the user is told which languages they use and agrees or not. The
// answer is kept per grammar file and its content, so a changed file asks again.
#ifndef APPLICATION_GRAMMARSCRIPTCONSENT_H
#define APPLICATION_GRAMMARSCRIPTCONSENT_H

#include <QString>
#include <QStringList>

#include "kogrammar.h"

class QWidget;

class GrammarScriptConsent
{
public:
    // The file at path came from the network; forgets an earlier answer.
    static void markDownloaded(const QString &path);
    static bool isDownloaded(const QString &path);
    // The languages of the grammar's scripts ("Lua", "Python", "Binary template").
    static QStringList scriptLanguages(HGRAMMAR grammar);
    // True when the grammar read from path may run its scripts: it was not
    // downloaded, has no scripts, or the user agreed (now or before, for the
    // same content). Asks through the Asker at most once per content.
    static bool mayRunScripts(HGRAMMAR grammar, const QString &path, QWidget *parent);
};

#endif
