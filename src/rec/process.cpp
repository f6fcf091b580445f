// One processing of a kelVox record: routine-name read, input fetch,
// subroutine call, output write, then time stamp, change events and forward
// link on every path. Nothing here allocates, and a name is looked up only
// when the name read through SUBL has changed.
#include <cstdio>
#include <cstring>

#include "alarm.h"
#include "channels.h"
#include "dbAccess.h"
#include "dbEvent.h"
#include "kelVoxSupport.h"
#include "recGbl.h"
#include "subroutine.h"

namespace kelvox {
namespace {

constexpr int kNameFieldSize = PVNAME_STRINGSZ;  // NAME is 61 bytes: the pad reaches column 70

// READ mode: fetch the name through SUBL and rebind when it changed. ONAM
// takes the name before the lookup, so a failing name is tried only once.
// False cuts the cycle short.
bool readRoutineName(kelVoxRecord& rec) noexcept {
  if (rec.lflg != kelVoxLFLG_READ) return true;
  long options = 0;
  long nRequest = 1;
  if (dbGetLinkValue(&rec.subl, DBR_STRING, rec.snam, &options, &nRequest) != 0) return false;
  const char* name = routineName(rec.snam);
  if (name[0] == '\0' || std::strncmp(name, rec.onam, sizeof rec.onam) == 0) return true;
  std::memcpy(rec.onam, rec.snam, sizeof rec.onam);
  const SUBFUNCPTR routine = findRoutine(rec.snam);
  if (routine == nullptr) {
    recGblRecordError(S_db_BadSub, &rec, "kelVoxRecord(process) registryFunctionFind failed");
    return false;
  }
  bindSubroutine(rec, routine);
  return true;
}

// The link's target as the diagnostic names it; only the PV forms have one.
const char* targetName(const DBLINK& link) noexcept {
  const bool pvForm = link.type == PV_LINK || link.type == DB_LINK || link.type == CA_LINK;
  const char* name = pvForm ? link.value.pv_link.pvname : nullptr;
  return name != nullptr ? name : "";
}

void reportDisconnected(const kelVoxRecord& rec, const Channel& ch) noexcept {
  if (CHECKkelvoxLINKS == 0) return;
  if (dbIsLinkConnected(&ch.link()) != 0) return;
  std::printf("kelVox=\"%s\"", rec.name);
  const int pad = kNameFieldSize - static_cast<int>(std::strlen(rec.name));
  if (pad > 0) std::printf("%*s", pad, "");
  std::printf(", Disconnected Link (%s) to \"%s\"\n", ch.name(), targetName(ch.link()));
  std::fflush(stdout);
}

// Fetches A..U in order and stops at the first failure. A channel that
// start-up left without a buffer is not fetched into.
bool fetchInputs(kelVoxRecord& rec) noexcept {
  for (int k = 0; k < kChannels; ++k) {
    const Channel ch(rec, kInputs, k);
    if (ch.buffer() == nullptr) continue;
    long options = 0;
    long nRequest = static_cast<long>(ch.count());
    if (dbGetLinkValue(&ch.link(), static_cast<short>(ch.code()), ch.buffer(), &options,
                       &nRequest) != 0) {
      reportDisconnected(rec, ch);
      return false;
    }
  }
  return true;
}

long do_sub(kelVoxRecord& rec) noexcept {
  if (rec.snam[0] == '\0') return 0;
  const SUBFUNCPTR subroutine = boundSubroutine(rec);
  if (subroutine == nullptr) {
    recGblRecordError(S_db_BadSub, &rec, "kelVoxRecord(process) NO SUBROUTINE");
    return S_db_BadSub;
  }
  const long status = subroutine(&rec);
  if (status < 0) {
    if (rec.nsev < rec.brsv) {
      rec.nsta = epicsAlarmSoft;
      rec.nsev = rec.brsv;
    }
  } else {
    rec.udf = 0;
  }
  return status;
}

// Writes every output channel that has a buffer and a non-CONSTANT link; a
// failed write is ignored.
void writeOutputs(kelVoxRecord& rec) noexcept {
  for (int k = 0; k < kChannels; ++k) {
    const Channel ch(rec, kOutputs, k);
    if (ch.link().type == CONSTANT || ch.buffer() == nullptr) continue;
    dbPutLinkValue(&ch.link(), static_cast<short>(ch.code()), ch.buffer(),
                   static_cast<long>(ch.count()));
  }
}

// ON_CHANGE: compare TOVx bytes with the previous value; copy, then post.
// A channel without both buffers is skipped whatever its TOVx says.
void postChangedOutputs(kelVoxRecord& rec, unsigned short mask) noexcept {
  for (int k = 0; k < kChannels; ++k) {
    const Channel ch(rec, kOutputs, k);
    const epicsUInt32 bytes = ch.total();
    if (bytes == 0 || ch.buffer() == nullptr || ch.previous() == nullptr) continue;
    if (std::memcmp(ch.buffer(), ch.previous(), bytes) == 0) continue;
    std::memcpy(ch.previous(), ch.buffer(), bytes);
    db_post_events(&rec, ch.buffer(), mask);
  }
}

// ALWAYS: every buffer is posted; a channel without one has nothing to post.
void postAllOutputs(kelVoxRecord& rec, unsigned short mask) noexcept {
  for (int k = 0; k < kChannels; ++k) {
    const Channel ch(rec, kOutputs, k);
    if (ch.buffer() != nullptr) db_post_events(&rec, ch.buffer(), mask);
  }
}

}  // namespace

void monitor(kelVoxRecord* prec, int reset) noexcept {
  kelVoxRecord& rec = *prec;
  unsigned short mask = DBE_VALUE | DBE_LOG;
  if (reset != 0) mask = static_cast<unsigned short>(recGblResetAlarms(&rec) | DBE_VALUE | DBE_LOG);
  if (rec.sadr != rec.osad) {
    db_post_events(&rec, &rec.sadr, mask);
    rec.osad = rec.sadr;
  }
  if (reset == 0) return;
  if (rec.val != rec.oval) {
    db_post_events(&rec, &rec.val, mask);
    rec.oval = rec.val;
  }
  if (rec.eflg == kelVoxEFLG_ON_CHANGE) {
    postChangedOutputs(rec, mask);
  } else if (rec.eflg == kelVoxEFLG_ALWAYS) {
    postAllOutputs(rec, mask);
  }
}

long process(kelVoxRecord* prec) noexcept {
  kelVoxRecord& rec = *prec;
  rec.pact = 1;
  if (readRoutineName(rec) && fetchInputs(rec)) {
    const long status = do_sub(rec);
    // The low 32 bits, read as signed: truncation, never saturation.
    rec.val = static_cast<epicsInt32>(static_cast<epicsUInt32>(status));
    writeOutputs(rec);
  }
  recGblGetTimeStamp(&rec);
  monitor(&rec, 1);
  recGblFwdLink(&rec);
  rec.pact = 0;
  return 0;
}

}  // namespace kelvox
