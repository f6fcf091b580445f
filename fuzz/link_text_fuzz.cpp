// Link text as a record field gives it: byte 0 of an input picks the field
// type (input, output or forward link), the rest is the text. Besides
// "nothing crashes or leaks": a refused text says why and leaves the link as
// it was; an accepted one is a CONSTANT, INST_IO or PV_LINK whose pieces are
// consistent with its options, and parsing its stored text again gives the
// same link; a text with an embedded NUL is refused.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "dbFldTypes.h"
#include "fuzz_support.h"
#include "link.h"
#include "links.h"

namespace {

const int kFieldTypes[] = {DBF_INLINK, DBF_OUTLINK, DBF_FWDLINK};

bool sameLink(const DBLINK& a, const DBLINK& b) {
  if (a.type != b.type) return false;
  switch (a.type) {
    case CONSTANT:
      return std::strcmp(a.value.constantStr, b.value.constantStr) == 0;
    case INST_IO:
      return std::strcmp(a.value.instio.string, b.value.instio.string) == 0;
    case PV_LINK:
      return std::strcmp(a.value.pv_link.pvname, b.value.pv_link.pvname) == 0 &&
             a.value.pv_link.pvlMask == b.value.pv_link.pvlMask;
    default:
      return false;
  }
}

void checkParsed(const DBLINK& link, int fieldType, const std::string& input) {
  if (link.text == nullptr) kv::fuzz::fail("an accepted link keeps no text", input);
  switch (link.type) {
    case CONSTANT:
      if (link.value.constantStr == nullptr) kv::fuzz::fail("a CONSTANT without its text", input);
      return;
    case INST_IO:
      if (link.value.instio.string == nullptr) kv::fuzz::fail("an INST_IO without its text", input);
      return;
    case PV_LINK:
      break;
    default:
      kv::fuzz::fail("an accepted link of type " + std::to_string(link.type), input);
  }
  const pv_link& pv = link.value.pv_link;
  if (pv.pvname == nullptr || pv.pvname[0] == '\0')
    kv::fuzz::fail("a PV_LINK without a target name", input);
  for (const char* p = pv.pvname; *p != '\0'; ++p)
    if (static_cast<unsigned char>(*p) <= ' ' || *p == '\x7f')
      kv::fuzz::fail("a PV_LINK target name with a blank or control character", input, pv.pvname);
  if (pv.pvt != nullptr || pv.precord != nullptr)
    kv::fuzz::fail("a parsed PV_LINK with private data or another holder", input);
  if ((pv.pvlMask & (pvlOptCP | pvlOptCPP)) != 0 && fieldType != DBF_INLINK)
    kv::fuzz::fail("CP or CPP accepted on a link that is no input link", input);
  if (((pv.pvlMask & pvlOptFWD) != 0) != (fieldType == DBF_FWDLINK))
    kv::fuzz::fail("the forward-link bit does not match the field type", input);
}

// Parsing the text a link keeps gives the same link.
void checkReparsed(const DBLINK& link, int fieldType, const std::string& input) {
  DBLINK again;
  std::memset(&again, 0, sizeof again);
  std::string error;
  if (!kv::setLinkText(&again, link.text, fieldType, nullptr, &error))
    kv::fuzz::fail("the stored text of a link is refused", input, error);
  if (!sameLink(link, again)) kv::fuzz::fail("the stored text gives another link", input);
  kv::freeLink(&again);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const int fieldType = kFieldTypes[data[0] % 3];
  const std::string input(reinterpret_cast<const char*>(data), size);
  const std::string text = input.substr(1);

  DBLINK link;
  std::memset(&link, 0, sizeof link);
  std::string error;
  if (!kv::setLinkText(&link, "12.5", fieldType, nullptr, &error))
    kv::fuzz::fail("the link loaded before is refused", input, error);
  DBLINK before;
  std::memcpy(&before, &link, sizeof before);

  const bool ok = kv::setLinkText(&link, text, fieldType, nullptr, &error);
  kv::fuzz::note(ok ? "link type " + std::to_string(link.type) : "refused: " + error);
  if (!ok) {
    if (error.empty()) kv::fuzz::fail("a refused link text without a message", input);
    if (std::memcmp(&link, &before, sizeof link) != 0 ||
        std::strcmp(link.value.constantStr, "12.5") != 0 || std::strcmp(link.text, "12.5") != 0)
      kv::fuzz::fail("a refused link text changed the link", input, error);
  } else {
    checkParsed(link, fieldType, input);
    // C code reads the link's strings only up to a NUL: a text holding one
    // cannot be stored faithfully (a .db string gets one from "\000").
    if (text.find('\0') != std::string::npos)
      kv::fuzz::fail("a link text with an embedded NUL is accepted", input);
    checkReparsed(link, fieldType, input);
  }
  kv::freeLink(&link);
  return 0;
}
