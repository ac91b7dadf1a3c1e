/*
 * Checks how an element whose extent is worked out by a Lua or Python script is read, copied and
 * asked whether it can be edited. Reads go through a mapper fixture, which takes the element, a
 * bit position and the number of bits available, and hands back a return code, a length and flags.
 * Element lengths are set in bytes, but positions and results count bits. Custom builds the
 * element with its script, ScriptedFixture adds the engines and a results list, and a plain
 * fixture without engines brings out the failure codes.
 */
#include <string>

#include <gtest/gtest.h>

#include "elementcustom.h"
#include "mapperfixture.h"
#include "results.h"

namespace {

// The length is compared with the available bits before the script is looked at. 4 bytes are 32
// bits and do not fit in 16, so the element is marked failed while the call itself succeeds. 2
// bytes fit in 64 bits, so that read gets as far as the absent script and returns an error code
// instead.
TEST(ElementCustomTest, LengthsThatDoNotFitFailBeforeTheScript)
{
    struct Case {
        const char *name;
        int64 length;
        off_t available;
        RC rc;
        bool failed;
        long long consumed;
    };
    // A length of 0 is a case of its own: with 0 bits left it fails as well, and the message then
    // quotes 0 for both numbers.
    const Case cases[] = {
        {"longer than the rest", 4, 16, RC_SUCCESS, true, 32},
        {"at the very end", 0, 0, RC_SUCCESS, true, 0},
        {"fits but no script", 2, 64, RC_INVALID_PARAMETER, false, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        MapperFixture fixture({1, 2, 3, 4, 5, 6, 7, 8});
        HSTRING name = nullptr;
        STRUCTURE_ELEMENT *custom = nullptr;
        ASSERT_EQ(RC_SUCCESS, StringCreateFromUtf8String(&name, nullptr, "cst"));
        ASSERT_EQ(RC_SUCCESS, StructureElementCustomCreate(&custom, name, nullptr));
        // The element does not depend on this handle after its creation: the message checked below
        // still prints 'cst'.
        StringDestroy(name);
        ASSERT_EQ(RC_SUCCESS, StructureElementSetLength(custom, c.length, nullptr, LENGTH_UNIT_BYTES));
        // The third argument limits the read, not the fixture's 8 bytes. The first case sees only
        // 16 of the 64 bits.
        ReadResult r = fixture.Read(custom, 0, c.available);
        EXPECT_EQ(c.rc, r.rc);
        EXPECT_EQ(c.failed, r.failed);
        EXPECT_EQ(c.consumed, r.length);
        if (c.failed) {
            EXPECT_TRUE(fixture.Logged("Length '" + std::to_string(c.consumed) +
                                       "' bits for element 'cst' exceeds remaining size of '" +
                                       std::to_string(c.available) + "' bits"));
        }
        StructureElementDestroy(custom);
    }
}

// The copy must hold a script handle of its own, neither null nor the original's, so that either
// element can be destroyed without taking the other's script away. The length is queried back as
// 2, the number that was set, not as 16 bits.
TEST(ElementCustomTest, CopyKeepsLengthAndCopiesTheScript)
{
    HSCRIPT script = nullptr, copied = nullptr;
    HSTRING name = nullptr;
    STRUCTURE_ELEMENT *custom = nullptr, *copy = nullptr;
    ASSERT_EQ(RC_SUCCESS, ScriptCreate(&script));
    ASSERT_EQ(RC_SUCCESS, StringCreateFromUtf8String(&name, nullptr, "cst"));
    ASSERT_EQ(RC_SUCCESS, StructureElementCustomCreate(&custom, name, script));
    ASSERT_EQ(RC_SUCCESS, StructureElementSetLength(custom, 2, nullptr, LENGTH_UNIT_BYTES));
    ASSERT_EQ(RC_SUCCESS, StructureElementCopy(&copy, custom));
    ASSERT_EQ(RC_SUCCESS, StructureElementCustomQueryScript(copy, &copied));
    EXPECT_NE(nullptr, copied);
    EXPECT_NE(script, copied);
    int64 length = 0;
    ASSERT_EQ(RC_SUCCESS, StructureElementQueryLength(copy, &length, nullptr, nullptr));
    EXPECT_EQ(2, length);
    StructureElementDestroy(copy);
    StructureElementDestroy(custom);
    StringDestroy(name);
    ScriptDestroy(script);
}

// A custom element with a data-type script; released at scope end.
struct Custom {
    STRUCTURE_ELEMENT *element = nullptr;
    HSCRIPT script = nullptr;
    // The checks here are EXPECT and not ASSERT, because GoogleTest's fatal assertions return from
    // the function and cannot be used in a constructor. A failed creation is therefore only
    // recorded, and the code after it still runs.
    Custom(SCRIPT_ENGINE_TYPE language, const char *source, int64 length, SCRIPT_TYPE type = SCRIPT_TYPE_DATA_TYPE)
    {
        script = MakeScript(language, type, source);
        TestString name("cst");
        EXPECT_EQ(RC_SUCCESS, StructureElementCustomCreate(&element, name, script));
        EXPECT_EQ(RC_SUCCESS, StructureElementSetLength(element, length, nullptr, LENGTH_UNIT_BYTES));
    }
    ~Custom()
    {
        StructureElementDestroy(element);
        // The element was given this script, yet the handle made in the constructor still has to
        // be released here.
        ScriptDestroy(script);
    }
    // The destructor releases both handles, so a copied object would release them a second time.
    Custom(const Custom &) = delete;
    Custom &operator=(const Custom &) = delete;
};

// A mapper fixture with engines and a results list for the scripts.
struct ScriptedFixture : MapperFixture {
    ScriptedFixture() : MapperFixture(std::vector<uint8>(8, 0xAB))
    {
        UseScriptEngines();
        EXPECT_EQ(RC_SUCCESS, ResultsCreate(&results));
        // The base class is built first, so the mapper already exists here. It only borrows the
        // list, which the destructor of this struct releases.
        mapper.results = results;
    }
    ~ScriptedFixture() { ResultsDestroy(results); }
    HPARSINGRESULTS results = nullptr;
};

// The covered length is what the script returns, or the element's own length if it returns
// nothing: 2 bytes give 16 bits. A byte entry may return bytes and bits, so 3 and 5 give 3 * 8 + 5
// = 29. A bit entry's value is taken as it is, so 12 stays 12.
TEST(ElementCustomTest, ParseEntryAnswersTheCoveredLength)
{
    struct Case {
        const char *name;
        SCRIPT_ENGINE_TYPE language;
        const char *source;
        int64 length;  // bytes
        off_t position, available;
        RC rc;
        long long covered;
        const char *printed;  // a logged text, or a part of one
    };
    // Some rows fix less obvious rules. With both entries defined, the bit entry decides: 12 bits,
    // not 8. A length of 0 passes the available 56 bits to the script but still covers 0 when
    // nothing is returned. Python integers have no upper limit, so the huge pair must end at
    // INT64_MAX / 4 instead of overflowing.
    const Case cases[] = {
        {"Lua nothing returned", SCRIPT_ENGINE_LUA, "function parseByteRange(e, v, p, l, r) end", 2, 0, 64,
         RC_SUCCESS, 16, nullptr},
        {"Lua bytes", SCRIPT_ENGINE_LUA, "function parseByteRange(e, v, p, l, r) return 3 end", 2, 0, 64,
         RC_SUCCESS, 24, nullptr},
        // Lua's values come last first: bits, then bytes.
        {"Lua bytes and bits", SCRIPT_ENGINE_LUA, "function parseByteRange(e, v, p, l, r) return 5, 3 end", 2, 0,
         64, RC_SUCCESS, 29, nullptr},
        {"Lua bits", SCRIPT_ENGINE_LUA,
         "function parseByteRange() return 1 end\nfunction parseBitRange(e, v, p, l, r) return 12 end", 2, 0, 64,
         RC_SUCCESS, 12, nullptr},
        {"Lua range of its length", SCRIPT_ENGINE_LUA,
         "function parseByteRange(e, v, p, l, r) print(p, l, e ~= nil, v ~= nil, r ~= nil) end", 2, 12, 40,
         RC_SUCCESS, 16, "Lua: '12\t16\ttrue\ttrue\ttrue'"},
        {"Lua length 0 takes what is available", SCRIPT_ENGINE_LUA,
         "function parseByteRange(e, v, p, l, r) print(p, l) end", 0, 8, 56, RC_SUCCESS, 0, "Lua: '8\t56'"},
        {"Lua raises", SCRIPT_ENGINE_LUA, "function parseByteRange() error('boom') end", 2, 0, 64,
         RC_EXECUTE_LUA_SCRIPT, 0, "boom"},
        {"Lua main code raises", SCRIPT_ENGINE_LUA, "error('early')", 2, 0, 64, RC_EXECUTE_LUA_SCRIPT, 0, "early"},
        {"Lua no parse entry", SCRIPT_ENGINE_LUA, "x = 1", 2, 0, 64, RC_EXECUTE_LUA_SCRIPT, 0, nullptr},
        {"Python bytes", SCRIPT_ENGINE_PYTHON, "def parseByteRange(e, v, p, l, r):\n    return 3\n", 2, 0, 64,
         RC_SUCCESS, 24, nullptr},
        {"Python bytes and bits", SCRIPT_ENGINE_PYTHON, "def parseByteRange(e, v, p, l, r):\n    return (3, 5)\n",
         2, 0, 64, RC_SUCCESS, 29, nullptr},
        {"Python bits", SCRIPT_ENGINE_PYTHON, "def parseBitRange(e, v, p, l, r):\n    return 12\n", 2, 0, 64,
         RC_SUCCESS, 12, nullptr},
        {"Python range", SCRIPT_ENGINE_PYTHON, "def parseByteRange(e, v, p, l, r):\n    print(p, l)\n", 0, 4, 60,
         RC_SUCCESS, 0, "Python: '4 60'"},
        {"Python huge", SCRIPT_ENGINE_PYTHON, "def parseBitRange(e, v, p, l, r):\n    return (2**64 - 1, 2**64 - 1)\n",
         2, 0, 64, RC_SUCCESS, INT64_MAX / 4, nullptr},
        {"Python raises", SCRIPT_ENGINE_PYTHON, "def parseByteRange(e, v, p, l, r):\n    raise ValueError('boom')\n",
         2, 0, 64, RC_CALL_PYTHON_METHOD, 0, "ValueError: boom"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedFixture fixture;
        Custom custom(c.language, c.source, c.length);
        ReadResult r = fixture.Read(custom.element, c.position, c.available);
        EXPECT_EQ(c.rc, r.rc);
        // Length and flags are compared only after a successful call; for a script that raises,
        // the code and the logged text are what counts.
        if (c.rc == RC_SUCCESS) {
            EXPECT_EQ(c.covered, r.length);
            EXPECT_FALSE(r.failed);
            EXPECT_TRUE(r.present);
            EXPECT_EQ(nullptr, r.value);
        }
        if (c.printed) {
            EXPECT_TRUE(fixture.LoggedPart(c.printed)) << ::testing::PrintToString(fixture.log.Texts());
        }
    }
}

// Two reads of the same element must print init, terminate, init, terminate. A script kept alive
// between reads would print one pair, and a late terminate would change the order.
TEST(ElementCustomTest, EachReadRunsInitAndTerminateOnce)
{
    ScriptedFixture fixture;
    Custom custom(SCRIPT_ENGINE_LUA,
                  "function init() print('init') end\n"
                  "function terminate() print('terminate') end\n"
                  "function parseByteRange() return 1 end",
                  1);
    ASSERT_EQ(RC_SUCCESS, fixture.Read(custom.element, 0, 64).rc);
    ASSERT_EQ(RC_SUCCESS, fixture.Read(custom.element, 8, 56).rc);
    std::vector<std::string> printed;
    // Searching backwards from position 0 can only match at the start, so this keeps the texts
    // printed by Lua and drops other log messages.
    for (const std::string &text : fixture.log.Texts())
        if (text.rfind("Lua: ", 0) == 0) printed.push_back(text);
    EXPECT_EQ((std::vector<std::string>{"Lua: 'init'", "Lua: 'terminate'", "Lua: 'init'", "Lua: 'terminate'"}),
              printed);
}

// The first two rows leave the engines out and get a code that depends on the language. The last
// row has engines, so its code comes from the script type alone.
TEST(ElementCustomTest, ScriptsThatCannotRunFailWithTheirCode)
{
    struct Case {
        const char *name;
        SCRIPT_ENGINE_TYPE language;
        SCRIPT_TYPE type;
        bool engines;
        RC rc;
    };
    const Case cases[] = {
        {"no Lua engine", SCRIPT_ENGINE_LUA, SCRIPT_TYPE_DATA_TYPE, false, RC_LUA_NOT_INITIALIZED},
        {"no Python engine", SCRIPT_ENGINE_PYTHON, SCRIPT_TYPE_DATA_TYPE, false, RC_RUN_PYTHON_SCRIPT},
        {"not a data-type script", SCRIPT_ENGINE_LUA, SCRIPT_TYPE_GENERIC, true, RC_INVALID_CONTEXT},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        MapperFixture fixture(std::vector<uint8>(8, 0));
        if (c.engines) fixture.UseScriptEngines();
        Custom custom(c.language, "function parseByteRange() return 1 end", 1, c.type);
        EXPECT_EQ(c.rc, fixture.Read(custom.element, 0, 64).rc);
    }
}

// Calls the editable function from the element type's table directly, without a mapper. Defining a
// fill entry for bytes or bits makes the element editable, while a parse entry alone does not. The
// print stands in the script's main code, so its log lines count how often the script ran.
TEST(ElementCustomTest, EditableWhenTheScriptCanFillAndAsksOnce)
{
    ScriptTestEnvironments();
    LogRecorder log;
    const STRUCTURE_ELEMENT_TYPE_FUNCTIONS *row = nullptr;
    ASSERT_EQ(RC_SUCCESS, StructureElementQueryTypeFunctions(ELEMENT_CUSTOM, &row));
    struct Case {
        const char *name;
        SCRIPT_ENGINE_TYPE language;
        const char *source;
        RC rc;
        bool editable;
    };
    const Case cases[] = {
        {"Lua fills bytes", SCRIPT_ENGINE_LUA, "print('asked')\nfunction fillByteRange() end", RC_SUCCESS, true},
        {"Lua fills bits", SCRIPT_ENGINE_LUA, "print('asked')\nfunction fillBitRange() end", RC_SUCCESS, true},
        {"Lua parses only", SCRIPT_ENGINE_LUA, "print('asked')\nfunction parseByteRange() end", RC_SUCCESS, false},
        {"Python fills", SCRIPT_ENGINE_PYTHON, "print('asked')\ndef fillByteRange(v, a, s, l):\n    pass\n",
         RC_SUCCESS, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Emptied for each row, otherwise the count below would include the runs of earlier rows.
        log.messages.clear();
        Custom custom(c.language, c.source, 1);
        for (int ask = 0; ask < 2; ask++) {
            // Starts as the opposite of the expected answer, so a call that leaves it untouched
            // fails the check. This holds for the second, cached answer too.
            bool editable = !c.editable;
            EXPECT_EQ(c.rc, row->editable(&custom.element->data, log.source, &editable));
            EXPECT_EQ(c.editable, editable);
        }
        // The second answer came from the cache: the script ran once.
        size_t asked = 0;
        // The comparison adds 1 for a text that contains the print and 0 for another.
        for (const std::string &text : log.Texts()) asked += text.find("'asked'") != std::string::npos;
        EXPECT_EQ(1u, asked);
    }
    // This script does define a fill entry, so the error can only come from its type.
    Custom wrongKind(SCRIPT_ENGINE_LUA, "function fillByteRange() end", 1, SCRIPT_TYPE_GENERIC);
    bool editable = false;
    EXPECT_EQ(RC_INVALID_CONTEXT, row->editable(&wrongKind.element->data, log.source, &editable));
}

}  // namespace
