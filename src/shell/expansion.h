// A line as iocsh will see it after macro expansion, computed beforehand with
// libCom's macro library: the shell checks the limits on it and finds
// includes ("< $(TOP)/st.cmd") in it before iocsh runs the line.
#pragma once

#include <string>

namespace kv::shell {

// Expands line with the macros ("A=1,B=2", may be empty) over the
// environment, as iocsh does; undefined references stay as written (iocsh
// itself reports them). False with *error when the references nest deeper
// than kMaxMacroNesting or the result is longer than kMaxLineBytes.
bool expandLine(const std::string& line, const std::string& macros, std::string* out,
                std::string* error);

}  // namespace kv::shell
