// What calc and calcout share: the expression compiler's report, the
// input fetch of A..L, and the posts of changed variables.
#pragma once

#include <cstdio>

#include "expression.h"
#include "postfix.h"
#include "support.h"

namespace kv::baserec {

constexpr int kCalcArgs = CALCPERFORM_NARGS;

// Compiles expr into its program buffer; on failure reports one line naming
// the record, caller, error and expression, and leaves an empty program
// (every evaluation then fails). Returns 0 or the compile error.
inline short compileExpression(void* prec, const char* expr, char* program, const char* caller) {
  short error = 0;
  if (compileCalc(expr, program, &error) == 0) return 0;
  program[0] = '\0';
  char line[200];
  const char* text = calcErrorStr(error);
  std::snprintf(line, sizeof line, "%s: %s in \"%s\"", caller, text ? text : "error", expr);
  recGblRecordError(S_db_badField, prec, line);
  return error ? error : CALC_ERR_INTERNAL;
}

// Reads INPA..INPL as DOUBLE into A..L (CONSTANT links keep their value);
// every link is read, the first failing status is returned.
template <class R>
long fetchArguments(R* prec) {
  long status = 0;
  DBLINK* links = &prec->inpa;
  double* args = &prec->a;
  for (int i = 0; i < kCalcArgs; ++i) {
    if (isConstant(links[i])) continue;
    const long st = dbGetLink(&links[i], DBR_DOUBLE, &args[i], nullptr, nullptr);
    if (st && !status) status = st;
  }
  return status;
}

// Each variable A..L that changed since its last post (or on an alarm
// change) is posted with the VAL mask.
template <class R>
void postArguments(R* prec, unsigned short mask) {
  double* args = &prec->a;
  double* last = &prec->la;
  for (int i = 0; i < kCalcArgs; ++i) {
    if (args[i] != last[i] || (mask & DBE_ALARM)) {
      db_post_events(prec, &args[i], mask | DBE_VALUE | DBE_LOG);
      last[i] = args[i];
    }
  }
}

}  // namespace kv::baserec
