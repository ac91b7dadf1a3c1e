#include <gtest/gtest.h>

#include "grammarmgr.h"
#include "kogrammar.h"
#include "structure.h"

namespace {

TEST(GrammarManager, GrammarsShareOneSequenceOfIds)
{
    HGRAMMARMGR manager = nullptr;
    ASSERT_EQ(RC_SUCCESS, GrammarManagerCreate(&manager));
    HGRAMMAR first = nullptr, second = nullptr;
    ASSERT_EQ(RC_SUCCESS, GrammarCreate(&first, manager, 0, "Test"));
    ASSERT_EQ(RC_SUCCESS, GrammarCreate(&second, manager, 0, "Test"));
    for (HGRAMMAR grammar : {first, second}) {
        HSTRUCTURE root = nullptr;
        UNIQUE_ID id = 0;
        GrammarQueryRootNode(grammar, &root);
        StructureQueryUniqueId(root, &id);
        EXPECT_EQ(1u, id) << "roots draw before the manager is attached";
    }
    UNIQUE_ID ids[3] = {};
    ASSERT_EQ(RC_SUCCESS, GrammarCreateUniqueID(first, &ids[0]));
    ASSERT_EQ(RC_SUCCESS, GrammarCreateUniqueID(second, &ids[1]));
    ASSERT_EQ(RC_SUCCESS, GrammarCreateUniqueID(first, &ids[2]));
    EXPECT_EQ(1u, ids[0]);
    EXPECT_EQ(2u, ids[1]);
    EXPECT_EQ(3u, ids[2]);
    int32 count = 0;
    ASSERT_EQ(RC_SUCCESS, GrammarManagerQueryGrammarCount(manager, &count));
    EXPECT_EQ(2, count);
    HGRAMMAR registered = nullptr;
    ASSERT_EQ(RC_SUCCESS, GrammarManagerQueryGrammarByIndex(manager, 1, &registered));
    EXPECT_EQ(second, registered);
    EXPECT_EQ(RC_OUT_OF_RANGE, GrammarManagerQueryGrammarByIndex(manager, 2, &registered));
    // Registering again, under a name and then the same name for another
    // grammar, keeps one entry per grammar and per name.
    HSTRING name = nullptr;
    ASSERT_EQ(RC_SUCCESS, StringCreateFromUtf8String(&name, nullptr, "a.grammar"));
    ASSERT_EQ(RC_SUCCESS, GrammarManagerRegisterGrammar(manager, name, first));
    ASSERT_EQ(RC_SUCCESS, GrammarManagerQueryGrammarCount(manager, &count));
    EXPECT_EQ(2, count);
    ASSERT_EQ(RC_SUCCESS, GrammarManagerRegisterGrammar(manager, name, second));
    ASSERT_EQ(RC_SUCCESS, GrammarManagerQueryGrammarCount(manager, &count));
    EXPECT_EQ(1, count) << "the first grammar lost its entry to the same name";
    StringDestroy(name);
    // The creators let go; the manager still holds the second grammar and the
    // second grammar the manager: releasing the manager ends both.
    EXPECT_EQ(RC_SUCCESS, GrammarDestroy(first, nullptr));
    EXPECT_EQ(RC_SUCCESS, GrammarDestroy(second, nullptr));
    EXPECT_EQ(RC_SUCCESS, GrammarManagerDestroy(manager));
}

TEST(GrammarManager, NullHandlesAreRefused)
{
    HGRAMMARMGR manager = nullptr;
    int32 count = 0;
    UNIQUE_ID id = 0;
    HGRAMMAR grammar = nullptr;
    EXPECT_EQ(RC_INVALID_PARAMETER, GrammarManagerCreateReference(&manager, nullptr));
    EXPECT_EQ(RC_INVALID_PARAMETER, GrammarManagerQueryGrammarCount(nullptr, &count));
    EXPECT_EQ(RC_INVALID_PARAMETER, GrammarManagerCreateUniqueID(nullptr, &id));
    EXPECT_EQ(RC_INVALID_PARAMETER, GrammarManagerQueryGrammarByIndex(nullptr, 0, &grammar));
    EXPECT_EQ(RC_INVALID_PARAMETER, GrammarManagerRegisterGrammar(nullptr, nullptr, grammar));
}

}  // namespace
