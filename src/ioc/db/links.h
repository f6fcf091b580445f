// Links inside the host: the text form, and what DB and CA links keep in
// pv_link.pvt.
#pragma once

#include <atomic>
#include <string>

#include "dbAccess.h"

struct dbCommon;

namespace kv {

// pv_link.pvt of a DB_LINK: the target, resolved once at iocInit. Gets and
// puts through the link use it as is: no lookup, no allocation, no lock (the
// holder's lock set, which the target shares, is already held).
struct DbLinkPvt {
  dbAddr addr;
};

// pv_link.pvt of a CA_LINK: a target outside this host (or named with CA).
// Disconnected until a Channel Access client connects it.
struct CaLinkPvt {
  std::string pvname;
  std::atomic<bool> connected{false};
};

// Parses the text of a link field (fieldType DBF_INLINK/OUTLINK/FWDLINK) and
// replaces *plink with it. On error *plink is unchanged and *error says what.
//   ""  or a number       CONSTANT, constantStr = the text
//   "@text"               INST_IO, instio.string = text after '@'
//   "rec[.FIELD] opts"    PV_LINK, pvname "rec[.FIELD]", options in pvlMask:
//                         NPP PP CA CP CPP NMS MS MSI MSS (CP/CPP input only)
bool setLinkText(DBLINK* plink, const std::string& text, int fieldType, dbCommon* holder,
                 std::string* error);

// Frees what the host allocated for a link; leaves it zeroed.
void freeLink(DBLINK* plink);

// At iocInit, after init_record pass 0: every PV_LINK becomes a DB_LINK when
// its record is in this host (and CA, CP, CPP are not given), else a CA_LINK.
// A target record without the named field is reported; its link stays a
// disconnected CA_LINK.
void resolveLinks();

}  // namespace kv
