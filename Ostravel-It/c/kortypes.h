// Small types shared by every engine module.
#ifndef OSTRAVEL_KORTYPES_H
#define OSTRAVEL_KORTYPES_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

typedef int8_t int8;
typedef uint8_t uint8;
typedef int16_t int16;
typedef uint16_t uint16;
typedef int32_t int32;
typedef uint32_t uint32;
typedef int64_t int64;
typedef uint64_t uint64;

// Signed 64-bit position in a file.
typedef int64_t FILEPOS;

// Identifier of structures, elements and scripts, unique within a grammar manager.
typedef uint32_t UNIQUE_ID;

typedef enum _ENDIAN_TYPE {
    ENDIAN_TYPE_UNDEFINED = 0,
    ENDIAN_TYPE_UNKNOWN = 1,
    ENDIAN_TYPE_BIG = 2,
    ENDIAN_TYPE_LITTLE = 3,
    ENDIAN_TYPE_DYNAMIC = 4  // decided while mapping
} ENDIAN_TYPE;

// A colour as three components from 0 to 1.
typedef struct _RGBCOLOR {
    float red;
    float green;
    float blue;
} RGBCOLOR;

#endif
