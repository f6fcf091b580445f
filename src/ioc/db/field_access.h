// Field access inside the host: addresses, get and put with conversion, the
// put rules (DISP, specials, processing), and field text for the shell.
#pragma once

#include <string>
#include <vector>

#include "convert.h"
#include "dbAccess.h"
#include "host.h"

struct dbCommon;
struct lockRecord;

namespace kv {

// Fills *paddr for "rec.FIELD" ("rec" alone means rec.VAL); for an
// SPC_DBADDR field the record support's cvt_dbaddr completes it once the
// record has its support (iocInit). S_db_notFound for an unknown record or
// field.
long nameToAddr(const std::string& pv, dbAddr* paddr);
// nameToAddr for a field of a record already found.
long fieldAddr(lockRecord* r, const dbFldDes* f, dbAddr* paddr);
// fieldAddr for a caller that holds the record's lock set (one lock for
// many fields of a record). requires: r's lock set held (lockRecord is
// opaque here, so the analysis cannot be told).
long fieldAddrLocked(lockRecord* r, const dbFldDes* f, dbAddr* paddr);

// The request type a field type is read and written as: itself for
// DBF_STRING..DBF_ENUM, DBR_ENUM for menus and devices, DBR_STRING (the
// link's text) for links, DBR_NOACCESS otherwise.
short dbrTypeOfField(int fieldType);

// Where a field's elements lie: `count` valid elements from `offset`,
// wrapping at `capacity`. get_array_info's answer made safe: an offset
// outside the buffer counts from 0, the count is within 0..capacity.
struct ArrayWindow {
  long capacity = 1;
  long offset = 0;
  long count = 1;

  static ArrayWindow of(dbAddr* paddr) REQUIRES(lockSetOf(paddr->precord));
  // The field index of the window's i-th element.
  long at(long i) const { return (offset + i) % capacity; }
  // The first n elements of the window as at most two stretches: calls
  // fn(fieldIndex, windowIndex, length) for each, and stops at (and returns)
  // a non-zero result.
  template <class F>
  long stretches(long n, F&& fn) const {
    const long first = n < capacity - offset ? n : capacity - offset;
    if (first > 0) {
      if (long st = fn(offset, 0L, first)) return st;
    }
    return n > first ? fn(0L, first, n - first) : 0;
  }
};

// dbGet: converts up to *nRequest elements into pbuffer and sets *nRequest
// to the number delivered.
long getValue(dbAddr* paddr, short dbrType, void* pbuffer, long* nRequest)
    REQUIRES(lockSetOf(paddr->precord));

// dbPut: SPC_NOMOD and NOACCESS refused, special() around SPC_MOD fields,
// conversion (nothing changes on failure), put_array_info for arrays, then
// the field's value event.
long putValue(dbAddr* paddr, short dbrType, const void* pbuffer, long nRequest)
    REQUIRES(lockSetOf(paddr->precord));

// dbPutField: refused while DISP is set (except DISP itself); after the put,
// a write to PROC or to a pp(TRUE) field of a Passive record processes it
// (or sets RPRO while it is active). A link of a running record changes
// through the C dbPutField only, which takes the lock sets the change needs
// itself (LinkChange).
long putField(dbAddr* paddr, short dbrType, const void* pbuffer, long nRequest)
    REQUIRES(lockSetOf(paddr->precord));

// The field as text, one string per valid element; string fields and links
// as their full text.
long getText(dbAddr* paddr, std::vector<std::string>* elements) REQUIRES(lockSetOf(paddr->precord));

}  // namespace kv
