// Macro definitions and expansion for database and definition files.
#include <string_view>
#include <unordered_map>
#include <vector>

#include "dbd_model.h"
#include "parse_util.h"

namespace kv::dbd {
namespace {

// Bounds that turn runaway input into an error instead of a hang or a crash:
// references nested inside each other (in the text or through values), and
// the size and the work of one expansion (A=$(B)$(B), B=$(C)$(C), ... doubles
// at each level, even when the values end up empty).
constexpr int kMaxDepth = 64;
constexpr std::size_t kMaxOutput = 1 << 20;
constexpr long kMaxReferences = 1 << 20;

class Expander {
 public:
  explicit Expander(const MacroTable& table) : table_(table) {}

  bool run(std::string_view text, std::string* out) {
    text_ = text;
    return expand(text, 0, out);
  }
  const std::string& error() const { return error_; }

 private:
  bool fail(std::string message) {
    error_ = std::move(message);
    return false;
  }
  bool tooLong() {
    return fail("macro expansion of " + quoteInput(text_) + " longer than " +
                std::to_string(kMaxOutput) + " bytes");
  }

  // Index just past the reference that opens at text[start] ("$(" or "${"),
  // or npos when it is not closed.
  static std::size_t referenceEnd(std::string_view text, std::size_t start) {
    char open = text[start + 1];
    char close = open == '(' ? ')' : '}';
    int depth = 0;
    for (std::size_t i = start + 1; i < text.size(); ++i) {
      if (text[i] == open) ++depth;
      if (text[i] == close && --depth == 0) return i + 1;
    }
    return std::string_view::npos;
  }

  // Position of the '=' that separates name and default at this level, or npos.
  static std::size_t defaultSeparator(std::string_view inner) {
    int depth = 0;
    for (std::size_t i = 0; i < inner.size(); ++i) {
      char c = inner[i];
      if (c == '(' || c == '{') ++depth;
      if ((c == ')' || c == '}') && depth > 0) --depth;
      if (c == '=' && depth == 0) return i;
    }
    return std::string_view::npos;
  }

  bool expand(std::string_view text, int depth, std::string* out) {
    if (depth > kMaxDepth) return fail("macro references nested too deeply");
    for (std::size_t i = 0; i < text.size();) {
      bool isRef =
          text[i] == '$' && i + 1 < text.size() && (text[i + 1] == '(' || text[i + 1] == '{');
      if (!isRef) {
        *out += text[i++];
      } else {
        std::size_t end = referenceEnd(text, i);
        if (end == std::string_view::npos)
          return fail("unterminated macro reference " + quoteInput(text.substr(i)));
        if (!reference(text.substr(i + 2, end - i - 3), depth, out)) return false;
        i = end;
      }
      if (out->size() > kMaxOutput) return tooLong();
    }
    return true;
  }

  // One reference: inner is the text between the brackets.
  bool reference(std::string_view inner, int depth, std::string* out) {
    if (++references_ > kMaxReferences)
      return fail("macro expansion of " + quoteInput(text_) + " makes more than " +
                  std::to_string(kMaxReferences) + " references");
    std::size_t eq = defaultSeparator(inner);
    std::string name;
    if (!expand(inner.substr(0, eq), depth + 1, &name)) return false;
    if (name.empty()) return fail("empty macro name");
    const std::string* value = table_.find(name);
    if (value == nullptr) {
      if (eq == std::string_view::npos) return fail("undefined macro " + macroReference(name));
      return expand(inner.substr(eq + 1), depth + 1, out);
    }
    // A macro's expansion does not depend on where it is referenced, so each
    // one is expanded once per run: A=$(B)$(B), B=$(C)$(C), ... stays linear.
    auto cached = expanded_.find(name);
    if (cached != expanded_.end()) {
      *out += cached->second;
      return out->size() <= kMaxOutput || tooLong();
    }
    for (const std::string& active : active_)
      if (active == name) return fail("recursive macro " + macroReference(name));
    active_.push_back(name);
    std::string text;
    bool ok = expand(*value, depth + 1, &text);
    active_.pop_back();
    if (!ok) return false;
    *out += text;
    expanded_.emplace(name, std::move(text));
    return out->size() <= kMaxOutput || tooLong();
  }

  const MacroTable& table_;
  std::string_view text_;                                  // what is being expanded, for messages
  std::vector<std::string> active_;                        // macros being expanded, outermost first
  std::unordered_map<std::string, std::string> expanded_;  // name -> its expansion
  long references_ = 0;
  std::string error_;
};

std::string trimmed(std::string_view s) {
  std::size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t')) --e;
  return std::string(s.substr(b, e - b));
}

}  // namespace

bool MacroTable::parse(const std::string& substitutions, std::string* error) {
  MacroTable next = *this;
  const std::string& s = substitutions;
  std::size_t i = 0;
  while (i < s.size()) {
    // name
    std::size_t nameStart = i;
    while (i < s.size() && s[i] != '=' && s[i] != ',') ++i;
    std::string name = trimmed(std::string_view(s).substr(nameStart, i - nameStart));
    if (i >= s.size() || s[i] == ',') {
      if (!name.empty()) {
        *error = "missing '=' after macro name \"" + name + "\"";
        return false;
      }
      ++i;  // empty entry: "A=1,,B=2"
      continue;
    }
    if (name.empty()) {
      *error = "empty macro name before '=' at position " + std::to_string(i + 1);
      return false;
    }
    ++i;  // '='
    // value: up to an unquoted ','; quotes are removed, and blanks outside
    // them at either end are dropped.
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    std::string value;
    std::size_t keep = 0;  // value length that trailing-blank trimming must not cut into
    while (i < s.size() && s[i] != ',') {
      char c = s[i];
      if (c == '"' || c == '\'') {
        std::size_t quoteAt = i++;
        while (i < s.size() && s[i] != c) {
          if (s[i] == '\\' && i + 1 < s.size()) ++i;
          value += s[i++];
        }
        if (i >= s.size()) {
          *error = "unterminated quote in value of macro \"" + name + "\" at position " +
                   std::to_string(quoteAt + 1);
          return false;
        }
        ++i;
        keep = value.size();
      } else {
        value += c;
        ++i;
      }
    }
    while (value.size() > keep && (value.back() == ' ' || value.back() == '\t')) value.pop_back();
    next.set(name, value);
    if (i < s.size()) ++i;  // ','
  }
  *this = std::move(next);
  return true;
}

void MacroTable::set(const std::string& name, const std::string& value) { defs_[name] = value; }

bool MacroTable::has(const std::string& name) const { return find(name) != nullptr; }

const std::string* MacroTable::find(const std::string& name) const {
  auto it = defs_.find(name);
  return it == defs_.end() ? nullptr : &it->second;
}

bool MacroTable::expand(const std::string& text, std::string* out, std::string* error) const {
  // Text without a reference is its own expansion, whatever its length.
  if (text.find("$(") == std::string::npos && text.find("${") == std::string::npos) {
    *out = text;
    return true;
  }
  Expander expander(*this);
  std::string result;
  if (!expander.run(text, &result)) {
    *error = expander.error();
    return false;
  }
  *out = std::move(result);
  return true;
}

}  // namespace kv::dbd
