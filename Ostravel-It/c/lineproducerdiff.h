// The comparison variant of the line producer: one side of a comparison laid
// out by the shared comparison line layout, equal stretches lined up and the
// shorter side of a difference padded with empty cells.
#ifndef OSTRAVEL_LINEPRODUCERDIFF_H
#define OSTRAVEL_LINEPRODUCERDIFF_H

#include "kodiffline.h"
#include "lineproducer.h"

// A producer over the bytes of one side (0 reference, 1 candidate); it holds
// a reference to the layout and follows its changes.
RC LineProducerDiffCreate(HLINEPRODUCER *producer, HBYTEARRAY array, HSTRINGFACTORY factory, HDIFFLINE layout,
                          int32 side);

#endif
