#include "field_text.h"

#include <ctime>

#include "dbAccess.h"
#include "dbBase.h"
#include "dbd_model.h"

namespace kv::shell {

namespace {

bool readsNatively(int fieldType) {
  return (fieldType >= DBF_CHAR && fieldType <= DBF_ENUM) || fieldType == DBF_MENU;
}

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
  if (status != 0) return pvError(status, pv);
  return Status::Ok();
}

std::vector<std::string> menuChoices(const dbAddr& addr) {
  std::vector<std::string> choices;
  if (addr.field_type != DBF_MENU || addr.pfldDes == nullptr) return choices;
  const auto* menu = static_cast<const dbMenu*>(addr.pfldDes->ftPvt);
  if (menu == nullptr || menu->papChoiceValue == nullptr) return choices;
  for (int i = 0; i < menu->nChoice; ++i) {
    choices.push_back(menu->papChoiceValue[i] ? menu->papChoiceValue[i] : "");
  }
  return choices;
}

Status readField(const std::string& pv, FieldText* out) {
  dbAddr addr{};
  Status status = lookUp(pv, &addr);
  if (!status.ok()) return status;
  out->fieldType = addr.field_type;
  out->isArray = kv::fieldCapacity(addr) > 1;
  out->elements.clear();
  if (addr.pfield == nullptr) {
    // A buffer field before iocInit has given it memory.
    return Status::Error(S_db_errArg, pv + ": no value before iocInit");
  }
  int size = kv::dbrElementSize(addr.dbr_field_type);
  if (!readsNatively(addr.field_type) || size == 0) {
    // Strings (which may be longer than a request string), links, devices.
    return kv::getFieldText(pv, &out->elements);
  }
  long count = addr.no_elements < 1 ? 1 : addr.no_elements;
  std::vector<unsigned char> buffer(static_cast<std::size_t>(size) * count);
  long options = 0;
  long code = dbGetField(&addr, addr.dbr_field_type, buffer.data(), &options, &count, nullptr);
  if (code != 0) return pvError(code, pv);
  std::vector<std::string> names = menuChoices(addr);
  std::vector<const char*> list = pointers(names);
  kv::Choices choices{list.data(), static_cast<int>(list.size())};
  for (long i = 0; i < count; ++i) {
    out->elements.push_back(kv::valueToString(addr.dbr_field_type, &buffer[i * size], -1,
                                              names.empty() ? nullptr : &choices));
  }
  return Status::Ok();
}

std::string joinElements(const std::vector<std::string>& elements, std::size_t maxShown) {
  std::string text;
  for (std::size_t i = 0; i < elements.size(); ++i) {
    if (maxShown != 0 && i == maxShown) return text + " ...";
    if (i != 0) text += ' ';
    text += elements[i];
  }
  return text;
}

std::string dbgfLine(const FieldText& value) {
  std::vector<std::string> shown = value.elements;
  if (value.fieldType == DBF_STRING) {
    for (std::string& s : shown) s = "\"" + s + "\"";
  }
  std::string type = kv::dbd::dbfTypeName(value.fieldType);
  if (value.isArray) return type + "[" + std::to_string(shown.size()) + "]: " + joinElements(shown);
  return type + ": " + (shown.empty() ? std::string() : shown[0]);
}

std::vector<std::string> eventElements(const EventCopy& event,
                                       const std::vector<std::string>& choices) {
  std::vector<std::string> elements;
  int size = kv::dbrElementSize(event.dbrType);
  if (size == 0) return elements;
  std::size_t count = event.count < 0 ? 0 : static_cast<std::size_t>(event.count);
  if (event.data.size() / size < count) count = event.data.size() / size;
  std::vector<const char*> list = pointers(choices);
  kv::Choices menu{list.data(), static_cast<int>(list.size())};
  const kv::Choices* use = event.dbrType == DBR_ENUM && !choices.empty() ? &menu : nullptr;
  for (std::size_t i = 0; i < count; ++i) {
    elements.push_back(kv::valueToString(event.dbrType, &event.data[i * size], -1, use));
  }
  return elements;
}

std::string formatTimeStamp(const epicsTimeStamp& stamp) {
  std::time_t seconds = static_cast<std::time_t>(stamp.secPastEpoch) + POSIX_TIME_AT_EPICS_EPOCH;
  std::tm parts{};
  localtime_r(&seconds, &parts);
  char text[64];
  std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &parts);
  std::snprintf(text + n, sizeof text - n, ".%06u", static_cast<unsigned>(stamp.nsec / 1000));
  return text;
}

}  // namespace kv::shell
