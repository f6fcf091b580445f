/* Record support entry table and the value descriptor. */
#ifndef INC_recSup_H
#define INC_recSup_H

#include "errMdef.h"

#ifdef __cplusplus
extern "C" {
#endif

/* In C an empty parameter list leaves the arguments open; C++ callers cast. */
typedef long (*RECSUPFUN)();

typedef struct rset {
  long number; /* number of support routines */
  RECSUPFUN report;
  RECSUPFUN init;
  RECSUPFUN init_record;
  RECSUPFUN process;
  RECSUPFUN special;
  RECSUPFUN get_value;
  RECSUPFUN cvt_dbaddr;
  RECSUPFUN get_array_info;
  RECSUPFUN put_array_info;
  RECSUPFUN get_units;
  RECSUPFUN get_precision;
  RECSUPFUN get_enum_str;
  RECSUPFUN get_enum_strs;
  RECSUPFUN put_enum_str;
  RECSUPFUN get_graphic_double;
  RECSUPFUN get_control_double;
  RECSUPFUN get_alarm_double;
} rset;

typedef rset RSET;

#define RSETNUMBER 17

typedef struct valueDes {
  long field_type;
  long no_elements;
  void *pvalue;
} valueDes;

#define S_rec_noRSET (M_recSup | 1)     /* Missing record support entry table */
#define S_rec_noSizeOffset (M_recSup | 2) /* Missing SizeOffset Routine */
#define S_rec_outMem (M_recSup | 3)     /* Out of Memory */

#ifdef __cplusplus
}
#endif

#endif /* INC_recSup_H */
