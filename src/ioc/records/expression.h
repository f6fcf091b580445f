// The calc expression compiler of the platform's common library, behind a
// check of its own: libCom's postfix() crashes on a comma outside
// parentheses and on an unmatched ')', so those are refused here first.
#pragma once

namespace kv {

// As postfix(): 0, or -1 with *error set (CALC_ERR_BAD_SEPERATOR,
// CALC_ERR_PAREN_NOT_OPEN, or the engine's code) and an empty program.
long compileCalc(const char* expr, char* program, short* error);

}  // namespace kv
