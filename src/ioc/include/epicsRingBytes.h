/* Byte ring buffers: Put stores all nbytes or nothing and returns what it
 * stored; Get returns up to nbytes. The plain ring suits one writer and one
 * reader; the Locked one any number of each. */
#ifndef INC_epicsRingBytes_H
#define INC_epicsRingBytes_H

#include "shareLib.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef void *epicsRingBytesId;
typedef void const *epicsRingBytesIdConst;

epicsShareFunc epicsRingBytesId epicsRingBytesCreate(int nbytes);
epicsShareFunc epicsRingBytesId epicsRingBytesLockedCreate(int nbytes);
epicsShareFunc void epicsRingBytesDelete(epicsRingBytesId id);
epicsShareFunc int epicsRingBytesGet(epicsRingBytesId id, char *value, int nbytes);
epicsShareFunc int epicsRingBytesPut(epicsRingBytesId id, char *value, int nbytes);
epicsShareFunc void epicsRingBytesFlush(epicsRingBytesId id);
epicsShareFunc int epicsRingBytesFreeBytes(epicsRingBytesId id);
epicsShareFunc int epicsRingBytesUsedBytes(epicsRingBytesId id);
epicsShareFunc int epicsRingBytesSize(epicsRingBytesId id);
epicsShareFunc int epicsRingBytesIsEmpty(epicsRingBytesId id);
epicsShareFunc int epicsRingBytesIsFull(epicsRingBytesId id);
epicsShareFunc int epicsRingBytesHighWaterMark(epicsRingBytesIdConst id);
epicsShareFunc void epicsRingBytesResetHighWaterMark(epicsRingBytesId id);

#ifdef __cplusplus
}
#endif

#endif /* INC_epicsRingBytes_H */
