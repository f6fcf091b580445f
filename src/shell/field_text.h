// Reading fields and events as printable text for dbgf, dbpr, dbpf and
// dbmon. Numbers print as the shortest text that reads back the same value;
// menu fields print their choice string.
#pragma once

#include <string>
#include <vector>

#include "convert.h"
#include "host.h"
#include "status.h"

struct dbAddr;

namespace kv::shell {

struct FieldText {
  int fieldType = 0;                  // DBF_x of the addressed field (after cvt_dbaddr)
  bool isArray = false;               // the field holds more than one element
  std::vector<std::string> elements;  // the valid elements
};

// Looks up "rec.FIELD" (error S_db_notFound naming it when absent).
Status lookUp(const std::string& pv, dbAddr* addr);

// Reads a field's value as text.
Status readField(const std::string& pv, FieldText* out);

// "DBF_DOUBLE: 1.5", "DBF_DOUBLE[3]: 1 2 3" (the count is the valid one).
std::string dbgfLine(const FieldText& value);

// Elements separated by blanks; with more than maxShown elements, the first
// maxShown followed by "...". maxShown 0: all.
std::string joinElements(const std::vector<std::string>& elements, std::size_t maxShown = 0);

// Choice strings of a menu field (empty for other fields).
std::vector<std::string> menuChoices(const dbAddr& addr);

// The elements of an event copy as text; choices for a DBR_ENUM value.
std::vector<std::string> eventElements(const EventCopy& event,
                                       const std::vector<std::string>& choices);

// "YYYY-MM-DD HH:MM:SS.ffffff" in local time.
std::string formatTimeStamp(const epicsTimeStamp& stamp);

// "S_db_badField Illegal field value" for a status without a message.
std::string statusLine(const Status& status);

}  // namespace kv::shell
