// The state tables of the binary (bi, bo) and multi-bit (mbbi, mbbo)
// records: state names for clients, state and change-of-state alarms, and
// the monitors they share.
#pragma once

#include <cstdio>
#include <cstring>
#include <type_traits>
#include <utility>

#include "support.h"

namespace kv::baserec {

// Size of a state name field (ZNAM, ONAM, ZRST..FFST).
constexpr std::size_t kStateNameSize = 26;
constexpr int kStates = 16;

inline void copyStateName(char* to, const char* name) {
  const std::size_t n = strnlen(name, kStateNameSize - 1);
  std::memcpy(to, name, n);
  to[n] = '\0';
}

// --- bi, bo: ZNAM and ONAM -------------------------------------------------------

template <class R>
long binaryEnumStr(const dbAddr* paddr, char* text) noexcept {
  const R* prec = reinterpret_cast<const R*>(paddr->precord);
  const epicsEnum16 v = *static_cast<const epicsEnum16*>(paddr->pfield);
  if (!isValueField(paddr) || v > 1) {
    std::strcpy(text, "Illegal_Value");
  } else {
    copyStateName(text, v == 0 ? prec->znam : prec->onam);
  }
  return 0;
}

template <class R>
long binaryEnumStrs(const dbAddr* paddr, dbr_enumStrs* pes) noexcept {
  const R* prec = reinterpret_cast<const R*>(paddr->precord);
  std::memset(pes->strs, 0, sizeof pes->strs);
  copyStateName(pes->strs[0], prec->znam);
  copyStateName(pes->strs[1], prec->onam);
  pes->no_str = prec->onam[0] ? 2 : prec->znam[0] ? 1 : 2;
  return 0;
}

// A state name as VAL; the input record's VAL is then defined.
template <class R, bool kClearsUdf>
long binaryPutEnumStr(const dbAddr* paddr, const char* text) noexcept {
  R* prec = reinterpret_cast<R*>(paddr->precord);
  if (std::strncmp(text, prec->znam, kStateNameSize) == 0) {
    prec->val = 0;
  } else if (std::strncmp(text, prec->onam, kStateNameSize) == 0) {
    prec->val = 1;
  } else {
    return S_db_badChoice;
  }
  if (kClearsUdf) prec->udf = FALSE;
  return 0;
}

// --- mbbi, mbbo: 16 states ZR..FF ------------------------------------------------

// The state table members are consecutive in the record, of one type each.
template <class R>
const epicsUInt32* stateValues(const R* prec) {
  return &prec->zrvl;
}
template <class R>
const char (*stateNames(const R* prec))[kStateNameSize] {
  return &prec->zrst;
}
template <class R>
const epicsEnum16* stateSeverities(const R* prec) {
  return &prec->zrsv;
}

// States are defined when any has a raw value or a name.
template <class R>
void computeStatesDefined(R* prec) {
  prec->sdef = FALSE;
  for (int i = 0; i < kStates; ++i) {
    if (stateValues(prec)[i] || stateNames(prec)[i][0]) prec->sdef = TRUE;
  }
}

// The state whose raw value is r, or 65535 (an unknown state).
template <class R>
epicsEnum16 stateOfRaw(const R* prec, epicsUInt32 r) {
  for (int i = 0; i < kStates; ++i) {
    if (stateValues(prec)[i] == r) return static_cast<epicsEnum16>(i);
  }
  return 65535;
}

// MASK from NOBT; the shift count wraps at 32 as the platform's does.
inline epicsUInt32 maskOfBits(epicsInt16 nobt) {
  return (epicsUInt32{1} << (static_cast<unsigned>(nobt) & 31u)) - 1u;
}

template <class R>
long multiBitEnumStr(const dbAddr* paddr, char* text) noexcept {
  const R* prec = reinterpret_cast<const R*>(paddr->precord);
  const epicsEnum16 v = *static_cast<const epicsEnum16*>(paddr->pfield);
  if (!isValueField(paddr)) {
    std::strcpy(text, "Illegal_Value");
  } else if (v >= kStates) {
    std::strcpy(text, "Illegal Value");
  } else {
    copyStateName(text, stateNames(prec)[v]);
  }
  return 0;
}

template <class R>
long multiBitEnumStrs(const dbAddr* paddr, dbr_enumStrs* pes) noexcept {
  const R* prec = reinterpret_cast<const R*>(paddr->precord);
  std::memset(pes->strs, 0, sizeof pes->strs);
  pes->no_str = 0;
  for (int i = 0; i < kStates; ++i) {
    copyStateName(pes->strs[i], stateNames(prec)[i]);
    if (pes->strs[i][0]) pes->no_str = static_cast<epicsUInt32>(i + 1);
  }
  return 0;
}

template <class R, bool kClearsUdf>
long multiBitPutEnumStr(const dbAddr* paddr, const char* text) noexcept {
  R* prec = reinterpret_cast<R*>(paddr->precord);
  if (!prec->sdef) return S_db_badChoice;
  for (int i = 0; i < kStates; ++i) {
    if (std::strncmp(stateNames(prec)[i], text, kStateNameSize) == 0) {
      prec->val = static_cast<epicsEnum16>(i);
      if (kClearsUdf) prec->udf = FALSE;
      return 0;
    }
  }
  return S_db_badChoice;
}

// A put to a raw value or a name of a state: the states are redefined, and
// a new name changes what clients show for VAL.
template <class R>
long multiBitSpecial(dbAddr* paddr, int after, int firstValue, int firstName) noexcept {
  if (!after) return 0;
  R* prec = reinterpret_cast<R*>(paddr->precord);
  const int index = dbGetFieldIndex(paddr);
  computeStatesDefined(prec);
  if (index >= firstName && index < firstName + kStates) {
    db_post_events(prec, &prec->val, DBE_PROPERTY);
  } else if (index < firstValue || index >= firstValue + kStates) {
    recGblRecordError(S_db_badChoice, prec, "mbb: special");
    return S_db_badChoice;
  }
  return 0;
}

// --- simulation ---------------------------------------------------------------------

// bi, mbbi: SIOL read into SVAL, which is VAL itself (YES) or RVAL (RAW).
template <class R>
long simulateStates(R* prec, int mode) {
  if (long st = dbGetLink(&prec->siol, DBR_ULONG, &prec->sval, nullptr, nullptr)) return st;
  prec->udf = FALSE;
  if (mode == menuSimmYES) {
    prec->val = static_cast<epicsEnum16>(prec->sval);
    return 2;
  }
  prec->rval = prec->sval;
  return 0;
}

// --- alarms and monitors ----------------------------------------------------------

// Change of state: COS when VAL differs from LALM.
template <class R>
bool raiseChangeOfState(R* prec) {
  return prec->val != prec->lalm && recGblSetSevr(prec, epicsAlarmCos, prec->cosv);
}

template <class R, class = void>
struct HasReadback : std::false_type {};
template <class R>
struct HasReadback<R, std::void_t<decltype(std::declval<R&>().rbv)>> : std::true_type {};

// VAL on a change of state, RVAL (and RBV) when they moved; multi-bit
// records post their raw values with VALUE only.
template <class R>
void postStates(R* prec, unsigned rawMask) {
  unsigned short mask = recGblResetAlarms(prec);
  if (prec->mlst != prec->val) {
    mask |= DBE_VALUE | DBE_LOG;
    prec->mlst = prec->val;
  }
  if (mask) db_post_events(prec, &prec->val, mask);
  if (prec->oraw != prec->rval) {
    db_post_events(prec, &prec->rval, mask | rawMask);
    prec->oraw = prec->rval;
  }
  if constexpr (HasReadback<R>::value) {
    if (prec->orbv != prec->rbv) {
      db_post_events(prec, &prec->rbv, mask | rawMask);
      prec->orbv = prec->rbv;
    }
  }
}

}  // namespace kv::baserec
