// The record support's entries of its records: one per record address,
// made at start-up and kept for the life of the process (a later record at
// the same address reuses it), so a lookup never races with an insertion.
#include "subroutine.h"

#include <new>
#include <unordered_map>

namespace kelvox {
namespace {

std::unordered_map<const kelVoxRecord*, RecordPrivate>& entries() {
  static auto* table = new std::unordered_map<const kelVoxRecord*, RecordPrivate>;
  return *table;
}

}  // namespace

RecordPrivate* obtainPrivate(const kelVoxRecord& rec) noexcept {
  try {
    RecordPrivate& p = entries()[&rec];
    p = RecordPrivate{};
    return &p;
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

RecordPrivate* privateOf(const kelVoxRecord& rec) noexcept {
  auto& table = entries();
  auto it = table.find(&rec);
  return it == table.end() ? nullptr : &it->second;
}

}  // namespace kelvox
