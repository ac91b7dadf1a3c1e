// Tokenizer: splits a string's UTF-8 text at single separator bytes. Every
// separator ends a token, so adjacent separators give an empty token and an
// empty text gives one empty token.
#ifndef OSTRAVEL_STRTOK_H
#define OSTRAVEL_STRTOK_H

#include "rc.h"
#include "strutil.h"

typedef struct _STRTOK *HSTRTOK;

// New tokenizer over a copy of text's UTF-8 text; separators is zero-terminated.
RC StrTokCreate(HSTRTOK *out, HSTRING text, const char *separators);
// The next token, or null when the text is used up. The token string belongs to
// the tokenizer (the same handle every time, valid until the next call); the
// caller never releases it.
RC StrTokQueryNextToken(HSTRTOK tokenizer, HSTRING *token);
// Reads tokens until one equals text (*found true) or they run out.
RC StrTokContains(HSTRTOK tokenizer, HSTRING text, bool *found);
RC StrTokDestroy(HSTRTOK tokenizer);

#endif
