// Scanning: the periodic scan threads, the scan-once queue and PINI, and the
// one rule by which links and puts process a Passive record.
#pragma once

#include "dbCommon.h"
#include "host.h"
#include "menuScan.h"

struct lockRecord;

namespace kv {

// Builds the periodic scan lists from the records' SCAN and PHAS and starts
// one thread per periodic rate of menuScan, and the scan-once thread.
void scanStart();
// Stops and joins every scan thread; drops the lists and the queue.
void scanStop();
// Processes the PINI records in PHAS order (each under its lock set).
void processPini();

// As scanOnce, but the record is processed only if it is Passive when its
// turn comes, as its lock set shows then: for threads that may not read
// the record (libca's). Non-zero when the queue refused it.
int scanOnceIfPassive(dbCommon* precord);

// requires: lock set held. Around a put to SCAN or PHAS of a running host.
void scanDeleteRecord(lockRecord* r);
void scanAddRecord(lockRecord* r);

inline bool isPassive(const dbCommon* prec) { return prec->scan == menuScanPassive; }

// Who asks a record to process: a read (a PP input link, a forward link,
// dbScanPassive), where a busy record refuses as dbProcess does; a write (a
// PP output link), or a client's put, which marks the processing as a put's
// (PUTF). A write to a busy record asks for one more processing once it is
// done (RPRO).
enum class ScanCause { kRead, kWrite, kClientPut };

// dbScanPassive for the host's own callers: processes pto when it is
// Passive, or whatever its SCAN when procField (the write was to its PROC).
long scanPassive(dbCommon* pto, ScanCause cause, bool procField = false) REQUIRES(lockSetOf(pto));

}  // namespace kv
