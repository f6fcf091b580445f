// The status codes of the host with their symbols and texts, in one table.
#include "status.h"

#include <cstdio>
#include <cstring>

#include "dbAccessDefs.h"
#include "devSup.h"
#include "recSup.h"

namespace kv {
namespace {

// One row of the table: the code, its symbol as spelled in the headers, and the text shown to
// users.
struct StatusEntry {
  long code;
  const char* symbol;
  const char* text;
};

// Searched from the top, so if two symbols shared a code the earlier row would answer for both.
constexpr StatusEntry kStatusTable[] = {
    {S_db_notFound, "S_db_notFound", "Process Variable Not Found"},
    {S_db_badDbrtype, "S_db_badDbrtype", "Illegal Database Request Type"},
    {S_db_noMod, "S_db_noMod", "Attempt to modify noMod field"},
    {S_db_badLset, "S_db_badLset", "Illegal Lock Set"},
    {S_db_precision, "S_db_precision", "get precision failed"},
    {S_db_onlyOne, "S_db_onlyOne", "Only one element allowed"},
    {S_db_badChoice, "S_db_badChoice", "Illegal choice"},
    {S_db_badField, "S_db_badField", "Illegal field value"},
    {S_db_lsetLogic, "S_db_lsetLogic", "Logic error generating lock sets"},
    {S_db_noLSET, "S_db_noLSET", "No link support table"},
    {S_db_noRSET, "S_db_noRSET", "missing record support entry table"},
    {S_db_noSupport, "S_db_noSupport", "RSET or DSXT routine not defined"},
    {S_db_BadSub, "S_db_BadSub", "Subroutine not found"},
    {S_db_Pending, "S_db_Pending", "Request is pending"},
    {S_db_Blocked, "S_db_Blocked", "Request is Blocked"},
    {S_db_putDisabled, "S_db_putDisabled", "putFields are disabled"},
    {S_db_badHWaddr, "S_db_badHWaddr", "Illegal hardware address"},
    {S_db_bkptSet, "S_db_bkptSet", "Breakpoint already set"},
    {S_db_bkptNotSet, "S_db_bkptNotSet", "No breakpoint set in record"},
    {S_db_notStopped, "S_db_notStopped", "Record not stopped"},
    {S_db_errArg, "S_db_errArg", "Error in argument"},
    {S_db_bkptLogic, "S_db_bkptLogic", "Logic error in breakpoint routine"},
    {S_db_cntSpwn, "S_db_cntSpwn", "Cannot spawn dbContTask"},
    {S_db_cntCont, "S_db_cntCont", "Cannot resume dbContTask"},
    {S_db_noMemory, "S_db_noMemory", "unable to allocate data structure from pool"},
    {S_rec_noRSET, "S_rec_noRSET", "Missing record support entry table"},
    {S_rec_noSizeOffset, "S_rec_noSizeOffset", "Missing SizeOffset Routine"},
    {S_rec_outMem, "S_rec_outMem", "Out of Memory"},
    {S_dev_noDevSup, "S_dev_noDevSup", "SDR_DEVSUP: Device support missing"},
    {S_dev_noDSET, "S_dev_noDSET", "Missing device support entry table"},
    {S_dev_missingSup, "S_dev_missingSup", "Missing device support routine"},
    {S_dev_badInitRet, "S_dev_badInitRet", "Bad init_rec return value"},
};

// Returns a pointer into the constant table, which stays valid for the life of the process, or
// null for a code without a row.
const StatusEntry* findStatus(long code) {
  for (const StatusEntry& e : kStatusTable) {
    if (e.code == code) return &e;
  }
  return nullptr;
}

// As on the platform, codes of module 0 are the system's errno values.
bool isErrno(long code) { return code > 0 && code <= 0xFFFF; }

}  // namespace

// Tries the table, then the errno name, then the number in hex, so the result is never empty for
// an unknown code. On Linux, code 2 gives "ENOENT".
std::string statusSymbol(long code) {
  if (const StatusEntry* e = findStatus(code)) return e->symbol;
  if (isErrno(code)) {
    // A GNU extension that returns null for a number without a name; such a code goes on to the
    // hex form.
    if (const char* name = strerrorname_np(static_cast<int>(code))) return name;
  }
  char buf[32];
  // The cast makes a negative code print as its two's complement bits. With a 64-bit long that is
  // at most 16 digits, so "0x" and the terminator fit easily in the buffer.
  std::snprintf(buf, sizeof buf, "0x%lx", static_cast<unsigned long>(code));
  return buf;
}

// Zero and negative codes are not errno values, so without a row in the table they get the last
// text.
std::string statusText(long code) {
  if (const StatusEntry* e = findStatus(code)) return e->text;
  if (isErrno(code)) return std::strerror(static_cast<int>(code));
  return "unknown status";
}

// Only a code that neither the table nor errno covers gets its symbol in front. If 0x10000 has no
// row, it reads "0x10000 unknown status", which keeps the number visible.
std::string statusDescription(long code) {
  if (const StatusEntry* e = findStatus(code)) return e->text;
  if (isErrno(code)) return statusText(code);
  return statusSymbol(code) + " " + statusText(code);
}

}  // namespace kv
