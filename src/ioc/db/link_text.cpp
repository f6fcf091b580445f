// Link text -> struct link. The strings a link points at are malloc'ed, so C
// code may read them like the platform's.
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <vector>

#include "host_state.h"
#include "links.h"
#include "parse_util.h"

namespace kv {
namespace {

// The text of every empty link: shared, never freed.
char kEmpty[1] = "";

// Accepts the shared empty text and null as well as malloc'ed strings: kEmpty is static storage,
// so passing it to free would corrupt the heap.
void freeOwned(char* p) {
  if (p != kEmpty) std::free(p);
}

// Throws rather than returning null, and the caller owns the result. The extra byte copies the
// terminating NUL that C readers need.
char* copyString(const std::string& s) {
  char* p = static_cast<char*>(std::malloc(s.size() + 1));
  if (!p) throw std::bad_alloc();
  std::memcpy(p, s.c_str(), s.size() + 1);
  return p;
}

std::string trim(const std::string& s) {
  std::size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  std::size_t e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

// Only the conversion's status matters; the parsed value is dropped, because a constant link keeps
// its text.
bool isNumber(const std::string& text) {
  double d;
  return valueFromString(text, DBR_DOUBLE, &d) == 0;
}

struct LinkOption {
  const char* name;
  short clear;  // bits cleared first
  short set;
  bool inputOnly;
};

// Options apply left to right, so the last of a conflicting group wins: "rec PP MS NPP" sets PP,
// replaces the severity mode with MS, then clears PP, leaving MS. Names match case-sensitively.
const LinkOption kLinkOptions[] = {
    {"NPP", pvlOptPP, 0, false},
    {"PP", 0, pvlOptPP, false},
    {"CA", 0, pvlOptCA, false},
    {"CP", 0, pvlOptCP, true},
    {"CPP", 0, pvlOptCPP, true},
    {"NMS", pvlOptMsMode, pvlOptNMS, false},
    {"MS", pvlOptMsMode, pvlOptMS, false},
    {"MSI", pvlOptMsMode, pvlOptMSI, false},
    {"MSS", pvlOptMsMode, pvlOptMSS, false},
};

bool parsePvLink(const std::string& text, int fieldType, std::string* pvname, short* mask,
                 std::string* error) {
  std::istringstream in(text);
  std::string token;
  in >> *pvname;
  std::size_t dot = pvname->find('.');
  // Rejects ".VAL" and "rec.". Without a dot, npos + 1 wraps to 0, which cannot equal the size
  // because the caller passes only non-empty trimmed text.
  if (dot == 0 || dot + 1 == pvname->size()) {
    *error = "link " + dbd::quoteInput(text) + ": malformed target name " + dbd::shownName(*pvname);
    return false;
  }
  *mask = fieldType == DBF_FWDLINK ? pvlOptFWD : 0;
  while (in >> token) {
    const LinkOption* found = nullptr;
    for (const LinkOption& o : kLinkOptions) {
      if (token == o.name) found = &o;
    }
    if (!found) {
      *error = "link " + dbd::quoteInput(text) + ": unknown option " + dbd::shownName(token);
      return false;
    }
    if (found->inputOnly && fieldType != DBF_INLINK) {
      *error = "link " + dbd::quoteInput(text) + ": option " + token + " is for input links only";
      return false;
    }
    *mask = static_cast<short>((*mask & ~found->clear) | found->set);
  }
  return true;
}

}  // namespace

// Which union member is live depends on type, so type must match what was stored. Zeroing at the
// end drops the stale pointers and lets a second call on the same link do nothing.
void freeLink(DBLINK* plink) {
  switch (plink->type) {
    case CONSTANT:
      freeOwned(plink->value.constantStr);
      break;
    case PV_LINK:
      std::free(plink->value.pv_link.pvname);
      break;
    case DB_LINK:
      std::free(plink->value.pv_link.pvname);
      delete static_cast<DbLinkPvt*>(plink->value.pv_link.pvt);
      break;
    case CA_LINK:
      std::free(plink->value.pv_link.pvname);
      // The channel must close before the delete, since the put thread may still be using this
      // CaLinkPvt.
      closeCaLink(static_cast<CaLinkPvt*>(plink->value.pv_link.pvt));
      delete static_cast<CaLinkPvt*>(plink->value.pv_link.pvt);
      break;
    case INST_IO:
      std::free(plink->value.instio.string);
      break;
    default:
      break;
  }
  freeOwned(plink->text);
  std::memset(plink, 0, sizeof *plink);
}

bool setLinkText(DBLINK* plink, const std::string& rawText, int fieldType, dbCommon* holder,
                 std::string* error) {
  const std::string text = trim(rawText);
  // C code reads link text up to its first NUL: a NUL or another control
  // character would cut or garble the target name silently.
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Unsigned, so that bytes from 0x80 up, as in UTF-8 names, don't turn negative and count as
    // control characters.
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if ((c < 0x20 && c != '\t') || c == 0x7f) {
      *error = "link text has a control character (code " + std::to_string(c) + ") at position " +
               std::to_string(i + 1);
      return false;
    }
  }
  // Built aside, so that a parse error returns with the caller's link still intact.
  DBLINK next;
  std::memset(&next, 0, sizeof next);
  if (text.empty()) {
    next.type = CONSTANT;
    next.value.constantStr = kEmpty;
  } else if (isNumber(text)) {
    next.type = CONSTANT;
    next.value.constantStr = copyString(text);
  } else if (text[0] == '@') {
    next.type = INST_IO;
    // A lone "@" still gets its own malloc'ed empty string, which is why freeLink passes it
    // straight to free.
    next.value.instio.string = copyString(text.substr(1));
  } else if (text[0] == '#') {
    *error = "link " + dbd::quoteInput(text) + ": hardware address links are not supported";
    return false;
  } else {
    std::string pvname;
    short mask = 0;
    if (!parsePvLink(text, fieldType, &pvname, &mask, error)) return false;
    next.type = PV_LINK;
    // Marks the record for forEachLinkOfLinkedRecords, which would otherwise skip this link.
    if (lockRecord* r = hostRecord(holder)) r->pvLinksMade.store(true, std::memory_order_relaxed);
    next.value.pv_link.pvname = copyString(pvname);
    next.value.pv_link.precord = holder;
    next.value.pv_link.pvlMask = mask;
  }
  next.text = text.empty() ? kEmpty : copyString(text);
  // The old link goes only once the new one is complete. *plink must therefore hold a valid or
  // zeroed link on entry.
  freeLink(plink);
  *plink = next;
  return true;
}

}  // namespace kv
