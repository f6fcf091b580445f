/* The common library's configuration parameters: each named environment
 * variable with its built-in default, and readers that parse them. */
#ifndef INC_envDefs_H
#define INC_envDefs_H

#include "shareLib.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Pairs the name of each configuration variable with its built-in text, so callers pass the
   address of a shared constant to a reader instead of spelling the name. A reader takes the
   environment's value or else the default, and hands it back as text or parsed into a number,
   flag, address or port. The constants are never written: epicsEnvSet and epicsEnvUnset take a
   plain name and change the environment, which later reads then see. */
typedef struct envParam {
  char *name;  /* the environment variable */
  char *pdflt; /* its default, used when it is unset */
} ENV_PARAM;

/* These are declarations only; a new parameter also needs its definition in the common library and
   an entry in env_param_list. */
epicsShareExtern const ENV_PARAM EPICS_CA_ADDR_LIST;
epicsShareExtern const ENV_PARAM EPICS_CA_CONN_TMO;
epicsShareExtern const ENV_PARAM EPICS_CA_AUTO_ADDR_LIST;
epicsShareExtern const ENV_PARAM EPICS_CA_REPEATER_PORT;
epicsShareExtern const ENV_PARAM EPICS_CA_SERVER_PORT;
epicsShareExtern const ENV_PARAM EPICS_CA_MAX_ARRAY_BYTES;
epicsShareExtern const ENV_PARAM EPICS_CA_AUTO_ARRAY_BYTES;
epicsShareExtern const ENV_PARAM EPICS_CA_MAX_SEARCH_PERIOD;
epicsShareExtern const ENV_PARAM EPICS_CA_NAME_SERVERS;
epicsShareExtern const ENV_PARAM EPICS_CA_MCAST_TTL;
epicsShareExtern const ENV_PARAM EPICS_CA_BEACON_PERIOD;
epicsShareExtern const ENV_PARAM EPICS_CAS_INTF_ADDR_LIST;
epicsShareExtern const ENV_PARAM EPICS_CAS_IGNORE_ADDR_LIST;
epicsShareExtern const ENV_PARAM EPICS_CAS_AUTO_BEACON_ADDR_LIST;
epicsShareExtern const ENV_PARAM EPICS_CAS_BEACON_ADDR_LIST;
epicsShareExtern const ENV_PARAM EPICS_CAS_SERVER_PORT;
epicsShareExtern const ENV_PARAM EPICS_CAS_BEACON_PERIOD;
epicsShareExtern const ENV_PARAM EPICS_CAS_BEACON_PORT;
epicsShareExtern const ENV_PARAM EPICS_BUILD_COMPILER_CLASS;
epicsShareExtern const ENV_PARAM EPICS_BUILD_OS_CLASS;
epicsShareExtern const ENV_PARAM EPICS_BUILD_TARGET_ARCH;
epicsShareExtern const ENV_PARAM EPICS_TZ;
epicsShareExtern const ENV_PARAM EPICS_TS_NTP_INET;
epicsShareExtern const ENV_PARAM EPICS_IOC_IGNORE_SERVERS;
epicsShareExtern const ENV_PARAM EPICS_IOC_LOG_PORT;
epicsShareExtern const ENV_PARAM EPICS_IOC_LOG_INET;
epicsShareExtern const ENV_PARAM EPICS_IOC_LOG_FILE_LIMIT;
epicsShareExtern const ENV_PARAM EPICS_IOC_LOG_FILE_NAME;
epicsShareExtern const ENV_PARAM EPICS_IOC_LOG_FILE_COMMAND;
epicsShareExtern const ENV_PARAM EPICS_CMD_PROTO_PORT;
epicsShareExtern const ENV_PARAM EPICS_AR_PORT;
epicsShareExtern const ENV_PARAM IOCSH_PS1;
epicsShareExtern const ENV_PARAM IOCSH_HISTSIZE;
epicsShareExtern const ENV_PARAM IOCSH_HISTEDIT_DISABLE;
/* Every parameter above, null-terminated. */
epicsShareExtern const ENV_PARAM *env_param_list[];

/* Only a pointer to it is used below, so includers need no socket header until they create an
   in_addr themselves. */
struct in_addr;

/* The value (or the default) copied into pBuf of bufDim bytes; null when
 * both are empty. */
epicsShareFunc char *envGetConfigParam(const ENV_PARAM *pParam, int bufDim, char *pBuf);
/* Takes no buffer, so the text is not the caller's to change or free; copy it if it must outlast a
   change to the environment. */
epicsShareFunc const char *envGetConfigParamPtr(const ENV_PARAM *pParam);
epicsShareFunc long envPrtConfigParam(const ENV_PARAM *pParam);
/* 0 and the value, or -1 with an error message and nothing stored. */
epicsShareFunc long envGetInetAddrConfigParam(const ENV_PARAM *pParam, struct in_addr *pAddr);
/* The result comes through the pointer and the return value is only a status, so test for 0 before
   using the number. */
epicsShareFunc long envGetDoubleConfigParam(const ENV_PARAM *pParam, double *pDouble);
epicsShareFunc long envGetLongConfigParam(const ENV_PARAM *pParam, long *pLong);
epicsShareFunc long envGetBoolConfigParam(const ENV_PARAM *pParam, int *pBool);
/* Returns the port itself, leaving no room for a status; defaultPort stands in when the parameter
   yields no usable port. */
epicsShareFunc unsigned short envGetInetPortConfigParam(const ENV_PARAM *pEnv,
                                                        unsigned short defaultPort);
epicsShareFunc long epicsPrtEnvParams(void);
/* Affects the whole process, so set a variable before the code that reads it runs; values already
   read stay as they were. */
epicsShareFunc void epicsEnvSet(const char *name, const char *value);
epicsShareFunc void epicsEnvUnset(const char *name);
epicsShareFunc void epicsEnvShow(const char *name);

#ifdef __cplusplus
}
#endif

#endif /* INC_envDefs_H */
