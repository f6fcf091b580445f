// Start-up of a kelVox record. Pass 0 obtains the record's entry and gives
// every channel its zero-filled buffers, the only memory the record ever
// obtains; pass 1 tests the links, loads constants, runs the init routine
// and binds the subroutine.
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "channels.h"
#include "dbAccess.h"
#include "kelVoxSupport.h"
#include "recGbl.h"
#include "subroutine.h"

namespace kelvox {
namespace {

constexpr char kInitRecord[] = "kelVoxRecord(init_record)";

void reportTooLarge(const Channel& ch, long totalBytes) noexcept {
  std::printf("Link %s - Array too large! %ld Bytes\n", ch.name(), totalBytes);
  std::fflush(stdout);
}

// Gives the channel its zero-filled buffers of totalBytes each (an output
// channel also its previous-value buffer and byte total). A total of 0 still
// gets one byte, so that the buffer pointer is valid and marks the channel as
// allocated. Memory that cannot be had fails the channel like an oversized
// one; nothing is kept from a half-done allocation.
long allocateBuffers(const Channel& ch, std::uint64_t totalBytes) noexcept {
  const std::size_t bytes = totalBytes == 0 ? 1 : static_cast<std::size_t>(totalBytes);
  void* buffer = std::calloc(bytes, 1);
  void* previous = nullptr;
  if (buffer != nullptr && ch.isOutput()) {
    previous = std::calloc(bytes, 1);
    if (previous == nullptr) {
      std::free(buffer);
      buffer = nullptr;
    }
  }
  if (buffer == nullptr) {
    reportTooLarge(ch, static_cast<long>(totalBytes));
    return S_db_errArg;
  }
  ch.buffer() = buffer;
  if (ch.isOutput()) {
    ch.previous() = previous;
    ch.total() = static_cast<epicsUInt32>(totalBytes);
  }
  return 0;
}

// A size routine's channel becomes a DBF_CHAR array of its byte total.
long sizeByRoutine(kelVoxRecord& rec, const Channel& ch) noexcept {
  const SUBFUNCPTR routine = findRoutine(ch.sizeRoutine());
  if (routine == nullptr) {
    recGblRecordError(S_db_BadSub, &rec, kInitRecord);
    return S_db_BadSub;
  }
  const long elementBytes = routine(&rec);
  ch.code() = DBF_CHAR;
  // The routine may have changed the count, so it is read only now. A product
  // beyond 64 bits is shown saturated; it is over the limit either way.
  long total = 0;
  const bool overflow = __builtin_mul_overflow(elementBytes, static_cast<long>(ch.count()), &total);
  if (overflow) total = elementBytes < 0 ? LONG_MIN : LONG_MAX;
  // Taken unsigned, a negative total is over the limit too.
  if (overflow || static_cast<std::uint64_t>(total) > kMaxBufferBytes) {
    reportTooLarge(ch, total);
    return S_db_errArg;
  }
  const long status = allocateBuffers(ch, static_cast<std::uint64_t>(total));
  if (status == 0) ch.count() = static_cast<epicsUInt32>(total);
  return status;
}

long sizeByType(const Channel& ch) noexcept {
  ch.code() = validCode(ch.code());  // kept even when the channel then fails
  const std::uint64_t total =
      static_cast<std::uint64_t>(ch.count()) * static_cast<std::uint64_t>(elementSize(ch.code()));
  if (total > kMaxBufferBytes) {
    reportTooLarge(ch, static_cast<long>(total));
    return S_db_errArg;
  }
  return allocateBuffers(ch, total);
}

long allocateChannel(kelVoxRecord& rec, const Channel& ch) noexcept {
  if (ch.count() == 0) ch.count() = 1;
  if (ch.sizeRoutine()[0] != '\0') return sizeByRoutine(rec, ch);
  return sizeByType(ch);
}

// Every channel of the kind is handled; the result is the last failure.
long allocateKind(kelVoxRecord& rec, const ChannelKind& kind) noexcept {
  long status = 0;
  for (int k = 0; k < kChannels; ++k) {
    const long channelStatus = allocateChannel(rec, Channel(rec, kind, k));
    if (channelStatus != 0) status = channelStatus;
  }
  return status;
}

long initPass0(kelVoxRecord& rec) noexcept {
  rec.vers = kSupportVersion;
  if (obtainPrivate(rec) == nullptr) {
    recGblRecordError(S_db_noMemory, &rec, kInitRecord);
    return S_db_noMemory;
  }
  const long status = allocateKind(rec, kInputs);
  if (status != 0) return status;  // the output channels stay untouched
  return allocateKind(rec, kOutputs);
}

bool permittedLink(short type) noexcept {
  return type == CONSTANT || type == PV_LINK || type == DB_LINK || type == CA_LINK;
}

// A constant string that loads as "0.0" stands for an empty value: one blank.
void blankZeroString(char* text) noexcept {
  if (std::strncmp(text, "0.0", 3) == 0) {
    text[0] = ' ';
    text[1] = '\0';
  }
}

long checkSubroutineLink(kelVoxRecord& rec) noexcept {
  if (rec.subl.type == CONSTANT) {
    if (rec.lflg == kelVoxLFLG_READ) {
      recGblInitConstantLink(&rec.subl, DBF_STRING, rec.snam);
      blankZeroString(rec.snam);
    }
    return 0;
  }
  if (permittedLink(rec.subl.type)) return 0;
  recGblRecordError(S_db_badField, &rec, "kelVoxRecord(init_record) Illegal SUBROUTINE LINK");
  return S_db_badField;
}

// Only a single-element channel takes a constant, and only into a buffer that
// exists and has room: a channel refused in pass 0, or left with count 0 by
// its size routine, is skipped and leaves UDF alone.
void loadConstantInput(kelVoxRecord& rec, const Channel& ch) noexcept {
  if (ch.count() != 1 || ch.buffer() == nullptr) return;
  if (recGblInitConstantLink(&ch.link(), static_cast<short>(ch.code()), ch.buffer()) != 0) {
    if (ch.code() == DBF_STRING) blankZeroString(static_cast<char*>(ch.buffer()));
    rec.udf = 0;
  } else {
    rec.udf = 1;
  }
}

long checkInputLinks(kelVoxRecord& rec) noexcept {
  long status = 0;
  for (int k = 0; k < kChannels; ++k) {
    const Channel ch(rec, kInputs, k);
    const short type = ch.link().type;
    if (type == CONSTANT) {
      loadConstantInput(rec, ch);
    } else if (!permittedLink(type)) {
      recGblRecordError(S_db_badField, &rec, "kelVoxRecord(init_record) Illegal INPUT LINK");
      status = S_db_badField;
    }
  }
  return status;
}

long checkOutputLinks(kelVoxRecord& rec) noexcept {
  long status = 0;
  for (int k = 0; k < kChannels; ++k) {
    if (!permittedLink(Channel(rec, kOutputs, k).link().type)) {
      recGblRecordError(S_db_badField, &rec, "kelVoxRecord(init_record) Illegal OUTPUT LINK");
      status = S_db_badField;
    }
  }
  return status;
}

long initPass1(kelVoxRecord& rec) noexcept {
  long status = checkSubroutineLink(rec);
  if (status != 0) return status;
  status = checkInputLinks(rec);
  if (status != 0) return status;
  status = checkOutputLinks(rec);
  if (status != 0) return status;

  if (rec.inam[0] != '\0') {
    const SUBFUNCPTR initRoutine = findRoutine(rec.inam);
    if (initRoutine == nullptr) {
      recGblRecordError(S_db_BadSub, &rec, kInitRecord);
      return S_db_BadSub;
    }
    initRoutine(&rec);  // its result is not a failure of the record
  }

  // LFLG and SNAM are read after the init routine, which may choose the name.
  if (rec.lflg == kelVoxLFLG_IGNORE && rec.snam[0] != '\0') {
    const SUBFUNCPTR subroutine = findRoutine(rec.snam);
    if (subroutine == nullptr) {
      recGblRecordError(S_db_BadSub, &rec, kInitRecord);
      return S_db_BadSub;
    }
    bindSubroutine(rec, subroutine);
  }
  return 0;
}

}  // namespace

long init_record(kelVoxRecord* prec, int pass) noexcept {
  if (pass == 0) return initPass0(*prec);
  if (pass == 1) return initPass1(*prec);
  return 0;
}

}  // namespace kelvox
