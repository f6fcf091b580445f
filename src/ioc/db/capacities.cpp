// Array capacities. Record support reports an array field's current count
// (a short write lowers it); clients, and the event copies they are sent,
// need the length the field was allocated with. It is learned once, when
// record initialisation is complete and before PINI or a scan can write a
// short array, and it never changes while the IOC runs.
#include <algorithm>
#include <vector>

#include "field_access.h"
#include "host_state.h"
#include "special.h"

namespace kv {

void learnCapacities() {
  // The fields whose count record support may change, once per type (in
  // the order of host().types).
  const auto& types = host().types;
  std::vector<std::vector<const dbFldDes*>> arrayFields(types.size());
  for (std::size_t i = 0; i < types.size(); ++i) {
    for (const dbFldDes* f : types[i]->papFldDes) {
      if (f->special == SPC_DBADDR) arrayFields[i].push_back(f);
    }
  }
  const std::vector<const dbFldDes*> none;
  auto fieldsOf = [&](const RecordTypeRt* t) -> const std::vector<const dbFldDes*>& {
    for (std::size_t i = 0; i < types.size(); ++i) {
      if (types[i].get() == t) return arrayFields[i];
    }
    return none;
  };
  for (auto& r : host().records) {
    r->capacities.clear();
    const auto& fields = fieldsOf(r->type);
    if (fields.empty()) continue;
    LockSetGuard guard(r->precord);  // once for all the record's fields
    for (const dbFldDes* f : fields) {
      dbAddr a;
      if (fieldAddrLocked(r.get(), f, &a) != 0 || a.no_elements <= 1) continue;
      r->capacities.emplace_back(f, a.no_elements);
    }
  }
}

long fieldCapacity(const dbAddr& addr) {
  if (const lockRecord* r = hostRecord(addr.precord)) {
    for (const auto& [field, capacity] : r->capacities) {
      if (field == addr.pfldDes) return capacity;
    }
  }
  return std::max(addr.no_elements, 1L);
}

}  // namespace kv
