// dbpr's report of a record: its fields of interest level <= level, sorted
// by name, in cells of 20 columns, four to a line; a cell whose text is
// longer spills over the next ones.
#pragma once

#include <string>
#include <vector>

#include "status.h"

namespace kv::shell {

// The report of `record`; S_db_notFound naming it when there is none.
Status recordReport(const std::string& record, long level, std::string* text);

// Cells laid out as dbpr lays them out.
std::string layoutCells(const std::vector<std::string>& cells);

}  // namespace kv::shell
