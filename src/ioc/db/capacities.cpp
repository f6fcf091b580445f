// Array capacities. Record support reports an array field's current count
// (a short write lowers it); clients, and the event copies they are sent,
// need the length the field was allocated with. It is learned once, when
// record initialisation is complete and before PINI or a scan can write a
// short array, and it never changes while the IOC runs.
#include <algorithm>

#include "field_access.h"
#include "host_state.h"
#include "special.h"

namespace kv {

void learnCapacities() {
  for (auto& r : host().records) {
    r->capacities.clear();
    for (const dbFldDes* f : r->type->papFldDes) {
      if (f->special != SPC_DBADDR) continue;
      dbAddr a;
      if (fieldAddr(r.get(), f, &a) != 0 || a.no_elements <= 1) continue;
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
