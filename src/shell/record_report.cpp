#include "record_report.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "dbAccess.h"
#include "dbBase.h"
#include "dbCommon.h"
#include "host.h"
#include "link.h"
#include "parse_util.h"
#include "special.h"
#include "value_format.h"

namespace kv::shell {

namespace {

constexpr std::size_t kCellWidth = 20;
// dbpr shows this many elements of an array field.
constexpr std::size_t kArrayShown = 10;

std::string text(const char* s) { return s != nullptr ? s : ""; }

// "NPP NMS": how a link processes its target and passes on its severity.
std::string linkOptions(short mask) {
  const char* process = (mask & pvlOptCPP)  ? "CPP"
                        : (mask & pvlOptCP) ? "CP"
                        : (mask & pvlOptPP) ? "PP"
                                            : "NPP";
  static const char* const kSeverity[] = {"NMS", "MS", "MSI", "MSS"};
  return std::string(process) + " " + kSeverity[mask & pvlOptMsMode];
}

// The link's type and what it points at: "CONSTANT 5", "DB_LINK t:x.VAL NPP NMS".
std::string linkCell(const DBLINK& link, int fieldType) {
  switch (link.type) {
    case CONSTANT: {
      std::string value = text(link.value.constantStr);
      // An unset forward link shows as the platform shows it.
      if (value.empty() && fieldType == DBF_FWDLINK) value = "0";
      return value.empty() ? "CONSTANT" : "CONSTANT " + value;
    }
    case PV_LINK:
    case DB_LINK:
    case CA_LINK: {
      const char* type = link.type == PV_LINK   ? "PV_LINK "
                         : link.type == DB_LINK ? "DB_LINK "
                                                : "CA_LINK ";
      std::string target = text(link.value.pv_link.pvname);
      if (fieldType == DBF_FWDLINK) return type + target;
      if (target.find('.') == std::string::npos) target += ".VAL";
      return type + target + " " + linkOptions(link.value.pv_link.pvlMask);
    }
    case INST_IO:
      return "INST_IO @" + text(link.value.instio.string);
    default:
      return "link type " + std::to_string(link.type) + " " + text(link.text);
  }
}

// A private member of the record: its bytes in hex, as in memory.
std::string hexBytes(const unsigned char* bytes, int size) {
  std::string out;
  char two[3];
  for (int i = 0; i < size; ++i) {
    std::snprintf(two, sizeof two, "%02x", bytes[i]);
    out += two;
  }
  return out;
}

// Links and private members are read from the record's memory under its
// lock set (links change while the record runs).
std::string cellText(const std::string& name, dbCommon* record, const dbFldDes& field) {
  const std::string head = std::string(field.name) + ":";
  auto* base = reinterpret_cast<unsigned char*>(record);
  switch (field.field_type) {
    case DBF_INLINK:
    case DBF_OUTLINK:
    case DBF_FWDLINK: {
      kv::LockSetGuard lock(record);
      return head +
             linkCell(*reinterpret_cast<const DBLINK*>(base + field.offset), field.field_type);
    }
    case DBF_NOACCESS:
      if (field.special == SPC_DBADDR) break;
      if (std::strcmp(field.name, "TIME") == 0 && field.size == sizeof(epicsTimeStamp)) {
        epicsTimeStamp stamp;
        {
          kv::LockSetGuard lock(record);
          std::memcpy(&stamp, base + field.offset, sizeof stamp);
        }
        return head + " " + formatTimeStamp(stamp, 9);
      } else {
        kv::LockSetGuard lock(record);
        return head + " " + hexBytes(base + field.offset, field.size);
      }
    default:
      break;
  }
  FieldText value;
  if (!readField(name + "." + field.name, &value).ok()) return head + " <unavailable>";
  return head + " " + plainText(value, kArrayShown);
}

}  // namespace

std::string layoutCells(const std::vector<std::string>& cells) {
  std::string out, line;
  auto endLine = [&] {
    out += line.substr(0, line.find_last_not_of(' ') + 1) + "\n";
    line.clear();
  };
  for (const std::string& cell : cells) {
    // At least one blank after the text, in whole cells.
    const std::size_t width = (cell.size() / kCellWidth + 1) * kCellWidth;
    if (!line.empty() && line.size() + width > kLineWidth) endLine();
    line += cell + std::string(width - cell.size(), ' ');
  }
  if (!line.empty()) endLine();
  return out;
}

Status recordReport(const std::string& name, long level, std::string* out) {
  // The record's type through the descriptor of its NAME field (there before
  // iocInit as well).
  dbAddr addr{};
  if (dbNameToAddr((name + ".NAME").c_str(), &addr) != 0 || addr.pfldDes == nullptr ||
      addr.precord == nullptr) {
    return Status::Error(S_db_notFound, "record " + kv::dbd::quoteInput(name, '\'') + " not found");
  }
  const dbRecordType* type = addr.pfldDes->pdbRecordType;
  std::vector<const dbFldDes*> fields;
  for (int i = 0; i < type->no_fields; ++i) {
    const dbFldDes* field = type->papFldDes[i];
    if (field != nullptr && field->interest <= level) fields.push_back(field);
  }
  std::sort(fields.begin(), fields.end(),
            [](const dbFldDes* a, const dbFldDes* b) { return std::strcmp(a->name, b->name) < 0; });
  std::vector<std::string> cells;
  for (const dbFldDes* field : fields) cells.push_back(cellText(name, addr.precord, *field));
  *out = layoutCells(cells);
  return Status::Ok();
}

}  // namespace kv::shell
