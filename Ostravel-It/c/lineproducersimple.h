// The simple line producer: one byte array, a fixed number of bytes per line.
#ifndef OSTRAVEL_LINEPRODUCERSIMPLE_H
#define OSTRAVEL_LINEPRODUCERSIMPLE_H

#include "lineproducer.h"

// A producer over array with count 1 (see LineProducerCreate for the defaults).
RC LineProducerSimpleCreate(HLINEPRODUCER *producer, HBYTEARRAY array, HSTRINGFACTORY factory);

#endif
