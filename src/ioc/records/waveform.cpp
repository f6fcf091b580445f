// waveform: an array of NELM elements of type FTVL, filled through INP or by
// puts; NORD elements are valid.
#include "menuFtype.h"
#include "registry.h"
#include "support.h"
#define GEN_SIZE_OFFSET
#include "waveformRecord.h"
#undef GEN_SIZE_OFFSET

namespace kv::baserec {
namespace {

// Entry count handed to checkDset, deviceMissing and processInput; devWfSoft declares the same 5.
constexpr long kDsetEntries = 5;

// The table is indexed by FTVL in menu order, STRING first and ENUM last, so its order must follow
// the menu. An index of 10 or more counts as one byte per element.
std::size_t elementSize(epicsEnum16 ftvl) {
  static const std::size_t sizes[] = {MAX_STRING_SIZE, 1, 1, 2, 2, 4, 4, 4, 8, 2};
  return ftvl < 10 ? sizes[ftvl] : 1;
}

// Over the valid bytes; bytes taken as signed chars, as the platform hashes.
epicsUInt32 hashOf(const void* data, std::size_t n) {
  // The sign matters: a byte 0x80 widens to 0xFFFFFF80 and so reaches the upper bits of the hash.
  // As the only byte it gives ~0xFFFFFF80, which is 0x7F. With no bytes the hash is 0.
  const auto* bytes = static_cast<const signed char*>(data);
  epicsUInt32 h = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const auto b = static_cast<epicsUInt32>(static_cast<int>(bytes[i]));
    if (i % 2 == 0) {
      h ^= ~((h << 11) ^ b ^ (h >> 5));
    } else {
      h ^= (h << 7) ^ b ^ (h >> 3);
    }
  }
  return h;
}

long initRecord(waveformRecord* prec, int pass) noexcept {
  // Pass 0 only settles size and type and allocates the buffer, because cvtDbaddr copies bptr into
  // every VAL address it resolves. Links and device support wait for the later pass.
  if (pass == 0) {
    if (prec->nelm == 0) prec->nelm = 1;
    // UCHAR has the same one-byte size that elementSize falls back to, so type and allocation
    // agree.
    if (prec->ftvl > menuFtypeENUM) prec->ftvl = menuFtypeUCHAR;
    prec->bptr = recordCalloc(prec->nelm, elementSize(prec->ftvl));
    prec->nord = 0;
    return prec->bptr ? 0 : S_rec_outMem;
  }
  recGblInitConstantLink(&prec->siml, DBF_USHORT, &prec->simm);
  if (long st = checkDset(prec, kDsetEntries, "waveform: init_record")) return st;
  return hasDeviceInit(prec) ? callDeviceInit(prec) : 0;
}

// Reads SIOL straight into the buffer. n goes in as the capacity and comes back as the count
// delivered, which becomes NORD unless the read failed or SIOL is a constant.
long simulate(waveformRecord* prec) {
  long n = static_cast<long>(prec->nelm);
  const long st = dbGetLink(&prec->siol, static_cast<short>(prec->ftvl), prec->bptr, nullptr, &n);
  if (st == 0 && !isConstant(prec->siol)) prec->nord = static_cast<epicsUInt32>(n);
  return st;
}

void monitor(waveformRecord* prec) {
  // The mask starts with the alarm events due, so an alarm change alone still posts the array
  // below.
  unsigned short mask = recGblResetAlarms(prec);
  if (prec->mpst == waveformPOST_Always) mask |= DBE_VALUE;
  if (prec->apst == waveformPOST_Always) mask |= DBE_LOG;
  if (prec->mpst == waveformPOST_OnChange || prec->apst == waveformPOST_OnChange) {
    // Only the valid elements are hashed: NORD 3 of DOUBLE covers 24 bytes, and what lies beyond
    // them has no effect.
    const epicsUInt32 h = hashOf(prec->bptr, prec->nord * elementSize(prec->ftvl));
    if (h != prec->hash) {
      if (prec->mpst == waveformPOST_OnChange) mask |= DBE_VALUE;
      if (prec->apst == waveformPOST_OnChange) mask |= DBE_LOG;
      // Stored so that the next pass compares with the contents seen here; one hash serves both
      // MPST and APST.
      prec->hash = h;
      db_post_events(prec, &prec->hash, DBE_VALUE);
    }
  }
  // Posted under the buffer's address, since that is what cvtDbaddr puts in pfield for VAL.
  if (mask) db_post_events(prec, prec->bptr, mask);
}

long process(waveformRecord* prec) noexcept {
  if (deviceMissing(prec, kDsetEntries, "read_wf")) return S_dev_missingSup;
  // The asynchronous read is still under way, so this pass neither completes the record nor posts
  // anything.
  if (prec->pact && prec->busy) return 0;
  // The read's status is not returned: a failing link shows as its alarm.
  processInput(
      prec, kDsetEntries, "read_wf", false, [&](int) { return simulate(prec); },
      [&](long) {
        prec->udf = FALSE;
        monitor(prec);
        return 0L;
      });
  return 0;
}

// VAL is the buffer, of FTVL elements. With NELM 1 it is a scalar: NORD
// is neither reported nor changed by puts.
long cvtDbaddr(dbAddr* paddr) noexcept {
  auto* prec = reinterpret_cast<waveformRecord*>(paddr->precord);
  // The other fields keep the address the database gave them.
  if (dbGetFieldIndex(paddr) != waveformRecordVAL) return 0;
  paddr->pfield = prec->bptr;
  // This is the capacity; getArrayInfo gives the number of valid elements.
  paddr->no_elements = static_cast<long>(prec->nelm);
  paddr->field_type = static_cast<short>(prec->ftvl);
  paddr->dbr_field_type = static_cast<short>(prec->ftvl);
  paddr->field_size = static_cast<short>(elementSize(prec->ftvl));
  return 0;
}

long getArrayInfo(dbAddr* paddr, long* nElements, long* offset) noexcept {
  const auto* prec = reinterpret_cast<waveformRecord*>(paddr->precord);
  *nElements = prec->nelm == 1 ? 1 : static_cast<long>(prec->nord);
  *offset = 0;
  return 0;
}

long putArrayInfo(dbAddr* paddr, long nNew) noexcept {
  auto* prec = reinterpret_cast<waveformRecord*>(paddr->precord);
  if (prec->nelm == 1) return 0;
  // Clamped to 0..NELM: with NELM 10, a count of 15 stores 10 and a count of -3 stores 0.
  prec->nord = static_cast<epicsUInt32>(std::min<long>(std::max(nNew, 0L), prec->nelm));
  return 0;
}

long getPrecision(const dbAddr* paddr, long* precision) noexcept {
  return precisionOf(paddr, precision, reinterpret_cast<waveformRecord*>(paddr->precord)->prec,
                     {waveformRecordVAL});
}

long getGraphicDouble(dbAddr* paddr, dbr_grDouble* pgd) noexcept {
  const auto* prec = reinterpret_cast<waveformRecord*>(paddr->precord);
  return graphicLimits(paddr, pgd, isListed(paddr, {waveformRecordVAL}), prec->hopr, prec->lopr);
}

long getControlDouble(dbAddr* paddr, dbr_ctrlDouble* pcd) noexcept {
  const auto* prec = reinterpret_cast<waveformRecord*>(paddr->precord);
  return controlLimits(paddr, pcd, isListed(paddr, {waveformRecordVAL}), prec->hopr, prec->lopr);
}

// Built once by a lambda called on the spot; routines not assigned here keep the default of
// RsetRoutines.
rset waveformRSET = [] {
  RsetRoutines r;
  r.init_record = rsetSlot(initRecord);
  r.process = rsetSlot(process);
  r.cvt_dbaddr = rsetSlot(cvtDbaddr);
  r.get_array_info = rsetSlot(getArrayInfo);
  r.put_array_info = rsetSlot(putArrayInfo);
  r.get_units = rsetSlot(unitsOf<waveformRecord>);
  r.get_precision = rsetSlot(getPrecision);
  r.get_graphic_double = rsetSlot(getGraphicDouble);
  r.get_control_double = rsetSlot(getControlDouble);
  return makeRset(r);
}();

// Soft Channel: up to NELM elements from INP; the count delivered becomes
// NORD (a CONSTANT INP delivers none). A failing link shows as its alarm.
long softInit(waveformRecord* prec) noexcept {
  if (long st = checkSoftLink(prec, prec->inp, "devWfSoft (init_record) Illegal INP field"))
    return st;
  // Nothing will be read from a constant, so the array starts out empty.
  if (isConstant(prec->inp)) prec->nord = 0;
  return 0;
}

long softRead(waveformRecord* prec) noexcept {
  long n = static_cast<long>(prec->nelm);
  dbGetLink(&prec->inp, static_cast<short>(prec->ftvl), prec->bptr, nullptr, &n);
  // A read that delivers no elements keeps the previous NORD.
  if (n > 0) prec->nord = static_cast<epicsUInt32>(n);
  return 0;
}

// The 5 counts the entries after it up to softRead, which sits fifth, in the read_wf place; the
// last null lies beyond that count.
SoftDset devWfSoft = {5, nullptr, nullptr, devSlot(softInit), nullptr, devSlot(softRead), nullptr};

}  // namespace

void registerWaveform() {
  registerType("waveform", &waveformRSET, pvar_func_waveformRecordSizeOffset,
               {{"devWfSoft", &devWfSoft}});
}

}  // namespace kv::baserec
