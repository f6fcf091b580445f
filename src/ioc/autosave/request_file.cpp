/*
 * Turns a request file into a flat list of PV names, each tagged with the line it came from.
 * readRequestFile parses the given macros, finds the file and starts a Reader, whose read and
 * include call each other for nested files. All levels share one output list, one error list and
 * one search path, so the PVs of an included file land at the place of its include line. Macros
 * are copied for each level instead. A bad line adds an error and reading goes on.
 */
#include "request_file.h"

#include <cstdlib>
#include <memory>
#include <sstream>

#include "dbd_model.h"
#include "macro_scan.h"
#include "parse_util.h"
#include "source_loc.h"

namespace kv::autosave {
namespace {

// A request file that includes itself stops here.
constexpr int kMaxDepth = 16;
constexpr std::size_t kMaxFileBytes = 4 << 20;
// Checked after macro expansion, since a short line can grow long through its macros.
constexpr std::size_t kMaxLineBytes = 4096;

// The macros of a request file and of the files it includes: expanded by the
// one expansion that bounds libCom's work (a macro's value may reference
// others many times over, or leave a reference open).
using Definitions = dbd::MacroTable;

// "A=1,B=2" parsed by the common library's macro parser into pairs, added
// to (and overriding) *defs; "B" alone defines B as empty. A text with a
// reference left open is refused.
bool parseDefinitions(const std::string& macros, Definitions* defs) {
  // Blank text means no definitions and counts as success, leaving *defs as it was.
  if (macros.find_first_not_of(" \t") == std::string::npos) return true;
  if (dbd::macroReferences(macros).open != std::string::npos) return false;
  std::vector<dbd::MacroDefinition> found;
  if (!dbd::macroDefinitions(macros, &found)) return false;
  for (const dbd::MacroDefinition& d : found) {
    if (d.name.empty()) continue;
    defs->set(d.name, d.value.value_or(""));
  }
  return true;
}

// A name with a slash is returned without a check, so a missing file shows up when it is read. An
// empty result means that no directory on a non-empty path has the file.
std::string findFile(const std::string& name, const std::vector<std::string>& path) {
  if (name.find('/') != std::string::npos) return name;
  for (const std::string& dir : path) {
    std::string candidate = dbd::joinPath(dir, name);
    if (dbd::isRegularFile(candidate)) return candidate;
  }
  return path.empty() ? name : "";
}

// Splits at blanks. A quote matters only at the start of a word, where it keeps blanks up to the
// closing quote: file a.req "P=x, Q=y" gives three words, the last being P=x, Q=y without its
// quotes. A quote left open runs to the end of the line.
std::vector<std::string> words(const std::string& line) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i == line.size()) break;
    std::string word;
    if (line[i] == '"') {
      std::size_t close = line.find('"', i + 1);
      if (close == std::string::npos) close = line.size();
      word = line.substr(i + 1, close - i - 1);
      i = close + 1;
    } else {
      std::size_t end = line.find_first_of(" \t", i);
      if (end == std::string::npos) end = line.size();
      word = line.substr(i, end - i);
      i = end;
    }
    out.push_back(word);
  }
  return out;
}

// Lives for one readRequestFile call. It keeps a reference to the caller's path and pointers to
// the caller's lists, so these must outlive it.
class Reader {
 public:
  Reader(const std::vector<std::string>& path, std::vector<RequestedPv>* out,
         std::vector<std::string>* errors)
      : path_(path), out_(out), errors_(errors) {}

  // False when the file cannot be read; *why says so.
  bool read(const std::string& file, const Definitions& defs, int depth, std::string* why) {
    std::string text;
    if (!dbd::readBoundedFile(file, kMaxFileBytes, &text, why)) return false;
    std::istringstream in(text);
    std::string raw;
    int lineNo = 0;
    std::string expanded, error;
    std::vector<std::string> undefined;
    while (std::getline(in, raw)) {
      ++lineNo;
      const std::string where = dbd::formatLocation(file, lineNo);
      // The comment is cut before expansion, so a # brought in by a macro's value stays in the
      // line.
      std::size_t hash = raw.find('#');
      if (hash != std::string::npos) raw.erase(hash);
      if (raw.find_first_not_of(" \t\r") == std::string::npos) continue;
      undefined.clear();
      if (!defs.expand(raw, &expanded, &error, &undefined)) {
        errors_->push_back(where + ": " + error + "; line skipped");
        continue;
      }
      if (!undefined.empty()) {
        errors_->push_back(where + ": " + undefined.front() + " in " + dbd::quoteInput(raw) +
                           "; line skipped");
        continue;
      }
      if (expanded.size() > kMaxLineBytes) {
        errors_->push_back(where + ": longer than " + std::to_string(kMaxLineBytes) +
                           " bytes once expanded; line skipped");
        continue;
      }
      // Splitting follows expansion, so blanks inside a macro's value separate words too unless
      // the line quotes them.
      std::vector<std::string> w = words(expanded);
      if (w.empty()) continue;
      if (w[0] != "file") {
        // Only the first word counts as the PV; whatever follows it on the line is ignored.
        out_->push_back({w[0], where});
        continue;
      }
      include(w, defs, depth, where);
    }
    return true;
  }

 private:
  void include(const std::vector<std::string>& w, const Definitions& defs, int depth,
               const std::string& where) {
    if (w.size() < 2) {
      errors_->push_back(where + ": file without a request file name");
      return;
    }
    // The outermost file has depth 0, so depths 0 to 15 are read and a file at depth 15 can
    // include nothing more.
    if (depth + 1 >= kMaxDepth) {
      errors_->push_back(where + ": " + w[1] + ": request files nested too deep");
      return;
    }
    // Works on a copy, so definitions on this include line reach the nested file but not the
    // includer's later lines or its other includes.
    Definitions inner = defs;
    std::string macros;
    // Separate words are joined into one macro text: file a.req A=1 B=2 gives A=1,B=2.
    for (std::size_t i = 2; i < w.size(); ++i) macros += (i > 2 ? "," : "") + w[i];
    if (!parseDefinitions(macros, &inner)) {
      errors_->push_back(where + ": bad macros " + dbd::quoteInput(macros));
      return;
    }
    std::string found = findFile(w[1], path_);
    std::string why = "not found on the request file path";
    // The default reason stands when the search finds nothing; a failed read puts its own in its
    // place. Either way the includer goes on with its next line.
    if (found.empty() || !read(found, inner, depth + 1, &why)) {
      errors_->push_back(where + ": cannot include " + w[1] + ": " + why);
    }
  }

  const std::vector<std::string>& path_;
  std::vector<RequestedPv>* out_;
  std::vector<std::string>* errors_;
};

}  // namespace

bool readRequestFile(const std::string& name, const std::string& macros,
                     const std::vector<std::string>& path, std::vector<RequestedPv>* out,
                     std::vector<std::string>* errors) {
  Definitions defs;
  if (!parseDefinitions(macros, &defs)) {
    errors->push_back(name + ": bad macros " + dbd::quoteInput(macros));
    return false;
  }
  std::string found = findFile(name, path);
  std::string why = "not found on the request file path";
  // Only a failure of the outermost file gives false; trouble in lines or includes shows up in
  // *errors alone.
  if (found.empty() || !Reader(path, out, errors).read(found, defs, 0, &why)) {
    errors->push_back(name + ": " + why);
    return false;
  }
  return true;
}

}  // namespace kv::autosave
