// The class table shared by the Lua and the Python binding.
#ifndef OSTRAVEL_KORBINDINGCLASSES_H
#define OSTRAVEL_KORBINDINGCLASSES_H

typedef struct _BINDING_CLASS {
    const char *name;      // the scripting class name
    const char *typeName;  // the generated binding's type text of a pointer to it
} BINDING_CLASS;

// The record of a scripting class name, or null. "StructureElement" is the
// record of "Element".
const BINDING_CLASS *BindingFindClass(const char *className);

#endif
