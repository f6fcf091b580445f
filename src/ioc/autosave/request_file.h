// Request files (.req): the PVs a save set saves. One PV a line ("rec.FIELD",
// or "rec" for its VAL), "#" comments, and "file other.req "P=$(P)"" lines
// that include another request file with macros; $(NAME) expands from the
// macros the file was given (an included file also sees its includer's).
#pragma once

#include <string>
#include <vector>

namespace kv::autosave {

struct RequestedPv {
  std::string pv;
  std::string where;  // file:line
};

// Reads the request file `name`, found as given when it holds a '/', else in
// the first directory of `path` that has it (the working directory when
// `path` is empty). A bad line (an undefined macro, an include not found or
// nested too deep) goes to *errors as "file:line: why" and is skipped.
// False, with the reason in *errors, when the file itself cannot be read or
// the macros do not parse.
bool readRequestFile(const std::string& name, const std::string& macros,
                     const std::vector<std::string>& path, std::vector<RequestedPv>* out,
                     std::vector<std::string>* errors);

}  // namespace kv::autosave
