// Values of the kit: sizes, conversion as a field read converts, and the
// text that messages show.
#include "convert.h"
#include "kvTestKit.h"

namespace kv {
namespace {

const char* dbrName(short dbrType) {
  static const char* const names[] = {"DBR_STRING", "DBR_CHAR", "DBR_UCHAR", "DBR_SHORT",
                                      "DBR_USHORT", "DBR_LONG", "DBR_ULONG", "DBR_FLOAT",
                                      "DBR_DOUBLE", "DBR_ENUM"};
  return dbrType >= 0 && dbrType <= DBR_ENUM ? names[dbrType] : "DBR_?";
}

}  // namespace

std::size_t TestValue::elementSize(short dbrType) {
  return static_cast<std::size_t>(dbrElementSize(dbrType));
}

bool TestValue::convertTo(short type, TestValue* out) const {
  TestValue v;
  v.dbrType = type;
  v.count = count;
  v.bytes.assign(static_cast<std::size_t>(count) * elementSize(type), 0);
  if (elementSize(type) == 0 ||
      convertArray(dbrType, bytes.data(), type, v.bytes.data(), count) != 0) {
    return false;
  }
  *out = std::move(v);
  return true;
}

std::string TestValue::describe() const {
  // Enough elements to see a difference; a long array is cut.
  constexpr long kShown = 10;
  std::string text = dbrName(dbrType);
  if (count != 1) text += "[" + std::to_string(count) + "]";
  text += count == 1 ? " " : " {";
  const std::size_t size = elementSize(dbrType);
  for (long i = 0; i < count && i < kShown && size; ++i) {
    const char* p = bytes.data() + static_cast<std::size_t>(i) * size;
    if (i) text += ", ";
    text += dbrType == DBR_STRING ? "\"" + at<std::string>(i) + "\"" : valueToString(dbrType, p);
  }
  if (count > kShown) text += ", ...";
  if (count != 1) text += "}";
  return text;
}

}  // namespace kv
