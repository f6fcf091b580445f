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

// Precision for floating values shown as text: the record support's, else
// the shortest text that reads back the same value.
int precisionOf(dbAddr* paddr) {
  if (paddr->dbr_field_type != DBR_FLOAT && paddr->dbr_field_type != DBR_DOUBLE) return -1;
  rset* prset = rsetOf(paddr);
  if (!prset || !prset->get_precision) return -1;
  long precision = -1;
  rsetRoutine<GetPrecision>(prset->get_precision)(paddr, &precision);
  return precision < 0 ? -1 : static_cast<int>(std::min(precision, 17L));
}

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

// What a put writes: binary elements of a request type, or text elements.
struct PutSource {
  short dbrType = DBR_STRING;
  const void* buffer = nullptr;
  long count = 0;
  const std::vector<std::string>* texts = nullptr;

  long elements() const { return texts ? static_cast<long>(texts->size()) : count; }
};

long putLinkField(dbAddr* paddr, const PutSource& src) {
  // Lock sets and scan lists are built from the links at iocInit; a running
  // host keeps its links.
  if (host().running) return S_db_noMod;
  std::string text;
  if (src.texts) {
    if (src.texts->size() != 1) return S_db_errArg;
    text = (*src.texts)[0];
  } else {
    if (src.dbrType != DBR_STRING || src.count < 1) return S_db_badDbrtype;
    text.assign(static_cast<const char*>(src.buffer),
                strnlen(static_cast<const char*>(src.buffer), MAX_STRING_SIZE));
  }
  std::string error;
  if (!setLinkText(static_cast<DBLINK*>(paddr->pfield), text, paddr->field_type, paddr->precord,
                   &error)) {
    return S_db_badField;
  }
  return 0;
}

// Converts src into n elements of the field's type in out (out holds n *
// field_size bytes). Nothing of the record is touched.
long convertForPut(dbAddr* paddr, const PutSource& src, long n, std::vector<char>* out) {
  const short dft = paddr->dbr_field_type;
  const long size = paddr->field_size;
  out->assign(static_cast<std::size_t>(n * size), 0);
  Choices storage;
  const Choices* choices = choicesOrNull(paddr, &storage);
  for (long i = 0; i < n && src.texts; ++i) {
    const std::string& text = (*src.texts)[i];
    char* dst = out->data() + i * size;
    if (dft == DBR_STRING) {
      if (text.size() >= static_cast<std::size_t>(size)) return S_db_badField;
      std::memcpy(dst, text.c_str(), text.size());
    } else if (long st = valueFromString(text, dft, dst, choices)) {
      return st;
    }
  }
  if (src.texts) return 0;
  if (isOddString(paddr)) {
    for (long i = 0; i < n; ++i) {
      char slot[MAX_STRING_SIZE] = {};
      const char* from = static_cast<const char*>(src.buffer) + i * dbrElementSize(src.dbrType);
      if (long st = convertArray(src.dbrType, from, DBR_STRING, slot, 1)) return st;
      std::size_t len = strnlen(slot, MAX_STRING_SIZE - 1);
      if (len >= static_cast<std::size_t>(size)) return S_db_badField;
      std::memcpy(out->data() + i * size, slot, len);
    }
    return 0;
  }
  return convertArray(src.dbrType, src.buffer, dft, out->data(), n, -1, choices);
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

// Writes the converted elements at the array's offset, wrapping at its end.
void storeElements(dbAddr* paddr, const std::vector<char>& values, long n, long offset) {
  const long size = paddr->field_size;
  const long capacity = std::max(paddr->no_elements, 1L);
  long first = std::min(n, capacity - offset);
  std::memcpy(elementAt(paddr, offset), values.data(), static_cast<std::size_t>(first * size));
  if (first < n) {
    std::memcpy(elementAt(paddr, 0), values.data() + first * size,
                static_cast<std::size_t>((n - first) * size));
  }
}

// Binary elements that land in one stretch of the field are converted
// straight into it: the converter changes nothing when it fails. Text,
// strings of odd size, devices and wrapping arrays go through a staging copy.
bool convertsInPlace(const dbAddr* paddr, const PutSource& src, long n, long offset) {
  return !src.texts && !isOddString(paddr) && paddr->field_type != DBF_DEVICE &&
         offset + n <= std::max(paddr->no_elements, 1L);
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

long storeValue(dbAddr* paddr, const PutSource& src) {
  if (isLink(paddr->field_type)) return putLinkField(paddr, src);
  if (paddr->field_type == DBF_ENUM && paddr->no_elements <= 1 &&
      (src.texts || src.dbrType == DBR_STRING) && src.elements() > 0) {
    char text[MAX_STRING_SIZE] = {};
    const char* from = src.texts ? (*src.texts)[0].c_str() : static_cast<const char*>(src.buffer);
    std::strncpy(text, from, MAX_STRING_SIZE - 1);
    return putEnumString(paddr, text);
  }
  if (paddr->dbr_field_type < DBR_STRING || paddr->dbr_field_type > DBR_ENUM) {
    return S_db_badDbrtype;
  }
  const bool array = isArrayField(paddr);
  const long capacity = array ? paddr->no_elements : 1;
  long offset = 0;
  if (array) {
    long valid = capacity;
    arrayInfo(paddr, &valid, &offset);
    if (offset < 0 || offset >= std::max(capacity, 1L)) offset = 0;
  }
  const long n = std::min(src.elements(), capacity);
  if (convertsInPlace(paddr, src, n, offset)) {
    Choices storage;
    const Choices* choices = choicesOrNull(paddr, &storage);
    char* dst = elementAt(paddr, offset);
    if (long st =
            convertArray(src.dbrType, src.buffer, paddr->dbr_field_type, dst, n, -1, choices)) {
      return st;
    }
    if (paddr->dbr_field_type == DBR_STRING) {
      for (long i = 0; i < n; ++i) dst[(i + 1) * MAX_STRING_SIZE - 1] = '\0';
    }
  } else {
    std::vector<char> values;
    if (long st = convertForPut(paddr, src, n, &values)) return st;
    if (long st = checkChoices(paddr, values, n)) return st;
    if (n > 0) storeElements(paddr, values, n, offset);
  }
  if (array) {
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

long putValueFrom(dbAddr* paddr, const PutSource& src) {
  if (!paddr || !paddr->precord || !paddr->pfield) return S_db_errArg;
  if (src.texts ? src.texts->empty() : (!src.buffer || src.count < 0)) return S_db_errArg;
  if (!src.texts && (src.dbrType < DBR_STRING || src.dbrType > DBR_ENUM)) return S_db_badDbrtype;
  if (paddr->special == SPC_NOMOD || paddr->field_type == DBF_NOACCESS) return S_db_noMod;
  lockRecord* r = hostRecord(paddr->precord);
  const short special = paddr->special;
  const bool rescan = special == SPC_SCAN && r && host().running;
  if (special >= SPC_MOD) {
    if (long st = callSpecial(paddr, 0)) return st;
  }
  if (rescan) scanDeleteRecord(r);
  long status = storeValue(paddr, src);
  if (rescan) scanAddRecord(r);
  if (status) return status;
  if (isValueField(paddr)) paddr->precord->udf = FALSE;
  if (special >= SPC_MOD) status = callSpecial(paddr, 1);
  if (!isValueFieldProcessedOnPut(paddr)) {
    db_post_events(paddr->precord, paddr->pfield, DBE_VALUE | DBE_LOG);
  }
  return status;
}

long putFieldFrom(dbAddr* paddr, const PutSource& src) {
  if (!paddr || !paddr->precord) return S_db_errArg;
  dbCommon* prec = paddr->precord;
  if (prec->disp && paddr->pfield != static_cast<void*>(&prec->disp)) return S_db_putDisabled;
  long status = putValueFrom(paddr, src);
  if (status) return status;
  const bool isProc = paddr->pfield == static_cast<void*>(&prec->proc);
  const bool passivePp = paddr->pfldDes && paddr->pfldDes->process_passive && prec->scan == 0;
  if (isProc || passivePp) {
    if (prec->pact) {
      prec->rpro = TRUE;
    } else {
      prec->putf = TRUE;
      status = dbProcess(prec);
    }
  }
  return status;
}

}  // namespace

short dbrTypeOfField(int fieldType) {
  if (fieldType >= DBF_STRING && fieldType <= DBF_ENUM) return static_cast<short>(fieldType);
  if (fieldType == DBF_MENU || fieldType == DBF_DEVICE) return DBR_ENUM;
  if (isLink(fieldType)) return DBR_STRING;
  return DBR_NOACCESS;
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
    // cvt_dbaddr reads fields (an array's count) that processing writes.
    LockSetGuard guard(r->precord);
    return rsetRoutine<CvtDbaddr>(prset->cvt_dbaddr)(paddr);
  }
  return 0;
}

// A DBF_ENUM value as a string comes from the record support's
// get_enum_str; a record type without it has no strings, and the read fails
// as in the platform rather than answering the number.
long enumString(dbAddr* paddr, void* pbuffer, long* nRequest) {
  rset* prset = rsetOf(paddr);
  if (!prset || !prset->get_enum_str) {
    reportError(std::string("dbGet: ") + paddr->precord->name + "." +
                (paddr->pfldDes ? paddr->pfldDes->name : "?") +
                ": a DBF_ENUM value has no string: " + statusText(S_db_noRSET) + " (get_enum_str)");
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

  long n = 0, offset = 0;
  arrayInfo(paddr, &n, &offset);
  const long capacity = std::max(paddr->no_elements, 1L);
  if (offset < 0 || offset >= capacity) offset = 0;
  n = std::max(0L, std::min({n, wanted, capacity}));
  const long first = std::min(n, capacity - offset);
  const int dstSize = dbrElementSize(dbrType);
  char* dst = static_cast<char*>(pbuffer);
  if (sft == dbrType) {
    std::memcpy(dst, elementAt(paddr, offset), static_cast<std::size_t>(first * paddr->field_size));
    std::memcpy(dst + first * dstSize, elementAt(paddr, 0),
                static_cast<std::size_t>((n - first) * paddr->field_size));
  } else {
    Choices storage;
    const Choices* choices = choicesOrNull(paddr, &storage);
    const int precision = dbrType == DBR_STRING ? precisionOf(paddr) : -1;
    long st = convertArray(sft, elementAt(paddr, offset), dbrType, dst, first, precision, choices);
    if (!st && first < n) {
      st = convertArray(sft, elementAt(paddr, 0), dbrType, dst + first * dstSize, n - first,
                        precision, choices);
    }
    if (st) return st;
  }
  if (nRequest) *nRequest = n;
  return 0;
}

long putValue(dbAddr* paddr, short dbrType, const void* pbuffer, long nRequest) {
  return putValueFrom(paddr, PutSource{dbrType, pbuffer, nRequest});
}

long putField(dbAddr* paddr, short dbrType, const void* pbuffer, long nRequest) {
  return putFieldFrom(paddr, PutSource{dbrType, pbuffer, nRequest});
}

long putText(dbAddr* paddr, const std::vector<std::string>& elements) {
  PutSource src;
  src.texts = &elements;
  return putFieldFrom(paddr, src);
}

long getText(dbAddr* paddr, std::vector<std::string>* elements) {
  elements->clear();
  if (isLink(paddr->field_type)) {
    elements->push_back(linkText(paddr));
    return 0;
  }
  const short sft = paddr->dbr_field_type;
  if (sft < DBR_STRING || sft > DBR_ENUM) return S_db_badDbrtype;
  long n = 0, offset = 0;
  arrayInfo(paddr, &n, &offset);
  const long capacity = std::max(paddr->no_elements, 1L);
  if (offset < 0 || offset >= capacity) offset = 0;
  n = std::max(0L, std::min(n, capacity));
  Choices storage;
  const Choices* choices = choicesOrNull(paddr, &storage);
  const int precision = precisionOf(paddr);
  if (paddr->field_type == DBF_ENUM && paddr->no_elements <= 1 && rsetOf(paddr) &&
      rsetOf(paddr)->get_enum_str) {
    char text[MAX_STRING_SIZE];
    if (long st = enumString(paddr, text, nullptr)) return st;
    elements->push_back(text);
    return 0;
  }
  for (long i = 0; i < n; ++i) {
    const char* p = elementAt(paddr, (offset + i) % capacity);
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
  LockSetGuard guard(a.precord);
  if (long st = putText(&a, elements)) return pvError(st, pv);
  return Status::Ok();
}

Status putValueText(const std::string& pv, const std::vector<std::string>& elements) {
  dbAddr a;
  if (long st = nameToAddr(pv, &a)) return Status::Error(st, pv + ": " + statusText(st));
  LockSetGuard guard(a.precord);
  PutSource src;
  src.texts = &elements;
  if (long st = putValueFrom(&a, src)) return Status::Error(st, pv + ": " + statusText(st));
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
    if (options) *options = 0;  // no option blocks are delivered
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
  return kv::cBoundary("dbPut", long{S_db_errArg},
                       [&] { return kv::putValue(paddr, dbrType, pbuffer, nRequest); });
}

extern "C" long dbPutField(DBADDR* paddr, short dbrType, const void* pbuffer, long nRequest) {
  return kv::cBoundary("dbPutField", long{S_db_errArg}, [&] {
    if (!paddr) return long{S_db_errArg};
    kv::LockSetGuard guard(paddr->precord);
    return kv::putField(paddr, dbrType, pbuffer, nRequest);
  });
}
