// The twelve sample scripts that new scripts start from: each one is there
// for its language and kind, compiles, and does what it says when the script
// runner runs it over a mapped fixture file.
#include <algorithm>
#include <string>
#include <vector>

#include <QFile>
#include <QTemporaryFile>

#include <gtest/gtest.h>

#include "ScriptInfo.h"
#include "giofile.h"
#include "grammarmgr.h"
#include "lauxlib.h"
#include "lualib.h"
#include "results.h"
#include "scriptrunner.h"
#include "scripttesting.h"
#include "structuremapper.h"
#include "structurereader.h"
#include "value.h"

namespace {

// Ends the interpreter after the tests, so that the leak checker sees what is
// left of ours (a fixed amount inside libpython is not; see qt_test_main.cpp).
testing::Environment *const releaseScripts = testing::AddGlobalTestEnvironment(new ScriptTestRelease);

// A script of the template's language and kind holding the template's source.
HSCRIPT TemplateScript(SCRIPT_ENGINE_TYPE language, SCRIPT_TYPE type)
{
    // The script starts with an empty source, so whatever Source() reads back was put there by
    // applyTemplate. The caller owns the handle and has to destroy it. The checks are EXPECT
    // because ASSERT can only be used in functions that return void.
    HSCRIPT script = MakeScript(language, type, "");
    EXPECT_TRUE(ScriptInfo::applyTemplate(script, language, type, nullptr));
    return script;
}

std::string Source(HSCRIPT script)
{
    // Both pointers start as null, so a failed query ends in an empty string rather than in
    // reading a stray pointer. The text is copied into the returned string, which therefore
    // outlives the script.
    HSTRING source = nullptr;
    const char *text = nullptr;
    EXPECT_EQ(RC_SUCCESS, ScriptQuerySource(script, &source));
    EXPECT_EQ(RC_SUCCESS, StringQueryUTF8String(source, &text));
    return text ? text : "";
}

// The templates file, mapping and runner fixture: the grammar and the file
// it maps, with the results.
class Mapped
{
public:
    // dataType: the source of the grammar's data-type script (null keeps it).
    explicit Mapped(HSCRIPT dataType = nullptr)
    {
        // A failed step is recorded but does not end the set-up, since ASSERT cannot be used in a
        // constructor.
        ScriptTestEnvironments();
        TestString path(BYTELOUPE_TEST_DATA "/scripts/templates.grammar");
        char version[GRAMMAR_VERSION_BUFFER_SIZE] = "";
        EXPECT_EQ(RC_SUCCESS, GrammarManagerCreate(&manager));
        EXPECT_EQ(RC_SUCCESS, GrammarManagerReadFile(manager, version, path, log.log, &grammar));
        // Replaces the script with id 100 in the grammar before the mapper is created, so the
        // mapping below already runs the given source. Language and source are set together
        // because a template of one language makes no sense to the other's interpreter. dataType
        // is only read here and stays the caller's.
        if (dataType) {
            HSCRIPT custom = nullptr;
            SCRIPT_ENGINE_TYPE language = SCRIPT_ENGINE_NONE;
            HSTRING source = nullptr;
            EXPECT_EQ(RC_SUCCESS, GrammarQueryScriptById(grammar, 100, &custom));
            EXPECT_EQ(RC_SUCCESS, ScriptQueryLanguage(dataType, &language));
            EXPECT_EQ(RC_SUCCESS, ScriptQuerySource(dataType, &source));
            EXPECT_EQ(RC_SUCCESS, ScriptSetLanguage(custom, language));
            EXPECT_EQ(RC_SUCCESS, ScriptSetSource(custom, source));
        }
        HGIO input = nullptr;
        HBYTESTORAGE storage = nullptr;
        EXPECT_EQ(RC_SUCCESS, ByteArrayCreate(&array));
        EXPECT_EQ(RC_SUCCESS, GioCreateFile(&input));
        EXPECT_EQ(RC_SUCCESS, GioOpenFile(input, GIO_OPEN_READ, BYTELOUPE_TEST_DATA "/scripts/templates.bin"));
        EXPECT_EQ(RC_SUCCESS, ByteStorageCreateFromFile(&storage, input));
        EXPECT_EQ(RC_SUCCESS, ByteArrayAppend(array, storage));
        // Storage and input are released as soon as they are handed on; the array made from them
        // is used for as long as the fixture lives.
        ByteStorageDestroy(storage);
        GioDestroy(input);
        EXPECT_EQ(RC_SUCCESS, ByteViewCreate(&view, array));
        EXPECT_EQ(RC_SUCCESS, StructureMapperCreate(&mapper, STRUCTURE_MAPPER_ENVIRONMENT_MAPPING, grammar, array,
                                                    log.source));
        EXPECT_EQ(RC_SUCCESS, ResultsCreate(&results));
        bool failed = false;
        StructureMapperProcessFile(mapper, results, &failed, nullptr);
    }
    ~Mapped()
    {
        // Goes from the users to what they use: results and mapper before the array and grammar
        // they were made with. The grammar leaves the manager before it is destroyed, and the
        // manager goes last. The log is a member, so it is still there while the mapper that was
        // given its source ends.
        ResultsDestroy(results);
        StructureMapperDestroy(mapper);
        ByteViewDestroy(view);
        ByteArrayDestroy(array);
        GrammarManagerUnregisterGrammar(manager, nullptr, grammar);
        GrammarDestroy(grammar, nullptr);
        GrammarManagerDestroy(manager);
    }
    // A copy would hold the same raw handles, and both destructors would destroy them.
    Mapped(const Mapped &) = delete;
    Mapped &operator=(const Mapped &) = delete;

    // The results in order.
    std::vector<HPARSINGRESULT> Results() const
    {
        std::vector<HPARSINGRESULT> list;
        HPARSINGRESULT current = nullptr;
        bool exists = false;
        // Asking for the one before null gives the last result, and the walk goes backwards from
        // there. Each result is put at the front, so visiting C, B, A gives the list A, B, C. With
        // no results, exists is false at once and the list stays empty. The handles still belong
        // to the fixture.
        ResultsQueryPrev(results, nullptr, &current, &exists);
        while (exists) {
            list.insert(list.begin(), current);
            HPARSINGRESULT previous = nullptr;
            ResultsQueryPrev(results, current, &previous, &exists);
            current = previous;
        }
        return list;
    }

    CaptureLog log;
    HGRAMMARMGR manager = nullptr;
    HGRAMMAR grammar = nullptr;
    HBYTEARRAY array = nullptr;
    HBYTEVIEW view = nullptr;
    MAPPING_RUNTIME_DATA *mapper = nullptr;
    HPARSINGRESULTS results = nullptr;
};

// What a runner over a template printed, each line with the language's prefix.
struct Run {
    std::vector<std::string> printed;
    std::vector<std::string> errors;
};

std::vector<std::string> Prefixed(SCRIPT_ENGINE_TYPE language, std::vector<std::string> lines)
{
    // The parameter is a copy, so the caller's lines stay as they are. For Lua, "hello init"
    // becomes Lua: 'hello init'; any other language gets the Python prefix.
    for (std::string &line : lines) line = (language == SCRIPT_ENGINE_LUA ? "Lua: '" : "Python: '") + line + "'";
    return lines;
}

bool Contains(const std::vector<std::string> &lines, const std::string &line)
{
    // Compares whole lines, prefix and quotes included, so a longer line that merely contains the
    // text does not count.
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

}  // namespace

TEST(ScriptTemplates, EveryKindAndLanguageHasOneThatCompiles)
{
    ScriptTestEnvironments();
    // Six kinds in two languages give the twelve scripts counted below.
    const SCRIPT_TYPE kinds[] = {SCRIPT_TYPE_GENERIC,         SCRIPT_TYPE_GRAMMAR,   SCRIPT_TYPE_FILE,
                                 SCRIPT_TYPE_PROCESS_RESULTS, SCRIPT_TYPE_DATA_TYPE, SCRIPT_TYPE_SELECTION};
    int count = 0;
    for (SCRIPT_TYPE kind : kinds)
        for (SCRIPT_ENGINE_TYPE language : {SCRIPT_ENGINE_LUA, SCRIPT_ENGINE_PYTHON}) {
            const QString path = ScriptInfo::templatePath(language, kind);
            SCOPED_TRACE(path.toStdString());
            ASSERT_TRUE(QFile::exists(path));
            HSCRIPT script = TemplateScript(language, kind);
            const std::string source = Source(script);
            // The source is already a copy, so the script can go before the next ASSERT, which
            // would otherwise leave the test without destroying it.
            ScriptDestroy(script);
            ASSERT_FALSE(source.empty());
            count++;
            if (language == SCRIPT_ENGINE_LUA) {
                lua_State *state = luaL_newstate();
                // luaL_loadstring compiles the chunk without running it. On an error it leaves the
                // message on top of the stack, where lua_tostring finds it; the streamed part is
                // evaluated only when the check fails.
                EXPECT_EQ(LUA_OK, luaL_loadstring(state, source.c_str())) << lua_tostring(state, -1);
                lua_close(state);
                continue;
            }
            // Python's own compile(), fed the source through base64 so no
            // character of it can end the checking script's literal.
            const std::string checker = "import base64\ncompile(base64.b64decode('" +
                                        QByteArray::fromStdString(source).toBase64().toStdString() +
                                        "').decode('utf-8'), 'template', 'exec')\nprint('compiled')\n";
            CaptureLog log;
            HSCRIPT check = MakeScript(SCRIPT_ENGINE_PYTHON, SCRIPT_TYPE_GENERIC, checker.c_str());
            HSCRIPTRUNNER runner = nullptr;
            // No process call follows: creating the runner already executes the top level of the
            // script, and with it the compile() and the print.
            EXPECT_EQ(RC_SUCCESS, ScriptRunnerCreate(&runner, check, log.source, nullptr));
            if (runner) ScriptRunnerDestroy(runner);
            ScriptDestroy(check);
            EXPECT_EQ(std::vector<std::string>{"Python: 'compiled'"}, log.Texts(4000));
            // Indexing the first text is fine on an empty list, because the message is built only
            // when the check has failed and there is at least one text.
            EXPECT_TRUE(log.Texts(2000).empty()) << log.Texts(2000)[0];
        }
    EXPECT_EQ(12, count);
    // Kinds without a template of their own.
    EXPECT_TRUE(ScriptInfo::templatePath(SCRIPT_ENGINE_LUA, SCRIPT_TYPE_ELEMENT).isEmpty());
    EXPECT_TRUE(ScriptInfo::templatePath(SCRIPT_ENGINE_BINARY_TEMPLATE, SCRIPT_TYPE_GENERIC).isEmpty());
}

TEST(ScriptTemplates, EntryScriptsPrintWhatTheySay)
{
    struct Case {
        SCRIPT_ENGINE_TYPE language;
        SCRIPT_TYPE kind;
        std::vector<std::string> printed;
    };
    // The lines are compared as a complete, ordered list, so an extra line fails as well. The
    // empty list for Python's selection script demands that it prints nothing.
    const Case cases[] = {
        {SCRIPT_ENGINE_LUA, SCRIPT_TYPE_GENERIC, {"Generic Lua Script did run"}},
        {SCRIPT_ENGINE_PYTHON, SCRIPT_TYPE_GENERIC, {"Generic Python Script did run"}},
        {SCRIPT_ENGINE_LUA, SCRIPT_TYPE_GRAMMAR, {"hello init", "hello grammar", "end of processing"}},
        {SCRIPT_ENGINE_PYTHON, SCRIPT_TYPE_GRAMMAR, {"init", "grammar", "terminate"}},
        {SCRIPT_ENGINE_LUA, SCRIPT_TYPE_FILE, {"hello init", "hello byte array", "end of processing"}},
        {SCRIPT_ENGINE_PYTHON, SCRIPT_TYPE_FILE, {"init", "byteArray", "terminate"}},
        {SCRIPT_ENGINE_LUA, SCRIPT_TYPE_SELECTION, {"parseByteRange"}},
        {SCRIPT_ENGINE_PYTHON, SCRIPT_TYPE_SELECTION, {}},
    };
    // One mapped file serves all cases, while each case gets its own runner and log, so no output
    // carries over to the next.
    Mapped file;
    for (const Case &c : cases) {
        SCOPED_TRACE(ScriptInfo::templatePath(c.language, c.kind).toStdString());
        HSCRIPT script = TemplateScript(c.language, c.kind);
        CaptureLog log;
        HSCRIPTRUNNER runner = nullptr;
        ASSERT_EQ(RC_SUCCESS, ScriptRunnerCreate(&runner, script, log.source, nullptr));
        BYTEARRAYRANGE selection = {3, 4};
        // The generic kind has no branch: its line is printed while the runner is created.
        if (c.kind == SCRIPT_TYPE_GRAMMAR) {
            EXPECT_EQ(RC_SUCCESS, ScriptRunnerProcessGrammar(runner, file.grammar));
        } else if (c.kind == SCRIPT_TYPE_FILE) {
            EXPECT_EQ(RC_SUCCESS, ScriptRunnerProcessByteArray(runner, file.array));
        } else if (c.kind == SCRIPT_TYPE_SELECTION) {
            EXPECT_EQ(RC_SUCCESS, ScriptRunnerProcessByteRange(runner, file.view, file.array, &selection));
        }
        // The runner goes before the log is read, so that lines printed during its end are
        // compared too.
        EXPECT_EQ(RC_SUCCESS, ScriptRunnerDestroy(runner));
        ScriptDestroy(script);
        EXPECT_EQ(Prefixed(c.language, c.printed), log.Texts(4000));
        EXPECT_TRUE(log.Texts(2000).empty()) << log.Texts(2000)[0];
    }
}

TEST(ScriptTemplates, ProcessResultsScriptsWalkEveryResult)
{
    Mapped file;
    const size_t resultCount = file.Results().size();
    // The count of "hello result" is compared with this number further down; with no results at
    // all that comparison would hold without proving anything.
    ASSERT_GE(resultCount, 7u);
    for (SCRIPT_ENGINE_TYPE language : {SCRIPT_ENGINE_LUA, SCRIPT_ENGINE_PYTHON}) {
        SCOPED_TRACE(language);
        const bool lua = language == SCRIPT_ENGINE_LUA;
        HSCRIPT script = TemplateScript(language, SCRIPT_TYPE_PROCESS_RESULTS);
        CaptureLog log;
        HSCRIPTRUNNER runner = nullptr;
        ASSERT_EQ(RC_SUCCESS, ScriptRunnerCreate(&runner, script, log.source, nullptr));
        EXPECT_EQ(RC_SUCCESS, ScriptRunnerProcessResults(runner, file.results, true));
        ScriptRunnerDestroy(runner);
        ScriptDestroy(script);
        const std::vector<std::string> printed = log.Texts(4000);
        if (getenv("SHOW_PRINTED")) for (const std::string &line : printed) printf("%s\n", line.c_str());
        EXPECT_TRUE(log.Texts(2000).empty()) << log.Texts(2000)[0];
        // Has to stop the test here, since front() and back() of an empty vector are undefined.
        ASSERT_FALSE(printed.empty());
        EXPECT_EQ(Prefixed(language, {"hello init"})[0], printed.front());
        EXPECT_EQ(Prefixed(language, {lua ? "end of results" : "hello terminate"})[0], printed.back());
        EXPECT_EQ(resultCount, size_t(std::count(printed.begin(), printed.end(), Prefixed(language, {"hello result"})[0])));
        // The root and Main start structures; every other result is "other".
        EXPECT_EQ(2, std::count(printed.begin(), printed.end(), Prefixed(language, {"Structure Start"})[0]));
        EXPECT_TRUE(Contains(printed, Prefixed(language, {"other"})[0]));
        if (lua) {
            EXPECT_TRUE(Contains(printed, "Lua: '1'"));  // RESULT_STRUCTURE_START_TYPE
        } else {
            for (const char *line : {"Unsigned: 7", "Signed: -2", "Float: 1.5", "String: ABCD", "Binary"})
                EXPECT_TRUE(Contains(printed, Prefixed(language, {line})[0])) << line;
        }
    }
}

TEST(ScriptTemplates, DataTypeScriptsParseAndFillTheCustomElement)
{
    for (SCRIPT_ENGINE_TYPE language : {SCRIPT_ENGINE_LUA, SCRIPT_ENGINE_PYTHON}) {
        SCOPED_TRACE(language);
        HSCRIPT script = TemplateScript(language, SCRIPT_TYPE_DATA_TYPE);
        // The constructor maps the file with this script in the grammar, so the parsing is over
        // after this line and its output is in file.log, not in the log declared further down.
        Mapped file(script);
        if (language == SCRIPT_ENGINE_LUA) {
            EXPECT_TRUE(Contains(file.log.Texts(4000), "Lua: 'parseByteRange'"));
        } else {
            // The element's result carries the script's value.
            bool found = false;
            for (HPARSINGRESULT result : file.Results()) {
                HVALUE value = nullptr;
                HSTRING text = nullptr;
                const char *utf8 = nullptr;
                // Each step needs the one before it. A result without a value, or with one that
                // gives no string, is passed over and is no failure; one match among the results
                // is enough.
                if (ResultQueryValue(result, &value) == RC_SUCCESS && value &&
                    ValueQueryString(value, &text) == RC_SUCCESS && text &&
                    StringQueryUTF8String(text, &utf8) == RC_SUCCESS && utf8)
                    found = found || std::string(utf8) == "Value of custom element";
            }
            EXPECT_TRUE(found);
        }
        EXPECT_TRUE(file.log.Texts(2000).empty() || language == SCRIPT_ENGINE_LUA);

        // Filling: Lua says so, Python's template does nothing.
        CaptureLog log;
        // A second runner over the same script, with a fresh log, keeps the lines printed while
        // parsing out of the comparison at the end.
        HSCRIPTRUNNER runner = nullptr;
        ASSERT_EQ(RC_SUCCESS, ScriptRunnerCreate(&runner, script, log.source, nullptr));
        bool canFill = false;
        EXPECT_EQ(RC_SUCCESS, ScriptRunnerQueryCanFill(runner, &canFill));
        EXPECT_TRUE(canFill);
        HVALUE value = nullptr;
        ASSERT_EQ(RC_SUCCESS, ValueCreate(&value));
        // The vector is a temporary, but the handle taken from it belongs to the fixture and stays
        // valid until the end of this round.
        EXPECT_EQ(RC_SUCCESS, ScriptRunnerFillRange(runner, file.Results().back(), value, file.array));
        ValueDestroy(value);
        ScriptRunnerDestroy(runner);
        ScriptDestroy(script);
        EXPECT_EQ(language == SCRIPT_ENGINE_LUA ? std::vector<std::string>{"Lua: 'fillByteRange'"}
                                                : std::vector<std::string>{},
                  log.Texts(4000));
    }
}
