// Client access to the 42 channel buffers: a buffer field (A..U, VALA..VALU)
// stands for its channel buffer, an array of the channel's element type
// whose length is the channel's element count.
#include <cstddef>
#include <cstdio>

#include "channels.h"
#include "dbAccess.h"
#include "kelVoxSupport.h"

namespace kelvox {
namespace {

// What a channel that start-up left without a buffer shows to clients: an
// empty array placed here. It holds one element of any type, so a platform
// that moves one element even for an empty array stays inside memory.
alignas(std::max_align_t) char emptyChannel[MAX_STRING_SIZE];

enum class Operation { Convert, Report, Record };

// The channel of a buffer field, by the platform's field index.
bool channelOfField(int index, const ChannelKind** kind, int* channel) noexcept {
  if (index >= kFieldA && index <= kFieldU) {
    *kind = &kInputs;
    *channel = index - kFieldA;
    return true;
  }
  if (index >= kFieldVALA && index <= kFieldVALU) {
    *kind = &kOutputs;
    *channel = index - kFieldVALA;
    return true;
  }
  return false;
}

void convert(dbAddr* paddr, const Channel& ch) noexcept {
  const bool allocated = ch.buffer() != nullptr;
  const epicsEnum16 code = validCode(ch.code());
  paddr->pfield = allocated ? ch.buffer() : static_cast<void*>(emptyChannel);
  paddr->no_elements = allocated ? static_cast<long>(ch.count()) : 0;
  paddr->field_type = static_cast<short>(code);
  paddr->dbr_field_type = static_cast<short>(code);
  paddr->field_size = static_cast<short>(elementSize(code));
}

// Does the operation on the channel of the addressed buffer field; 1 when the
// field is not one of them, with nothing written.
long findField(Operation op, dbAddr* paddr, long* no_elements, long nNew) noexcept {
  kelVoxRecord& rec = *reinterpret_cast<kelVoxRecord*>(paddr->precord);
  const ChannelKind* kind = nullptr;
  int channel = 0;
  if (!channelOfField(dbGetFieldIndex(paddr), &kind, &channel)) return 1;
  const Channel ch(rec, *kind, channel);
  switch (op) {
    case Operation::Convert:
      convert(paddr, ch);
      break;
    case Operation::Report:
      *no_elements = ch.buffer() != nullptr ? static_cast<long>(ch.count()) : 0;
      break;
    case Operation::Record:
      // A channel without a buffer keeps its count: nothing was stored.
      if (ch.buffer() != nullptr) ch.count() = static_cast<epicsUInt32>(nNew);
      break;
  }
  return 0;
}

// Diagnostics share standard output with other writers: each line is
// flushed as soon as it is complete.
void flushLine() noexcept { std::fflush(stdout); }

}  // namespace

long cvt_dbaddr(dbAddr* paddr) noexcept {
  long scratch = 0;
  if (findField(Operation::Convert, paddr, &scratch, 0) != 0) {
    std::printf("cvt_dbaddr: Could not find field\n");
    flushLine();
  }
  return 0;
}

long get_array_info(dbAddr* paddr, long* no_elements, long* offset) noexcept {
  *offset = 0;
  if (findField(Operation::Report, paddr, no_elements, 0) != 0) {
    std::printf("get_array_info: Could not find field\n");
    flushLine();
  }
  return 0;
}

long put_array_info(dbAddr* paddr, long nNew) noexcept {
  long scratch = 0;
  if (findField(Operation::Record, paddr, &scratch, nNew) != 0) {
    std::printf("put_array_info: Could not find field\n");
    flushLine();
  }
  return 0;
}

}  // namespace kelvox
