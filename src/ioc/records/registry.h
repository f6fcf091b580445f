// Registration of the built-in record types with the host.
#pragma once

#include <initializer_list>

#include "epicsExport.h"
#include "recSup.h"

struct dset;

namespace kv::baserec {

struct SoftDset;

struct DeviceEntry {
  const char* dsetName;
  SoftDset* pdset;
};

// The record support of one type and the soft devices its device() lines name.
void registerType(const char* recordType, rset* prset, REGISTRAR sizeOffset,
                  std::initializer_list<DeviceEntry> devices);

// One per record type, in its file.
void registerAi();
void registerAo();

}  // namespace kv::baserec
