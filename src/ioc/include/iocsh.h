/* The common library's command registry: commands and variables a routine
 * library adds for the IOC's shell, with typed arguments. */
#ifndef INC_iocsh_H
#define INC_iocsh_H

#include <stdio.h>

#include "compilerDependencies.h"
#include "shareLib.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
  iocshArgInt,
  iocshArgDouble,
  iocshArgString,
  iocshArgPdbbase,
  iocshArgArgv,
  iocshArgPersistentString
} iocshArgType;

typedef union iocshArgBuf {
  int ival;
  double dval;
  char *sval;
  void *vval;
  struct {
    int ac;
    char **av;
  } aval;
} iocshArgBuf;

typedef struct iocshVarDef {
  const char *name;
  iocshArgType type;
  void *pval;
} iocshVarDef;

typedef struct iocshArg {
  const char *name;
  iocshArgType type;
} iocshArg;

typedef struct iocshFuncDef {
  const char *name;
  int nargs;
  const iocshArg *const *arg;
} iocshFuncDef;

typedef void (*iocshCallFunc)(const iocshArgBuf *argBuf);

typedef struct iocshCmdDef {
  iocshFuncDef const *pFuncDef;
  iocshCallFunc func;
} iocshCmdDef;

epicsShareFunc void iocshRegister(const iocshFuncDef *piocshFuncDef, iocshCallFunc func);
epicsShareFunc void iocshRegisterVariable(const iocshVarDef *piocshVarDef);
epicsShareFunc const iocshCmdDef *iocshFindCommand(const char *name);
epicsShareFunc const iocshVarDef *iocshFindVariable(const char *name);
epicsShareFunc void iocshFree(void);

/* Runs a script (null: standard input), one command, or either with macros;
 * 0 when every command succeeded. */
epicsShareFunc int iocsh(const char *pathname);
epicsShareFunc int iocshCmd(const char *cmd);
epicsShareFunc int iocshLoad(const char *pathname, const char *macros);
epicsShareFunc int iocshRun(const char *cmd, const char *macros);
/* A command's way to report failure to the script that runs it. */
epicsShareFunc int iocshSetError(int err);
epicsShareFunc void iocshEnvClear(const char *name);

/* Where an iocshArgPdbbase argument's value comes from. */
epicsShareExtern struct dbBase **iocshPpdbbase;

#ifdef __cplusplus
}
#endif

#endif /* INC_iocsh_H */
