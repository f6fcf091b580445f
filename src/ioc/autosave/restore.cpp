/*
 * Chooses which copy of a save file to read and writes its values into the IOC database.
 * chooseRestoreFile tries the file itself, then its backup, then the numbered sequence files, and
 * returns the text with a note on what happened. restoreText expands macros if there are any,
 * parses the text and gives each entry to a Restorer, which looks up the PV and picks the way to
 * write it by pass. A bad entry is reported and counted while the rest go on, but a macro failure
 * stops the whole text before any value is written.
 */
#include "restore.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

#include "dbAccess.h"
#include "host.h"
#include "macLib.h"
#include "macro_scan.h"
#include "parse_util.h"
#include "save_format.h"
#include "source_loc.h"
#include "special.h"

namespace kv::autosave {
namespace {

// A save file of 100,000-element arrays is tens of megabytes; this bounds
// what a stray file can make the IOC read.
constexpr std::size_t kMaxSaveFileBytes = 256u << 20;
// Sequence files looked for beyond the configured number (a smaller number
// may have been set since they were written).
constexpr int kMaxSequenceFiles = 100;

// *text may hold the incomplete content when this returns false, so callers must go by the result.
bool readComplete(const std::string& path, std::string* text, std::string* why) {
  if (!dbd::readBoundedFile(path, kMaxSaveFileBytes, text, why)) return false;
  if (!isComplete(*text)) {
    *why = "incomplete (no <END>)";
    return false;
  }
  return true;
}

// Any stat failure counts as absent, not just a missing file.
bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// Whether any of a save file's names exists: the file, its backup, a sequence file.
bool anyExists(const std::string& path) {
  if (exists(path) || exists(path + "B")) return true;
  for (int i = 0; i < kMaxSequenceFiles; ++i) {
    if (exists(path + std::to_string(i))) return true;
  }
  return false;
}

// Relies on the link types having neighbouring codes in the database headers, from DBF_INLINK
// through DBF_OUTLINK to DBF_FWDLINK.
bool isLinkField(short fieldType) { return fieldType >= DBF_INLINK && fieldType <= DBF_FWDLINK; }

// Expands line by line. Failure is signalled by a non-empty *why, not by the returned text, so
// *why must be empty on entry.
std::string expandMacros(const std::string& text, const std::string& macros, std::string* why) {
  MAC_HANDLE* raw = nullptr;
  if (macCreateHandle(&raw, nullptr) != 0) {
    *why = "out of memory";
    return {};
  }
  // Frees the macro handle on each of the returns below.
  std::unique_ptr<MAC_HANDLE, long (*)(MAC_HANDLE*)> handle(raw, macDeleteHandle);
  macSuppressWarning(raw, 1);
  if (!dbd::installMacroDefinitions(raw, macros)) {
    *why = "bad macros " + dbd::quoteInput(macros);
    return {};
  }
  std::string out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    std::string src = text.substr(start, nl - start);
    start = nl + 1;
    if (dbd::stallsMacroLibrary(src)) {  // libCom's expansion would never return
      *why = "unterminated macro reference in " + dbd::quoteInput(src);
      return {};
    }
    // Room for growth is twice the line plus 4096 bytes, so a line of 100 characters gets 4296.
    const std::size_t capacity = src.size() * 2 + 4096;
    std::unique_ptr<char[]> line = dbd::macroBuffer(capacity);
    long n = macExpandString(raw, src.c_str(), line.get(), static_cast<long>(capacity));
    // macExpandString returns a negative count when a macro is undefined. That is no failure here:
    // the text it produced is kept, and its length is taken from the terminating null.
    out.append(line.get(),
               n < 0 ? std::char_traits<char>::length(line.get()) : static_cast<std::size_t>(n));
    out.push_back('\n');
  }
  return out;
}

// Applies the entries of one save file in one pass and keeps the tally. It holds references to the
// file name and the report callback, so both must outlive it.
class Restorer {
 public:
  Restorer(const std::string& fileName, Pass pass, const Report& report)
      : fileName_(fileName), pass_(pass), report_(report) {}

  void restore(const SavEntry& e) {
    dbAddr addr;
    if (long st = dbNameToAddr(e.pv.c_str(), &addr)) {
      skip(e, statusText(st));
      return;
    }
    if (pass_ == Pass::kBeforeInit) {
      // Buffers get their memory in record initialisation: pass 1 writes them.
      if (e.value.array || addr.field_type == DBF_NOACCESS) return;
      done(e, putDatabaseField(e.pv, e.value.elements.front()));
      return;
    }
    std::vector<std::string> values = e.value.elements;
    if (e.value.array) {
      const std::size_t capacity = static_cast<std::size_t>(fieldCapacity(addr));
      if (values.size() > capacity) {
        report_(where(e) + e.pv + ": " + std::to_string(values.size()) +
                " elements, the field holds " + std::to_string(capacity) + "; the rest dropped");
        // The shortened array is still written and counts as restored: 12 saved values for a field
        // of 10 give one report and 10 values written.
        values.resize(capacity);
      }
    }
    // Links and fields fixed at start-up were restored in pass 0; a pass 1
    // file that names them with their current value is no error.
    if (isLinkField(addr.field_type) || addr.special == SPC_NOMOD) {
      std::vector<std::string> current;
      // The comparison is between texts, element by element. A match returns without touching
      // either count.
      if (getFieldText(e.pv, &current).ok() && current == values) return;
      skip(e, isLinkField(addr.field_type) ? "a link is restored before record initialisation only"
                                           : statusText(S_db_noMod));
      return;
    }
    // Restoring into a running IOC has to act like a client's put, which may process the record,
    // so that pass has its own call.
    done(e, pass_ == Pass::kRunning ? putFieldText(e.pv, values) : putValueText(e.pv, values));
  }

  // Also used by restoreText for trouble that belongs to no entry, so that it enters the same
  // count.
  void skip(const std::string& line) {
    report_(line);
    ++counts.skipped;
  }

  RestoreCounts counts;

 private:
  std::string where(const SavEntry& e) const {
    return dbd::formatLocation(fileName_, e.line) + ": ";
  }
  void done(const SavEntry& e, const Status& s) {
    if (s.ok()) {
      ++counts.restored;
    } else {
      skip(e, s.message());
    }
  }
  void skip(const SavEntry& e, const std::string& why) {
    // Host messages already start with the PV's name.
    const bool named = why.compare(0, e.pv.size() + 1, e.pv + ":") == 0;
    // Avoids naming the PV twice: for m1.VAL, the message "m1.VAL: bad" is kept as it is, while
    // "bad" becomes "m1.VAL: bad". The colon in the comparison keeps m1 from matching a message
    // about m10.
    skip(where(e) + (named ? "" : e.pv + ": ") + why + "; skipped");
  }

  const std::string& fileName_;
  Pass pass_;
  const Report& report_;
};

}  // namespace

// An empty path in the result means that nothing was chosen. The text may then still hold an
// incomplete file, so path is the member to test.
RestoreSource chooseRestoreFile(const std::string& path) {
  RestoreSource src;
  std::string why;
  if (readComplete(path, &src.text, &why)) {
    src.path = path;
    return src;
  }
  src.note = path + ": " + why;
  if (readComplete(path + "B", &src.text, &why)) {
    src.path = path + "B";
  } else {
    src.note += "; " + path + "B: " + why;
    // The newest complete sequence file.
    long long newest = -1;
    for (int i = 0; i < kMaxSequenceFiles; ++i) {
      const std::string seq = path + std::to_string(i);
      struct stat st {};
      if (::stat(seq.c_str(), &st) != 0) continue;
      const long long mtime = st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec;
      std::string text;
      // The time is compared before the file is read, which spares reading older ones. An
      // incomplete file does not raise newest: with times 100, 300 and 200 where the second is
      // incomplete, the third is chosen. On equal times the higher number wins.
      if (mtime < newest || !readComplete(seq, &text, &why)) continue;
      newest = mtime;
      src.path = seq;
      src.text = std::move(text);
    }
  }
  // Tells a first start from lost data: the plain note appears only if none of the names exists.
  if (src.path.empty() && !anyExists(path)) {
    src.note = path + ": no such file yet; nothing restored";  // a first start
  } else {
    src.note += src.path.empty() ? "; no complete backup or sequence file either"
                                 : "; restoring from " + src.path;
  }
  return src;
}

RestoreCounts restoreText(const std::string& text, const std::string& fileName,
                          const std::string& macros, Pass pass, const Report& report) {
  Restorer restorer(fileName, pass, report);
  std::string expanded;
  // Points at the caller's text unless macros are given, which saves copying a large file.
  const std::string* source = &text;
  if (macros.find_first_not_of(" \t") != std::string::npos) {
    std::string why;
    expanded = expandMacros(text, macros, &why);
    if (!why.empty()) {
      restorer.skip(fileName + ": " + why);
      return restorer.counts;
    }
    source = &expanded;
  }
  std::vector<std::string> errors;
  std::vector<SavEntry> entries = parseSaveFile(*source, fileName, &errors);
  // Lines the parser refused are counted as skipped, and the entries it did accept are still
  // restored.
  for (const std::string& e : errors) restorer.skip(e + "; skipped");
  for (const SavEntry& e : entries) restorer.restore(e);
  return restorer.counts;
}

}  // namespace kv::autosave
