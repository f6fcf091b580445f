// recGblInitConstantLink: a constant link's text scanned into a field as the
// platform IOC does it, so that a database loads the same values here as in
// production. An integer is scanned at the field's width and keeps its low
// bits ("300" into a CHAR is 44), the scan stops where the number ends ("1e3"
// into a LONG is 1). Both surprise, so the host warns when the text was not
// wholly used or did not fit.
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "boundary.h"
#include "dbDefs.h"
#include "host_state.h"
#include "recGbl.h"

namespace kv {
namespace {

struct Scan {
  bool stored = false;
  bool whole = true;  // nothing but blanks after the number
  bool fits = true;   // the number is within the field type's range
  std::string value;  // what was stored, for the warning
};

bool onlyBlanks(const char* p) {
  while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r') ++p;
  return *p == '\0';
}

struct IntegerKind {
  int bytes;
  bool isSigned;
};

bool integerKind(short dbftype, IntegerKind* kind) {
  switch (dbftype) {
    case DBF_CHAR:
      *kind = {1, true};
      return true;
    case DBF_UCHAR:
      *kind = {1, false};
      return true;
    case DBF_SHORT:
      *kind = {2, true};
      return true;
    case DBF_USHORT:
    case DBF_ENUM:
    case DBF_MENU:
    case DBF_DEVICE:
      *kind = {2, false};
      return true;
    case DBF_LONG:
      *kind = {4, true};
      return true;
    case DBF_ULONG:
      *kind = {4, false};
      return true;
    default:
      return false;
  }
}

template <class T>
std::string storeLowBits(std::uint64_t bits, void* dest) {
  const T v = static_cast<T>(bits);  // modular: the low bits of the scanned value
  std::memcpy(dest, &v, sizeof v);
  return std::to_string(v);
}

Scan scanInteger(const char* text, IntegerKind kind, void* dest) {
  Scan s;
  char* end = nullptr;
  errno = 0;
  const long long v = std::strtoll(text, &end, 0);
  if (end == text) return s;
  const bool overflow = errno == ERANGE;
  s.stored = true;
  s.whole = onlyBlanks(end);
  const int bits = kind.bytes * 8;
  const long long lo = kind.isSigned ? -(1LL << (bits - 1)) : 0;
  const long long hi = kind.isSigned ? (1LL << (bits - 1)) - 1 : (1LL << bits) - 1;
  s.fits = !overflow && v >= lo && v <= hi;
  const auto raw = static_cast<std::uint64_t>(v);
  switch (kind.bytes * (kind.isSigned ? -1 : 1)) {
    case -1:
      s.value = storeLowBits<epicsInt8>(raw, dest);
      break;
    case 1:
      s.value = storeLowBits<epicsUInt8>(raw, dest);
      break;
    case -2:
      s.value = storeLowBits<epicsInt16>(raw, dest);
      break;
    case 2:
      s.value = storeLowBits<epicsUInt16>(raw, dest);
      break;
    case -4:
      s.value = storeLowBits<epicsInt32>(raw, dest);
      break;
    default:
      s.value = storeLowBits<epicsUInt32>(raw, dest);
      break;
  }
  return s;
}

Scan scanFloating(const char* text, bool single, void* dest) {
  Scan s;
  char* end = nullptr;
  const double d = std::strtod(text, &end);
  if (end == text) return s;
  s.stored = true;
  s.whole = onlyBlanks(end);
  if (single) {
    const auto f = static_cast<epicsFloat32>(d);
    s.fits = std::isinf(f) == std::isinf(d);
    std::memcpy(dest, &f, sizeof f);
    s.value = valueToString(DBR_FLOAT, &f);
  } else {
    std::memcpy(dest, &d, sizeof d);
    s.value = valueToString(DBR_DOUBLE, &d);
  }
  return s;
}

Scan scanString(const char* text, void* dest) {
  Scan s;
  const std::size_t n = strnlen(text, MAX_STRING_SIZE - 1);
  std::memcpy(dest, text, n);
  static_cast<char*>(dest)[n] = '\0';
  s.stored = true;
  s.fits = text[n] == '\0';
  s.value = "\"" + std::string(text, n) + "\"";
  return s;
}

// "record r link INPA" for a link inside a loaded record, else "a constant
// link" (a caller's own DBLINK).
std::string linkOwner(const DBLINK* plink) {
  const char* at = reinterpret_cast<const char*>(plink);
  for (const auto& r : host().records) {
    const char* base = reinterpret_cast<const char*>(r->precord);
    if (!r->type || at < base || at >= base + r->type->rt.rec_size) continue;
    for (const dbFldDes* f : r->type->papFldDes) {
      if (base + f->offset == at)
        return std::string("record ") + r->precord->name + " link " + f->name;
    }
  }
  return "a constant link";
}

void warn(const DBLINK* plink, const char* text, const Scan& s) {
  std::string why = !s.whole ? "not wholly used" : "out of the field's range";
  if (!s.whole && !s.fits) why += ", and out of the field's range";
  reportError("Warning: " + linkOwner(plink) + ": constant \"" + text + "\" taken as " + s.value +
              " (text " + why + ")");
}

}  // namespace
}  // namespace kv

extern "C" int recGblInitConstantLink(struct link* plink, short dbftype, void* pdest) {
  return kv::cBoundary("recGblInitConstantLink", 0, [&] {
    if (!plink || !pdest || plink->type != CONSTANT) return 0;
    const char* text = plink->value.constantStr;
    if (!text || !*text) return 0;
    kv::Scan s;
    kv::IntegerKind kind;
    if (dbftype == DBF_STRING) {
      s = kv::scanString(text, pdest);
    } else if (kv::integerKind(dbftype, &kind)) {
      s = kv::scanInteger(text, kind, pdest);
    } else if (dbftype == DBF_FLOAT || dbftype == DBF_DOUBLE) {
      s = kv::scanFloating(text, dbftype == DBF_FLOAT, pdest);
    }
    if (!s.stored) return 0;
    if (!s.whole || !s.fits) kv::warn(plink, text, s);
    return 1;
  });
}
