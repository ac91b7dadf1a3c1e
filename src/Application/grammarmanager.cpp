/*
 * Keeps two catalogues of grammars, one of the files in the local Grammars folder and one fetched
 * over the network, and turns entries of the second into entries of the first. The single manager
 * creates the engine's grammar manager, requests the web catalogue and reads the local files while
 * it is constructed; the web catalogue arrives later through a DownloadManager callback, so the
 * lookups and the menu work without it. A menu pick runs from GrammarDownloadAction through
 * downloadGrammarSlot to grammarFileDownloaded, which saves the file, adds it to the installed
 * catalogue and announces it by signal. The static callbacks get the manager back from the
 * receiver they were registered with.
 */
#include "grammarmanager.h"

#include <QCoreApplication>
#include <QMenu>
#include <QNetworkReply>
#include <QSettings>
#include <QStandardPaths>

#include "Asker.h"
#include "QKorvanithString.h"
#include "downloadmanager.h"
#include "gio.h"
#include "giomem.h"
#include "grammarscriptconsent.h"
#include "kogrammar.h"
#include "rc.h"
#include "structurereader.h"

static const char TRACE_MODULE[] = "src/Application/grammarmanager";

const char GrammarManager::catalogueHostKey[] = "GrammarCatalogueHost";
const char GrammarManager::defaultCatalogueHost[] = "grammars.byteloupe.example";

namespace {

// Set only once the constructor has returned, so engineGrammarManager() still gives null while the
// manager is being built.
GrammarManager *theManager = nullptr;

// Reports a failing code here, so callers only need to branch. Some calls below drop the result
// and use this for the report alone.
bool succeeded(RC rc)
{
    if (rc == RC_SUCCESS) return true;
    REPORT_RC(rc);
    return false;
}

QSettings Settings()
{
    // QSettings cannot be copied; returning the temporary directly builds it in the caller.
    return QSettings(QSettings::NativeFormat, QSettings::UserScope, QCoreApplication::organizationName(),
                     QCoreApplication::applicationName());
}

// The URL of a record's first grammar link; empty when it has none.
bool FirstGrammarUrl(FORMAT_RECORD *record, QString *url)
{
    // False means that an engine call failed, while a record without links gives true and an empty
    // URL, so callers can tell the two apart.
    int count = 0;
    if (!succeeded(FormatQueryGrammarCount(record, &count))) return false;
    if (count < 1) {
        url->clear();
        return true;
    }
    FORMAT_GRAMMAR *grammar = nullptr;
    HSTRING text = nullptr;
    if (!succeeded(FormatQueryGrammarByIndex(record, 0, &grammar)) ||
        !succeeded(FormatGrammarQueryURL(grammar, &text)))
        return false;
    *url = QKorvanithString(text);
    return true;
}

// The empty string stands for every miss: no catalogue yet, no extension, no matching record, a
// record without a link or a failed call.
QString LookUpExtension(HFORMATSREADER catalogue, const QString &extension)
{
    if (!catalogue || extension.isEmpty()) return QString();
    QKorvanithString text(extension);
    FORMAT_RECORD *record = nullptr;
    if (!succeeded(FormatsQueryFormatByExtension(catalogue, text.toHString(), &record)) || !record) return QString();
    QString url;
    return FirstGrammarUrl(record, &url) ? url : QString();
}

} // namespace

GrammarManager *GrammarManager::instance()
{
    if (!theManager) theManager = new GrammarManager;
    return theManager;
}

void GrammarManager::destroyInstance()
{
    delete theManager;
    theManager = nullptr;
}

// Unlike instance(), this never creates the manager, so asking for the engine handle cannot start
// a download or a folder scan; the caller has to cope with null.
HGRAMMARMGR GrammarManager::engineGrammarManager()
{
    return theManager ? theManager->engineManager : nullptr;
}

QDir GrammarManager::grammarsFolder()
{
    const QDir data(QStandardPaths::writableLocation(QStandardPaths::DataLocation));
    const QDir folder(data.filePath(QStringLiteral("Grammars")));
    // The path is made relative to the data folder, and mkpath creates missing parents, so a first
    // run without any data folder works too.
    if (!folder.exists() && !data.mkpath(QStringLiteral("Grammars")))
        TraceFatal(nullptr, TRACE_MODULE, __LINE__, "%s", folder.absolutePath().toLocal8Bit().constData());
    return folder;
}

QUrl GrammarManager::catalogueUrl()
{
    // The setting replaces only the host part; the scheme and the file name stay fixed, so the
    // address remains an HTTPS one as DownloadManager demands.
    const QString host = Settings().value(catalogueHostKey, QString::fromLatin1(defaultCatalogueHost)).toString();
    return QUrl(QStringLiteral("https://%1/formats.xml").arg(host));
}

GrammarManager::GrammarManager()
{
    // Each step needs the ones before it, and a failure ends the construction early. The object
    // still exists then, which is why the other methods test their handles before use.
    if (!succeeded(GrammarManagerCreate(&engineManager))) return;
    QKorvanithString folder(grammarsFolder().absolutePath());
    if (!succeeded(GrammarManagerSetGrammarDirectory(engineManager, folder.toHString()))) return;
    // Passing this from the constructor works because the callbacks run later from the event loop,
    // never inside download(). The scan below has therefore finished before the web catalogue can
    // arrive.
    DownloadManager::instance()->download(catalogueUrl(), this, catalogueDownloaded, catalogueDownloadFailed);
    if (!succeeded(FormatsCreate(&installedCatalogue))) return;
    scanGrammarsFolder();
}

GrammarManager::~GrammarManager()
{
    // The handles may be null after a construction that stopped early, so each is tested. The
    // engine's grammar manager goes last, after both catalogues.
    if (webCatalogue && FormatsDestroy(webCatalogue) != RC_SUCCESS) REPORT_DESTROY("web catalogue", "FormatsDestroy");
    webCatalogue = nullptr;
    if (installedCatalogue && FormatsDestroy(installedCatalogue) != RC_SUCCESS)
        REPORT_DESTROY("installed catalogue", "FormatsDestroy");
    installedCatalogue = nullptr;
    if (engineManager && GrammarManagerDestroy(engineManager) != RC_SUCCESS)
        REPORT_DESTROY("grammar manager", "GrammarManagerDestroy");
    engineManager = nullptr;
}

void GrammarManager::scanGrammarsFolder()
{
    const QDir folder = grammarsFolder();
    // The names come back in no particular order and without their folder, hence absoluteFilePath
    // for each; that full path becomes the URL of the record's grammar link.
    const QStringList names =
        folder.entryList({QStringLiteral("*.grammar")}, QDir::Files | QDir::Hidden, QDir::Unsorted);
    for (const QString &name : names) addInstalledGrammar(folder.absoluteFilePath(name));
}

void GrammarManager::addInstalledGrammar(const QString &path)
{
    if (!installedCatalogue || !engineManager) return;
    QKorvanithString pathText(path);
    HSTRING enginePath = pathText.toHString();
    FORMAT_RECORD *existing = nullptr;
    // A replaced file keeps its one record.
    if (succeeded(FormatsQueryFormatByGrammarURL(installedCatalogue, enginePath, &existing)) && existing) return;

    // This grammar is temporary: it is read only to copy its name, UTI and extensions into a
    // record, and is destroyed at the end whether or not the read succeeded.
    HGRAMMAR grammar = nullptr;
    if (!succeeded(GrammarCreate(&grammar, engineManager, 0, "Grammar Manager"))) return;
    char version[GRAMMAR_VERSION_BUFFER_SIZE] = "";
    if (GrammarReadFromFile(grammar, version, enginePath, nullptr, true) == RC_SUCCESS) {
        HSTRING name = nullptr, uti = nullptr, extensions = nullptr;
        FORMAT_RECORD *record = nullptr;
        FORMAT_GRAMMAR *link = nullptr;
        FORMAT_NAME *formatName = nullptr;
        FORMAT_TYPE *type = nullptr;
        // An entry handed to FormatAdd... belongs to the record, whatever the
        // outcome; a record handed to FormatsAddFormat to the catalogue.
        bool ok = succeeded(GrammarQueryName(grammar, &name)) && succeeded(GrammarQueryUTI(grammar, &uti)) &&
                  succeeded(GrammarQueryFileExtension(grammar, &extensions));
        // A header that gave no name is no grammar to list (a cut-off file).
        ok = ok && name && StringGetUTF8String(name) && *StringGetUTF8String(name) && succeeded(FormatCreate(&record));
        // From here ok short-circuits: after the first failure nothing more is created, and the
        // pointers show what is still owned here.
        ok = ok && succeeded(FormatGrammarCreate(&link)) && succeeded(FormatGrammarSetURL(link, enginePath));
        if (ok) {
            ok = succeeded(FormatAddGrammar(record, link));
            // Cleared even when the add failed, because the record owns the link by now and the
            // clean-up below must not destroy it again.
            link = nullptr;
        }
        ok = ok && succeeded(FormatNameCreate(&formatName)) && succeeded(FormatNameSetLongName(formatName, name));
        if (ok) {
            ok = succeeded(FormatAddName(record, formatName));
            formatName = nullptr;
        }
        // A grammar without a UTI or extensions is still listed; only the name is required.
        ok = ok && succeeded(FormatTypeCreate(&type)) && (!uti || succeeded(FormatTypeSetUTI(type, uti))) &&
             (!extensions || succeeded(FormatTypeAddExtensions(type, extensions)));
        if (ok) {
            ok = succeeded(FormatAddType(record, type));
            type = nullptr;
        }
        if (ok) {
            succeeded(FormatsAddFormat(installedCatalogue, record));
            record = nullptr;
        }
        // Destroys just what was not handed over. If FormatNameSetLongName fails, for example,
        // link is already null while formatName and record are not, so those two are destroyed
        // here and the link is left to its record.
        if (type && FormatTypeDestroy(type) != RC_SUCCESS) REPORT_DESTROY("format type", "FormatTypeDestroy");
        if (formatName && FormatNameDestroy(formatName) != RC_SUCCESS)
            REPORT_DESTROY("format name", "FormatNameDestroy");
        if (link && FormatGrammarDestroy(link) != RC_SUCCESS) REPORT_DESTROY("format grammar", "FormatGrammarDestroy");
        if (record && FormatDestroy(record) != RC_SUCCESS) REPORT_DESTROY("format", "FormatDestroy");
    }
    // The grammar was created with the engine's manager, so it is unregistered there before it is
    // destroyed.
    succeeded(GrammarManagerUnregisterGrammar(engineManager, nullptr, grammar));
    if (GrammarDestroy(grammar, nullptr) != RC_SUCCESS) REPORT_DESTROY("grammar", "GrammarDestroy");
}

void GrammarManager::catalogueDownloaded(QObject *receiver, QNetworkReply *reply)
{
    GrammarManager *manager = qobject_cast<GrammarManager *>(receiver);
    if (!manager) return;
    HGIO memory = nullptr;
    if (!succeeded(GioCreateMemory(&memory))) return;
    if (succeeded(GioOpen(memory, GIO_OPEN_WRITE, nullptr))) {
        char buffer[4096];
        while (!reply->atEnd()) {
            const qint64 count = reply->read(buffer, sizeof buffer);
            if (count <= 0 || !succeeded(GioWrite(memory, buffer, size_t(count)))) break;
        }
        // The stream was filled in write mode and is reopened for reading so that the parser can
        // consume it.
        if (succeeded(GioReopen(memory, GIO_OPEN_READ))) {
            HFORMATSREADER catalogue = nullptr;
            // What a malformed document leaves behind is the reader's to say.
            succeeded(FormatsReadFromGio(&catalogue, memory, nullptr, nullptr, nullptr));
            // The old catalogue is given up only when a new one exists, so an answer that yields
            // none leaves the current one in use.
            if (catalogue) {
                if (manager->webCatalogue && FormatsDestroy(manager->webCatalogue) != RC_SUCCESS)
                    REPORT_DESTROY("web catalogue", "FormatsDestroy");
                manager->webCatalogue = catalogue;
            }
        }
    }
    if (GioDestroy(memory) != RC_SUCCESS) REPORT_DESTROY("memory stream", "GioDestroy");
}

void GrammarManager::catalogueDownloadFailed(QObject *, QNetworkReply *reply)
{
    // Offline is normal: no catalogue, empty download menus.
    TraceInfo(nullptr, TRACE_MODULE, __LINE__, "Grammar catalogue not fetched: %s",
              DownloadManager::errorText(reply).toLocal8Bit().constData());
}

QString GrammarManager::installedGrammarForExtension(const QString &extension) const
{
    // For installed grammars the link's URL is the absolute file path stored by
    // addInstalledGrammar, hence a QString here and a QUrl for the web catalogue.
    return LookUpExtension(installedCatalogue, extension);
}

QUrl GrammarManager::catalogueGrammarForExtension(const QString &extension) const
{
    const QString url = LookUpExtension(webCatalogue, extension);
    return url.isEmpty() ? QUrl() : QUrl(url, QUrl::TolerantMode);
}

void GrammarManager::fillDownloadMenu(QMenu *menu)
{
    // The actions are children of the menu, so clearing it also deletes those of the previous
    // fill.
    menu->clear();
    if (!webCatalogue) return;
    int count = 0;
    if (!succeeded(FormatsQueryFormatCount(webCatalogue, &count))) return;
    for (int index = 0; index < count; ++index) {
        FORMAT_RECORD *record = nullptr;
        int names = 0;
        // A failed engine call ends the filling and keeps the actions added so far, whereas a
        // record without a name is merely skipped.
        if (!succeeded(FormatsQueryFormatByIndex(webCatalogue, index, &record)) ||
            !succeeded(FormatQueryNameCount(record, &names)))
            return;
        if (names < 1) continue;
        FORMAT_NAME *name = nullptr;
        HSTRING longName = nullptr;
        if (!succeeded(FormatQueryNameByIndex(record, 0, &name)) || !succeeded(FormatNameQueryLongName(name, &longName)))
            return;
        FORMAT_RECORD *installed = nullptr;
        if (installedCatalogue && !succeeded(FormatsQueryFormatByName(installedCatalogue, longName, &installed)))
            return;
        // Installed is decided by name: the web record's first long name is looked up among the
        // names that addInstalledGrammar took from the grammar files.
        if (installed) continue;
        QString url;
        if (!FirstGrammarUrl(record, &url)) return;
        GrammarDownloadAction *action = new GrammarDownloadAction(menu);
        action->setText(QKorvanithString(longName));
        action->setUrl(QUrl(url, QUrl::TolerantMode));
        connect(action, &GrammarDownloadAction::downloadGrammar, this, &GrammarManager::downloadGrammarSlot);
        menu->addAction(action);
    }
}

// The reference is to the action's own URL, which works because the signal is delivered directly.
// Picking the same entry again while its download is pending does nothing.
void GrammarManager::downloadGrammarSlot(QUrl &url)
{
    DownloadManager::instance()->download(url, this, grammarFileDownloaded, grammarFileDownloadFailed);
}

QString GrammarManager::downloadFileName(const QUrl &url)
{
    // The last segment is cut out while still encoded and decoded afterwards, so an encoded
    // separator cannot pass as a real one: "a%2Fb.grammar" decodes to "a/b.grammar" and is
    // refused, while "my%20file.grammar" gives "my file.grammar". A path ending in a slash gives
    // an empty name. The suffix test is case-sensitive.
    const QString encodedPath = QString::fromLatin1(url.path(QUrl::FullyEncoded).toLatin1());
    const QString name = QUrl::fromPercentEncoding(encodedPath.section(QLatin1Char('/'), -1).toLatin1());
    if (name.isEmpty() || name.startsWith(QLatin1Char('.')) || name.contains(QLatin1Char('/')) ||
        name.contains(QLatin1Char('\\')) || name.contains(QChar(0)) ||
        !name.endsWith(QLatin1String(".grammar")) || name == QLatin1String(".grammar"))
        return QString();
    return name;
}

void GrammarManager::announceFailure(QString path, const QString &why)
{
    // Both signals go out for each failure, the one with the reason first; a receiver connected to
    // both hears of it twice.
    Q_EMIT grammarDownloadFailedBecause(path, why);
    Q_EMIT grammarDownloadFailed(path);
}

void GrammarManager::grammarFileDownloaded(QObject *receiver, QNetworkReply *reply)
{
    GrammarManager *manager = qobject_cast<GrammarManager *>(receiver);
    if (!manager) return;
    // After a redirection this is the final address, not the requested one, and the file name is
    // taken from it too. Failure and refusal signals carry this URL path, whereas success carries
    // the local file path.
    const QString urlPath = reply->url().path(QUrl::FullyDecoded);
    const QString name = downloadFileName(reply->url());
    if (name.isEmpty()) {
        manager->announceFailure(urlPath, tr("'%1' does not name a grammar file.").arg(reply->url().toString()));
        return;
    }
    const QString target = grammarsFolder().absoluteFilePath(name);
    // Asked before the body is read; any answer but Yes leaves the existing file and its record
    // untouched.
    if (QFileInfo::exists(target) &&
        Asker::question(nullptr, tr("Download Grammar"),
                        tr("A grammar file named '%1' exists already. Replace it?").arg(name)) != QMessageBox::Yes) {
        Q_EMIT manager->grammarDownloadDeclined(urlPath);
        return;
    }

    QString why;
    if (!DownloadManager::saveReply(reply, target, &why)) {
        TraceFatal(nullptr, TRACE_MODULE, __LINE__, "Error writing downloaded grammar to '%s': '%s'",
                   target.toLocal8Bit().constData(), why.toLocal8Bit().constData());
        manager->announceFailure(urlPath, tr("The grammar could not be written to '%1': %2").arg(target, why));
        return;
    }
    // Marked before the grammar is listed and announced, so a slot that opens the file on
    // grammarDownloaded finds the mark already set.
    GrammarScriptConsent::markDownloaded(target);
    manager->addInstalledGrammar(target);
    // A modifiable copy, since slots such as DocumentController's take the path by non-const
    // reference.
    QString path = target;
    Q_EMIT manager->grammarDownloaded(path);
}

void GrammarManager::grammarFileDownloadFailed(QObject *receiver, QNetworkReply *reply)
{
    GrammarManager *manager = qobject_cast<GrammarManager *>(receiver);
    if (manager) manager->announceFailure(reply->url().path(QUrl::FullyDecoded), DownloadManager::errorText(reply));
}

GrammarDownloadAction::GrammarDownloadAction(QObject *parent) : QAction(parent)
{
    // This trigger() hides QAction's slot of the same name, which is not virtual. A menu pick
    // emits triggered, which calls it; it does not call the base version, so there is no loop.
    connect(this, &QAction::triggered, this, &GrammarDownloadAction::trigger);
}

void GrammarDownloadAction::trigger()
{
    Q_EMIT downloadGrammar(url_);
}
