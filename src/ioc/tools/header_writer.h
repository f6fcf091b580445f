// Text of the generated C headers: menu enumerations, record structures,
// field index constants and the size/offset routine.
#pragma once

#include <string>
#include <vector>

#include "dbd_model.h"

namespace kv::tools {

// One structure of a header: typedef struct <name> {...} <name>, with the
// field index constants <name><FIELD>.
struct StructSpec {
  std::string name;  // kelVoxRecord, dbCommon
  const dbd::RecordTypeDef* def = nullptr;
};

// What one generated header holds.
struct HeaderContent {
  std::string sourceName;  // the .dbd file's base name, for the banner
  std::string guard;       // include guard stem: INC_<guard>_H
  std::vector<const dbd::Menu*> menus;
  std::vector<StructSpec> structs;
  // Adds, under GEN_SIZE_OFFSET, a <name>SizeOffset routine per structure
  // and its registrar export.
  bool sizeOffset = true;
};

// Banner, guard, includes, menus, structures, field index constants, then
// (under GEN_SIZE_OFFSET) the size/offset routines.
std::string headerText(const HeaderContent& content);

// One menu's own header (menuScan.h); its guard is the one the menu has
// inside record headers, so both may be included.
std::string menuHeader(const std::string& sourceName, const dbd::Menu& menu);

// Checks that every C name the header declares (structures, members,
// enumerations, enumerators) is usable from C and C++: no keyword, no member
// declared twice. Returns an empty string or the first problem, placed
// "file:line:column: ...".
std::string checkCNames(const HeaderContent& content);

// "out/kelVoxRecord.h" -> "kelVoxRecord"; characters that cannot be in a C
// name become '_'.
std::string guardStem(const std::string& fileName);

}  // namespace kv::tools
