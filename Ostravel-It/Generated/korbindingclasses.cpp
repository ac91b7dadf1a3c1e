#include "korbindingclasses.h"

#include <cstring>

static const BINDING_CLASS bindingClasses[] = {
    {"ByteArray"}, {"ByteView"}, {"GrammarManager"}, {"Grammar"}, {"LogSrc"}, {"Mask"}, {"Results"},
    {"Result"}, {"Structure"}, {"Korvanith"}, {"Element"}, {"StructureMapper"}, {"Value"},
};

const BINDING_CLASS *BindingFindClass(const char *className)
{
    if (!className)
        return nullptr;
    if (strcmp(className, "StructureElement") == 0)
        className = "Element";
    for (const BINDING_CLASS &entry : bindingClasses)
        if (strcmp(entry.name, className) == 0)
            return &entry;
    return nullptr;
}
