// Registration of the built-in record types with the host.
#pragma once

#include <cstddef>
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

// Zeroed memory a record keeps for its life (array buffers, private
// parts); all of it is freed when the host shuts down.
void* recordCalloc(std::size_t count, std::size_t size);

// One per record type, in its file.
void registerAi();
void registerAo();
void registerBi();
void registerBo();
void registerMbbi();
void registerMbbo();
void registerLongin();
void registerLongout();
void registerStringin();
void registerStringout();
void registerWaveform();
void registerFanout();
void registerCalc();
void registerCalcout();
void registerSeq();

}  // namespace kv::baserec
