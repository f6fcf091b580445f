// The C type of one element of each request type DBR_STRING..DBR_ENUM, for
// code that converts or checks values type by type at compile time.
#pragma once

#include <cstddef>
#include <tuple>

#include "dbFldTypes.h"
#include "epicsTypes.h"

namespace kv {

// A DBR_STRING element: a MAX_STRING_SIZE-byte slot.
struct StringSlot {
  char text[MAX_STRING_SIZE];
};

// Indexed by request type: DBR_STRING is 0 and DBR_ENUM the last.
using DbrElementTypes =
    std::tuple<StringSlot, epicsInt8, epicsUInt8, epicsInt16, epicsUInt16, epicsInt32, epicsUInt32,
               epicsFloat32, epicsFloat64, epicsEnum16>;
static_assert(DBR_STRING == 0 && DBR_ENUM + 1 == std::tuple_size_v<DbrElementTypes>,
              "one element type per request type");
static_assert(DBR_CHAR == 1 && DBR_ULONG == 6 && DBR_DOUBLE == 8, "request type order");

template <int T>
using Element = std::tuple_element_t<T, DbrElementTypes>;

}  // namespace kv
