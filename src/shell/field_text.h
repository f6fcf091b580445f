// Reading fields and events as text for dbgf, dbpr, dbpf, dbl and dbmon.
// Numbers read as the shortest text that reads back the same value; menu,
// enum and device fields read as their choice string.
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
  int dbrType = 0;                    // DBR_x the value was read as
  bool isArray = false;               // the field can hold more than one element
  bool isText = false;                // a CHAR array: elements[0] is its text
  long count = 0;                     // the valid elements (a text's NUL included)
  std::vector<std::string> elements;  // the valid elements
};

// Looks up "rec.FIELD"; an absent one gives "PV 'rec.FIELD' not found".
Status lookUp(const std::string& pv, dbAddr* addr);

// Reads a field's value as text.
Status readField(const std::string& pv, FieldText* out);

// A CHAR array holds text: the platform's shell writes and shows it so.
bool holdsText(const dbAddr& addr);

// Elements separated by blanks; with more than maxShown elements, the first
// maxShown followed by "...". maxShown 0: all.
std::string joinElements(const std::vector<std::string>& elements, std::size_t maxShown = 0);

// Choice strings of a menu field (empty for other fields).
std::vector<std::string> menuChoices(const dbAddr& addr);

// The elements of an event copy as text; choices for a DBR_ENUM value.
std::vector<std::string> eventElements(const EventCopy& event,
                                       const std::vector<std::string>& choices);

// "YYYY-MM-DD HH:MM:SS.ffffff" in local time, with `digits` (1..9) digits of
// the second's fraction.
std::string formatTimeStamp(const epicsTimeStamp& stamp, int digits = 6);

// "S_db_badField Illegal field value" for a status without a message.
std::string statusLine(const Status& status);

}  // namespace kv::shell
