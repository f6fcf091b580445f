/*
 * Looks a PV's address up once, then reads it at each save, either as raw numbers into a buffer
 * sized at lookup or as text by name, and passes the result to the line writers.
 */
#include "saved_pv.h"

#include "convert.h"
#include "dbAccess.h"
#include "host.h"
#include "save_format.h"

namespace kv::autosave {

bool SavedPv::resolve(const std::string& pv, SavedPv* out, std::string* why) {
  SavedPv p;
  p.name_ = pv;
  if (long st = dbNameToAddr(pv.c_str(), &p.addr_)) {
    *why = statusText(st);
    return false;
  }
  p.capacity_ = fieldCapacity(p.addr_);
  const short type = p.addr_.dbr_field_type;
  // Types outside this range are read as text and need no buffer.
  p.asText_ = type < DBR_CHAR || type > DBR_DOUBLE;
  if (!p.asText_) {
    if (!p.addr_.pfield) {
      *why = "the field has no value";
      return false;
    }
    p.buffer_.resize(static_cast<std::size_t>(p.capacity_) *
                     static_cast<std::size_t>(dbrElementSize(type)));
  }
  *out = std::move(p);
  return true;
}

bool SavedPv::appendLine(std::string* out, std::string* why) {
  const bool array = capacity_ > 1;
  if (asText_) {
    SavedValue value;
    value.array = array;
    Status s = getFieldText(name_, &value.elements);
    if (!s.ok()) {
      *why = s.message();
      return false;
    }
    // A scalar must carry one element, even an empty one.
    if (!array && value.elements.empty()) value.elements.emplace_back();
    appendValueLine(out, name_, value);
    return true;
  }
  // Goes in as the buffer's room in elements and comes back as the number read.
  long n = capacity_;
  if (long st = dbGetField(&addr_, addr_.dbr_field_type, buffer_.data(), nullptr, &n, nullptr)) {
    *why = statusText(st);
    return false;
  }
  appendNumberLine(out, name_, array, addr_.dbr_field_type, buffer_.data(), n);
  return true;
}

}  // namespace kv::autosave
