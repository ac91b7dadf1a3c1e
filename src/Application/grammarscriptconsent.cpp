/*
 * Keeps the user's consent for running the scripts of downloaded grammars, as one settings entry
 * per grammar file. markDownloaded writes a "pending" entry, and mayRunScripts later reads it,
 * asks the user if needed and replaces it with the answer. The hash stored beside the answer ties
 * it to the file's content, and a file without an entry is treated as not downloaded.
 */
#include "grammarscriptconsent.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>
#include <QSettings>

#include "Asker.h"
#include "rc.h"
#include "scripts.h"

static const char TRACE_MODULE[] = "src/Application/grammarscriptconsent";

namespace {

// Entries: "<sha-256 of the content> pending|yes|no" under the hex of the
// path, so that slashes make no groups.
const char group[] = "DownloadedGrammarScripts";

// QSettings can be neither copied nor moved, so this must return the temporary directly; a named
// local would not compile.
QSettings Settings()
{
    return QSettings(QSettings::NativeFormat, QSettings::UserScope, QCoreApplication::organizationName(),
                     QCoreApplication::applicationName());
}

// Relative and absolute spellings of one path share a key; "/a" becomes "2f61".
QString Key(const QString &path)
{
    return QString::fromLatin1(QFileInfo(path).absoluteFilePath().toUtf8().toHex());
}

// An unreadable file gives an empty hash; the entry built from it still splits into two parts, so
// the file stays marked as downloaded.
QString ContentHash(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return QString();
    QCryptographicHash hash(QCryptographicHash::Sha256);
    hash.addData(&file);
    return QString::fromLatin1(hash.result().toHex());
}

// Without an entry the empty text splits into one empty part, which is why callers test for a size
// of 2.
QStringList Entry(const QString &path)
{
    QSettings settings = Settings();
    return settings.value(QStringLiteral("%1/%2").arg(group, Key(path))).toString().split(QLatin1Char(' '));
}

void SetEntry(const QString &path, const QString &answer)
{
    QSettings settings = Settings();
    settings.setValue(QStringLiteral("%1/%2").arg(group, Key(path)), ContentHash(path) + QLatin1Char(' ') + answer);
}

} // namespace

void GrammarScriptConsent::markDownloaded(const QString &path)
{
    SetEntry(path, QStringLiteral("pending"));
}

bool GrammarScriptConsent::isDownloaded(const QString &path)
{
    return Entry(path).size() == 2;
}

// Names each language once: two Lua scripts and a Python one give "Lua", "Python".
QStringList GrammarScriptConsent::scriptLanguages(HGRAMMAR grammar)
{
    QStringList languages;
    int32 count = 0;
    RC rc = GrammarQueryScriptCount(grammar, &count);
    if (rc != RC_SUCCESS) {
        REPORT_RC(rc);
        return languages;
    }
    for (int32 index = 0; index < count; ++index) {
        HSCRIPT script = nullptr;
        SCRIPT_ENGINE_TYPE language = SCRIPT_ENGINE_NONE;
        rc = GrammarQueryScriptByIndex(grammar, index, &script);
        if (rc == RC_SUCCESS) rc = ScriptQueryLanguage(script, &language);
        if (rc != RC_SUCCESS) {
            REPORT_RC(rc);
            continue;
        }
        // An unlisted engine still gets a name, so the list is not empty and the question is still
        // asked.
        const QString name = language == SCRIPT_ENGINE_LUA              ? QStringLiteral("Lua")
                             : language == SCRIPT_ENGINE_PYTHON         ? QStringLiteral("Python")
                             : language == SCRIPT_ENGINE_BINARY_TEMPLATE ? QStringLiteral("Binary template")
                                                                         : QStringLiteral("unknown");
        if (!languages.contains(name)) languages << name;
    }
    return languages;
}

bool GrammarScriptConsent::mayRunScripts(HGRAMMAR grammar, const QString &path, QWidget *parent)
{
    const QStringList entry = Entry(path);
    if (entry.size() != 2) return true;  // not downloaded
    const QStringList languages = scriptLanguages(grammar);
    if (languages.isEmpty()) return true;
    // Only an answer for the present content counts; a changed hash or "pending" leads on to the
    // question.
    if (entry[0] == ContentHash(path) && entry[1] != QLatin1String("pending"))
        return entry[1] == QLatin1String("yes");
    // Any reply but Yes is a refusal, and it is stored too, so the same content is then refused
    // without asking.
    const bool agreed =
        Asker::question(parent, QCoreApplication::translate("GrammarScriptConsent", "Grammar Scripts"),
                        QCoreApplication::translate("GrammarScriptConsent",
                                                    "The downloaded grammar '%1' contains scripts (%2). Applying it "
                                                    "runs them on this computer. Apply it?")
                            .arg(QFileInfo(path).fileName(), languages.join(QStringLiteral(", ")))) ==
        QMessageBox::Yes;
    SetEntry(path, agreed ? QStringLiteral("yes") : QStringLiteral("no"));
    return agreed;
}
