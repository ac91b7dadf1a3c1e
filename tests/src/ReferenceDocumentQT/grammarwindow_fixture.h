// Grammars, files and document services for the file window with grammars
// applied: the tests and the screenshot program share them.
#ifndef TESTS_REFERENCEDOCUMENTQT_GRAMMARWINDOW_FIXTURE_H
#define TESTS_REFERENCEDOCUMENTQT_GRAMMARWINDOW_FIXTURE_H

#include <functional>

#include <QAction>
#include <QMap>
#include <QFile>
#include <QList>
#include <QString>
#include <QStringList>

#include "GrammarDocument.h"
#include "GrammarSuggester.h"
#include "QKorvanithString.h"
#include "documentservices.h"
#include "formatsreader.h"
#include "grammarmgr.h"
#include "kogrammar.h"

namespace grammarwindow {

// The PNG chunks with fill colours: signature, header, the other chunks.
const char colouredPngGrammar[] = R"(<?xml version="1.0" encoding="UTF-8"?>
<rero version="1.17">
    <grammar name="Coloured PNG" start="id:1" fileextension="png" complete="yes">
        <structure name="PNG file" id="1" encoding="ISO_8859-1" endian="big" signed="no">
            <binary name="Signature" id="2" mustmatch="yes" length="8" fillcolor="ffd27f">
                <fixedvalue name="PNG signature" value="89504E470D0A1A0A"/>
            </binary>
            <structref name="Header" id="14" structure="id:9"/>
            <structref name="Chunks" id="3" structure="id:4" repeatmin="1" repeatmax="unlimited"/>
        </structure>
        <structure name="Chunk" id="4" length="Length + 12" fillcolor="a9d8ff">
            <number name="Length" id="5" type="integer" length="4" fillcolor="7fbfff"/>
            <string name="Type" id="6" type="fixed-length" length="4" fillcolor="b8f0b0"/>
            <binary name="Data" id="7" length="Length" fillcolor="e6e6fa"/>
            <number name="CRC" id="8" type="integer" length="4" display="hex" fillcolor="ffb0b0"/>
        </structure>
        <structure name="IHDR" id="9" length="Length + 12" fillcolor="c8f7c5">
            <number name="Length" id="10" type="integer" length="4" fillcolor="7fbfff"/>
            <string name="Type" id="15" type="fixed-length" length="4" mustmatch="yes" fillcolor="b8f0b0">
                <fixedvalue name="IHDR" value="IHDR"/>
            </string>
            <number name="Width" id="11" type="integer" length="4" fillcolor="fff1a8"/>
            <number name="Height" id="12" type="integer" length="4" fillcolor="fff1a8"/>
            <number name="Bit depth" id="13" type="integer" length="1">
                <fixedvalue name="8 bits" value="8"/>
            </number>
            <number name="Colour type" id="16" type="integer" length="1"/>
            <number name="Compression method" id="17" type="integer" length="1"/>
            <number name="Filter method" id="18" type="integer" length="1"/>
            <number name="Interlace method" id="19" type="integer" length="1"/>
            <number name="CRC" id="20" type="integer" length="4" display="hex" fillcolor="ffb0b0"/>
        </structure>
    </grammar>
</rero>
)";

// A block of 8 bytes with one 2-byte element (6 bytes of padding), then two numbers.
const char paddedGrammar[] = R"(<?xml version="1.0" encoding="UTF-8"?>
<rero version="1.17">
    <grammar name="Padded" start="id:1" fileextension="pad">
        <structure name="File" id="1" endian="big" signed="no">
            <structure name="Block" id="2" length="8">
                <number name="Tag" id="3" type="integer" length="2"/>
            </structure>
            <number name="A" id="4" type="integer" length="2"/>
            <number name="B" id="5" type="integer" length="2"/>
        </structure>
    </grammar>
</rero>
)";
const char paddedBytes[] = "\x00\x07\x05\x48\x65\x6C\x6C\x00\x12\x34\x56\x78";
// The length is spelled out because the array is one byte longer: the string literal adds a
// terminating zero, so sizeof gives 13. The 12 bytes are what paddedGrammar maps: 8 for Block,
// then 2 each for A and B. strlen is no help either, since the data itself starts with a zero
// byte.
const int paddedLength = 12;

// 2x1 grey picture: signature, IHDR, IDAT, tEXt, IEND (92 bytes).
inline QString tinyPngPath()
{
    // The macro has to expand to a string literal, because the compiler joins it with the path
    // that follows before QStringLiteral sees it.
    return QStringLiteral(BYTELOUPE_TEST_DATA "/files/tiny.png");
}

// Reads grammar files with the engine's grammar manager.
class GrammarReader
{
public:
    GrammarReader() { GrammarManagerCreate(&manager); }
    // Handles returned by read and write are valid as long as the reader lives. Each grammar
    // leaves the manager before it is destroyed, and the manager goes last because unregistering
    // still needs it.
    ~GrammarReader()
    {
        for (HGRAMMAR grammar : grammars) {
            GrammarManagerUnregisterGrammar(manager, nullptr, grammar);
            GrammarDestroy(grammar, nullptr);
        }
        GrammarManagerDestroy(manager);
    }
    // Null when the file cannot be read; the reader keeps the grammar.
    HGRAMMAR read(const QString &path)
    {
        QKorvanithString name(path);
        char version[32] = "";
        HGRAMMAR grammar = nullptr;
        // A failed read returns before the append, so the destructor meets only grammars that were
        // really read.
        if (GrammarManagerReadFile(manager, version, name.toHString(), nullptr, &grammar) != RC_SUCCESS) return nullptr;
        grammars.append(grammar);
        return grammar;
    }
    // Writes text up to its terminating zero, replacing a file already at path, and reads it back
    // through read. Null means that the file could not be opened or that the engine did not accept
    // it. The result belongs to the reader, as with read.
    HGRAMMAR write(const QString &path, const char *text)
    {
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly)) return nullptr;
        file.write(text);
        // Closing flushes the buffered text; the engine opens the file by name and would otherwise
        // find it incomplete.
        file.close();
        return read(path);
    }

    HGRAMMARMGR manager = nullptr;
    QList<HGRAMMAR> grammars;
};

// The document controller's side as the file window sees it.
class Services : public DocumentServices, public GrammarSuggestionSources
{
public:
    // Constructing the object makes it the current services at once, so it has to exist before the
    // window that asks for them. Its destructor sets the current services to null whoever held the
    // place, so two objects should not overlap.
    Services() { DocumentServices::setCurrent(this); }
    ~Services() override
    {
        // The services stop being current before their documents go, so nothing reaches a
        // half-destroyed list through them. The documents are deleted here in the body, while the
        // member reader, and with it the grammars they were opened over, is still alive.
        DocumentServices::setCurrent(nullptr);
        qDeleteAll(documents);
        if (installed) FormatsDestroy(installed);
    }

    void addRecentFile(const QString &) override {}
    void newFileDocument() override {}
    void newDiffDocument() override {}
    void fillRecentFilesMenu(QMenu *) override {}
    void clearRecentFiles() override {}
    QList<QAction *> windowMenuActions(ByteloupeDocument *) override { return {}; }
    // Null until addInstalled has been called once.
    HFORMATSREADER installedGrammars() override { return installed; }
    void fillDownloadMenu(QMenu *) override {}
    HSCRIPTCOLLECTION globalScriptCollection(SCRIPT_TYPE) override { return nullptr; }

    QList<GrammarDocument *> grammarDocuments() override { return documents; }
    GrammarDocument *openGrammarDocumentForFile(const QString &path) override
    {
        // Counts requests, not documents: a path that is already open and one that cannot be read
        // both add one.
        ++opened;
        // The map is keyed by document, so a path is found by going through the values. Paths
        // compare as plain text, and documents made directly with openDocument or
        // newGrammarDocument have no entry and are not found here.
        for (auto it = paths.begin(); it != paths.end(); ++it)
            if (it.value() == path) return it.key();
        HGRAMMAR grammar = reader.read(path);
        if (!grammar) return nullptr;
        // The listener runs inside this call, before the path is recorded on the next line.
        GrammarDocument *document = openDocument(grammar);
        paths[document] = path;
        return document;
    }
    GrammarSuggestionSources *grammarSuggestionSources() override { return this; }
    GrammarDocument *newGrammarDocument(const QString &suffix) override
    {
        // The suffix is kept so that a test can see what was asked for. Unlike openDocument, this
        // path does not call onOpened.
        newSuffixes << suffix;
        auto *document = new GrammarDocument(nullptr, suffix);
        documents.append(document);
        return document;
    }

    // GrammarSuggestionSources.
    QList<HGRAMMAR> openGrammars() override
    {
        QList<HGRAMMAR> list;
        for (GrammarDocument *document : documents) list << document->grammar();
        return list;
    }
    QString installedGrammarForExtension(const QString &) override { return QString(); }
    // Takes the same way as openGrammarDocumentForFile, so it also counts in opened, reuses a
    // document already open for the path and announces a new one.
    HGRAMMAR openGrammarDocument(const QString &path) override
    {
        GrammarDocument *document = openGrammarDocumentForFile(path);
        return document ? document->grammar() : nullptr;
    }
    QString catalogueGrammarForExtension(const QString &) override { return QString(); }
    void downloadGrammar(const QString &) override {}

    // A grammar document over the grammar, announced to the listener.
    GrammarDocument *openDocument(HGRAMMAR grammar)
    {
        auto *document = new GrammarDocument(nullptr, grammar);
        documents.append(document);
        // The document is already in the list, so a listener that asks for the open grammars finds
        // this one. The check is needed because calling an empty std::function throws.
        if (onOpened) onOpened(grammar);
        return document;
    }
    void closeDocument(GrammarDocument *document)
    {
        // Both containers forget the document before it is deleted; a pointer left in documents
        // would be deleted a second time by the destructor. The reader keeps the grammars it read,
        // so their handles outlive the document.
        documents.removeAll(document);
        paths.remove(document);
        delete document;
    }
    // An installed grammar record: a long name and a grammar location (either may be empty).
    void addInstalled(const QString &longName, const QString &location)
    {
        // The collection is created with the first record, so a test that adds none sees a null
        // installedGrammars.
        if (!installed) FormatsCreate(&installed);
        FORMAT_RECORD *record = nullptr;
        FormatCreate(&record);
        // An empty argument leaves the entry out altogether instead of adding one with empty text,
        // which gives records with only a name, only a location or neither.
        if (!longName.isEmpty()) {
            FORMAT_NAME *name = nullptr;
            FormatNameCreate(&name);
            QKorvanithString text(longName);
            FormatNameSetLongName(name, text.toHString());
            FormatAddName(record, name);
        }
        if (!location.isEmpty()) {
            FORMAT_GRAMMAR *grammar = nullptr;
            FormatGrammarCreate(&grammar);
            QKorvanithString text(location);
            FormatGrammarSetURL(grammar, text.toHString());
            FormatAddGrammar(record, grammar);
        }
        // The record joins the collection last, when its name and grammar are in place.
        FormatsAddFormat(installed, record);
    }

    // Declared as a member so that it is destroyed after the destructor body has deleted the
    // documents that use its grammars.
    GrammarReader reader;
    QList<GrammarDocument *> documents;
    QMap<GrammarDocument *, QString> paths;
    HFORMATSREADER installed = nullptr;
    int opened = 0;
    QStringList newSuffixes;
    std::function<void(HGRAMMAR)> onOpened;
};

}  // namespace grammarwindow

#endif
