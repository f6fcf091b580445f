// dbScanPassive: the rule by which links and puts process their target, and
// the platform's entry point for a routine that names its target itself.
#include "dbAccessDefs.h"
#include "host_state.h"
#include "scan.h"

namespace kv {

long scanPassive(dbCommon* pto, ScanCause cause, bool procField) {
  if (!procField && !isPassive(pto)) return 0;
  if (cause != ScanCause::kRead && pto->pact) {
    pto->rpro = TRUE;
    return 0;
  }
  if (cause == ScanCause::kClientPut) pto->putf = TRUE;
  return dbProcess(pto);
}

}  // namespace kv

extern "C" long dbScanPassive(struct dbCommon* pfrom, struct dbCommon* pto) {
  return kv::cBoundary("dbScanPassive", long{S_db_errArg}, [&] {
    (void)pfrom;  // the platform's put-notify chain; this host has none
    if (!pto) return long{S_db_errArg};
    if (!kv::isPassive(pto)) return 0L;
    // The target's lock set: the caller's own when they are linked, else
    // taken here (recursive, so holding it already is fine).
    kv::LockSetGuard guard(pto);
    return kv::scanPassive(pto, kv::ScanCause::kRead);
  });
}
