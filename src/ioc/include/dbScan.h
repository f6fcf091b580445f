/* Scanning: queue a record for processing on the scan-once thread. */
#ifndef INC_dbScan_H
#define INC_dbScan_H

#include "shareLib.h"

#ifdef __cplusplus
extern "C" {
#endif

struct dbCommon;

#define SCAN_PASSIVE 0
#define SCAN_EVENT 1
#define SCAN_IO_EVENT 2
#define SCAN_1ST_PERIODIC 3

/* Processes the record later, in the host's scan-once thread. */
epicsShareFunc int scanOnce(struct dbCommon *precord);

#ifdef __cplusplus
}
#endif

#endif /* INC_dbScan_H */
