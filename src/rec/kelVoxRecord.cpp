// The kelVox record type's registration: the size/offset routine (compiled
// from the generated record header in this one file), the record support
// entry table and the four exported data symbols.
#include "dbAccess.h"
#include "epicsExport.h"
#include "recSup.h"

#define GEN_SIZE_OFFSET
#include "kelVoxRecord.h"
#undef GEN_SIZE_OFFSET

#include "kelVoxSupport.h"

// Each routine goes into its slot as the platform's untyped routine pointer
// (through void (*)(void), the type that stands for any routine). The casts
// are address constants, so the table is complete in the loaded image:
// loading the library runs no initialisation code.
#define KV_SLOT(routine) reinterpret_cast<RECSUPFUN>(reinterpret_cast<void (*)()>(&kelvox::routine))

extern "C" {

__attribute__((visibility("default"))) int CHECKkelvoxLINKS = 0;

__attribute__((visibility("default"))) rset kelVoxRSET = {
    RSETNUMBER,
    nullptr,                  // report
    nullptr,                  // init
    KV_SLOT(init_record),     // init_record
    KV_SLOT(process),         // process
    KV_SLOT(special),         // special
    KV_SLOT(get_value),       // get_value
    KV_SLOT(cvt_dbaddr),      // cvt_dbaddr
    KV_SLOT(get_array_info),  // get_array_info
    KV_SLOT(put_array_info),  // put_array_info
    nullptr,                  // get_units
    KV_SLOT(get_precision),   // get_precision
    nullptr,                  // get_enum_str
    nullptr,                  // get_enum_strs
    nullptr,                  // put_enum_str
    nullptr,                  // get_graphic_double
    nullptr,                  // get_control_double
    nullptr,                  // get_alarm_double
};

epicsExportAddress(rset, kelVoxRSET);

}  // extern "C"

#undef KV_SLOT
