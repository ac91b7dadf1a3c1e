#include <string>

#include <gtest/gtest.h>

#include "elementgrammar.h"
#include "mapperfixture.h"

namespace {

TEST(ElementGrammarTest, FileNamesStayInsideTheGrammarFolders)
{
    struct Case { const char *name; bool safe; };
    const Case cases[] = {
        {"png.grammar", true},        {"sub/png.grammar", true},   {"a..b.grammar", true},
        {"/etc/passwd", false},       {"../png.grammar", false},   {"sub/../../x.grammar", false},
        {"sub/..", false},            {"~/x.grammar", false},      {"", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.safe, StructureElementGrammarRefIsSafeFileName(c.name));
    }
    MapperFixture fixture({1, 2});
    HSTRING text = nullptr, name = nullptr;
    STRUCTURE_ELEMENT *ref = nullptr;
    ASSERT_EQ(RC_SUCCESS, StringCreateFromUtf8String(&name, nullptr, "ref"));
    ASSERT_EQ(RC_SUCCESS, StructureElementCreate(&ref, ELEMENT_GRAMMAR_REF, name, true));
    ASSERT_EQ(RC_SUCCESS, StringCreateFromUtf8String(&text, nullptr, "../../secret.grammar"));
    ASSERT_EQ(RC_SUCCESS, StructureElementGrammarRefSetFileName(ref, text));
    ReadResult r = fixture.Read(ref, 13, 3);
    EXPECT_EQ(RC_INVALID_PARAMETER, r.rc);
    EXPECT_TRUE(fixture.Logged(
        "Grammar file name '../../secret.grammar' refused - it must stay inside the grammar folders"));
    StringDestroy(text);
    StringDestroy(name);
    StructureElementDestroy(ref);
}

TEST(ElementGrammarTest, DerivedElementLooksUpItsParentsTexts)
{
    HSTRING name = nullptr, uti = nullptr, found = nullptr;
    STRUCTURE_ELEMENT *parent = nullptr, *child = nullptr, *copy = nullptr;
    ASSERT_EQ(RC_SUCCESS, StringCreateFromUtf8String(&name, nullptr, "ref"));
    ASSERT_EQ(RC_SUCCESS, StringCreateFromUtf8String(&uti, nullptr, "public.png"));
    ASSERT_EQ(RC_SUCCESS, StructureElementCreate(&parent, ELEMENT_GRAMMAR_REF, name, true));
    ASSERT_EQ(RC_SUCCESS, StructureElementCreate(&child, ELEMENT_GRAMMAR_REF, name, true));
    ASSERT_EQ(RC_SUCCESS, StructureElementGrammarRefSetUTI(parent, uti));
    ASSERT_EQ(RC_SUCCESS, StructureElementSetParent(child, parent, false));
    ASSERT_EQ(RC_SUCCESS, StructureElementGrammarRefQueryUTI(child, &found));
    EXPECT_STREQ("public.png", StringGetUTF8String(found));
    EXPECT_NE(uti, found);  // the element's own copy
    ASSERT_EQ(RC_SUCCESS, StructureElementGrammarRefQueryFileName(child, &found));
    EXPECT_EQ(nullptr, found);
    ASSERT_EQ(RC_SUCCESS, StructureElementCopy(&copy, parent));
    ASSERT_EQ(RC_SUCCESS, StructureElementGrammarRefQueryUTI(copy, &found));
    EXPECT_STREQ("public.png", StringGetUTF8String(found));
    EXPECT_EQ(0, StructureElementCompare(child, copy));
    StructureElementDestroy(copy);
    StructureElementDestroy(child);
    StructureElementDestroy(parent);
    StringDestroy(uti);
    StringDestroy(name);
}

}  // namespace
