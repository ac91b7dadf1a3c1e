/*
 * Looks up scripting class names in a fixed table by exact, case-sensitive comparison. The
 * returned records are static, so engines may hold them as long as the process runs.
 */
#include "korbindingclasses.h"

#include <cstring>

static const BINDING_CLASS bindingClasses[] = {
    {"ByteArray", "ByteArray *"}, {"ByteView", "ByteView *"}, {"GrammarManager", "GrammarManager *"},
    {"Grammar", "Grammar *"},     {"LogSrc", "LogSrc *"},     {"Mask", "Mask *"},
    {"Results", "Results *"},     {"Result", "Result *"},     {"Structure", "Structure *"},
    {"Korvanith", "Korvanith *"}, {"Element", "Element *"},   {"StructureMapper", "StructureMapper *"},
    {"Value", "Value *"},
};

const BINDING_CLASS *BindingFindClass(const char *className)
{
    if (!className)
        return nullptr;
    // The table has no entry for this alias, so it is translated first.
    if (strcmp(className, "StructureElement") == 0)
        className = "Element";
    for (const BINDING_CLASS &entry : bindingClasses)
        if (strcmp(entry.name, className) == 0)
            return &entry;
    return nullptr;
}
