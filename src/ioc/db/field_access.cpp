// Field access: dbNameToAddr, dbGet/dbPut and their locked forms, and the
// text forms the shell uses.
#include "field_access.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "dbEvent.h"
#include "host_state.h"
#include "links.h"
#include "parse_util.h"
#include "recGbl.h"
#include "scan.h"
#include "special.h"

namespace kv {
namespace {

using GetArrayInfo = long (*)(dbAddr*, long*, long*);
using PutArrayInfo = long (*)(dbAddr*, long);
using CvtDbaddr = long (*)(dbAddr*);
using Special = long (*)(dbAddr*, int);
using PutEnumStr = long (*)(const dbAddr*, const char*);
using GetEnumStrs = long (*)(const dbAddr*, dbr_enumStrs*);
using GetPrecision = long (*)(const dbAddr*, long*);
using GetEnumStr = long (*)(const dbAddr*, char*);

bool isLink(int fieldType) { return fieldType >= DBF_INLINK && fieldType <= DBF_FWDLINK; }

rset* rsetOf(const dbAddr* paddr) { return paddr->precord ? paddr->precord->rset : nullptr; }

bool isArrayField(const dbAddr* paddr) { return paddr->special == SPC_DBADDR; }

const Choices* choicesOrNull(const dbAddr* paddr, Choices* storage) {
  return fieldChoices(paddr, storage) ? storage : nullptr;
}

char* elementAt(dbAddr* paddr, long index) {
  return static_cast<char*>(paddr->pfield) + index * static_cast<long>(paddr->field_size);
}

// A string member whose size is not MAX_STRING_SIZE (NAME, DESC, ...): read
// and written through a 40-byte slot.
bool isOddString(const dbAddr* paddr) {
  return paddr->field_type == DBF_STRING && paddr->field_size != MAX_STRING_SIZE;
}

void boundedCopy(char* slot, const char* text, std::size_t maxLen) {
  std::size_t n = strnlen(text, maxLen);
  n = std::min(n, static_cast<std::size_t>(MAX_STRING_SIZE - 1));
  std::memcpy(slot, text, n);
  std::memset(slot + n, 0, MAX_STRING_SIZE - n);
}

const char* linkText(const dbAddr* paddr) {
  const DBLINK* plink = static_cast<const DBLINK*>(paddr->pfield);
  return plink->text ? plink->text : "";
}

// The text view of a string field or a link (the platform's "FIELD$"): its
// characters as a DBR_CHAR array, so text longer than a DBR_STRING holds
// reaches it on the one binary put path.
bool isTextView(const dbAddr* paddr) {
  return (paddr->field_type == DBF_STRING || isLink(paddr->field_type)) &&
         paddr->dbr_field_type == DBR_CHAR;
}

bool isCharType(short dbrType) { return dbrType == DBR_CHAR || dbrType == DBR_UCHAR; }

// The text a put carries to a link or through a text view: one DBR_STRING,
// or count characters up to the first NUL.
long textOfPut(short dbrType, const void* buffer, long count, std::string* text) {
  const char* chars = static_cast<const char*>(buffer);
  if (dbrType == DBR_STRING && count >= 1) {
    text->assign(chars, strnlen(chars, MAX_STRING_SIZE));
  } else if (isCharType(dbrType)) {
    text->assign(chars, strnlen(chars, static_cast<std::size_t>(count)));
  } else {
    return S_db_badDbrtype;
  }
  return 0;
}

// A link before iocInit: its text only (resolved at iocInit). A running
// host changes a link through dbPutField (putLinkAtRunTime), never through
// dbPut, whose caller holds only the holder's lock set.
long putLinkField(dbAddr* paddr, short dbrType, const void* buffer, long count) {
  if (host().running) return S_db_noMod;
  if (dbrType != DBR_STRING && !isTextView(paddr)) return S_db_badDbrtype;
  std::string text;
  if (long st = textOfPut(dbrType, buffer, count, &text)) return st;
  std::string error;
  if (!setLinkText(static_cast<DBLINK*>(paddr->pfield), text, paddr->field_type, paddr->precord,
                   &error)) {
    return S_db_badField;
  }
  return 0;
}

// A string field through its text view: the whole text or nothing.
long putStringText(dbAddr* paddr, short dbrType, const void* buffer, long count) {
  std::string text;
  if (long st = textOfPut(dbrType, buffer, count, &text)) return st;
  if (text.size() >= static_cast<std::size_t>(paddr->field_size)) return S_db_badField;
  char* field = static_cast<char*>(paddr->pfield);
  std::memcpy(field, text.data(), text.size());
  std::memset(field + text.size(), 0, static_cast<std::size_t>(paddr->field_size) - text.size());
  return 0;
}

// Converts n elements of dbrType at buffer into the field's type in out (out
// holds n * field_size bytes). Nothing of the record is touched.
long convertForPut(dbAddr* paddr, short dbrType, const void* buffer, long n,
                   std::vector<char>* out) {
  const long size = paddr->field_size;
  out->assign(static_cast<std::size_t>(n * size), 0);
  if (isOddString(paddr)) {
    for (long i = 0; i < n; ++i) {
      char slot[MAX_STRING_SIZE] = {};
      const char* from = static_cast<const char*>(buffer) + i * dbrElementSize(dbrType);
      if (long st = convertArray(dbrType, from, DBR_STRING, slot, 1)) return st;
      std::size_t len = strnlen(slot, MAX_STRING_SIZE - 1);
      if (len >= static_cast<std::size_t>(size)) return S_db_badField;
      std::memcpy(out->data() + i * size, slot, len);
    }
    return 0;
  }
  Choices storage;
  return convertArray(dbrType, buffer, paddr->dbr_field_type, out->data(), n, -1,
                      choicesOrNull(paddr, &storage));
}

// Menus and devices hold an index that must name a choice.
long checkChoices(const dbAddr* paddr, const std::vector<char>& values, long n) {
  Choices choices;
  if (!fieldChoices(paddr, &choices)) return 0;
  for (long i = 0; i < n; ++i) {
    epicsEnum16 v;
    std::memcpy(&v, values.data() + i * sizeof v, sizeof v);
    bool emptyDevice = paddr->field_type == DBF_DEVICE && v == 0;
    if (v >= choices.count && !emptyDevice) return S_db_badChoice;
  }
  return 0;
}

// A DBF_ENUM from a string: the record support's put_enum_str names the
// state; failing that, a decimal index below its count of strings.
long putEnumString(dbAddr* paddr, const char* text) {
  rset* prset = rsetOf(paddr);
  if (!prset || !prset->put_enum_str) return S_db_noRSET;
  if (rsetRoutine<PutEnumStr>(prset->put_enum_str)(paddr, text) == 0) return 0;
  if (prset->get_enum_strs) {
    dbr_enumStrs strs{};
    rsetRoutine<GetEnumStrs>(prset->get_enum_strs)(paddr, &strs);
    unsigned index = 0;
    int used = 0;
    if (std::sscanf(text, "%u%n", &index, &used) == 1 && text[used] == '\0' &&
        index < strs.no_str) {
      *static_cast<epicsEnum16*>(paddr->pfield) = static_cast<epicsEnum16>(index);
      return 0;
    }
  }
  recGblRecordError(S_db_badChoice, paddr->precord, text);
  return S_db_badChoice;
}

// The window a put writes: from the array's offset, wrapping at its end.
ArrayWindow putWindow(dbAddr* paddr) REQUIRES(lockSetOf(paddr->precord)) {
  if (isArrayField(paddr)) return ArrayWindow::of(paddr);
  return ArrayWindow{};
}

long storeValue(dbAddr* paddr, short dbrType, const void* buffer, long count)
    REQUIRES(lockSetOf(paddr->precord)) {
  if (isLink(paddr->field_type)) return putLinkField(paddr, dbrType, buffer, count);
  if (isTextView(paddr)) return putStringText(paddr, dbrType, buffer, count);
  if (paddr->field_type == DBF_ENUM && paddr->no_elements <= 1 && dbrType == DBR_STRING &&
      count > 0) {
    char text[MAX_STRING_SIZE] = {};
    std::strncpy(text, static_cast<const char*>(buffer), MAX_STRING_SIZE - 1);
    return putEnumString(paddr, text);
  }
  if (paddr->dbr_field_type < DBR_STRING || paddr->dbr_field_type > DBR_ENUM) {
    return S_db_badDbrtype;
  }
  const ArrayWindow window = putWindow(paddr);
  const long n = std::min(count, isArrayField(paddr) ? paddr->no_elements : 1L);
  // Elements that land in one stretch of the field are converted straight
  // into it: the converter changes nothing when it fails. Strings of odd
  // size, devices and wrapping arrays go through a staging copy.
  if (!isOddString(paddr) && paddr->field_type != DBF_DEVICE &&
      window.offset + n <= window.capacity) {
    Choices storage;
    char* dst = elementAt(paddr, window.offset);
    if (long st = convertArray(dbrType, buffer, paddr->dbr_field_type, dst, n, -1,
                               choicesOrNull(paddr, &storage))) {
      return st;
    }
    if (paddr->dbr_field_type == DBR_STRING) {
      for (long i = 0; i < n; ++i) dst[(i + 1) * MAX_STRING_SIZE - 1] = '\0';
    }
  } else {
    std::vector<char> values;
    if (long st = convertForPut(paddr, dbrType, buffer, n, &values)) return st;
    if (long st = checkChoices(paddr, values, n)) return st;
    const long size = paddr->field_size;
    window.stretches(n, [&](long at, long from, long len) {
      std::memcpy(elementAt(paddr, at), values.data() + from * size,
                  static_cast<std::size_t>(len * size));
      return 0L;
    });
  }
  if (isArrayField(paddr)) {
    rset* prset = rsetOf(paddr);
    if (prset && prset->put_array_info) {
      return rsetRoutine<PutArrayInfo>(prset->put_array_info)(paddr, n);
    }
  }
  return 0;
}

// special(paddr, after) of the record support for SPC_MOD and the other
// record-support specials (>= SPC_MOD).
long callSpecial(dbAddr* paddr, int after) {
  rset* prset = rsetOf(paddr);
  if (!prset || !prset->special) return S_db_noSupport;
  return rsetRoutine<Special>(prset->special)(paddr, after);
}

// The record type's VAL field (for an array, the buffer VAL resolves to).
bool isValueField(const dbAddr* paddr) {
  const dbFldDes* f = paddr->pfldDes;
  const dbRecordType* t = f ? f->pdbRecordType : nullptr;
  return t && t->pvalFldDes == f;
}

bool isValueFieldProcessedOnPut(const dbAddr* paddr) {
  return isValueField(paddr) && paddr->pfldDes->process_passive;
}

bool isWritable(const dbAddr* paddr) {
  return paddr->special != SPC_NOMOD && paddr->field_type != DBF_NOACCESS;
}

// The text elements as the binary put they stand for, converted once, here:
// elements of the field's request type (menu and device choices by name or
// index), a DBR_STRING for a DBF_ENUM (its record support names the
// states), and for a string field or a link its characters through the
// field's text view.
struct TextPut {
  dbAddr addr{};
  short dbrType = DBR_CHAR;
  std::vector<char> data;
  long count = 0;
};

long textToBinary(const dbAddr* paddr, const std::vector<std::string>& texts, TextPut* out) {
  if (texts.empty()) return S_db_errArg;
  if (!isWritable(paddr)) return S_db_noMod;
  out->addr = *paddr;
  const bool scalarString = paddr->field_type == DBF_STRING && !isArrayField(paddr);
  if (isLink(paddr->field_type) || scalarString) {
    if (isLink(paddr->field_type) && texts.size() != 1) return S_db_errArg;
    const std::string& text = texts[0];
    out->addr.dbr_field_type = DBR_CHAR;
    out->addr.no_elements = static_cast<long>(text.size()) + 1;
    out->dbrType = DBR_CHAR;
    out->data.assign(text.c_str(), text.c_str() + text.size() + 1);
    out->count = out->addr.no_elements;
    return 0;
  }
  const bool enumText = paddr->field_type == DBF_ENUM && paddr->no_elements <= 1;
  const short type = enumText ? short{DBR_STRING} : paddr->dbr_field_type;
  const int size = dbrElementSize(type);
  if (size == 0) return S_db_badDbrtype;
  const long n = std::min(static_cast<long>(texts.size()),
                          isArrayField(paddr) ? std::max(paddr->no_elements, 1L) : 1L);
  out->dbrType = type;
  out->count = n;
  out->data.assign(static_cast<std::size_t>(n * size), 0);
  Choices storage;
  const Choices* choices = choicesOrNull(paddr, &storage);
  for (long i = 0; i < n; ++i) {
    const std::string& text = texts[i];
    char* dst = out->data.data() + i * size;
    if (enumText) {
      std::strncpy(dst, text.c_str(), MAX_STRING_SIZE - 1);
    } else if (type == DBR_STRING) {
      if (text.size() >= static_cast<std::size_t>(size)) return S_db_badField;
      std::memcpy(dst, text.c_str(), text.size());
    } else if (long st = valueFromString(text, type, dst, choices)) {
      return st;
    }
  }
  return 0;
}

}  // namespace

namespace {

// dbPut's rules around the write itself (store): SPC_NOMOD and NOACCESS
// refused, special() around the record-support specials, the scan lists
// around SPC_SCAN, UDF after a write of VAL, the field's value event.
template <class Store>
long putRules(dbAddr* paddr, Store&& store) REQUIRES(lockSetOf(paddr->precord)) {
  if (!isWritable(paddr)) return S_db_noMod;
  lockRecord* r = hostRecord(paddr->precord);
  const short special = paddr->special;
  const bool rescan = special == SPC_SCAN && r && host().running;
  if (special >= SPC_MOD) {
    if (long st = callSpecial(paddr, 0)) return st;
  }
  if (rescan) scanDeleteRecord(r);
  long status = store();
  if (rescan) scanAddRecord(r);
  if (status) return status;
  if (isValueField(paddr)) paddr->precord->udf = FALSE;
  if (special >= SPC_MOD) status = callSpecial(paddr, 1);
  if (!isValueFieldProcessedOnPut(paddr)) {
    db_post_events(paddr->precord, paddr->pfield, DBE_VALUE | DBE_LOG);
  }
  return status;
}

// dbPutField's rules around putRules: DISP, then processing.
template <class Store>
long putFieldRules(dbAddr* paddr, Store&& store) REQUIRES(lockSetOf(paddr->precord)) {
  dbCommon* prec = paddr->precord;
  if (prec->disp && paddr->pfield != static_cast<void*>(&prec->disp)) return S_db_putDisabled;
  long status = putRules(paddr, store);
  if (status) return status;
  const bool isProc = paddr->pfield == static_cast<void*>(&prec->proc);
  if (isProc || (paddr->pfldDes && paddr->pfldDes->process_passive)) {
    status = scanPassive(paddr->precord, ScanCause::kClientPut, isProc);
  }
  return status;
}

long checkPut(const dbAddr* paddr, short dbrType, const void* pbuffer, long nRequest) {
  if (!paddr || !paddr->precord || !paddr->pfield) return S_db_errArg;
  if (!pbuffer || nRequest < 0) return S_db_errArg;
  if (dbrType < DBR_STRING || dbrType > DBR_ENUM) return S_db_badDbrtype;
  return 0;
}

bool changesLinkAtRunTime(const dbAddr* paddr) {
  return paddr && isLink(paddr->field_type) && host().running;
}

// A link of a running record: not while it is active, and with the lock
// sets the change needs (LinkChange) rather than the holder's alone.
long putLinkAtRunTime(dbAddr* paddr, short dbrType, const void* buffer, long count) {
  if (long st = checkPut(paddr, dbrType, buffer, count)) return st;
  if (dbrType != DBR_STRING && !isTextView(paddr)) return S_db_badDbrtype;
  std::string text;
  if (long st = textOfPut(dbrType, buffer, count, &text)) return st;
  LinkChange change(paddr, text);
  if (long st = change.status()) return st;
  assertLockSetHeld(paddr->precord);  // the holder's, held by the change
  if (paddr->precord->pact) return S_db_putDisabled;
  return putFieldRules(paddr, [&] { return change.apply(); });
}

// dbPutField: takes the lock set(s) itself.
long putFieldLocking(dbAddr* paddr, short dbrType, const void* pbuffer, long nRequest) {
  if (changesLinkAtRunTime(paddr)) return putLinkAtRunTime(paddr, dbrType, pbuffer, nRequest);
  if (!paddr) return S_db_errArg;
  LockSetGuard guard(paddr->precord);
  return putField(paddr, dbrType, pbuffer, nRequest);
}

}  // namespace

long putValue(dbAddr* paddr, short dbrType, const void* pbuffer, long nRequest) {
  if (long st = checkPut(paddr, dbrType, pbuffer, nRequest)) return st;
  return putRules(paddr, [&] {
    assertLockSetHeld(paddr->precord);  // putRules runs the write under it
    return storeValue(paddr, dbrType, pbuffer, nRequest);
  });
}

long putField(dbAddr* paddr, short dbrType, const void* pbuffer, long nRequest) {
  if (long st = checkPut(paddr, dbrType, pbuffer, nRequest)) return st;
  return putFieldRules(paddr, [&] {
    assertLockSetHeld(paddr->precord);  // putFieldRules runs the write under it
    return storeValue(paddr, dbrType, pbuffer, nRequest);
  });
}

short dbrTypeOfField(int fieldType) {
  if (fieldType >= DBF_STRING && fieldType <= DBF_ENUM) return static_cast<short>(fieldType);
  if (fieldType == DBF_MENU || fieldType == DBF_DEVICE) return DBR_ENUM;
  if (isLink(fieldType)) return DBR_STRING;
  return DBR_NOACCESS;
}

bool supportPrecision(const dbAddr* paddr, long* precision) {
  if (paddr->dbr_field_type != DBR_FLOAT && paddr->dbr_field_type != DBR_DOUBLE) return false;
  rset* prset = rsetOf(paddr);
  if (!prset || !prset->get_precision) return false;
  rsetRoutine<GetPrecision>(prset->get_precision)(paddr, precision);
  return true;
}

int textPrecision(const dbAddr* paddr) {
  long precision = -1;
  if (!supportPrecision(paddr, &precision) || precision < 0) return -1;
  return static_cast<int>(std::min(precision, 17L));
}

bool fieldChoices(const dbAddr* paddr, Choices* out) {
  if (paddr->field_type == DBF_MENU && paddr->pfldDes && paddr->pfldDes->ftPvt) {
    const dbMenu* m = static_cast<const dbMenu*>(paddr->pfldDes->ftPvt);
    out->strings = m->papChoiceValue;
    out->count = m->nChoice;
    return true;
  }
  if (paddr->field_type == DBF_DEVICE) {
    lockRecord* r = hostRecord(paddr->precord);
    if (!r) return false;
    *out = r->type->deviceChoices;
    return true;
  }
  return false;
}

ArrayWindow ArrayWindow::of(dbAddr* paddr) {
  long n = 0, offset = 0;
  arrayInfo(paddr, &n, &offset);
  ArrayWindow w;
  w.capacity = std::max(paddr->no_elements, 1L);
  w.offset = offset < 0 || offset >= w.capacity ? 0 : offset;
  w.count = std::clamp(n, 0L, w.capacity);
  return w;
}

void arrayInfo(dbAddr* paddr, long* nElements, long* offset) {
  *nElements = paddr->no_elements;
  *offset = 0;
  if (!isArrayField(paddr)) return;
  rset* prset = rsetOf(paddr);
  if (prset && prset->get_array_info) {
    rsetRoutine<GetArrayInfo>(prset->get_array_info)(paddr, nElements, offset);
  }
}

long nameToAddr(const std::string& pv, dbAddr* paddr) {
  Host& h = host();
  std::size_t dot = pv.find('.');
  std::string recordName = pv.substr(0, dot);
  std::string fieldName = dot == std::string::npos ? "VAL" : pv.substr(dot + 1);
  auto it = h.recordByName.find(recordName);
  if (it == h.recordByName.end()) return S_db_notFound;
  const dbFldDes* f = it->second->type->field(fieldName);
  if (!f) return S_db_notFound;
  return fieldAddr(it->second, f, paddr);
}

long fieldAddr(lockRecord* r, const dbFldDes* f, dbAddr* paddr) {
  if (f->special != SPC_DBADDR) return fieldAddrLocked(r, f, paddr);  // nothing to read
  // cvt_dbaddr reads fields (an array's count) that processing writes.
  LockSetGuard guard(r->precord);
  return fieldAddrLocked(r, f, paddr);
}

long fieldAddrLocked(lockRecord* r, const dbFldDes* f, dbAddr* paddr) {
  dbAddr a{};
  a.precord = r->precord;
  a.pfield = reinterpret_cast<char*>(r->precord) + f->offset;
  a.pfldDes = const_cast<dbFldDes*>(f);
  a.no_elements = 1;
  a.field_type = static_cast<short>(f->field_type);
  a.field_size = static_cast<short>(f->size);
  a.special = f->special;
  a.dbr_field_type = dbrTypeOfField(f->field_type);
  *paddr = a;
  rset* prset = r->precord->rset;
  if (f->special == SPC_DBADDR && prset && prset->cvt_dbaddr) {
    return rsetRoutine<CvtDbaddr>(prset->cvt_dbaddr)(paddr);
  }
  return 0;
}

// A client or a link that reads such a field keeps reading it: its error
// line is printed once per field, its status is returned every time.
// requires: lock set held.
namespace {
bool firstEnumStringFailure(const dbAddr* paddr) {
  lockRecord* r = hostRecord(paddr->precord);
  if (!r) return true;
  auto& reported = r->enumStringReported;
  if (std::find(reported.begin(), reported.end(), paddr->pfldDes) != reported.end()) return false;
  reported.push_back(paddr->pfldDes);
  return true;
}
}  // namespace

// A DBF_ENUM value as a string comes from the record support's
// get_enum_str; a record type without it has no strings, and the read fails
// as in the platform rather than answering the number.
long enumString(dbAddr* paddr, void* pbuffer, long* nRequest) {
  rset* prset = rsetOf(paddr);
  if (!prset || !prset->get_enum_str) {
    if (firstEnumStringFailure(paddr)) {
      reportError(std::string("dbGet: ") + paddr->precord->name + "." +
                  (paddr->pfldDes ? paddr->pfldDes->name : "?") +
                  ": a DBF_ENUM value has no string: " + statusText(S_db_noRSET) +
                  " (get_enum_str)");
    }
    return S_db_noRSET;
  }
  char* text = static_cast<char*>(pbuffer);
  std::memset(text, 0, MAX_STRING_SIZE);
  if (long st = rsetRoutine<GetEnumStr>(prset->get_enum_str)(paddr, text)) return st;
  text[MAX_STRING_SIZE - 1] = '\0';
  if (nRequest) *nRequest = 1;
  return 0;
}

long getValue(dbAddr* paddr, short dbrType, void* pbuffer, long* nRequest) {
  if (!paddr || !paddr->pfield || !pbuffer) return S_db_errArg;
  if (dbrType < DBR_STRING || dbrType > DBR_ENUM) return S_db_badDbrtype;
  const long wanted = nRequest ? *nRequest : 1;
  if (wanted < 1) {
    if (nRequest) *nRequest = 0;
    return 0;
  }
  if (paddr->field_type == DBF_ENUM && dbrType == DBR_STRING) {
    return enumString(paddr, pbuffer, nRequest);
  }
  const short sft = paddr->dbr_field_type;
  // The common case of a link: one element of the field's own type.
  if (sft == dbrType && !isArrayField(paddr) && sft != DBR_STRING) {
    std::memcpy(pbuffer, paddr->pfield, static_cast<std::size_t>(paddr->field_size));
    if (nRequest) *nRequest = 1;
    return 0;
  }
  if (isLink(paddr->field_type) || isOddString(paddr)) {
    char slot[MAX_STRING_SIZE];
    if (isLink(paddr->field_type)) {
      boundedCopy(slot, linkText(paddr), MAX_STRING_SIZE);
    } else {
      boundedCopy(slot, static_cast<const char*>(paddr->pfield), paddr->field_size);
    }
    if (long st = convertArray(DBR_STRING, slot, dbrType, pbuffer, 1)) return st;
    if (nRequest) *nRequest = 1;
    return 0;
  }
  if (sft < DBR_STRING || sft > DBR_ENUM) return S_db_badDbrtype;

  const ArrayWindow window = ArrayWindow::of(paddr);
  const long n = std::min(window.count, wanted);
  const int dstSize = dbrElementSize(dbrType);
  char* dst = static_cast<char*>(pbuffer);
  Choices storage;
  const Choices* choices = sft == dbrType ? nullptr : choicesOrNull(paddr, &storage);
  const int precision = dbrType == DBR_STRING && sft != dbrType ? textPrecision(paddr) : -1;
  long st = window.stretches(n, [&](long at, long to, long len) {
    if (sft == dbrType) {
      std::memcpy(dst + to * dstSize, elementAt(paddr, at),
                  static_cast<std::size_t>(len * paddr->field_size));
      return 0L;
    }
    return convertArray(sft, elementAt(paddr, at), dbrType, dst + to * dstSize, len, precision,
                        choices);
  });
  if (st) return st;
  if (nRequest) *nRequest = n;
  return 0;
}

long getText(dbAddr* paddr, std::vector<std::string>* elements) {
  elements->clear();
  if (isLink(paddr->field_type)) {
    elements->push_back(linkText(paddr));
    return 0;
  }
  const short sft = paddr->dbr_field_type;
  if (sft < DBR_STRING || sft > DBR_ENUM) return S_db_badDbrtype;
  const ArrayWindow window = ArrayWindow::of(paddr);
  Choices storage;
  const Choices* choices = choicesOrNull(paddr, &storage);
  const int precision = textPrecision(paddr);
  if (paddr->field_type == DBF_ENUM && paddr->no_elements <= 1 && rsetOf(paddr) &&
      rsetOf(paddr)->get_enum_str) {
    char text[MAX_STRING_SIZE];
    if (long st = enumString(paddr, text, nullptr)) return st;
    elements->push_back(text);
    return 0;
  }
  for (long i = 0; i < window.count; ++i) {
    const char* p = elementAt(paddr, window.at(i));
    if (sft == DBR_STRING) {
      elements->emplace_back(p, strnlen(p, static_cast<std::size_t>(paddr->field_size)));
    } else {
      elements->push_back(valueToString(sft, p, precision, choices));
    }
  }
  return 0;
}

// --- the C++ face ------------------------------------------------------------

Status pvError(long status, const std::string& pv) {
  return Status::Error(status, dbd::shownName(pv) + ": " + statusText(status));
}

Status getFieldText(const std::string& pv, std::vector<std::string>* elements) {
  dbAddr a;
  if (long st = nameToAddr(pv, &a)) return pvError(st, pv);
  LockSetGuard guard(a.precord);
  if (long st = getText(&a, elements)) return pvError(st, pv);
  return Status::Ok();
}

Status putFieldText(const std::string& pv, const std::vector<std::string>& elements) {
  dbAddr a;
  if (long st = nameToAddr(pv, &a)) return pvError(st, pv);
  // A write may bring an array's count back up to what its buffer holds, as
  // a client's may.
  if (isArrayField(&a)) a.no_elements = fieldCapacity(a);
  TextPut put;
  long st = textToBinary(&a, elements, &put);
  if (!st) st = putFieldLocking(&put.addr, put.dbrType, put.data.data(), put.count);
  if (st) return pvError(st, pv);
  return Status::Ok();
}

Status putValueText(const std::string& pv, const std::vector<std::string>& elements) {
  dbAddr a;
  if (long st = nameToAddr(pv, &a)) return Status::Error(st, pv + ": " + statusText(st));
  LockSetGuard guard(a.precord);
  TextPut put;
  long st = textToBinary(&a, elements, &put);
  assertLockSetHeld(put.addr.precord);  // a field of a's record
  if (!st) st = putValue(&put.addr, put.dbrType, put.data.data(), put.count);
  if (st) return Status::Error(st, pv + ": " + statusText(st));
  return Status::Ok();
}

}  // namespace kv

// --- the platform's C routines -------------------------------------------------

extern "C" long dbNameToAddr(const char* pname, DBADDR* paddr) {
  return kv::cBoundary("dbNameToAddr", long{S_db_notFound}, [&] {
    if (!pname || !paddr) return long{S_db_errArg};
    return kv::nameToAddr(pname, paddr);
  });
}

extern "C" int dbGetFieldIndex(const struct dbAddr* paddr) {
  return kv::cBoundary("dbGetFieldIndex", -1, [&] {
    return paddr && paddr->pfldDes ? int{paddr->pfldDes->indRecordType} : -1;
  });
}

extern "C" long dbGet(DBADDR* paddr, short dbrType, void* pbuffer, long* options, long* nRequest,
                      void* /*pfl*/) {
  return kv::cBoundary("dbGet", long{S_db_errArg}, [&] {
    if (options) *options = 0;              // no option blocks are delivered
    kv::assertLockSetHeld(paddr->precord);  // the caller's, as the platform requires
    return kv::getValue(paddr, dbrType, pbuffer, nRequest);
  });
}

extern "C" long dbGetField(DBADDR* paddr, short dbrType, void* pbuffer, long* options,
                           long* nRequest, void* /*pfl*/) {
  return kv::cBoundary("dbGetField", long{S_db_errArg}, [&] {
    if (!paddr) return long{S_db_errArg};
    if (options) *options = 0;
    kv::LockSetGuard guard(paddr->precord);
    return kv::getValue(paddr, dbrType, pbuffer, nRequest);
  });
}

extern "C" long dbPut(DBADDR* paddr, short dbrType, const void* pbuffer, long nRequest) {
  return kv::cBoundary("dbPut", long{S_db_errArg}, [&] {
    kv::assertLockSetHeld(paddr->precord);  // the caller's
    return kv::putValue(paddr, dbrType, pbuffer, nRequest);
  });
}

extern "C" long dbPutField(DBADDR* paddr, short dbrType, const void* pbuffer, long nRequest) {
  return kv::cBoundary("dbPutField", long{S_db_errArg},
                       [&] { return kv::putFieldLocking(paddr, dbrType, pbuffer, nRequest); });
}
