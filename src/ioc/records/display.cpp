// Display answers shared by the record types.
#include <limits>

#include "support.h"

namespace kv::baserec {

// A missing field description becomes -1, which matches no case. For that and for types without a
// case, such as DBF_STRING, both outputs are left as they were, so the caller has to fill them
// beforehand.
void typeRange(const dbAddr* paddr, double* upper, double* lower) {
  switch (paddr->pfldDes ? paddr->pfldDes->field_type : -1) {
    case DBF_CHAR:
      *upper = 127, *lower = -128;
      break;
    case DBF_UCHAR:
      *upper = 255, *lower = 0;
      break;
    case DBF_SHORT:
      *upper = 32767, *lower = -32768;
      break;
    case DBF_USHORT:
    case DBF_ENUM:
      *upper = 65535, *lower = 0;
      break;
    case DBF_LONG:
      *upper = 2147483647.0, *lower = -2147483648.0;
      break;
    case DBF_ULONG:
      *upper = 4294967295.0, *lower = 0;
      break;
    case DBF_FLOAT:
      *upper = 1e30, *lower = -1e30;
      break;
    case DBF_DOUBLE:
      *upper = 1e300, *lower = -1e300;
      break;
    default:
      break;
  }
}

}  // namespace kv::baserec
