// The built-in record types register with the host when the host library
// loads, before any definitions are read.
#include "registry.h"

#include <cstdlib>
#include <vector>

#include "host.h"
#include "host_state.h"
#include "support.h"

namespace kv::baserec {
namespace {

struct RecordMemory {
  Mutex mutex;
  std::vector<void*> blocks GUARDED_BY(mutex);
};

RecordMemory& recordMemory() {
  static RecordMemory* m = new RecordMemory;  // C callers may outlive static destructors
  return *m;
}

}  // namespace

void* recordCalloc(std::size_t count, std::size_t size) {
  void* p = std::calloc(count, size);
  if (!p) return nullptr;
  RecordMemory& m = recordMemory();
  MutexLock lock(m.mutex);
  m.blocks.push_back(p);
  return p;
}

void registerType(const char* recordType, rset* prset, REGISTRAR sizeOffset,
                  std::initializer_list<DeviceEntry> devices) {
  registerRecordSupport(recordType, prset, sizeOffset);
  for (const DeviceEntry& d : devices) {
    registerDeviceSupport(d.dsetName, reinterpret_cast<dset*>(d.pdset));
  }
}

namespace {

[[maybe_unused]] const bool registered = [] {
  registerAi();
  registerAo();
  registerBi();
  registerBo();
  registerMbbi();
  registerMbbo();
  registerLongin();
  registerLongout();
  registerStringin();
  registerStringout();
  registerWaveform();
  registerFanout();
  registerCalc();
  registerCalcout();
  registerSeq();
  return true;
}();

}  // namespace
}  // namespace kv::baserec

namespace kv {

void releaseBuiltinRecordMemory() {
  baserec::RecordMemory& m = baserec::recordMemory();
  MutexLock lock(m.mutex);
  for (void* p : m.blocks) std::free(p);
  m.blocks.clear();
}

}  // namespace kv
