/*
 * Checks the scripts API end to end: change marking, compiled forms, copying and comparing,
 * collections, and XML reading and writing through memory, files and streams. Small holders create
 * a string, script or folder in their constructor and release it in the destructor, so a test that
 * stops at a failed ASSERT still cleans those up. Tests usually fill a script, act on it, then
 * query each field into a variable that starts with a different value, so that a query which
 * writes nothing is noticed. Callbacks and log destinations get a pointer to a local object and
 * record there what reached them.
 */
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <libxml/xmlreader.h>

#include "fulldisk.h"
#include "giomem.h"
#include "log.h"
#include "scripts.h"

namespace {

// An engine string that releases itself.
struct Text {
    HSTRING string = nullptr;
    explicit Text(const char *utf8) { EXPECT_EQ(RC_SUCCESS, StringCreateFromUtf8String(&string, nullptr, utf8)); }
    ~Text() { StringDestroy(string); }
    // Lets a Text stand where an HSTRING is expected. A temporary Text passed as an argument lives
    // until the end of the full expression, so its string is released only after the call has
    // returned.
    operator HSTRING() const { return string; }
};

// Maps a null handle to a visible marker, so the expected values in the tables can tell a null
// text from an empty one, which gives "".
std::string Utf8(HSTRING string) { return string ? StringGetUTF8String(string) : "<null>"; }

// A script with the given fields; released by the holder.
struct Script {
    HSCRIPT script = nullptr;
    Script() { EXPECT_EQ(RC_SUCCESS, ScriptCreate(&script)); }
    ~Script() { EXPECT_EQ(RC_SUCCESS, ScriptDestroy(script)); }
    operator HSCRIPT() const { return script; }
};

// Sets all fields of a script in one go. A null name or description leaves the field as it was,
// while a null source is really set to null. It must return void because ASSERT_EQ leaves the
// function with a plain return; a failure here ends Fill but not the test that called it.
void Fill(HSCRIPT script, const char *name, const char *description, const char *source,
          SCRIPT_ENGINE_TYPE language, SCRIPT_TYPE type, UNIQUE_ID id)
{
    if (name) {
        ASSERT_EQ(RC_SUCCESS, ScriptSetName(script, Text(name)));
    }
    if (description) {
        ASSERT_EQ(RC_SUCCESS, ScriptSetDescription(script, Text(description)));
    }
    // The cast gives both branches of the conditional the type HSTRING; the temporary Text still
    // lives until ScriptSetSource has returned.
    ASSERT_EQ(RC_SUCCESS, ScriptSetSource(script, source ? (HSTRING)Text(source) : nullptr));
    ASSERT_EQ(RC_SUCCESS, ScriptSetLanguage(script, language));
    ASSERT_EQ(RC_SUCCESS, ScriptSetType(script, type));
    ASSERT_EQ(RC_SUCCESS, ScriptSetId(script, id));
}

// Counts the calls of a script's change callback. The callback is static, so the counter reaches
// it through userData; result is what it answers, which lets a test make the callback fail.
struct ChangeCounter {
    int calls = 0;
    RC result = RC_SUCCESS;
    static RC Callback(void *userData, HSCRIPT)
    {
        ChangeCounter *counter = static_cast<ChangeCounter *>(userData);
        counter->calls++;
        return counter->result;
    }
};

TEST(Script, TextSettersSkipEqualValuesOthersAlwaysMark)
{
    Script script;
    ChangeCounter counter;
    ASSERT_EQ(RC_SUCCESS, ScriptSetChangeCallback(script, ChangeCounter::Callback, &counter));
    // Starts as true so that the check below proves both that the query wrote a value and that
    // setting a callback does not mark the script.
    bool modified = true;
    ASSERT_EQ(RC_SUCCESS, ScriptQueryModified(script, &modified));
    EXPECT_FALSE(modified);

    EXPECT_EQ(RC_SUCCESS, ScriptSetName(script, Text("n")));
    EXPECT_EQ(RC_SUCCESS, ScriptSetName(script, Text("n")));
    // The second, equal name is skipped, so the count stays at 1. The two equal language settings
    // below both count and take it to 3.
    EXPECT_EQ(1, counter.calls);
    EXPECT_EQ(RC_SUCCESS, ScriptSetLanguage(script, SCRIPT_ENGINE_PYTHON));
    EXPECT_EQ(RC_SUCCESS, ScriptSetLanguage(script, SCRIPT_ENGINE_PYTHON));
    EXPECT_EQ(3, counter.calls);
    // A null text and an empty one differ.
    EXPECT_EQ(RC_SUCCESS, ScriptSetSource(script, nullptr));
    // An equal text would have been skipped and left the count at 3, so the source of a new script
    // differs from null.
    EXPECT_EQ(4, counter.calls);
    HSTRING source = nullptr;
    ASSERT_EQ(RC_SUCCESS, ScriptQuerySource(script, &source));
    EXPECT_EQ(nullptr, source);
    ASSERT_EQ(RC_SUCCESS, ScriptQueryModified(script, &modified));
    EXPECT_TRUE(modified);
    // Clearing the flag never calls back.
    EXPECT_EQ(RC_SUCCESS, ScriptSetModified(script, false));
    EXPECT_EQ(4, counter.calls);

    // From here on the callback fails. The setter passes that code to its caller, but it has
    // stored the value before, so an error from a setter does not mean the old value is still
    // there.
    counter.result = RC_INVALID_CONTEXT;
    EXPECT_EQ(RC_INVALID_CONTEXT, ScriptSetName(script, Text("other")));
    HSTRING name = nullptr;
    ASSERT_EQ(RC_SUCCESS, ScriptQueryName(script, &name));
    EXPECT_EQ("other", Utf8(name));  // the new value stays
}

// Counts how often a script releases the compiled form it holds. The script gets just the address
// and the Release function, so released shows the moment at which it lets go.
struct Form {
    int released = 0;
    static RC Release(void *form)
    {
        static_cast<Form *>(form)->released++;
        return RC_SUCCESS;
    }
};

TEST(Script, CompiledFormDroppedOnlyByRealChanges)
{
    Script script;
    Form form;
    ASSERT_EQ(RC_SUCCESS, ScriptSetSource(script, Text("x = 1")));
    ASSERT_EQ(RC_SUCCESS, ScriptSetCompiledForm(script, &form, Form::Release));
    // Neither the equal source nor the new language drops the form, although setting the language
    // counts as a change for the modified flag and the callback.
    ASSERT_EQ(RC_SUCCESS, ScriptSetSource(script, Text("x = 1")));
    ASSERT_EQ(RC_SUCCESS, ScriptSetLanguage(script, SCRIPT_ENGINE_PYTHON));
    void *held = nullptr;
    ASSERT_EQ(RC_SUCCESS, ScriptQueryCompiledForm(script, &held));
    EXPECT_EQ(&form, held);
    EXPECT_EQ(0, form.released);

    // A different source releases the form inside the setter, once, and the query then gives null
    // instead of the old address.
    ASSERT_EQ(RC_SUCCESS, ScriptSetSource(script, Text("x = 2")));
    EXPECT_EQ(1, form.released);
    ASSERT_EQ(RC_SUCCESS, ScriptQueryCompiledForm(script, &held));
    EXPECT_EQ(nullptr, held);

    ASSERT_EQ(RC_SUCCESS, ScriptSetCompiledForm(script, &form, Form::Release));
    // Setting the type drops the form as a new source does, which takes the count from 1 to 2.
    ASSERT_EQ(RC_SUCCESS, ScriptSetType(script, SCRIPT_TYPE_GENERIC));
    EXPECT_EQ(2, form.released);
    ASSERT_EQ(RC_SUCCESS, ScriptSetCompiledForm(script, &form, Form::Release));
    // The last release drops it too (checked by the holder's destructor).
    HSCRIPT reference = nullptr;
    // The reference adds a second owner, so destroying it is not the last release: the form stays
    // and the count remains 2.
    ASSERT_EQ(RC_SUCCESS, ScriptCreateReference(&reference, script));
    ASSERT_EQ(RC_SUCCESS, ScriptDestroy(reference));
    EXPECT_EQ(2, form.released);
}

TEST(Script, CopyComparesEqualAndEachFieldOrders)
{
    Script original;
    Fill(original, "name", "about", "print(1)", SCRIPT_ENGINE_PYTHON, SCRIPT_TYPE_FILE, 7);
    HSCRIPT copy = nullptr;
    ASSERT_EQ(RC_SUCCESS, ScriptCopy(&copy, original));
    // The comparison gives 0 although the copy's id is 0 and the original's is 7, so the id takes
    // no part in it. A copy also starts out as modified.
    EXPECT_EQ(0, ScriptCompare(original, copy));
    UNIQUE_ID id = 1;
    ASSERT_EQ(RC_SUCCESS, ScriptQueryId(copy, &id));
    EXPECT_EQ(0u, id);
    bool modified = false;
    ASSERT_EQ(RC_SUCCESS, ScriptQueryModified(copy, &modified));
    EXPECT_TRUE(modified);

    // Each difference decides, with opposite signs both ways round.
    struct Change {
        const char *what;
        RC (*apply)(HSCRIPT);
    };
    // Each entry changes one field to a value the original does not have, such as the description
    // from "about" to null. The lambdas capture nothing and so convert to plain function pointers.
    const Change changes[] = {
        {"source", [](HSCRIPT s) { return ScriptSetSource(s, Text("print(2)")); }},
        {"description", [](HSCRIPT s) { return ScriptSetDescription(s, nullptr); }},
        {"language", [](HSCRIPT s) { return ScriptSetLanguage(s, SCRIPT_ENGINE_LUA); }},
        {"name", [](HSCRIPT s) { return ScriptSetName(s, Text("zzz")); }},
        {"type", [](HSCRIPT s) { return ScriptSetType(s, SCRIPT_TYPE_SELECTION); }},
    };
    // Every round starts from a fresh copy, so that the field just changed is the sole difference
    // and earlier changes cannot decide the result.
    for (const Change &change : changes) {
        SCOPED_TRACE(change.what);
        HSCRIPT other = nullptr;
        ASSERT_EQ(RC_SUCCESS, ScriptCopy(&other, original));
        ASSERT_EQ(RC_SUCCESS, change.apply(other));
        int32 forward = ScriptCompare(original, other), backward = ScriptCompare(other, original);
        EXPECT_NE(0, forward);
        // Results such as 1 and -1 give true and false and pass; two positive or two negative
        // results would mean the order contradicts itself.
        EXPECT_TRUE((forward > 0) != (backward > 0));
        ScriptDestroy(other);
    }
    EXPECT_EQ(0, ScriptCompare(nullptr, nullptr));
    EXPECT_NE(0, ScriptCompare(original, nullptr));
    ScriptDestroy(copy);
}

TEST(ScriptCollection, KeepsOrderReferencesAndMarksRemoved)
{
    HSCRIPTCOLLECTION collection = nullptr;
    ASSERT_EQ(RC_SUCCESS, ScriptCollectionCreate(&collection));
    // The vector holds one reference to each script and the collection another, so both sides can
    // release theirs independently.
    std::vector<HSCRIPT> scripts(300);
    for (HSCRIPT &script : scripts) {
        ASSERT_EQ(RC_SUCCESS, ScriptCreate(&script));
        ASSERT_EQ(RC_SUCCESS, ScriptCollectionAddScript(collection, script));
    }
    int32 count = 0;
    ASSERT_EQ(RC_SUCCESS, ScriptCollectionQueryScriptCount(collection, &count));
    EXPECT_EQ(300, count);
    HSCRIPT found = nullptr;
    // Valid indexes run from 0 to 299 here, so 300 is the first one past the end; negative indexes
    // get the same code.
    EXPECT_EQ(RC_OUT_OF_RANGE, ScriptCollectionQueryScriptByIndex(collection, 300, &found));
    EXPECT_EQ(RC_OUT_OF_RANGE, ScriptCollectionQueryScriptByIndex(collection, -1, &found));

    // The callback sees the script still referenced by the collection.
    struct Watch {
        HSCRIPT script;
        bool calledWhileHeld = false;
    } watch{scripts[1]};
    // Removal marks the script as changed, and that mark is what runs this callback. The flag
    // becomes true when the script passed in is the watched one.
    ASSERT_EQ(RC_SUCCESS, ScriptSetChangeCallback(scripts[1], [](void *data, HSCRIPT script) -> RC {
        Watch *w = static_cast<Watch *>(data);
        HSCRIPT probe = nullptr;
        ScriptCreateReference(&probe, script);
        ScriptDestroy(probe);
        w->calledWhileHeld = script == w->script;
        return RC_SUCCESS;
    }, &watch));
    ASSERT_EQ(RC_SUCCESS, ScriptCollectionRemoveScript(collection, scripts[1]));
    EXPECT_TRUE(watch.calledWhileHeld);
    // The gap closes on removal: the script that was at index 2 moves to index 1, and the order of
    // the others stays.
    ASSERT_EQ(RC_SUCCESS, ScriptCollectionQueryScriptByIndex(collection, 1, &found));
    EXPECT_EQ(scripts[2], found);

    // A script that is not in the collection changes nothing.
    Script stranger;
    // Removing a script that was not added counts as success, so callers need not check membership
    // first; neither its modified flag nor the count of 299 changes.
    EXPECT_EQ(RC_SUCCESS, ScriptCollectionRemoveScript(collection, stranger));
    bool modified = true;
    ScriptQueryModified(stranger, &modified);
    EXPECT_FALSE(modified);
    ASSERT_EQ(RC_SUCCESS, ScriptCollectionQueryScriptCount(collection, &count));
    EXPECT_EQ(299, count);

    // Our own references go; the collection's last release frees the rest.
    for (HSCRIPT script : scripts) ASSERT_EQ(RC_SUCCESS, ScriptDestroy(script));
    // After the loop the collection's reference alone keeps scripts[0] alive. scripts[1] had
    // already left the collection, so the loop gave up its last reference.
    ASSERT_EQ(RC_SUCCESS, ScriptCollectionQueryScriptByIndex(collection, 0, &found));
    EXPECT_EQ(scripts[0], found);
    EXPECT_EQ(RC_SUCCESS, ScriptCollectionDestroy(collection));
}

TEST(ScriptCollection, NullHandlesAreRefused)
{
    HSCRIPTCOLLECTION collection = nullptr;
    ASSERT_EQ(RC_SUCCESS, ScriptCollectionCreate(&collection));
    // Starts with a type other than the expected one, so the check shows that a new collection
    // really reports SCRIPT_TYPE_NONE.
    SCRIPT_TYPE type = SCRIPT_TYPE_FILE;
    ASSERT_EQ(RC_SUCCESS, ScriptCollectionQueryType(collection, &type));
    EXPECT_EQ(SCRIPT_TYPE_NONE, type);
    ASSERT_EQ(RC_SUCCESS, ScriptCollectionSetType(collection, SCRIPT_TYPE_DATA_TYPE));
    ASSERT_EQ(RC_SUCCESS, ScriptCollectionQueryType(collection, &type));
    EXPECT_EQ(SCRIPT_TYPE_DATA_TYPE, type);
    // The first call has a valid collection and a null script, the second has neither; both must
    // answer with an error code.
    EXPECT_EQ(RC_INVALID_PARAMETER, ScriptCollectionAddScript(collection, nullptr));
    EXPECT_EQ(RC_INVALID_PARAMETER, ScriptCollectionAddScript(nullptr, nullptr));
    EXPECT_EQ(RC_INVALID_PARAMETER, ScriptCollectionDestroy(nullptr));
    EXPECT_EQ(RC_INVALID_PARAMETER, ScriptSetName(nullptr, nullptr));
    EXPECT_EQ(RC_INVALID_PARAMETER, ScriptDestroy(nullptr));
    EXPECT_EQ(RC_SUCCESS, ScriptCollectionDestroy(collection));
}

// Reads the first "script" element of an XML text into script.
RC ReadXml(HSCRIPT script, const std::string &xml)
{
    xmlTextReaderPtr reader = xmlReaderForMemory(xml.data(), (int)xml.size(), nullptr, nullptr, 0);
    if (!reader) return RC_XML_READ;
    // Stays the result when the reader cannot reach a first node, so empty or unreadable text
    // gives the same code as an error found later.
    RC rc = RC_XML_READ;
    // One read places the reader on the root element, where ScriptReadFromXml takes over.
    if (xmlTextReaderRead(reader) == 1) rc = ScriptReadFromXml(script, reader, nullptr, nullptr);
    xmlFreeTextReader(reader);
    return rc;
}

TEST(ScriptXml, ReadsCurrentAndOlderForms)
{
    struct Case {
        const char *xml;
        const char *name;
        const char *description;
        const char *source;
        SCRIPT_ENGINE_TYPE language;
        SCRIPT_TYPE type;
        UNIQUE_ID id;
    };
    // The id "0x10" is read as hexadecimal 16 and "unlimited" as the highest id. In the older form
    // the language and text sit on the script element itself. Once there is a source element, its
    // own language attribute counts: the third case has none there, so "Lua" on the script is
    // ignored. A missing or unknown type becomes generic, an unknown language becomes none, an
    // empty source reads as null, and white space around the source element is not taken as
    // source.
    const Case cases[] = {
        {"<script name=\"a\" type=\"DataType\" id=\"0x10\"><description>d</description>"
         "<source language=\"Python\">x &lt; 1</source></script>",
         "a", "d", "x < 1", SCRIPT_ENGINE_PYTHON, SCRIPT_TYPE_DATA_TYPE, 16},
        {"<script name=\"old\" language=\"Lua\">print(1)</script>", "old", "<null>", "print(1)", SCRIPT_ENGINE_LUA,
         SCRIPT_TYPE_GENERIC, 0},
        {"<script language=\"Lua\" type=\"Bogus\" id=\"unlimited\"><source>s</source></script>", "<null>", "<null>",
         "s", SCRIPT_ENGINE_NONE, SCRIPT_TYPE_GENERIC, (UNIQUE_ID)-1},
        {"<script name=\"e\"><source language=\"BinaryTemplate\"></source></script>", "e", "<null>", "<null>",
         SCRIPT_ENGINE_BINARY_TEMPLATE, SCRIPT_TYPE_GENERIC, 0},
        {"<script name=\"w\" type=\"Selection\">\n  <source language=\"Ruby\">a</source>\n</script>", "w", "<null>",
         "a", SCRIPT_ENGINE_NONE, SCRIPT_TYPE_SELECTION, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.xml);
        Script script;
        ASSERT_EQ(RC_SUCCESS, ReadXml(script, c.xml));
        HSTRING text = nullptr;
        ScriptQueryName(script, &text);
        EXPECT_EQ(c.name, Utf8(text));
        ScriptQueryDescription(script, &text);
        EXPECT_EQ(c.description, Utf8(text));
        ScriptQuerySource(script, &text);
        EXPECT_EQ(c.source, Utf8(text));
        SCRIPT_ENGINE_TYPE language = SCRIPT_ENGINE_NONE;
        ScriptQueryLanguage(script, &language);
        EXPECT_EQ(c.language, language);
        SCRIPT_TYPE type = SCRIPT_TYPE_NONE;
        ScriptQueryType(script, &type);
        EXPECT_EQ(c.type, type);
        UNIQUE_ID id = 0;
        ScriptQueryId(script, &id);
        EXPECT_EQ(c.id, id);
    }
}

TEST(ScriptXml, MalformedXmlFailsWithReadError)
{
    // The first text closes an element with the wrong name, the second ends inside an open one.
    // Whether the first read or ScriptReadFromXml meets the error, ReadXml gives RC_XML_READ.
    const char *const documents[] = {
        "<script name=\"a\"><source language=\"Lua\">x</sourc></script>",
        "<script name=\"a\"><source language=\"Lua\">x",
    };
    for (const char *xml : documents) {
        SCOPED_TRACE(xml);
        Script script;
        EXPECT_EQ(RC_XML_READ, ReadXml(script, xml));
    }
}

// A private folder for files, removed with its contents.
struct TempDir {
    std::string path;
    TempDir()
    {
        const char *base = getenv("TMPDIR");
        // An unset and an empty TMPDIR both fall back to /tmp.
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/scripts_test.XXXXXX";
        // mkdtemp replaces the X characters in place, so it needs a writable buffer, and the path
        // can be taken over only afterwards.
        EXPECT_NE(nullptr, mkdtemp(&pattern[0]));
        path = pattern;
    }
    // The single quotes keep a path with spaces together as one shell word.
    ~TempDir() { EXPECT_EQ(0, system(("rm -rf '" + path + "'").c_str())); }
    std::string File(const char *name) const { return path + "/" + name; }
};

std::string ReadFile(const std::string &path)
{
    // Binary mode keeps the bytes as they are on disk. A file that cannot be opened gives an empty
    // string, not an error.
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(ScriptFile, RoundTripKeepsEveryFieldAndClearsModified)
{
    TempDir dir;
    Text path(dir.File("round.script").c_str());
    struct Case {
        const char *name;
        const char *description;
        const char *source;
        SCRIPT_ENGINE_TYPE language;
        SCRIPT_TYPE type;
        UNIQUE_ID id;
    };
    // The texts hold markup characters, quotes, line breaks and letters outside ASCII, which must
    // survive escaping and encoding. A null description has to come back as null, and the highest
    // id as itself.
    const Case cases[] = {
        {"Grüße", "Beschreibung – äöü", "print(\"€ <&> ü\")\nreturn 1", SCRIPT_ENGINE_LUA, SCRIPT_TYPE_GRAMMAR, 3},
        {"py", nullptr, "def parseByteRange(e, v, p, l, r):\n    pass\n", SCRIPT_ENGINE_PYTHON,
         SCRIPT_TYPE_DATA_TYPE, (UNIQUE_ID)-1},
        {"bt", nullptr, "x", SCRIPT_ENGINE_BINARY_TEMPLATE, SCRIPT_TYPE_PROCESS_RESULTS, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Script written, read;
        Fill(written, c.name, c.description, c.source, c.language, c.type, c.id);
        // All cases use the same path, so from the second one on this also replaces an existing
        // file.
        ASSERT_EQ(RC_SUCCESS, ScriptWriteToFile(written, path));
        bool modified = true;
        ScriptQueryModified(written, &modified);
        EXPECT_FALSE(modified);
        ASSERT_EQ(RC_SUCCESS, ScriptReadFromFile(read, path, nullptr));
        EXPECT_EQ(0, ScriptCompare(written, read));
        // ScriptCompare leaves the id out, so it needs a check of its own.
        UNIQUE_ID id = 0;
        ScriptQueryId(read, &id);
        EXPECT_EQ(c.id, id);
        ScriptQueryModified(read, &modified);
        EXPECT_FALSE(modified);
    }
}

TEST(ScriptFile, WritesDefaultsAsTheyReadBack)
{
    TempDir dir;
    Text path(dir.File("defaults.script").c_str());
    Script written;
    // Name, type and id are not set, so the file shows what the writer does with untouched fields.
    ASSERT_EQ(RC_SUCCESS, ScriptSetSource(written, Text("s")));
    ASSERT_EQ(RC_SUCCESS, ScriptSetLanguage(written, SCRIPT_ENGINE_NONE));
    ASSERT_EQ(RC_SUCCESS, ScriptWriteToFile(written, path));
    std::string xml = ReadFile(dir.File("defaults.script"));
    // A missing name and language are written as words, while type and id are left out. Reading
    // back turns "unknown" into no language again, but "unnamed" becomes an actual name.
    EXPECT_NE(std::string::npos, xml.find("name=\"unnamed\""));
    EXPECT_NE(std::string::npos, xml.find("language=\"unknown\""));
    EXPECT_EQ(std::string::npos, xml.find("type="));
    EXPECT_EQ(std::string::npos, xml.find("id="));

    Script read;
    ASSERT_EQ(RC_SUCCESS, ScriptReadFromFile(read, path, nullptr));
    HSTRING name = nullptr;
    ScriptQueryName(read, &name);
    EXPECT_EQ("unnamed", Utf8(name));
    SCRIPT_ENGINE_TYPE language = SCRIPT_ENGINE_LUA;
    ScriptQueryLanguage(read, &language);
    EXPECT_EQ(SCRIPT_ENGINE_NONE, language);
    SCRIPT_TYPE type = SCRIPT_TYPE_NONE;
    ScriptQueryType(read, &type);
    EXPECT_EQ(SCRIPT_TYPE_GENERIC, type);
}

TEST(ScriptFile, ReadsDeclaredEncodingsAsUnicode)
{
    TempDir dir;
    struct Case {
        const char *file;
        std::string bytes;
    };
    const std::string body = "<script name=\"n\"><source language=\"Lua\">";
    // Both files hold the same text: é is the single byte E9 in the first and the pair C3 A9 in
    // the second. A hexadecimal escape takes in every hex digit that follows, so the character
    // after each one must not be such a digit.
    const Case cases[] = {
        {"latin1.script",
         "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n" + body + "caf\xE9 \xFC\xDF</source></script>\n"},
        {"utf8.script", "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n" + body + "caf\xC3\xA9 \xC3\xBC\xC3\x9F</source></script>\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.file);
        // The temporary stream is closed at the end of this statement, so the bytes are in the
        // file before the script is read.
        std::ofstream(dir.File(c.file), std::ios::binary) << c.bytes;
        Script script;
        ASSERT_EQ(RC_SUCCESS, ScriptReadFromFile(script, Text(dir.File(c.file).c_str()), nullptr));
        HSTRING source = nullptr;
        ScriptQuerySource(script, &source);
        EXPECT_EQ("café üß", Utf8(source));
    }
}

// A log destination that keeps the messages it receives.
struct Collected {
    std::vector<std::string> messages;
};

// The parameter given to LogDestCreate becomes the handle that CollectWrite receives, which is how
// the messages find their Collected object.
RC CollectCreate(void **handle, void *parameter)
{
    *handle = parameter;
    return RC_SUCCESS;
}

RC CollectWrite(void *handle, const LOG_POS *, const char *module, const char *message, LOG_SEVERITY, int code,
                bool)
{
    // Joins module, code and text with spaces, as in "SCR 2000 " followed by the message, so that
    // a test can check module and code as one prefix.
    static_cast<Collected *>(handle)->messages.push_back(std::string(module) + " " + std::to_string(code) + " " +
                                                         message);
    return RC_SUCCESS;
}

const LOGDEST_FUNCTIONS collectFunctions = {CollectCreate, nullptr, CollectWrite, nullptr,
                                            nullptr, nullptr, nullptr, nullptr};

TEST(ScriptFile, BadFilesFailAndReportThroughTheLog)
{
    TempDir dir;
    std::ofstream(dir.File("broken.script")) << "<script name=\"n\"><source>x</script>";
    Collected collected;
    HLOG log = nullptr;
    HLOGDEST destination = nullptr;
    ASSERT_EQ(RC_SUCCESS, LogCreate(&log));
    ASSERT_EQ(RC_SUCCESS, LogDestCreate(&destination, 0, &collectFunctions, &collected));
    ASSERT_EQ(RC_SUCCESS, LogAttachDest(log, destination));
    // Gives up the test's own reference once the destination is attached; messages are still
    // expected to arrive through the log.
    LogDestDestroy(destination);
    // 63 is binary 111111 and so turns on the six lowest bits of the mask.
    LogSetSeverityMask(log, 63);

    Script script;
    EXPECT_EQ(RC_XML_READ, ScriptReadFromFile(script, Text(dir.File("broken.script").c_str()), log));
    // Has to stop the test on failure, because the next line reads the first element.
    ASSERT_FALSE(collected.messages.empty());
    EXPECT_EQ(0u, collected.messages[0].find("SCR 2000 "));
    // A file that does not exist gives the same code as a malformed one, and reading works with a
    // null log as well.
    EXPECT_EQ(RC_XML_READ, ScriptReadFromFile(script, Text(dir.File("missing.script").c_str()), nullptr));
    LogDestroy(log);
}

TEST(ScriptFile, FailedWriteLeavesNoTemporaryFile)
{
    TempDir dir;
    // The target is a folder: it cannot be opened for writing.
    ASSERT_EQ(0, mkdir(dir.File("taken").c_str(), 0700));
    Script script;
    // In the first call the target exists but is a folder; in the second the parent folder is
    // missing. Both end with the code for a failed open.
    EXPECT_EQ(RC_FILE_OPEN, ScriptWriteToFile(script, Text(dir.File("taken").c_str())));
    EXPECT_EQ(RC_FILE_OPEN, ScriptWriteToFile(script, Text(dir.File("no/such/folder.script").c_str())));
    struct stat info;
    ASSERT_EQ(0, stat(dir.File("taken").c_str(), &info));
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    std::string listing = dir.path;
    // ls -A also lists names that begin with a dot, so a leftover file of any name would make the
    // listing differ from "taken".
    EXPECT_EQ(0, system(("test \"$(ls -A '" + listing + "')\" = taken").c_str()));
}

TEST(ScriptFile, FailedWriteOnAFullDiskKeepsTheOldFile)
{
    TempDir dir;
    Text path(dir.File("kept.script").c_str());
    Script script;
    Fill(script, "old", nullptr, "return 1", SCRIPT_ENGINE_LUA, SCRIPT_TYPE_GRAMMAR, 1);
    ASSERT_EQ(RC_SUCCESS, ScriptWriteToFile(script, path));
    const std::string old = ReadFile(dir.File("kept.script"));
    // Fills the same script again, so the write below aims different content at the existing file
    // and a replaced file could not go unnoticed.
    Fill(script, "new", nullptr, std::string(1000, 'x').c_str(), SCRIPT_ENGINE_LUA, SCRIPT_TYPE_GRAMMAR, 1);
    {
        // Everything fits the stdio buffer: only the closing flush fails.
        FullDisk full(16);
        // The failure shows up when the file is closed, so the writer has to check that result
        // before it lets the new content take the place of the old.
        EXPECT_EQ(RC_FILE_CLOSE, ScriptWriteToFile(script, path));
    }
    // Runs after the block has ended the FullDisk object. The old bytes must be unchanged, and the
    // listing must show no second file beside them.
    EXPECT_EQ(old, ReadFile(dir.File("kept.script")));
    EXPECT_EQ(0, system(("test \"$(ls -A '" + dir.path + "')\" = kept.script").c_str()));
}

TEST(ScriptFile, StreamWithoutScriptHoldsOnlyTheDeclaration)
{
    HGIO stream = nullptr;
    ASSERT_EQ(RC_SUCCESS, GioCreateMemory(&stream));
    ASSERT_EQ(RC_SUCCESS, GioOpen(stream, GIO_OPEN_WRITE | GIO_OPEN_CREATE, nullptr));
    // A null script is accepted here and is not an error: the stream gets the XML declaration and
    // no script element.
    ASSERT_EQ(RC_SUCCESS, ScriptWriteToStream(nullptr, stream));
    DYNAMIC_ARRAY *bytes = nullptr;
    ASSERT_EQ(RC_SUCCESS, GioQueryMemoryArray(stream, &bytes));
    // Copies exactly count bytes, so the array needs no terminating zero, and the text no longer
    // depends on the stream when that is destroyed.
    std::string text((const char *)bytes->data, bytes->count);
    EXPECT_EQ(0u, text.find("<?xml version=\"1.0\" encoding=\"UTF-8\"?>"));
    EXPECT_EQ(std::string::npos, text.find("<script"));
    GioDestroy(stream);
}

}  // namespace
