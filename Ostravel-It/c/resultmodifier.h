// Result modifier: a reference-counted holder of opaque instance data and the
// callback table that makes and releases it. An element may carry one.
#ifndef OSTRAVEL_RESULTMODIFIER_H
#define OSTRAVEL_RESULTMODIFIER_H

#include "kortypes.h"
#include "rc.h"

// The callback table; the caller keeps it alive as long as any holder uses it.
typedef struct _RESULTMODIFIER_FUNCTIONS {
    RC (*create)(void **instance, void *parameter);  // makes the instance data
    RC (*release)(void *instance);                   // or null
    RC (*third)(void *instance);                     // or null
    RC (*fourth)(void *instance);                    // or null
} RESULTMODIFIER_FUNCTIONS;

typedef struct _RESULTMODIFIER *HRESULTMODIFIER;

// New holder with count 1 whose instance data the table's create entry makes
// from parameter. Nothing is handed out when the create entry fails.
RC ResultModifierCreate(HRESULTMODIFIER *out, const RESULTMODIFIER_FUNCTIONS *functions, void *parameter);
// Adds one reference and hands out the same handle.
RC ResultModifierCreateReference(HRESULTMODIFIER *out, HRESULTMODIFIER modifier);
// Drops one reference; the last one releases the instance data and frees the
// holder. A failing release entry is returned and the record stays allocated.
RC ResultModifierDestroy(HRESULTMODIFIER modifier);
// Call the third or fourth entry with the instance data, when present.
RC ResultModifierCallThird(HRESULTMODIFIER modifier);
RC ResultModifierCallFourth(HRESULTMODIFIER modifier);

#endif
