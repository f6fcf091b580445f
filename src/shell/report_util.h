// What the report commands share: a record's type and link fields, the
// names of request types, a field's text, formatted lines and errors.
#pragma once

#include <functional>
#include <string>

struct dbCommon;
struct dbFldDes;
struct dbRecordType;
struct link;

namespace kv {
class Status;
}

namespace kv::shell {

class Args;
class Shell;

// printf into a string (a line of a report; at most 511 bytes).
std::string formatted(const char* format, ...) __attribute__((format(printf, 1, 2)));

// True when status is ok; otherwise its error line for the command, false.
bool reportFailure(Shell& shell, const Args& args, const Status& status);

// Calls fn for each input and output link field of the record (fwd: also
// its forward links), under the record's lock set.
void forEachLinkField(dbCommon* precord, bool fwd,
                      const std::function<void(const dbFldDes& field, const link& plink)>& fn);

// A field's value as one text ("" when it cannot be read).
std::string fieldText(const std::string& pv);

// Whether a name matches a glob pattern; an empty pattern matches all.
bool matchesPattern(const std::string& pattern, const std::string& name);

}  // namespace kv::shell
