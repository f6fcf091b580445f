/*
 * Helpers that the report commands build their output from. Lines are composed with a bounded
 * printf, a failed Status becomes the shell's error line, and a record's link fields are found
 * through its type's field descriptors while the scan lock is held. Reading a field and matching a
 * name fail quietly: an unreadable or empty field gives an empty string.
 */
#include "report_util.h"

#include <fnmatch.h>

#include <cstdarg>
#include <cstdio>
#include <vector>

#include "dbAccess.h"
#include "dbBase.h"
#include "dbCommon.h"
#include "dbLock.h"
#include "dbd_model.h"
#include "field_text.h"
#include "host.h"
#include "shell.h"

namespace kv::shell {

std::string formatted(const char* format, ...) {
  char line[512];
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(line, sizeof line, format, ap);
  va_end(ap);
  return line;
}

bool reportFailure(Shell& shell, const Args& args, const Status& status) {
  if (status.ok()) return true;
  shell.fail(args.command(), statusLine(status));
  return false;
}

void forEachLinkField(dbCommon* precord, bool fwd,
                      const std::function<void(const dbFldDes& field, const link& plink)>& fn) {
  const dbRecordType* type = precord->rdes;
  if (type == nullptr) return;
  dbScanLock(precord);
  for (int i = 0; i < type->no_fields; ++i) {
    const dbFldDes* field = type->papFldDes[i];
    if (field == nullptr) continue;
    const bool linkField = field->field_type == DBF_INLINK || field->field_type == DBF_OUTLINK ||
                           (fwd && field->field_type == DBF_FWDLINK);
    if (!linkField) continue;
    // The offset is in bytes from the record's start, so fn gets a reference into the live record,
    // protected only during the call.
    fn(*field,
       *reinterpret_cast<const link*>(reinterpret_cast<const char*>(precord) + field->offset));
  }
  dbScanUnlock(precord);
}

std::string fieldText(const std::string& pv) {
  std::vector<std::string> value;
  if (!kv::getFieldText(pv, &value).ok() || value.empty()) return "";
  return value[0];
}

bool matchesPattern(const std::string& pattern, const std::string& name) {
  // With flags 0, * and ? also match '/' and a leading '.'.
  return pattern.empty() || ::fnmatch(pattern.c_str(), name.c_str(), 0) == 0;
}

}  // namespace kv::shell
