// Links at run time: resolution at iocInit, and the gets and puts that record
// support makes through its links.
#include "alarm.h"
#include "field_access.h"
#include "host_state.h"
#include "links.h"
#include "recGbl.h"
#include "scan.h"

namespace kv {
namespace {

dbCommon* holderOf(const DBLINK* plink) { return plink->value.pv_link.precord; }

// Zero when the link has none of the severity modes set, which the get and put below take as
// nothing to pass on.
short msMode(const DBLINK* plink) { return plink->value.pv_link.pvlMask & pvlOptMsMode; }

}  // namespace

// Raises the pending alarm of the record that receives the severity: the holder after a get, the
// target after a put. recGblSetSevr only ever raises, so a lower severity arriving later changes
// nothing. MS and MSI report LINK_ALARM, while MSS keeps the source's own status. With MSI a
// source in MAJOR_ALARM (2) is ignored, since it is below INVALID_ALARM (3).
void inheritSeverity(dbCommon* to, short mode, epicsEnum16 stat, epicsEnum16 sevr) {
  switch (mode) {
    case pvlOptMS:
      recGblSetSevr(to, LINK_ALARM, sevr);
      break;
    case pvlOptMSS:
      recGblSetSevr(to, stat, sevr);
      break;
    case pvlOptMSI:
      if (sevr >= INVALID_ALARM) recGblSetSevr(to, LINK_ALARM, sevr);
      break;
    default:
      break;
  }
}

// Constant and still unresolved links match neither test and do nothing. A DB link's target is
// scanned directly, under the lock set already held.
void scanFwdLink(DBLINK* plink) {
  if (plink->type == DB_LINK) {
    dbCommon* target = static_cast<DbLinkPvt*>(plink->value.pv_link.pvt)->addr.precord;
    assertLockSetHeld(target);  // the holder's, which the caller holds and the target shares
    scanPassive(target, ScanCause::kRead);
  }
  if (plink->type == CA_LINK) {
    // Writes the target's PROC; a failure counts against the link only.
    const epicsUInt8 one = 1;
    caPutLinkValue(plink, DBR_UCHAR, &one, 1);
  }
}

// Hands the status back unchanged, so that a caller can raise the holder's alarm and return in one
// statement.
long linkFailed(const DBLINK* plink, long status) {
  if (dbCommon* holder = holderOf(plink)) recGblSetSevr(holder, LINK_ALARM, INVALID_ALARM);
  return status;
}

namespace {

// A link whose pvt is not set counts as disconnected.
bool caConnected(const DBLINK* plink) {
  const auto* pvt = static_cast<const CaLinkPvt*>(plink->value.pv_link.pvt);
  return pvt && pvt->connected.load(std::memory_order_acquire);
}

}  // namespace

// Turns a PV_LINK into a DB link when the target is a record of this host and no CA option is set,
// and otherwise into a CA link.
void resolveLink(lockRecord* r, const dbFldDes* f, DBLINK* plink, const char* who) {
  const short mask = plink->value.pv_link.pvlMask;
  const std::string pvname = plink->value.pv_link.pvname ? plink->value.pv_link.pvname : "";
  // "pump.VAL" gives "pump". Without a dot, find returns npos and substr keeps the whole name.
  const std::string targetRecord = pvname.substr(0, pvname.find('.'));
  if ((mask & (pvlOptCA | pvlOptCP | pvlOptCPP)) || !host().recordByName.count(targetRecord)) {
    makeCaLink(plink, f);
    return;
  }
  dbAddr addr;
  // The record exists here, so a failure concerns the rest of the name. It is reported, but does
  // not stop the resolution of other links.
  if (long st = nameToAddr(pvname, &addr)) {
    std::string why = st == S_db_notFound ? "record " + targetRecord + " has no such field"
                                          : statusSymbol(st) + " " + statusText(st);
    reportError(std::string(who) + ": record " + r->precord->name + " link " + f->name +
                ": target " + pvname + ": " + why + "; left as a disconnected CA link");
    makeCaLink(plink, f);
    return;
  }
  // The type and pvt must change together: wherever the type is DB_LINK, the code here casts pvt
  // to DbLinkPvt without a check.
  auto* pvt = new DbLinkPvt;
  pvt->addr = addr;
  plink->value.pv_link.pvt = pvt;
  plink->type = DB_LINK;
}

namespace {

// linkInd holds the positions of the link fields in papFldDes, and each field's offset from the
// start of the record gives its DBLINK. fn gets the link in place and may change its type.
void walkLinks(const std::function<void(lockRecord*, const dbFldDes*, DBLINK*)>& fn,
               bool linkedOnly) {
  for (auto& r : host().records) {
    if (linkedOnly && !r->pvLinksMade.load(std::memory_order_relaxed)) continue;
    for (short index : r->type->linkInd) {
      const dbFldDes* f = r->type->papFldDes[index];
      fn(r.get(), f, reinterpret_cast<DBLINK*>(reinterpret_cast<char*>(r->precord) + f->offset));
    }
  }
}

}  // namespace

void forEachLink(const std::function<void(lockRecord*, const dbFldDes*, DBLINK*)>& fn) {
  walkLinks(fn, false);
}

void forEachLinkOfLinkedRecords(
    const std::function<void(lockRecord*, const dbFldDes*, DBLINK*)>& fn) {
  walkLinks(fn, true);
}

// Testing for PV_LINK leaves constants alone, and keeps a link that is already a DB link from
// getting a second DbLinkPvt.
void resolveLinks() {
  forEachLinkOfLinkedRecords([](lockRecord* r, const dbFldDes* f, DBLINK* plink) {
    if (plink->type == PV_LINK) resolveLink(r, f, plink, "iocInit");
  });
}

}  // namespace kv

// requires (all below): the holder's lock set held, which DB link targets share.

extern "C" long dbGetLinkValue(struct link* plink, short dbrType, void* pbuffer, long* options,
                               long* nRequest) {
  return kv::cBoundary("dbGetLinkValue", long{S_db_errArg}, [&]() -> long {
    if (!plink) return S_db_errArg;
    switch (plink->type) {
      case CONSTANT:
        // Success with zero elements: pbuffer is left as it was, so a caller must look at the
        // count to know whether a value arrived.
        if (nRequest) *nRequest = 0;
        return 0;
      case DB_LINK: {
        dbAddr* paddr = &static_cast<kv::DbLinkPvt*>(plink->value.pv_link.pvt)->addr;
        dbCommon* target = paddr->precord;
        // The holder's, which the caller holds and a DB link's target shares.
        kv::assertLockSetHeld(paddr->precord);
        // Processing comes before the read, so that the get returns the value this processing
        // produced.
        if (plink->value.pv_link.pvlMask & pvlOptPP) {
          kv::scanPassive(paddr->precord, kv::ScanCause::kRead);
        }
        if (options) *options = 0;
        long st = kv::getValue(paddr, dbrType, pbuffer, nRequest);
        // Recorded before the status is checked, so a failed get leaves its type here too.
        plink->value.pv_link.lastGetdbrType = dbrType;
        if (st) return kv::linkFailed(plink, st);
        // Reached only after a good read; a failed one has already put the holder in
        // INVALID_ALARM. The target's current stat and sevr are used here, not its pending ones.
        if (short mode = kv::msMode(plink)) {
          kv::inheritSeverity(kv::holderOf(plink), mode, target->stat, target->sevr);
        }
        return 0;
      }
      case CA_LINK:
        if (options) *options = 0;
        return kv::caGetLinkValue(plink, dbrType, pbuffer, nRequest);
      case PV_LINK:
        return S_db_notFound;  // not resolved yet: before iocInit
      default:
        return S_db_badField;
    }
  });
}

extern "C" long dbPutLinkValue(struct link* plink, short dbrType, const void* pbuffer,
                               long nRequest) {
  return kv::cBoundary("dbPutLinkValue", long{S_db_errArg}, [&]() -> long {
    if (!plink) return S_db_errArg;
    switch (plink->type) {
      case CONSTANT:
        // A put to a constant is dropped and counts as success.
        return 0;
      case DB_LINK: {
        dbAddr* paddr = &static_cast<kv::DbLinkPvt*>(plink->value.pv_link.pvt)->addr;
        dbCommon* target = paddr->precord;
        kv::assertLockSetHeld(paddr->precord);  // as in dbGetLinkValue
        long st = kv::putValue(paddr, dbrType, pbuffer, nRequest);
        if (st) return kv::linkFailed(plink, st);
        // The holder's pending nsta and nsev are passed on, because a record writing through its
        // link is normally still processing and has not yet made them current. This comes before
        // the scan below, so that the target's own processing can take the severity in.
        if (short mode = kv::msMode(plink)) {
          dbCommon* holder = kv::holderOf(plink);
          if (holder) kv::inheritSeverity(target, mode, holder->nsta, holder->nsev);
        }
        // Recognised by address, not by field name. A write to PROC processes the target even
        // without the PP option, and scanPassive is told which case it is.
        const bool isProc = paddr->pfield == static_cast<void*>(&target->proc);
        if (isProc || (plink->value.pv_link.pvlMask & pvlOptPP)) {
          kv::scanPassive(paddr->precord, kv::ScanCause::kWrite, isProc);
        }
        return 0;
      }
      case CA_LINK:
        return kv::caPutLinkValue(plink, dbrType, pbuffer, nRequest);
      case PV_LINK:
        return S_db_notFound;
      default:
        return S_db_badField;
    }
  });
}

extern "C" int dbIsLinkConnected(const struct link* plink) {
  return kv::cBoundary("dbIsLinkConnected", 0, [&] {
    if (!plink) return 0;
    // A DB link's target is a record of the same host, so there is no connection that could be
    // down.
    if (plink->type == DB_LINK) return 1;
    if (plink->type == CA_LINK) return kv::caConnected(plink) ? 1 : 0;
    return 0;
  });
}

extern "C" long dbGetNelements(const struct link* plink, long* nelements) {
  return kv::cBoundary("dbGetNelements", long{S_db_errArg}, [&]() -> long {
    if (!plink || !nelements) return S_db_errArg;
    switch (plink->type) {
      case CONSTANT:
        *nelements = 0;
        return 0;
      // The element count stored in the link's address; the record is not asked how many elements
      // it holds now.
      case DB_LINK:
        *nelements = static_cast<const kv::DbLinkPvt*>(plink->value.pv_link.pvt)->addr.no_elements;
        return 0;
      case CA_LINK:
        return kv::caLinkElements(plink, nelements);
      // An unresolved PV_LINK ends here too, with *nelements left unwritten.
      default:
        return S_db_notFound;
    }
  });
}
