/*
 * Function and value lists of the expression library: singly linked, newest
 * entry first, unique names, with a hash index for larger lists.
 */
#include "exprevalint.h"

#include <stdlib.h>
#include <string.h>

namespace {

// LinkEntry tests for more than this, so a list of eight entries is still scanned and the ninth
// insertion builds the index.
const uint32_t INDEX_THRESHOLD = 8;   /* below this many entries a scan is cheaper */

// The 32-bit FNV-1a hash, wrapping modulo 2^32. NewEntry stores the result in the entry and
// FindEntry computes it again for the name sought, so both must go through this function.
uint32_t HashName(const char *name, uint32_t length)
{
    uint32_t hash = 2166136261u;
    for (uint32_t i = 0; i < length; i++) {
        // The cast stops characters from 0x80 up being sign-extended where char is signed, so a
        // name has the same hash on every platform.
        hash ^= (uint8_t)name[i];
        hash *= 16777619u;
    }
    return hash;
}

// The length test must come before memcmp, which could otherwise read past the end of the shorter
// name. The name sought need not be zero-terminated, because the parser passes slices of the
// expression text. Case matters.
bool NameEquals(const CalcName &entryName, const char *name, uint32_t length, uint32_t hash)
{
    return entryName.hash == hash && entryName.length == length && memcmp(entryName.text, name, length) == 0;
}

/* Entry is CALC_VALUE_ENTRY or CALC_FUNCTION_ENTRY; List the matching list. */
template <typename Entry, typename List>
bool IndexRebuild(List *list, uint32_t capacity)
{
    // The capacity must be a power of two, since capacity - 1 serves as the bit mask, and must
    // exceed the number of entries, or the probe for a free slot would not end. calloc makes all
    // slots null, which means free.
    void **slots = (void **)calloc(capacity, sizeof(void *));
    if (!slots) {
        return false;
    }
    for (Entry *entry = list->first; entry; entry = entry->next) {
        uint32_t slot = entry->name.hash & (capacity - 1);
        while (slots[slot]) {
            slot = (slot + 1) & (capacity - 1);
        }
        slots[slot] = entry;
    }
    // The old table goes only after the new one is complete, so a failed allocation leaves the
    // list with its former index intact.
    free(list->index.slots);
    list->index.slots = slots;
    list->index.capacity = capacity;
    return true;
}

template <typename Entry, typename List>
Entry *FindEntry(List *list, const char *name, uint32_t length)
{
    uint32_t hash = HashName(name, length);
    if (list->index.capacity) {
        uint32_t mask = list->index.capacity - 1;
        // Linear probing: with capacity 32 and hash 63 the search starts at slot 31 and goes on at
        // slot 0. A null slot ends it, which works because LinkEntry keeps at least half the table
        // free and entries are not removed singly. Code that took out one entry would have to
        // rebuild the index, or later entries of the same run would no longer be found.
        for (uint32_t slot = hash & mask; list->index.slots[slot]; slot = (slot + 1) & mask) {
            Entry *entry = (Entry *)list->index.slots[slot];
            if (NameEquals(entry->name, name, length, hash)) {
                return entry;
            }
        }
        return nullptr;
    }
    for (Entry *entry = list->first; entry; entry = entry->next) {
        if (NameEquals(entry->name, name, length, hash)) {
            return entry;
        }
    }
    return nullptr;
}

/* Allocates an entry with its name copied behind the record; null on failure. */
template <typename Entry>
Entry *NewEntry(const char *name, uint32_t length)
{
    // Record and name share one block, so a single free releases both and the name lives exactly
    // as long as its entry. The extra byte holds the terminator, and calloc leaves the remaining
    // fields zero.
    Entry *entry = (Entry *)calloc(1, sizeof(Entry) + length + 1);
    if (!entry) {
        return nullptr;
    }
    char *text = (char *)(entry + 1);
    memcpy(text, name, length);
    text[length] = '\0';
    entry->name.text = text;
    entry->name.length = length;
    entry->name.hash = HashName(name, length);
    return entry;
}

/* Puts a new entry at the head and into the index; false when memory fails
 * (the entry is then not linked and the caller frees it). */
template <typename Entry, typename List>
bool LinkEntry(List *list, Entry *entry)
{
    // Keeps the table at most half full. The 9th entry needs 18 slots and creates a table of 32;
    // the 17th needs 34 and doubles it to 64.
    uint32_t count = list->count + 1;
    if (count > INDEX_THRESHOLD && count * 2 > list->index.capacity) {
        uint32_t capacity = list->index.capacity ? list->index.capacity * 2 : 32;
        while (capacity < count * 2) {
            capacity *= 2;
        }
        // The entry is linked before the rebuild because IndexRebuild walks the list and would
        // otherwise miss it. If the rebuild fails, restoring the head undoes this, and the count
        // has not changed yet.
        entry->next = list->first;
        list->first = entry;
        if (!IndexRebuild<Entry>(list, capacity)) {
            list->first = entry->next;
            return false;
        }
        list->count = count;
        return true;
    }
    if (list->index.capacity) {
        uint32_t mask = list->index.capacity - 1;
        // Once an index exists FindEntry no longer scans the list, so an entry left out of the
        // table would be invisible to lookups.
        uint32_t slot = entry->name.hash & mask;
        while (list->index.slots[slot]) {
            slot = (slot + 1) & mask;
        }
        list->index.slots[slot] = entry;
    }
    entry->next = list->first;
    list->first = entry;
    list->count = count;
    return true;
}

// Leaves an empty but usable list, which goes back to scanning until it grows again. Doubles
// behind an entry's external pointer belong to the caller and are not freed.
template <typename Entry, typename List>
void FreeEntries(List *list)
{
    Entry *entry = list->first;
    while (entry) {
        Entry *next = entry->next;
        free(entry);
        entry = next;
    }
    list->first = nullptr;
    list->count = 0;
    free(list->index.slots);
    list->index.slots = nullptr;
    list->index.capacity = 0;
}

// Swaps limits given in the wrong order, so 3 and 1 become 1 and 3. A negative limit means
// "unchecked" to the parser, so a pair such as 2 and -1 must stay as it is: at least two, no upper
// limit.
void NormaliseBounds(int32_t *minimum, int32_t *maximum)
{
    if (*minimum >= 0 && *maximum >= 0 && *maximum < *minimum) {
        int32_t swap = *minimum;
        *minimum = *maximum;
        *maximum = swap;
    }
}

// Common path for handlers and built-ins. A name already present is refused and its entry left
// unchanged, which keeps names unique.
CALC_ERROR AddFunction(CALC_FUNCTION_LIST *list, const char *name, FNCALCFUNCTION handler, int32_t builtinId,
                       int32_t minArgs, int32_t maxArgs, int32_t minRefs, int32_t maxRefs)
{
    if (!list) {
        return CALC_ERROR_NULL_POINTER;
    }
    if (!CalcValidIdentifier(name)) {
        return CALC_ERROR_BAD_IDENTIFIER;
    }
    uint32_t length = (uint32_t)strlen(name);
    if (FindEntry<CALC_FUNCTION_ENTRY>(list, name, length)) {
        return CALC_ERROR_ALREADY_EXISTS;
    }
    CALC_FUNCTION_ENTRY *entry = NewEntry<CALC_FUNCTION_ENTRY>(name, length);
    if (!entry) {
        return CALC_ERROR_MEMORY;
    }
    NormaliseBounds(&minArgs, &maxArgs);
    NormaliseBounds(&minRefs, &maxRefs);
    entry->handler = handler;
    entry->builtinId = builtinId;
    entry->minArgs = minArgs;
    entry->maxArgs = maxArgs;
    entry->minRefs = minRefs;
    entry->maxRefs = maxRefs;
    if (!LinkEntry(list, entry)) {
        free(entry);
        return CALC_ERROR_MEMORY;
    }
    return CALC_OK;
}

// A null or empty name counts as not found, not as a null pointer error. The list itself must not
// be null; the callers check that first.
CALC_VALUE_ENTRY *FindValue(CALC_VALUE_LIST *list, const char *name)
{
    if (!name || !*name) {
        return nullptr;
    }
    return FindEntry<CALC_VALUE_ENTRY>(list, name, (uint32_t)strlen(name));
}

} // namespace

// Accepts the same characters that the tokeniser accepts inside an identifier. Plain ASCII ranges
// keep the result independent of the locale.
int32_t CalcValidIdentifier(const char *name)
{
    if (!name || !*name) {
        return 0;
    }
    for (const char *c = name; *c; c++) {
        bool letter = (*c >= 'a' && *c <= 'z') || (*c >= 'A' && *c <= 'Z');
        bool digit = *c >= '0' && *c <= '9';
        if (!letter && !digit && *c != '_' && *c != '.') {
            return 0;
        }
    }
    return 1;
}

/* ---- function list ---- */

CALC_ERROR CalcFunctionListCreate(CALC_FUNCTION_LIST **out)
{
    if (!out) {
        return CALC_ERROR_NULL_POINTER;
    }
    CALC_FUNCTION_LIST *list = (CALC_FUNCTION_LIST *)calloc(1, sizeof(CALC_FUNCTION_LIST));
    if (!list) {
        return CALC_ERROR_MEMORY;
    }
    *out = list;
    return CALC_OK;
}

CALC_ERROR CalcFunctionListAdd(CALC_FUNCTION_LIST *list, const char *name, FNCALCFUNCTION handler,
                               int32_t minArgs, int32_t maxArgs, int32_t minRefs, int32_t maxRefs)
{
    /* Entries with a handler carry the id 11; the handler takes precedence. */
    return AddFunction(list, name, handler, 11, minArgs, maxArgs, minRefs, maxRefs);
}

// With a null handler the id alone identifies the function. An id of 0 can be stored, but the
// parser then reports the name as no such function.
CALC_ERROR CalcFunctionListAddBuiltin(CALC_FUNCTION_LIST *list, const char *name, int32_t builtinId,
                                      int32_t minArgs, int32_t maxArgs, int32_t minRefs, int32_t maxRefs)
{
    return AddFunction(list, name, nullptr, builtinId, minArgs, maxArgs, minRefs, maxRefs);
}

// Takes a name by length, so the parser can look up a token in place without copying it. The list
// must not be null.
CALC_FUNCTION_ENTRY *CalcFunctionListFindName(CALC_FUNCTION_LIST *list, const char *name, uint32_t length)
{
    return FindEntry<CALC_FUNCTION_ENTRY>(list, name, length);
}

CALC_ERROR CalcFunctionListFind(CALC_FUNCTION_LIST *list, const char *name, FNCALCFUNCTION *handler,
                                int32_t *builtinId, int32_t *minArgs, int32_t *maxArgs, int32_t *minRefs,
                                int32_t *maxRefs)
{
    if (!list) {
        return CALC_ERROR_NULL_POINTER;
    }
    if (!name || !*name) {
        return CALC_ERROR_NOT_FOUND;
    }
    CALC_FUNCTION_ENTRY *entry = FindEntry<CALC_FUNCTION_ENTRY>(list, name, (uint32_t)strlen(name));
    if (!entry) {
        return CALC_ERROR_NOT_FOUND;
    }
    // Each output is optional, and none is written unless the function was found.
    if (handler) *handler = entry->handler;
    if (builtinId) *builtinId = entry->builtinId;
    if (minArgs) *minArgs = entry->minArgs;
    if (maxArgs) *maxArgs = entry->maxArgs;
    if (minRefs) *minRefs = entry->minRefs;
    if (maxRefs) *maxRefs = entry->maxRefs;
    return CALC_OK;
}

// Removes the entries but keeps the list. Parsed nodes hold copies of the handler and the id, not
// pointers to entries, so trees built earlier do not depend on them.
void CalcFunctionListClear(CALC_FUNCTION_LIST *list)
{
    if (list) {
        FreeEntries<CALC_FUNCTION_ENTRY>(list);
    }
}

void CalcFunctionListDestroy(CALC_FUNCTION_LIST *list)
{
    if (list) {
        FreeEntries<CALC_FUNCTION_ENTRY>(list);
        free(list);
    }
}

/* ---- value list ---- */

CALC_ERROR CalcValueListCreate(CALC_VALUE_LIST **out)
{
    if (!out) {
        return CALC_ERROR_NULL_POINTER;
    }
    CALC_VALUE_LIST *list = (CALC_VALUE_LIST *)calloc(1, sizeof(CALC_VALUE_LIST));
    if (!list) {
        return CALC_ERROR_MEMORY;
    }
    *out = list;
    return CALC_OK;
}

CALC_VALUE_ENTRY *CalcValueListFindName(CALC_VALUE_LIST *list, const char *name, uint32_t length)
{
    return FindEntry<CALC_VALUE_ENTRY>(list, name, length);
}

// Does not check the name or look for a duplicate: the caller must have searched for it first, as
// AddValue and the parser do. The name is given by length and copied.
CALC_ERROR CalcValueListAddName(CALC_VALUE_LIST *list, const char *name, uint32_t length, double value,
                                double *external, CALC_VALUE_ENTRY **added)
{
    CALC_VALUE_ENTRY *entry = NewEntry<CALC_VALUE_ENTRY>(name, length);
    if (!entry) {
        return CALC_ERROR_MEMORY;
    }
    entry->value = value;
    entry->external = external;
    if (!LinkEntry(list, entry)) {
        free(entry);
        return CALC_ERROR_MEMORY;
    }
    if (added) {
        *added = entry;
    }
    return CALC_OK;
}

static CALC_ERROR AddValue(CALC_VALUE_LIST *list, const char *name, double value, double *external)
{
    if (!list) {
        return CALC_ERROR_NULL_POINTER;
    }
    if (!CalcValidIdentifier(name)) {
        return CALC_ERROR_BAD_IDENTIFIER;
    }
    uint32_t length = (uint32_t)strlen(name);
    if (FindEntry<CALC_VALUE_ENTRY>(list, name, length)) {
        return CALC_ERROR_ALREADY_EXISTS;
    }
    return CalcValueListAddName(list, name, length, value, external, nullptr);
}

CALC_ERROR CalcValueListAdd(CALC_VALUE_LIST *list, const char *name, double value)
{
    return AddValue(list, name, value, nullptr);
}

// The entry refers to the caller's double, which must outlive it. A null address gives the same
// entry as adding the value 0.
CALC_ERROR CalcValueListAddAddress(CALC_VALUE_LIST *list, const char *name, double *address)
{
    return AddValue(list, name, 0.0, address);
}

// Changes an existing entry only; an unknown name is an error and adds nothing.
CALC_ERROR CalcValueListSet(CALC_VALUE_LIST *list, const char *name, double value)
{
    if (!list) {
        return CALC_ERROR_NULL_POINTER;
    }
    CALC_VALUE_ENTRY *entry = FindValue(list, name);
    if (!entry) {
        return CALC_ERROR_NOT_FOUND;
    }
    *CalcValueEntryStorage(entry) = value;
    return CALC_OK;
}

CALC_ERROR CalcValueListGet(CALC_VALUE_LIST *list, const char *name, double *value)
{
    if (!list || !value) {
        return CALC_ERROR_NULL_POINTER;
    }
    CALC_VALUE_ENTRY *entry = FindValue(list, name);
    if (!entry) {
        return CALC_ERROR_NOT_FOUND;
    }
    *value = *CalcValueEntryStorage(entry);
    return CALC_OK;
}

CALC_ERROR CalcValueListQueryAddress(CALC_VALUE_LIST *list, const char *name, double **address)
{
    // The output is cleared before the other checks, so the caller gets null on every later
    // failure, including a null list.
    if (!address) {
        return CALC_ERROR_NULL_POINTER;
    }
    *address = nullptr;
    if (!list) {
        return CALC_ERROR_NULL_POINTER;
    }
    CALC_VALUE_ENTRY *entry = FindValue(list, name);
    if (!entry) {
        return CALC_ERROR_NOT_FOUND;
    }
    *address = CalcValueEntryStorage(entry);
    return CALC_OK;
}

// Start with a null entry and pass back each result until null comes; the outputs are then left
// untouched. The walk runs from newest to oldest, so entries added on the way go in at the head
// and are not visited. The name points into the entry.
CALC_VALUE_ENTRY *CalcValueListNext(CALC_VALUE_LIST *list, CALC_VALUE_ENTRY *after, const char **name,
                                    double *value, double **address)
{
    if (!list) {
        return nullptr;
    }
    CALC_VALUE_ENTRY *entry = after ? after->next : list->first;
    if (entry) {
        if (name) *name = entry->name.text;
        if (value) *value = *CalcValueEntryStorage(entry);
        if (address) *address = CalcValueEntryStorage(entry);
    }
    return entry;
}

// Unlike the function list's clear, this sets the values to 0 and keeps the entries, so storage
// addresses held by parsed nodes remain valid. For an entry with an external address the caller's
// double is zeroed as well.
void CalcValueListClear(CALC_VALUE_LIST *list)
{
    if (!list) {
        return;
    }
    for (CALC_VALUE_ENTRY *entry = list->first; entry; entry = entry->next) {
        entry->value = 0.0;
        if (entry->external) {
            *entry->external = 0.0;
        }
    }
}

// Parsed nodes keep storage addresses taken from these entries, so no tree built with this list
// may be evaluated afterwards.
void CalcValueListDestroy(CALC_VALUE_LIST *list)
{
    if (list) {
        FreeEntries<CALC_VALUE_ENTRY>(list);
        free(list);
    }
}
