// Tokenizer over a copy of a string's UTF-8 text, cut in place like strsep.
#include "strtok.h"

#include <string.h>

#include "sem.h"
#include "trace.h"

// Splits a string into tokens, handed out one per call. StrTokCreate copies the text and the
// separators and cuts the first token; each query returns the token at next and then cuts the
// following one, so the cutting stays one token ahead. The walk goes forward only, and
// StrTokContains uses up tokens from the same position. A single string object carries the tokens,
// so a result holds only until the next query or the destroy.
static const char TRACE_MODULE[] = "Ostravel-It/c/strtok";

struct _STRTOK {
    int32 referenceCount;
    char *next;      // the token the next query returns, or none when used up
    char *rest;      // where the token after it starts, or none
    HSTRING token;   // receives each token in turn; owned here
    // Both buffers keep a closing zero that count leaves out; strpbrk and strlen depend on it.
    // next and rest point into text.
    DYNAMIC_ARRAY separators;
    DYNAMIC_ARRAY text;
};

// Ends the token at next at its first separator and sets rest behind it.
static void CutToken(HSTRTOK tokenizer)
{
    // Any one byte of the set ends a token. For "a,,b" cut at "," the tokens are "a", an empty one
    // and "b"; a trailing separator likewise gives a last empty token.
    char *separator = strpbrk(tokenizer->next, (const char *)tokenizer->separators.data);
    if (separator) {
        *separator = 0;
        tokenizer->rest = separator + 1;
    } else {
        tokenizer->rest = nullptr;
    }
}

// The text has to be a copy because CutToken writes zeros into it.
static RC CopyText(DYNAMIC_ARRAY *buffer, const char *text)
{
    const size_t length = strlen(text);
    RC rc = DynamicArrayEnsure(buffer, length + 1);
    if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
    memcpy(buffer->data, text, length + 1);
    buffer->count = length;
    return RC_SUCCESS;
}

RC StrTokCreate(HSTRTOK *out, HSTRING text, const char *separators)
{
    if (!out || !text || !separators) { REPORT_RC(RC_INVALID_PARAMETER); return RC_INVALID_PARAMETER; }
    const char *utf8 = nullptr;
    RC rc = StringQueryUTF8String(text, &utf8);
    if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
    HSTRTOK tokenizer = (HSTRTOK)MemoryAllocZeroed(sizeof(_STRTOK));
    if (!tokenizer) { REPORT_RC(RC_OUT_OF_MEMORY); return RC_OUT_OF_MEMORY; }
    tokenizer->referenceCount = 1;
    DynamicArrayInit(&tokenizer->separators, 1);
    DynamicArrayInit(&tokenizer->text, 1);
    rc = CopyText(&tokenizer->separators, separators);
    if (rc == RC_SUCCESS) rc = CopyText(&tokenizer->text, utf8);
    if (rc != RC_SUCCESS) {
        // Works on a half-built tokenizer: both arrays are initialised and token is still null.
        if (StrTokDestroy(tokenizer) != RC_SUCCESS) REPORT_DESTROY("tokenizer", "StrTokDestroy");
        REPORT_RC(rc);
        return rc;
    }
    tokenizer->next = (char *)tokenizer->text.data;
    CutToken(tokenizer);
    *out = tokenizer;
    return RC_SUCCESS;
}

// A null token with RC_SUCCESS marks the end, and further calls repeat it.
RC StrTokQueryNextToken(HSTRTOK tokenizer, HSTRING *token)
{
    if (!tokenizer || !token) { REPORT_RC(RC_INVALID_PARAMETER); return RC_INVALID_PARAMETER; }
    RC rc;
    if (!tokenizer->next) {
        if (tokenizer->token) {
            rc = StringDestroy(tokenizer->token);
            if (rc != RC_SUCCESS) REPORT_DESTROY("tokenizer->token", "StringDestroy");
            // Cleared so that neither another query nor StrTokDestroy releases it again.
            tokenizer->token = nullptr;
        }
        *token = nullptr;
        return RC_SUCCESS;
    }
    if (tokenizer->token)
        rc = StringSetUtf8StringWithLength(tokenizer->token, tokenizer->next, strlen(tokenizer->next));
    else
        rc = StringCreateFromUtf8String(&tokenizer->token, nullptr, tokenizer->next);
    if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
    // Moves on only after the token was delivered, so a failed query can be repeated for the same
    // token.
    tokenizer->next = tokenizer->rest;
    if (tokenizer->next) CutToken(tokenizer);
    *token = tokenizer->token;
    return RC_SUCCESS;
}

// Starts at the current position and stops behind the match: looking for "b" in "a,b,c" leaves "c"
// as the next token, and a miss uses up all of them.
RC StrTokContains(HSTRTOK tokenizer, HSTRING text, bool *found)
{
    if (!tokenizer || !text || !found) { REPORT_RC(RC_INVALID_PARAMETER); return RC_INVALID_PARAMETER; }
    *found = false;
    for (;;) {
        HSTRING token = nullptr;
        RC rc = StrTokQueryNextToken(tokenizer, &token);
        if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
        if (!token) return RC_SUCCESS;
        if (StringCompare(token, text) == 0) {
            *found = true;
            return RC_SUCCESS;
        }
    }
}

RC StrTokDestroy(HSTRTOK tokenizer)
{
    if (!tokenizer) { REPORT_RC(RC_INVALID_PARAMETER); return RC_INVALID_PARAMETER; }
    if (--tokenizer->referenceCount > 0) return RC_SUCCESS;
    DynamicArrayRelease(&tokenizer->separators);
    DynamicArrayRelease(&tokenizer->text);
    // A failure here is reported only; the tokenizer is still freed and the call succeeds.
    if (tokenizer->token && StringDestroy(tokenizer->token) != RC_SUCCESS)
        REPORT_DESTROY("tokenizer->token", "StringDestroy");
    MemoryFree(tokenizer);
    return RC_SUCCESS;
}
