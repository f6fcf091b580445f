// dbScanPassive: what a PP link does for a routine that names its target
// record itself.
#include "dbAccessDefs.h"
#include "host_state.h"

extern "C" long dbScanPassive(struct dbCommon* pfrom, struct dbCommon* pto) {
  return kv::cBoundary("dbScanPassive", long{S_db_errArg}, [&] {
    (void)pfrom;  // the platform's put-notify chain; this host has none
    if (!pto) return long{S_db_errArg};
    if (pto->scan != 0) return 0L;
    // The target's lock set: the caller's own when they are linked, else
    // taken here (recursive, so holding it already is fine).
    kv::LockSetGuard guard(pto);
    return dbProcess(pto);
  });
}
