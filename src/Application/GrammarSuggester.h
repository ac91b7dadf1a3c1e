// Offers a grammar for a newly opened file by the file's extension: first the
// grammars open in grammar documents, then an installed grammar, then one of
// the web catalogue to download. A grammar that matched counts even when the
// user declined it: the next source is then not consulted.
// The suggester reaches the window and the grammar sources through the small
// interfaces below, so it knows nothing of the windows' classes.
#ifndef APPLICATION_GRAMMARSUGGESTER_H
#define APPLICATION_GRAMMARSUGGESTER_H

#include <QList>
#include <QString>

#include "formatsreader.h"
#include "kogrammar.h"

class QWidget;

// The file document window a suggestion is for.
class GrammarSuggestionTarget
{
public:
    virtual ~GrammarSuggestionTarget() = default;
    // The text after the last dot of the file name, case kept; empty when none.
    virtual QString fileSuffix() const = 0;
    // Parent of the question boxes.
    virtual QWidget *questionParent() = 0;
    virtual void setGrammar(HGRAMMAR grammar) = 0;
};

// Where grammars come from: the document controller and the grammar manager.
class GrammarSuggestionSources
{
public:
    virtual ~GrammarSuggestionSources() = default;
    // The grammars of the open grammar documents, in the controller's order.
    virtual QList<HGRAMMAR> openGrammars() = 0;
    // Path of the installed grammar for the extension, empty when none.
    virtual QString installedGrammarForExtension(const QString &extension) = 0;
    // The grammar of the document open for the path, opened when needed; null on failure.
    virtual HGRAMMAR openGrammarDocument(const QString &path) = 0;
    // Address of the catalogue grammar for the extension, empty when none.
    virtual QString catalogueGrammarForExtension(const QString &extension) = 0;
    // Starts the download; nothing waits for it.
    virtual void downloadGrammar(const QString &url) = 0;
};

class GrammarSuggester
{
public:
    struct Settings {
        bool suggestGrammars = true;
        bool applyGrammarsWithoutAsking = false;
        bool showGrammarsAvailableOnTheWebsite = true;
        // SuggestGrammars, ApplyGrammarsWithoutAsking and ShowGrammarsAvailableOnTheWebsite.
        static Settings fromPreferences();
    };

    explicit GrammarSuggester(GrammarSuggestionSources *sources, const Settings &settings)
        : sources_(sources), settings_(settings)
    {
    }

    // The whole suggestion after a file was opened.
    void suggestGrammar(GrammarSuggestionTarget *window);
    // The offer of one grammar that was just opened.
    void suggestOpenedGrammar(GrammarSuggestionTarget *window, HGRAMMAR grammar);
    // True when at least one open grammar lists the extension (offered or not taken).
    bool suggestFromOpenedGrammars(GrammarSuggestionTarget *window);
    // True when an installed grammar lists the extension.
    bool suggestInstalledGrammar(GrammarSuggestionTarget *window);
    // True when the user chose to download.
    bool suggestCatalogueGrammar(GrammarSuggestionTarget *window);
    // True when the grammar is to be applied: without a question when the
    // settings say so, else "Apply grammar?" answered Yes.
    bool askToApply(GrammarSuggestionTarget *window, const QString &question);

    // True when a part of the comma-separated list, blanks trimmed, equals the
    // extension exactly (case kept). An empty extension matches an empty list
    // or an empty part.
    static bool extensionListContains(const QString &extension, const QString &list);
    // The grammar address of the first catalogue record that lists the
    // extension, empty when none (or for an empty extension or catalogue).
    static QString catalogueGrammarForExtension(HFORMATSREADER formats, const QString &extension);

private:
    // The grammar's extension text; false (traced) when the query fails.
    static bool grammarExtensions(HGRAMMAR grammar, QString *extensions);

    GrammarSuggestionSources *sources_;
    Settings settings_;
};

#endif
