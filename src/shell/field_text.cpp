/*
 * Reads database fields as text elements, and formats copied event data and time stamps the same
 * way. readField resolves the PV with lookUp and then takes one of two paths: numbers, menus and
 * plain enums are fetched in their own request type and formatted one by one, while the rest is
 * left to kv::getFieldText. Failures travel as a Status, which statusLine puts into words.
 */
#include "field_text.h"

#include <cstring>
#include <ctime>

#include "dbAccess.h"
#include "dbBase.h"
#include "dbCommon.h"
#include "dbd_model.h"
#include "parse_util.h"
#include "recSup.h"

namespace kv::shell {

namespace {

// A single enum reads as the string its record support gives it.
bool hasEnumStrings(const dbAddr& addr) {
  const rset* support = addr.precord != nullptr ? addr.precord->rset : nullptr;
  return support != nullptr && support->get_enum_str != nullptr;
}

// Numbers, menus, enum arrays and enums without strings.
bool readsNatively(const dbAddr& addr) {
  // An enum array is read as numbers even if the record support has strings, since those describe
  // a single value. The range test below relies on the DBF codes of the numeric types running from
  // DBF_CHAR up to just before DBF_ENUM.
  if (addr.field_type == DBF_ENUM) return kv::fieldCapacity(addr) > 1 || !hasEnumStrings(addr);
  return (addr.field_type >= DBF_CHAR && addr.field_type < DBF_ENUM) || addr.field_type == DBF_MENU;
}

// The pointers borrow from strings, which must outlive the list and stay unchanged.
std::vector<const char*> pointers(const std::vector<std::string>& strings) {
  std::vector<const char*> list;
  for (const std::string& s : strings) list.push_back(s.c_str());
  return list;
}

}  // namespace

std::string statusLine(const Status& status) {
  if (!status.message().empty()) return status.message();
  return statusSymbol(status.code()) + " " + statusText(status.code());
}

Status lookUp(const std::string& pv, dbAddr* addr) {
  long status = dbNameToAddr(pv.c_str(), addr);
  if (status == S_db_notFound) {
    return Status::Error(status, "PV " + kv::dbd::quoteInput(pv, '\'') + " not found");
  }
  if (status != 0) return pvError(status, pv);
  return Status::Ok();
}

bool holdsText(const dbAddr& addr) {
  return addr.field_type == DBF_CHAR && kv::fieldCapacity(addr) > 1;
}

std::vector<std::string> menuChoices(const dbAddr& addr) {
  std::vector<std::string> choices;
  if (addr.field_type != DBF_MENU || addr.pfldDes == nullptr) return choices;
  const auto* menu = static_cast<const dbMenu*>(addr.pfldDes->ftPvt);
  if (menu == nullptr || menu->papChoiceValue == nullptr) return choices;
  for (int i = 0; i < menu->nChoice; ++i) {
    // A missing choice becomes an empty string and is not skipped, so that positions still equal
    // the menu's values.
    choices.push_back(menu->papChoiceValue[i] ? menu->papChoiceValue[i] : "");
  }
  return choices;
}

Status readField(const std::string& pv, FieldText* out) {
  dbAddr addr{};
  Status status = lookUp(pv, &addr);
  if (!status.ok()) return status;
  // The type and array flag are set before the checks below, so they are filled in even when the
  // read fails later.
  out->fieldType = addr.field_type;
  out->isArray = kv::fieldCapacity(addr) > 1;
  out->isText = false;
  out->elements.clear();
  if (addr.pfield == nullptr) {
    // A buffer field before iocInit has given it memory.
    return Status::Error(S_db_errArg, pv + ": no value before iocInit");
  }
  int size = kv::dbrElementSize(addr.dbr_field_type);
  if (!readsNatively(addr) || size == 0) {
    // Strings (which may be longer than a request string), enum strings,
    // links, devices.
    out->dbrType = DBR_STRING;
    status = kv::getFieldText(pv, &out->elements);
    out->count = static_cast<long>(out->elements.size());
    return status;
  }
  // count goes in as the room in the buffer, at least one element, and comes back as the number
  // actually read.
  long count = addr.no_elements < 1 ? 1 : addr.no_elements;
  std::vector<unsigned char> buffer(static_cast<std::size_t>(size) * count);
  long options = 0;
  long code = dbGetField(&addr, addr.dbr_field_type, buffer.data(), &options, &count, nullptr);
  if (code != 0) return pvError(code, pv);
  out->count = count;
  if (holdsText(addr)) {
    out->dbrType = DBR_CHAR;
    out->isText = true;
    const char* text = reinterpret_cast<const char*>(buffer.data());
    // A full array may have no terminating NUL, so the search for one is bounded by count.
    out->elements.emplace_back(text, strnlen(text, static_cast<std::size_t>(count)));
    return Status::Ok();
  }
  std::vector<std::string> names = menuChoices(addr);
  std::vector<const char*> list = pointers(names);
  // choices points into list, which points into names, so all three must last until the loop ends.
  kv::Choices choices{list.data(), static_cast<int>(list.size())};
  // A menu reads as its choice strings.
  out->dbrType = names.empty() ? static_cast<int>(addr.dbr_field_type) : DBR_STRING;
  for (long i = 0; i < count; ++i) {
    out->elements.push_back(kv::valueToString(addr.dbr_field_type, &buffer[i * size], -1,
                                              names.empty() ? nullptr : &choices));
  }
  return Status::Ok();
}

std::string joinElements(const std::vector<std::string>& elements, std::size_t maxShown) {
  std::string text;
  for (std::size_t i = 0; i < elements.size(); ++i) {
    // With maxShown 3, five elements give "a b c ..." and exactly three give no dots; 0 shows all.
    if (maxShown != 0 && i == maxShown) return text + " ...";
    if (i != 0) text += ' ';
    text += elements[i];
  }
  return text;
}

std::vector<std::string> eventElements(const EventCopy& event,
                                       const std::vector<std::string>& choices) {
  std::vector<std::string> elements;
  int size = kv::dbrElementSize(event.dbrType);
  if (size == 0) return elements;
  std::size_t count = event.count < 0 ? 0 : static_cast<std::size_t>(event.count);
  // Never reads past the copied bytes: with 10 bytes of 4-byte elements and a count of 5, two are
  // shown.
  if (event.data.size() / size < count) count = event.data.size() / size;
  std::vector<const char*> list = pointers(choices);
  kv::Choices menu{list.data(), static_cast<int>(list.size())};
  const kv::Choices* use = event.dbrType == DBR_ENUM && !choices.empty() ? &menu : nullptr;
  for (std::size_t i = 0; i < count; ++i) {
    elements.push_back(kv::valueToString(event.dbrType, &event.data[i * size], -1, use));
  }
  return elements;
}

std::string formatTimeStamp(const epicsTimeStamp& stamp, int digits) {
  // EPICS seconds count from 1990, so the offset to the POSIX epoch is added before the conversion
  // to local time.
  std::time_t seconds = static_cast<std::time_t>(stamp.secPastEpoch) + POSIX_TIME_AT_EPICS_EPOCH;
  std::tm parts{};
  localtime_r(&seconds, &parts);
  char text[64];
  std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &parts);
  digits = digits < 1 ? 1 : digits > 9 ? 9 : digits;
  unsigned fraction = stamp.nsec % 1000000000u;
  // Cuts digits off without rounding: with 3 digits, 123456789 ns becomes 123. The zero padding
  // below keeps the place value, so 5000000 ns prints as ".005".
  for (int i = digits; i < 9; ++i) fraction /= 10;
  std::snprintf(text + n, sizeof text - n, ".%0*u", digits, fraction);
  return text;
}

}  // namespace kv::shell
