/* Alarm severities and conditions. The numbers equal the choice indices of
 * menuAlarmSevr and menuAlarmStat. */
#ifndef INC_alarm_H
#define INC_alarm_H

#include "shareLib.h"

#ifdef __cplusplus
extern "C" {
#endif

#define NO_ALARM 0

typedef enum {
  epicsSevNone = NO_ALARM,
  epicsSevMinor,
  epicsSevMajor,
  epicsSevInvalid,
  ALARM_NSEV
} epicsAlarmSeverity;

#define MINOR_ALARM epicsSevMinor
#define MAJOR_ALARM epicsSevMajor
#define INVALID_ALARM epicsSevInvalid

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

/* The names of each, as the alarm menus give them (the common library's). */
epicsShareExtern const char *epicsAlarmSeverityStrings[ALARM_NSEV];
epicsShareExtern const char *epicsAlarmConditionStrings[ALARM_NSTATUS];

#define READ_ALARM epicsAlarmRead
#define WRITE_ALARM epicsAlarmWrite
#define LINK_ALARM epicsAlarmLink
#define SOFT_ALARM epicsAlarmSoft
#define BAD_SUB_ALARM epicsAlarmBadSub
#define UDF_ALARM epicsAlarmUDF
#define DISABLE_ALARM epicsAlarmDisable
#define COMM_ALARM epicsAlarmComm
#define SCAN_ALARM epicsAlarmScan

#ifdef __cplusplus
}
#endif

#endif /* INC_alarm_H */
