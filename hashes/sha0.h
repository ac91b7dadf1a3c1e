// SHA-0: the first, withdrawn Secure Hash Algorithm (SHA-1 without the
// one-bit rotation in the message schedule), which current crypto libraries
// no longer offer. 160 bits, big-endian words.
#ifndef HASHES_SHA0_H
#define HASHES_SHA0_H

#include <stdint.h>

#define SHA0_DIGEST_LENGTH 20

typedef struct _Sha0Context
{
    uint32_t h[5];
    uint8_t buffer[64];
    uint32_t count;       // bytes in buffer, 0 to 63 between calls
    uint64_t length;      // message length in bytes
} Sha0Context;

void Sha0Init(Sha0Context *context);
void Sha0Update(Sha0Context *context, const uint8_t *data, uint64_t length);
void Sha0Final(Sha0Context *context, uint8_t digest[SHA0_DIGEST_LENGTH]);
// Whether the rounds run on the processor's SHA instructions where it has
// them (the default); the tests turn it off to check the plain code too.
void Sha0UseProcessorInstructions(bool use);

#endif
