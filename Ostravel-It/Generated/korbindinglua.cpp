// Lua side of the scripting API binding: the module table and handle
// userdata of the scripting classes.
#include <lua.hpp>

#include <cstdio>
#include <cstring>

#include "korbinding.h"
#include "korbindingclasses.h"

static const char TRACE_MODULE[] = "Ostravel-It/Generated/korbindinglua";

// Metatable registry names are "korvanith.<class>".
static const char METATABLE_PREFIX[] = "korvanith.";

static int HandleToString(lua_State *state)
{
    lua_getmetatable(state, 1);
    lua_getfield(state, -1, "__name");
    return 1;
}

RC LuaBindingOpen(lua_State *state)
{
    if (!state) { REPORT_RC(RC_INVALID_PARAMETER); return RC_INVALID_PARAMETER; }
    lua_newtable(state);
    lua_setglobal(state, "korvanith");
    return RC_SUCCESS;
}

RC LuaBindingQueryClass(const char *className, const void **record)
{
    if (!className || !record) { REPORT_RC(RC_INVALID_PARAMETER); return RC_INVALID_PARAMETER; }
    *record = BindingFindClass(className);
    return RC_SUCCESS;
}

RC LuaBindingPushObject(lua_State *state, const void *record, HSTRING name, void *object)
{
    if (!state || !record) { REPORT_RC(RC_INVALID_PARAMETER); return RC_INVALID_PARAMETER; }
    const char *globalName = nullptr;
    if (name) {
        RC rc = StringQueryUTF8String(name, &globalName);
        if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
    }
    const char *className = static_cast<const BINDING_CLASS *>(record)->name;
    void **slot = static_cast<void **>(lua_newuserdata(state, sizeof(void *)));
    *slot = object;
    char metatableName[64];
    snprintf(metatableName, sizeof metatableName, "%s%s", METATABLE_PREFIX, className);
    if (luaL_newmetatable(state, metatableName)) {
        lua_pushstring(state, className);
        lua_setfield(state, -2, "__name");
        lua_pushcfunction(state, HandleToString);
        lua_setfield(state, -2, "__tostring");
    }
    lua_setmetatable(state, -2);
    if (globalName) {
        // Raw access: a script's metatable on _G must not run here, outside a protected call.
        lua_rawgeti(state, LUA_REGISTRYINDEX, LUA_RIDX_GLOBALS);
        lua_pushstring(state, globalName);
        lua_pushvalue(state, -3);
        lua_rawset(state, -3);
        lua_pop(state, 2);
    }
    return RC_SUCCESS;
}
