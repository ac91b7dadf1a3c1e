/*
 * Finds a grammar that fits a file's suffix and offers it to the window showing that file.
 * suggestGrammar tries the open grammars, then an installed one, then the catalogue, and goes on
 * only while a source has no match; a refused offer still counts as a match. The settings decide
 * whether anything is suggested, whether applying needs a question and whether the catalogue is
 * tried. suggestOpenedGrammar works the other way round and tests one given grammar against a
 * window.
 */
#include "GrammarSuggester.h"

#include <QMessageBox>
#include <QStringList>

#include "Asker.h"
#include "ByteloupePreferences.h"
#include "QKorvanithString.h"

static const char TRACE_MODULE[] = "src/Application/grammarsuggester";

// The result is a snapshot: a later change to the preferences does not alter settings already
// taken.
GrammarSuggester::Settings GrammarSuggester::Settings::fromPreferences()
{
    const ByteloupePreferences *preferences = ByteloupePreferences::instance();
    Settings settings;
    settings.suggestGrammars = preferences->suggestGrammars();
    settings.applyGrammarsWithoutAsking = preferences->applyGrammarsWithoutAsking();
    settings.showGrammarsAvailableOnTheWebsite = preferences->showGrammarsAvailableOnTheWebsite();
    return settings;
}

// Blanks around a list entry are ignored, but the comparison is otherwise exact: for the list
// "bin, dat" the extension "dat" matches, while "DAT" and "da" do not.
bool GrammarSuggester::extensionListContains(const QString &extension, const QString &list)
{
    // Empty parts are kept: a file without an extension matches a list that
    // is empty or has an empty part (two commas in a row).
    const QStringList parts = list.split(QLatin1Char(','));
    for (const QString &part : parts)
        if (part.trimmed() == extension) return true;
    return false;
}

// Returns the first non-empty grammar address in index order. An empty result stands for no
// reader, no extension, no match and a failed call alike; only the failed call is reported.
QString GrammarSuggester::catalogueGrammarForExtension(HFORMATSREADER formats, const QString &extension)
{
    if (!formats || extension.isEmpty()) return QString();
    QKorvanithString text(extension);
    FORMAT_RECORD *record = nullptr;
    RC rc = FormatsQueryFormatByExtension(formats, text.toHString(), &record);
    if (rc != RC_SUCCESS) {
        REPORT_RC(rc);
        return QString();
    }
    // The query can succeed and still leave the record null. That means no match, so it is not
    // reported as an error.
    if (!record) return QString();
    int count = 0;
    rc = FormatQueryGrammarCount(record, &count);
    if (rc != RC_SUCCESS) {
        REPORT_RC(rc);
        return QString();
    }
    for (int index = 0; index < count; ++index) {
        FORMAT_GRAMMAR *grammar = nullptr;
        HSTRING url = nullptr;
        rc = FormatQueryGrammarByIndex(record, index, &grammar);
        // The address is asked for only if the grammar was obtained, so the one check below covers
        // both calls. A failure ends the search instead of moving on to the next index.
        if (rc == RC_SUCCESS) rc = FormatGrammarQueryURL(grammar, &url);
        if (rc != RC_SUCCESS) {
            REPORT_RC(rc);
            return QString();
        }
        QString address = QKorvanithString(url);
        if (!address.isEmpty()) return address;
    }
    return QString();
}

// On failure the output is left untouched, so callers must check the result: an unfilled, empty
// list would match a file without a suffix.
bool GrammarSuggester::grammarExtensions(HGRAMMAR grammar, QString *extensions)
{
    HSTRING text = nullptr;
    RC rc = GrammarQueryFileExtension(grammar, &text);
    if (rc != RC_SUCCESS) {
        REPORT_RC(rc);
        return false;
    }
    *extensions = QKorvanithString(text);
    return true;
}

bool GrammarSuggester::askToApply(GrammarSuggestionTarget *window, const QString &question)
{
    if (settings_.applyGrammarsWithoutAsking) return true;
    return Asker::question(window->questionParent(), QObject::tr("Apply grammar?"), question,
                           QMessageBox::Yes | QMessageBox::No, QMessageBox::Yes) == QMessageBox::Yes;
}

void GrammarSuggester::suggestGrammar(GrammarSuggestionTarget *window)
{
    if (!settings_.suggestGrammars) return;
    if (suggestFromOpenedGrammars(window)) return;
    if (suggestInstalledGrammar(window)) return;
    if (settings_.showGrammarsAvailableOnTheWebsite) suggestCatalogueGrammar(window);
}

bool GrammarSuggester::suggestFromOpenedGrammars(GrammarSuggestionTarget *window)
{
    const QString extension = window->fileSuffix();
    bool matched = false;
    // Every matching grammar is offered in turn; a later yes replaces an earlier one.
    const QList<HGRAMMAR> grammars = sources_->openGrammars();
    for (HGRAMMAR grammar : grammars) {
        QString extensions;
        // A failed query ends the loop, but a match found before it still counts and keeps the
        // later sources from being tried.
        if (!grammarExtensions(grammar, &extensions)) break;
        if (!extensionListContains(extension, extensions)) continue;
        matched = true;
        if (askToApply(window, QObject::tr("Apply opened grammar?"))) window->setGrammar(grammar);
    }
    return matched;
}

bool GrammarSuggester::suggestInstalledGrammar(GrammarSuggestionTarget *window)
{
    const QString extension = window->fileSuffix();
    // An empty suffix can match an open grammar's list, but it is no key for looking up an
    // installed one.
    if (extension.isEmpty()) return false;
    const QString path = sources_->installedGrammarForExtension(extension);
    if (path.isEmpty()) return false;
    if (askToApply(window, QObject::tr("Apply installed grammar?"))) {
        HGRAMMAR grammar = sources_->openGrammarDocument(path);
        if (grammar) window->setGrammar(grammar);
    }
    // True means that a grammar was found, not that it was applied: after a no, or when the
    // document does not open, the catalogue is still not tried.
    return true;
}

// Returns true only once a download has been requested, so a no gives false here, unlike in the
// other two sources. Nothing is applied to the window at this point.
bool GrammarSuggester::suggestCatalogueGrammar(GrammarSuggestionTarget *window)
{
    const QString extension = window->fileSuffix();
    if (extension.isEmpty()) return false;
    const QString url = sources_->catalogueGrammarForExtension(extension);
    if (url.isEmpty()) return false;
    // Asked whatever ApplyGrammarsWithoutAsking says: a download is never silent.
    QMessageBox::StandardButton answer = Asker::question(
        window->questionParent(), QObject::tr("Download grammar?"),
        QObject::tr("There's a grammar available for this document. Do you want to download it now?"),
        QMessageBox::Yes | QMessageBox::No);
    if (answer != QMessageBox::Yes) return false;
    sources_->downloadGrammar(url);
    return true;
}

void GrammarSuggester::suggestOpenedGrammar(GrammarSuggestionTarget *window, HGRAMMAR grammar)
{
    if (!settings_.suggestGrammars) return;
    QString extensions;
    if (!grammarExtensions(grammar, &extensions)) return;
    // The suffix is tested first, so no question appears for a grammar that does not fit the file.
    if (extensionListContains(window->fileSuffix(), extensions) &&
        askToApply(window, QObject::tr("Apply opened grammar?")))
        window->setGrammar(grammar);
}
