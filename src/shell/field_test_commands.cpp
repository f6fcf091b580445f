// dbtgf and dbtpf, the platform's tests of a field's conversions: the field
// read as every request type in turn, and written from one text as every
// request type the text converts to, each write read back.
#include <algorithm>
#include <cstring>

#include "convert.h"
#include "dbAccess.h"
#include "dbCommon.h"
#include "dbLock.h"
#include "field_text.h"
#include "host.h"
#include "recSup.h"
#include "report_util.h"
#include "shell.h"
#include "value_format.h"

namespace kv::shell {

namespace {

// dbtgf shows at most this many elements of an array for each type.
constexpr long kShownElements = 100;
// Record support's units: DB_UNITS_SIZE bytes.
constexpr std::size_t kUnitsSize = 16;

// One value line as dbgf prints it.
std::string requestLine(int dbrType, const std::vector<std::string>& elements, bool array) {
  FieldText value;
  value.dbrType = dbrType;
  value.isArray = array;
  value.count = static_cast<long>(elements.size());
  value.elements = elements;
  return dbgfText(value);
}

// The field read as dbrType: its elements as text, or the reason it failed.
std::string readAs(dbAddr& addr, int dbrType) {
  const long capacity = kv::fieldCapacity(addr);
  long count = std::min(std::max(capacity, 1L), kShownElements);
  const int size = kv::dbrElementSize(dbrType);
  std::vector<unsigned char> buffer(static_cast<std::size_t>(size) * count);
  long code =
      dbGetField(&addr, static_cast<short>(dbrType), buffer.data(), nullptr, &count, nullptr);
  if (code != 0) return std::string(dbrTypeName(dbrType)) + ": failed: " + statusText(code) + "\n";
  std::vector<std::string> elements;
  for (long i = 0; i < count; ++i)
    elements.push_back(kv::valueToString(dbrType, &buffer[static_cast<std::size_t>(i) * size]));
  return requestLine(dbrType, elements, capacity > 1);
}

// Status, severity, units, precision and time stamp, as a client's request
// with options would receive them.
std::string optionLines(const dbAddr& addr) {
  dbCommon* record = addr.precord;
  const std::string name = record->name;
  std::string text =
      "status: " + fieldText(name + ".STAT") + " severity: " + fieldText(name + ".SEVR") + "\n";
  const rset* support = record->rset;
  dbAddr copy = addr;
  char units[kUnitsSize] = "";
  long precision = 0;
  dbScanLock(record);
  const bool hasUnits = support != nullptr && support->get_units != nullptr;
  if (hasUnits)
    reinterpret_cast<long (*)(dbAddr*, char*)>(reinterpret_cast<void (*)()>(support->get_units))(
        &copy, units);
  const bool hasPrecision = support != nullptr && support->get_precision != nullptr;
  if (hasPrecision)
    reinterpret_cast<long (*)(const dbAddr*, long*)>(
        reinterpret_cast<void (*)()>(support->get_precision))(&copy, &precision);
  const epicsTimeStamp stamp = record->time;
  dbScanUnlock(record);
  units[kUnitsSize - 1] = '\0';
  text += "units: " + (hasUnits ? "\"" + std::string(units) + "\"" : std::string("none")) + "\n";
  text += "precision: " + (hasPrecision ? std::to_string(precision) : std::string("none")) + "\n";
  text += "time: " + formatTimeStamp(stamp) + "\n";
  return text;
}

// dbtgf "rec.FIELD": the options, then the value as each request type.
bool dbtgf(Shell& shell, const Args& args) {
  dbAddr addr{};
  if (!reportFailure(shell, args, lookUp(args.str(0), &addr))) return false;
  if (addr.pfield == nullptr) {
    shell.fail(args.command(), args.str(0) + ": no value before iocInit");
    return false;
  }
  std::string text = optionLines(addr);
  for (int type = DBR_STRING; type <= DBR_ENUM; ++type) text += readAs(addr, type);
  shell.print(text);
  return true;
}

// dbtpf "rec.FIELD" "value": the text written as each request type it
// converts to (as a string always), each write read back as dbgf shows it.
bool dbtpf(Shell& shell, const Args& args) {
  const std::string& pv = args.str(0);
  dbAddr addr{};
  if (!reportFailure(shell, args, lookUp(pv, &addr))) return false;
  const std::string& value = args.str(1);
  std::string text, untried;
  int failed = 0;
  for (int type = DBR_STRING; type <= DBR_ENUM; ++type) {
    std::vector<unsigned char> element(static_cast<std::size_t>(kv::dbrElementSize(type)));
    if (type == DBR_STRING) {
      std::strncpy(reinterpret_cast<char*>(element.data()), value.c_str(), element.size() - 1);
    } else if (kv::valueFromString(value, type, element.data()) != 0) {
      untried += std::string(" ") + dbrTypeName(type);
      continue;
    }
    long code = dbPutField(&addr, static_cast<short>(type), element.data(), 1);
    if (code != 0) {
      text += "Put as " + std::string(dbrTypeName(type)) + " Failed: " + statusText(code) + "\n";
      ++failed;
      continue;
    }
    FieldText back;
    Status read = readField(pv, &back);
    text += formatted("Put as %-10s Ok, result as ", dbrTypeName(type));
    text += read.ok() ? dbgfText(back) : statusLine(read) + "\n";
  }
  if (!untried.empty()) text += "Not a value of" + untried + ": not tried\n";
  shell.print(text);
  if (failed == 0) return true;
  shell.fail(args.command(), shownName(pv) + ": " + std::to_string(failed) + " writes failed");
  return false;
}

}  // namespace

void addFieldTestCommands(CommandTable& table) {
  table.add({"dbtgf",
             {{"record name"}},
             "Reads a field as each request type in turn (arrays: the first 100 elements), "
             "after its status, severity, units, precision and time stamp.",
             &guarded<dbtgf>});
  table.add({"dbtpf",
             {{"record name"}, {"value"}},
             "Writes a value to a field as each request type it converts to, printing the "
             "field after each write.",
             &guarded<dbtpf>});
}

}  // namespace kv::shell
