/* Alarm severities and conditions. The numbers equal the choice indices of
 * menuAlarmSevr and menuAlarmStat; the common library holds their names. */
#ifndef INC_alarm_H
#define INC_alarm_H

#include "shareLib.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Numbers alarm severities and conditions, and gives each enumerator a macro alias. Values follow
   from position, starting at NO_ALARM, and the closing ALARM_NSEV and ALARM_NSTATUS are counts
   that size the name arrays. */
#define NO_ALARM 0

/* Runs from 0 to 3, worse severities having higher numbers, which makes ALARM_NSEV 4. A new entry
   has to stand before the count. */
typedef enum {
  epicsSevNone = NO_ALARM,
  epicsSevMinor,
  epicsSevMajor,
  epicsSevInvalid,
  ALARM_NSEV
} epicsAlarmSeverity;

#define firstEpicsAlarmSev epicsSevNone
#define MINOR_ALARM epicsSevMinor
#define MAJOR_ALARM epicsSevMajor
#define INVALID_ALARM epicsSevInvalid
#define lastEpicsAlarmSev epicsSevInvalid

/* Runs from 0 to 21, so ALARM_NSTATUS is 22. The order is no ranking: HiHi is 3 but High is 4. */
typedef enum {
  epicsAlarmNone = NO_ALARM,
  epicsAlarmRead,
  epicsAlarmWrite,
  epicsAlarmHiHi,
  epicsAlarmHigh,
  epicsAlarmLoLo,
  epicsAlarmLow,
  epicsAlarmState,
  epicsAlarmCos,
  epicsAlarmComm,
  epicsAlarmTimeout,
  epicsAlarmHwLimit,
  epicsAlarmCalc,
  epicsAlarmScan,
  epicsAlarmLink,
  epicsAlarmSoft,
  epicsAlarmBadSub,
  epicsAlarmUDF,
  epicsAlarmDisable,
  epicsAlarmSimm,
  epicsAlarmReadAccess,
  epicsAlarmWriteAccess,
  ALARM_NSTATUS
} epicsAlarmCondition;

/* These aliases expand to enumerators, which the preprocessor does not know: in an #if, READ_ALARM
   counts as 0. */
#define firstEpicsAlarmCond epicsAlarmNone
#define READ_ALARM epicsAlarmRead
#define WRITE_ALARM epicsAlarmWrite
#define HIHI_ALARM epicsAlarmHiHi
#define HIGH_ALARM epicsAlarmHigh
#define LOLO_ALARM epicsAlarmLoLo
#define LOW_ALARM epicsAlarmLow
#define STATE_ALARM epicsAlarmState
#define COS_ALARM epicsAlarmCos
#define COMM_ALARM epicsAlarmComm
#define TIMEOUT_ALARM epicsAlarmTimeout
#define HW_LIMIT_ALARM epicsAlarmHwLimit
#define CALC_ALARM epicsAlarmCalc
#define SCAN_ALARM epicsAlarmScan
#define LINK_ALARM epicsAlarmLink
#define SOFT_ALARM epicsAlarmSoft
#define BAD_SUB_ALARM epicsAlarmBadSub
#define UDF_ALARM epicsAlarmUDF
#define DISABLE_ALARM epicsAlarmDisable
#define SIMM_ALARM epicsAlarmSimm
#define READ_ACCESS_ALARM epicsAlarmReadAccess
#define WRITE_ACCESS_ALARM epicsAlarmWriteAccess
/* Names the last entry explicitly, so appending a condition means changing this too. */
#define lastEpicsAlarmCond epicsAlarmWriteAccess

/* The names of each, as the alarm menus give them (the common library's). */
epicsShareExtern const char *epicsAlarmSeverityStrings[ALARM_NSEV];
epicsShareExtern const char *epicsAlarmConditionStrings[ALARM_NSTATUS];

#ifdef __cplusplus
}
#endif

#endif /* INC_alarm_H */
