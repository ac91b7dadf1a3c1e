// The built-in XML Schema of grammar files, compiled into the program. The
// grammar manager compiles it once per process; nothing else reads it.
#ifndef OSTRAVEL_GRAMMARSCHEMA_H
#define OSTRAVEL_GRAMMARSCHEMA_H

#include <stddef.h>

// The schema document as UTF-8 text, zero-terminated.
extern const char GrammarSchemaText[];
// Its length in bytes without the terminator.
extern const size_t GrammarSchemaLength;

#endif
