// The host's request types (DBR_STRING..DBR_ENUM of dbFldTypes.h) and the
// wire's base types (dbr::Base), both ways: what the database bridge serves
// and what the host's CA links hold. Header-only, so that the host's CA
// links use it without linking the server.
#pragma once

#include <cstdint>

#include "dbFldTypes.h"
#include "protocol.h"

namespace kv::ca {

// The wire base type of a request type DBR_STRING..DBR_ENUM (DBR_STRING for
// any other): every value fits its wire type.
constexpr std::uint16_t wireTypeOf(short dbrType) {
  constexpr std::uint16_t kWire[] = {
      dbr::kString, dbr::kChar,   dbr::kChar,  dbr::kShort,  dbr::kLong,
      dbr::kLong,   dbr::kDouble, dbr::kFloat, dbr::kDouble, dbr::kEnum,
  };
  return dbrType >= DBR_STRING && dbrType <= DBR_ENUM ? kWire[dbrType]
                                                      : std::uint16_t{dbr::kString};
}

// The request type that reads and writes a wire base type (DBR_STRING for a
// number beyond the bases).
constexpr short requestTypeOf(std::uint16_t base) {
  constexpr short kRequest[dbr::kBases] = {DBR_STRING, DBR_SHORT, DBR_FLOAT, DBR_ENUM,
                                           DBR_UCHAR,  DBR_LONG,  DBR_DOUBLE};
  return base < dbr::kBases ? kRequest[base] : short{DBR_STRING};
}

}  // namespace kv::ca
