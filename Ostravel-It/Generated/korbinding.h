// The bindings of the scripting API ("korvanith") for Lua and Python, as the
// script engines see them. A class record is an opaque pointer that stays
// valid for the life of the process; the engines only pass it back.
//
// Python: the binding is generated from korvanith.i and installed by
// korbindingpython.cpp. Lua: generated from the same interface file and
// installed by korbindinglua.cpp.
#ifndef OSTRAVEL_KORBINDING_H
#define OSTRAVEL_KORBINDING_H

#include "rc.h"
#include "strutil.h"

struct lua_State;
struct _object;  // PyObject

// ---------------------------------------------------------------- Python

// Adds the module "_korvanith" to the interpreter's __main__ module and puts
// the API's classes, functions and constants into __main__'s dictionary.
// Needs the interpreter lock. RC_ADD_PYTHON_MODULE, RC_ADD_PYTHON_OBJECT.
RC PythonBindingCreateModule(struct _object *mainModule);
// The binding's current interpreter value, handed in at an engine's first
// lock and taken back at its last unlock (under the interpreter lock).
RC PythonBindingSetInterpreter(void *value);
RC PythonBindingQueryInterpreter(void **value);
// Class record of a scripting class name; *record null for other names.
RC PythonBindingQueryClass(const char *className, const void **record);
// A new Python object of the class standing for the engine object: it takes
// a reference of its own (a weak one for structures and mappers), given back
// when Python lets it go, so the engine object must be a real one of the
// class. RC_CREATE_PYTHON_OBJECT on failure.
RC PythonBindingWrapObject(struct _object **out, const void *record, void *object);
// The engine object of a Python object of the class; RC_INVALID_PARAMETER
// (a Python TypeError pending) when it is no object of that class.
RC PythonBindingUnwrapObject(struct _object *pythonObject, const void *record, void **object);
// Wraps the object and sets it as attribute name of module.
// RC_SET_PYTHON_VARIABLE on failure.
RC PythonBindingSetObject(struct _object *module, const void *record, HSTRING name, void *object);

// ---------------------------------------------------------------- Lua

// Registers the module table "korvanith" in the state.
RC LuaBindingOpen(struct lua_State *state);
// Class record of a scripting class name; *record null for other names.
RC LuaBindingQueryClass(const char *className, const void **record);
// Pushes the engine object as a userdata of its class, holding a reference
// of its own as in Python; with a name it also becomes the global of that
// name (and is popped).
RC LuaBindingPushObject(struct lua_State *state, const void *record, HSTRING name, void *object);

#endif
