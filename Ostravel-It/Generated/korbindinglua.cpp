// Lua side of the scripting API binding: installs the module generated from
// korvanith.i in a Lua state and pushes engine objects as its userdata.
#include <lua.hpp>

#include <mutex>

#include "korbinding.h"
#include "korbindingclasses.h"

static const char TRACE_MODULE[] = "Ostravel-It/Generated/korbindinglua";

// The generated module (korvanithLUA_wrap.cpp).
extern "C" int luaopen_korvanith(lua_State *L);
bool KorvanithLuaPush(lua_State *L, const char *typeName, void *object);

RC LuaBindingOpen(lua_State *state)
{
    if (!state) { REPORT_RC(RC_INVALID_PARAMETER); return RC_INVALID_PARAMETER; }
    // The module registers the global table "korvanith" and the globals
    // swig_type and swig_equals; a protected call keeps a memory error inside.
    // Every opening also sets up the generated type tables, which all states
    // share: states opened on two threads at once (the mapping thread's and
    // the window's) take turns.
    static std::mutex openLock;
    std::lock_guard<std::mutex> guard(openLock);
    lua_pushcfunction(state, luaopen_korvanith);
    if (lua_pcall(state, 0, 0, 0) != LUA_OK) {
        const char *message = lua_tostring(state, -1);
        TraceFatal(NULL, TRACE_MODULE, __LINE__, "Error opening the Lua module korvanith: %s",
                   message ? message : "(no message)");
        lua_pop(state, 1);
        REPORT_RC(RC_INIT_LUA);
        return RC_INIT_LUA;
    }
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
    if (!KorvanithLuaPush(state, static_cast<const BINDING_CLASS *>(record)->typeName, object)) {
        TraceFatal(NULL, TRACE_MODULE, __LINE__, "Unknown binding type '%s'",
                   static_cast<const BINDING_CLASS *>(record)->typeName);
        REPORT_RC(RC_INVALID_PARAMETER);
        return RC_INVALID_PARAMETER;
    }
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
