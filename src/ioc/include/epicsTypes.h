/* Fixed-width scalar types used by records and the database, and the
 * type codes of the platform's typed values. */
#ifndef INC_epicsTypes_H
#define INC_epicsTypes_H

#include <stdint.h>

#ifndef MAX_STRING_SIZE
/* An earlier definition wins, but each source file must see the same value because it sets the
   size of epicsOldString. */
#define MAX_STRING_SIZE 40
#endif

typedef enum { epicsFalse = 0, epicsTrue = 1 } epicsBoolean;

typedef int8_t epicsInt8;
typedef uint8_t epicsUInt8;
typedef int16_t epicsInt16;
typedef uint16_t epicsUInt16;
typedef epicsUInt16 epicsEnum16;
typedef int32_t epicsInt32;
typedef uint32_t epicsUInt32;
typedef int64_t epicsInt64;
typedef uint64_t epicsUInt64;
typedef float epicsFloat32;
typedef double epicsFloat64;
/* Follows the platform's long, so its width can differ between 32-bit and 64-bit targets. */
typedef unsigned long epicsIndex;
typedef epicsInt32 epicsStatus;

typedef struct {
  unsigned length;
  char *pString;
} epicsString;

/* A fixed-size string of the database and Channel Access. */
typedef char epicsOldString[MAX_STRING_SIZE];

/* Carries no tag, so the type code must be kept beside it to know which member is valid. */
typedef union epics_any {
  epicsInt8 int8;
  epicsUInt8 uInt8;
  epicsInt16 int16;
  epicsUInt16 uInt16;
  epicsEnum16 enum16;
  epicsInt32 int32;
  epicsUInt32 uInt32;
  epicsFloat32 float32;
  epicsFloat64 float64;
  epicsString string;
} epicsAny;

/* Codes run from 0 (epicsInt8T) to 10 (epicsOldStringT); inserting one shifts those after it, and
   the 64-bit integers have none. */
typedef enum {
  epicsInt8T,
  epicsUInt8T,
  epicsInt16T,
  epicsUInt16T,
  epicsEnum16T,
  epicsInt32T,
  epicsUInt32T,
  epicsFloat32T,
  epicsFloat64T,
  epicsStringT,
  epicsOldStringT
} epicsType;
#define firstEpicsType epicsInt8T
#define lastEpicsType epicsOldStringT
/* Evaluates x up to twice, so pass a value without side effects. */
#define validEpicsType(x) ((x >= firstEpicsType) && (x <= lastEpicsType))
#define invalidEpicsType(x) ((x < firstEpicsType) || (x > lastEpicsType))

typedef enum {
  epicsIntC,
  epicsUIntC,
  epicsEnumC,
  epicsFloatC,
  epicsStringC,
  epicsOldStringC
} epicsTypeClass;

#endif /* INC_epicsTypes_H */
