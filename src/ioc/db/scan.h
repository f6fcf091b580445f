// Scanning: the periodic scan threads, the scan-once queue and PINI.
#pragma once

struct lockRecord;

namespace kv {

// Builds the periodic scan lists from the records' SCAN and PHAS and starts
// one thread per periodic rate of menuScan, and the scan-once thread.
void scanStart();
// Stops and joins every scan thread; drops the lists and the queue.
void scanStop();
// Processes the PINI records in PHAS order (each under its lock set).
void processPini();

// requires: lock set held. Around a put to SCAN or PHAS of a running host.
void scanDeleteRecord(lockRecord* r);
void scanAddRecord(lockRecord* r);

}  // namespace kv
