// The built-in record types register with the host when the host library
// loads, before any definitions are read.
#include "registry.h"

#include "host.h"
#include "support.h"

namespace kv::baserec {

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
  return true;
}();

}  // namespace
}  // namespace kv::baserec
