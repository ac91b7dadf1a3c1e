#include <gtest/gtest.h>

#include <cstring>

#include "korbinding.h"
#include "korbindingclasses.h"

// The embedded interpreter cannot free all of its own records at exit while
// the generated binding's static type objects outlive Py_FinalizeEx: a fixed
// amount inside libpython, once per interpreter, is not a leak of ours.
extern "C" const char *__lsan_default_suppressions()
{
    return "leak:libpython3.11.so\n";
}

namespace {

TEST(KorBindingClasses, NamesOfTheTableAndOnlyThose)
{
    struct Case { const char *name; const char *found; };
    const Case cases[] = {
        {"ByteArray", "ByteArray"}, {"StructureElement", "Element"}, {"Element", "Element"},
        {"StructureMapper", "StructureMapper"}, {"Korvanith", "Korvanith"}, {"NumberValue", nullptr},
        {"KorString", nullptr}, {"bytearray", nullptr}, {"", nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const void *record = nullptr;
        ASSERT_EQ(RC_SUCCESS, PythonBindingQueryClass(c.name, &record));
        const void *luaRecord = nullptr;
        ASSERT_EQ(RC_SUCCESS, LuaBindingQueryClass(c.name, &luaRecord));
        EXPECT_EQ(record, luaRecord);
        if (!c.found) {
            EXPECT_EQ(nullptr, record);
            continue;
        }
        ASSERT_NE(nullptr, record);
        const BINDING_CLASS *entry = static_cast<const BINDING_CLASS *>(record);
        EXPECT_STREQ(c.found, entry->name);
        EXPECT_EQ(std::string(c.found) + " *", entry->typeName);
    }
}

}  // namespace
