#include <string>

#include <gtest/gtest.h>

#include "elementscript.h"
#include "mapperfixture.h"

namespace {

struct Element {
    STRUCTURE_ELEMENT *element = nullptr;
    explicit Element(const char *name = "scr")
    {
        HSTRING text = nullptr;
        EXPECT_EQ(RC_SUCCESS, StringCreateFromUtf8String(&text, nullptr, name));
        EXPECT_EQ(RC_SUCCESS, StructureElementCreate(&element, ELEMENT_SCRIPT, text, true));
        StringDestroy(text);
    }
    ~Element() { StructureElementDestroy(element); }
    operator STRUCTURE_ELEMENT *() const { return element; }
};

TEST(ElementScriptTest, NewElementHoldsAnEmptyLuaScriptAndInherits)
{
    Element parent, child;
    SCRIPT_ENGINE_TYPE language;
    HSTRING source = nullptr, text = nullptr;
    ASSERT_EQ(RC_SUCCESS, StructureElementScriptQueryLanguage(parent, &language));
    EXPECT_EQ(SCRIPT_ENGINE_LUA, language);
    ASSERT_EQ(RC_SUCCESS, StringCreateFromUtf8String(&text, nullptr, "return 4"));
    ASSERT_EQ(RC_SUCCESS, StructureElementScriptSetSource(parent, text));
    StringDestroy(text);
    ASSERT_EQ(RC_SUCCESS, StructureElementScriptSetScript(child, nullptr));
    ASSERT_EQ(RC_SUCCESS, StructureElementSetParent(child, parent, false));
    ASSERT_EQ(RC_SUCCESS, StructureElementScriptQuerySource(child, &source));
    EXPECT_STREQ("return 4", StringGetUTF8String(source));
    bool derived = false;
    ASSERT_EQ(RC_SUCCESS, StructureElementScriptQueryScriptDerived(child, &derived));
    EXPECT_TRUE(derived);
}

TEST(ElementScriptTest, ScriptsThatCannotRunAreReported)
{
    struct Case {
        const char *name;
        SCRIPT_ENGINE_TYPE language;
        const char *source;
        RC rc;
        const char *message;
    };
    const Case cases[] = {
        {"no language", (SCRIPT_ENGINE_TYPE)0, "return 4", RC_SUCCESS, "Scripting language of element 'scr' not set"},
        {"no source, no Lua engine", SCRIPT_ENGINE_LUA, nullptr, RC_LUA_NOT_INITIALIZED,
         "Script of element 'scr' not set"},
        {"no Python engine", SCRIPT_ENGINE_PYTHON, "x = 1", RC_RUN_PYTHON_SCRIPT, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        MapperFixture fixture({1, 2, 3});
        Element script;
        ASSERT_EQ(RC_SUCCESS, StructureElementScriptSetLanguage(script, c.language));
        if (c.source) {
            HSTRING text = nullptr;
            ASSERT_EQ(RC_SUCCESS, StringCreateFromUtf8String(&text, nullptr, c.source));
            ASSERT_EQ(RC_SUCCESS, StructureElementScriptSetSource(script, text));
            StringDestroy(text);
        }
        ReadResult r = fixture.Read(script, 12, 12);
        EXPECT_EQ(c.rc, r.rc);
        if (c.rc == RC_SUCCESS) {
            EXPECT_TRUE(r.failed);
            EXPECT_EQ(0, r.length);
            EXPECT_EQ(nullptr, r.value);
        }
        if (c.message) {
            EXPECT_TRUE(fixture.Logged(c.message)) << ::testing::PrintToString(fixture.log.Texts());
        }
    }
}

}  // namespace
