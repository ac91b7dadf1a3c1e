/*
 * Records of the expression library, shared by its source files only.
 */
#ifndef BYTELOUPE_EXPREVALINT_H
#define BYTELOUPE_EXPREVALINT_H

#include "expreval.h"

#include <stddef.h>

/* Name, length and hash of a list entry; the text follows the entry's record. */
struct CalcName {
    const char *text;
    uint32_t length;
    uint32_t hash;
};

struct _CALC_VALUE_ENTRY {
    CalcName name;
    double value;
    double *external;            /* storage outside the list, or null */
    CALC_VALUE_ENTRY *next;
};

struct CALC_FUNCTION_ENTRY {
    CalcName name;
    FNCALCFUNCTION handler;
    int32_t minArgs, maxArgs;    /* negative: no bound */
    int32_t minRefs, maxRefs;
    int32_t builtinId;           /* 1..49; 11 for entries with a handler */
    CALC_FUNCTION_ENTRY *next;
};

/* Open-addressing index over the entries of a list, so that lookups stay
 * constant-time however many names an expression uses. Built once a list
 * holds more than a handful of entries. */
struct CalcNameIndex {
    void **slots;
    uint32_t capacity;           /* power of two, or 0 */
};

struct _CALC_VALUE_LIST {
    CALC_VALUE_ENTRY *first;     /* newest entry first */
    uint32_t count;
    CalcNameIndex index;
};

struct _CALC_FUNCTION_LIST {
    CALC_FUNCTION_ENTRY *first;
    uint32_t count;
    CalcNameIndex index;
};

/* A node. Binary nodes own an array of two nodes (left, right); a binary
 * node that is the left child of another binary node points back at it
 * (`up`), so that long left-associative chains evaluate and free in a loop
 * instead of recursing once per operator. */
struct _CALC_NODE {
    int32_t type;                /* CALC_NODE_TYPE; 0 for a slot not filled yet */
    int32_t childCount;          /* sequence statements, function value arguments */
    int32_t refCount;            /* function reference arguments */
    int32_t builtinId;
    int32_t token;               /* operator token of a binary node (parse only) */
    CALC_NODE *children;
    CALC_NODE *up;
    double **refs;
    FNCALCFUNCTION handler;
    double value;                /* CALC_NODE_VALUE */
    double *storage;             /* CALC_NODE_VARIABLE, CALC_NODE_ASSIGN */
};

struct _CALC_OBJECT {
    CALC_FUNCTION_LIST *functions;
    CALC_VALUE_LIST *variables;
    CALC_VALUE_LIST *constants;
    CALC_NODE *root;
    FNCALCBREAK breaker;
    void *userData;
    int32_t parsedGood;
    int32_t parsedBad;
    int32_t breakCount;
    int32_t breakCountdown;
    int32_t errorStart;
    int32_t errorEnd;
};

static inline bool CalcIsBinaryNode(int32_t type)
{
    return type >= CALC_NODE_ADD && type <= CALC_NODE_POWER;
}

/* Lookups by a name that is not zero-terminated (a slice of the text). */
CALC_VALUE_ENTRY *CalcValueListFindName(CALC_VALUE_LIST *list, const char *name, uint32_t length);
CALC_ERROR CalcValueListAddName(CALC_VALUE_LIST *list, const char *name, uint32_t length, double value,
                                double *external, CALC_VALUE_ENTRY **added);
CALC_FUNCTION_ENTRY *CalcFunctionListFindName(CALC_FUNCTION_LIST *list, const char *name, uint32_t length);

static inline double *CalcValueEntryStorage(CALC_VALUE_ENTRY *entry)
{
    return entry->external ? entry->external : &entry->value;
}

/* Frees everything a node owns (not the node itself). */
void CalcFreeNode(CALC_NODE *node);

#endif
