// The record-global services that record support calls while it processes.
// requires (every routine with a record): the record's lock set held.
#include <cstring>

#include "alarm.h"
#include "dbEvent.h"
#include "dbScan.h"
#include "host_state.h"
#include "links.h"
#include "recGbl.h"

// Gives record support its shared steps: making pending alarms current, stamping the time,
// following the forward link, supplying default precision and limits, and reporting errors. During
// processing new alarms gather in nsta and nsev; recGblResetAlarms moves them to stat and sevr and
// returns an event mask for the caller to add to its own value events. recGblFwdLink belongs at
// the end of processing, since it also settles the rpro and putf flags. Each routine tolerates a
// null record or address.
extern "C" void recGblRecordError(long status, void* precord, const char* caller) {
  kv::cBoundaryVoid("recGblRecordError", [&] {
    // As the platform prints it: the status text without its symbol.
    std::string line;
    if (status) line = kv::statusDescription(status) + " ";
    if (precord) line += std::string("PV: ") + static_cast<dbCommon*>(precord)->name + " ";
    line += caller ? caller : "";
    kv::reportError(line);
  });
}

extern "C" unsigned short recGblResetAlarms(void* precord) {
  return kv::cBoundary("recGblResetAlarms", static_cast<unsigned short>(0), [&] {
    auto* prec = static_cast<dbCommon*>(precord);
    if (!prec) return static_cast<unsigned short>(0);
    // The pending pair is read before it is cleared, so the next processing starts from no alarm
    // and must raise its own again.
    const epicsEnum16 stat = prec->nsta;
    const epicsEnum16 sevr = prec->nsev;
    const bool changed = stat != prec->stat || sevr != prec->sevr;
    prec->stat = stat;
    prec->sevr = sevr;
    prec->nsta = 0;
    prec->nsev = 0;
    // Without a change no alarm event is posted and the caller's mask gains nothing.
    if (!changed) return static_cast<unsigned short>(0);
    db_post_events(prec, &prec->stat, DBE_VALUE | DBE_ALARM);
    db_post_events(prec, &prec->sevr, DBE_VALUE | DBE_ALARM);
    // The severity to acknowledge: the highest seen, or (transient alarms not
    // acknowledged, ACKT NO) simply the current one.
    if (!prec->ackt || sevr >= prec->acks) {
      prec->acks = sevr;
      db_post_events(prec, &prec->acks, DBE_VALUE);
    }
    return static_cast<unsigned short>(DBE_ALARM);
  });
}

extern "C" void recGblGetTimeStamp(void* precord) {
  kv::cBoundaryVoid("recGblGetTimeStamp", [&] {
    auto* prec = static_cast<dbCommon*>(precord);
    if (!prec) return;
    // TSE -2: the device support sets the time stamp itself.
    if (prec->tse == -2) return;
    prec->time = kv::currentTime();
  });
}

extern "C" void recGblFwdLink(void* precord) {
  kv::cBoundaryVoid("recGblFwdLink", [&] {
    auto* prec = static_cast<dbCommon*>(precord);
    if (!prec) return;
    // The linked record is scanned first, while putf is still set; it is cleared only at the end.
    kv::scanFwdLink(&prec->flnk);
    if (prec->rpro) {
      // A put arrived while the record was active: process it once more.
      prec->rpro = FALSE;
      scanOnce(prec);
    }
    prec->putf = FALSE;
  });
}

// Adjusts the precision the caller has already filled in, by field type. Integers have no
// decimals; types not listed keep the caller's value.
extern "C" void recGblGetPrec(const struct dbAddr* paddr, long* precision) {
  kv::cBoundaryVoid("recGblGetPrec", [&] {
    if (!paddr || !paddr->pfldDes || !precision) return;
    switch (paddr->pfldDes->field_type) {
      case DBF_CHAR:
      case DBF_UCHAR:
      case DBF_SHORT:
      case DBF_USHORT:
      case DBF_LONG:
      case DBF_ULONG:
        *precision = 0;
        break;
      case DBF_FLOAT:
      case DBF_DOUBLE:
        // For floating point a value from 0 to 15 stands: 3 stays 3, while 20 or -1 becomes 15.
        if (*precision < 0 || *precision > 15) *precision = 15;
        break;
      default:
        break;
    }
  });
}

namespace {

// "rec.FIELD" of an address, or "Unknown".
std::string fieldPv(const struct dbAddr* paddr) {
  if (!paddr || !paddr->precord) return "Unknown";
  std::string pv = paddr->precord->name;
  if (paddr->pfldDes && paddr->pfldDes->name) pv += std::string(".") + paddr->pfldDes->name;
  return pv;
}

std::string statusPart(long status) {
  return status ? kv::statusDescription(status) + " " : std::string();
}

// The range a field of this type can hold.
void typeRange(const struct dbAddr* paddr, epicsFloat64* upper, epicsFloat64* lower) {
  if (!paddr || !paddr->pfldDes) return;
  switch (paddr->pfldDes->field_type) {
    case DBF_CHAR:  // (the platform has these two swapped)
      *upper = 127.0;
      *lower = -128.0;
      break;
    case DBF_UCHAR:
      *upper = 255.0;
      *lower = 0.0;
      break;
    case DBF_SHORT:
      *upper = 32767.0;
      *lower = -32768.0;
      break;
    case DBF_USHORT:
    case DBF_ENUM:
      *upper = 65535.0;
      *lower = 0.0;
      break;
    case DBF_LONG:
      *upper = 2147483647.0;
      *lower = -2147483648.0;
      break;
    case DBF_ULONG:
      *upper = 4294967295.0;
      *lower = 0.0;
      break;
    // Floating-point fields get a wide fixed range for display and control, not the true limits of
    // the type.
    case DBF_FLOAT:
    case DBF_DOUBLE:
      *upper = 1e30;
      *lower = -1e30;
      break;
    default:
      break;
  }
}

}  // namespace

extern "C" void recGblDbaddrError(long status, const struct dbAddr* paddr, const char* caller) {
  kv::cBoundaryVoid("recGblDbaddrError", [&] {
    kv::reportError(statusPart(status) + "PV: " + fieldPv(paddr) + " " + (caller ? caller : ""));
  });
}

extern "C" void recGblRecSupError(long status, const struct dbAddr* paddr, const char* caller,
                                  const char* support) {
  kv::cBoundaryVoid("recGblRecSupError", [&] {
    kv::reportError(statusPart(status) + "Record Support Routine (" +
                    (support ? support : "Unknown") + ") not available for PV: " + fieldPv(paddr) +
                    " " + (caller ? caller : ""));
  });
}

extern "C" void recGblGetGraphicDouble(const struct dbAddr* paddr, struct dbr_grDouble* pgd) {
  kv::cBoundaryVoid("recGblGetGraphicDouble", [&] {
    if (pgd) typeRange(paddr, &pgd->upper_disp_limit, &pgd->lower_disp_limit);
  });
}

extern "C" void recGblGetControlDouble(const struct dbAddr* paddr, struct dbr_ctrlDouble* pcd) {
  kv::cBoundaryVoid("recGblGetControlDouble", [&] {
    if (pcd) typeRange(paddr, &pcd->upper_ctrl_limit, &pcd->lower_ctrl_limit);
  });
}

// Alarm limits do not follow from the field type, so the address is ignored and all four become
// zero.
extern "C" void recGblGetAlarmDouble(const struct dbAddr*, struct dbr_alDouble* pad) {
  kv::cBoundaryVoid("recGblGetAlarmDouble", [&] {
    if (!pad) return;
    pad->upper_alarm_limit = pad->upper_warning_limit = 0;
    pad->lower_warning_limit = pad->lower_alarm_limit = 0;
  });
}

// Acts only on a link still held as a PV name; constants and links of other types are left alone.
extern "C" void recGblTSELwasModified(struct link* plink) {
  kv::cBoundaryVoid("recGblTSELwasModified", [&] {
    if (!plink || plink->type != PV_LINK || !plink->value.pv_link.pvname) return;
    // "rec.TIME": the link reads the target's time stamp (its value is unused).
    char* time = std::strstr(plink->value.pv_link.pvname, ".TIME");
    if (!time) return;
    *time = '\0';
    plink->value.pv_link.pvlMask |= pvlOptTSELisTime;
  });
}
