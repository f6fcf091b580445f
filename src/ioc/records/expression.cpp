/*
 * Tracks parenthesis depth through the expression and hands it to postfix() once the scan finds no
 * stray comma or closing parenthesis; an unclosed '(' is left to postfix().
 */
#include "expression.h"

#include "postfix.h"

namespace kv {

long compileCalc(const char* expr, char* program, short* error) {
  int depth = 0;
  for (const char* p = expr; p && *p; ++p) {
    short bad = CALC_ERR_NONE;
    if (*p == '(') ++depth;
    // At depth 0 nothing is open: in "1)+2" the ')' arrives at 0 and is refused.
    if (*p == ')' && depth-- == 0) bad = CALC_ERR_PAREN_NOT_OPEN;
    if (*p == ',' && depth == 0) bad = CALC_ERR_BAD_SEPERATOR;
    if (bad != CALC_ERR_NONE) {
      *error = bad;
      program[0] = '\0';
      return -1;
    }
  }
  return postfix(expr, program, error);
}

}  // namespace kv
