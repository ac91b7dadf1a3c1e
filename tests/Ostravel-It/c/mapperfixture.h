// A running-mapper record over bytes in memory, for tests of the element
// kinds' read steps. Length expressions see one variable, "n", whose value
// the test sets.
#ifndef BYTELOUPE_TESTS_MAPPERFIXTURE_H
#define BYTELOUPE_TESTS_MAPPERFIXTURE_H

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bytearrayfixture.h"
#include "logrecorder.h"
#include "scripttesting.h"
#include "structuremapper.h"

struct ReadResult {
    RC rc = RC_SUCCESS;
    HVALUE value = nullptr;
    long long length = -99;
    bool failed = false;
    bool present = false;
};

class MapperFixture {
public:
    explicit MapperFixture(const std::vector<uint8> &bytes)
    {
        array = MakeArray(bytes);
        EXPECT_EQ(RC_SUCCESS, ByteViewCreate(&view, array));
        EXPECT_EQ(RC_SUCCESS, ValueCreate(&scratch));
        mapper.byteArray = array;
        mapper.byteView = view;
        mapper.value = scratch;
        mapper.logSource = log.source;
        mapper.fileLength = bytes.size();
        mapper.resolver = Resolve;
    }
    ~MapperFixture()
    {
        for (HSCRIPTENGINE engine : {mapper.luaEngine, mapper.pythonEngine}) {
            if (engine) {
                EXPECT_EQ(RC_SUCCESS, ScriptEngineDestroy(engine));
            }
        }
        for (HVALUE value : values) ValueDestroy(value);
        ValueDestroy(scratch);
        ByteViewDestroy(view);
        ByteArrayDestroy(array);
    }
    MapperFixture(const MapperFixture &) = delete;
    MapperFixture &operator=(const MapperFixture &) = delete;

    // Reads through the kind table; the value is released at the fixture's end.
    ReadResult Read(STRUCTURE_ELEMENT *element, off_t position, off_t available)
    {
        ReadResult r;
        r.rc = StructureElementReadValue(&mapper, element, position, available, &r.value, &r.length, &r.failed,
                                         &r.present);
        if (r.value) values.push_back(r.value);
        return r;
    }

    // Gives the mapper a Lua and a Python engine, as a mapping has them.
    void UseScriptEngines()
    {
        ScriptTestEnvironments();
        EXPECT_EQ(RC_SUCCESS, ScriptEngineCreate(&mapper.luaEngine, SCRIPT_ENGINE_ENVIRONMENT_MAPPING,
                                                 SCRIPT_ENGINE_LUA, log.source, nullptr));
        EXPECT_EQ(RC_SUCCESS, ScriptEngineCreate(&mapper.pythonEngine, SCRIPT_ENGINE_ENVIRONMENT_MAPPING,
                                                 SCRIPT_ENGINE_PYTHON, log.source, nullptr));
    }

    // Whether a logged message contains part.
    bool LoggedPart(const std::string &part) const
    {
        for (const std::string &t : log.Texts())
            if (t.find(part) != std::string::npos) return true;
        return false;
    }

    bool Logged(const std::string &text) const
    {
        for (const std::string &t : log.Texts())
            if (t == text) return true;
        return false;
    }

    static inline int64 n = 0;  // the value of the variable "n"
    LogRecorder log;
    HBYTEARRAY array = nullptr;
    HBYTEVIEW view = nullptr;
    HVALUE scratch = nullptr;
    struct _STRUCTURE_MAPPER mapper = {};
    std::vector<HVALUE> values;

private:
    static RC Resolve(HEXPEVAL, HSTRING name, HVALUE value, void *, bool *found)
    {
        *found = std::string(StringGetUTF8String(name)) == "n";
        if (*found) return ValueSetNumberSigned(value, n);
        return RC_SUCCESS;
    }
};

#endif
