/* A routine library as platform sites write them: its registrar, named in
 * its .dbd, registers a shell command and a variable with iocsh. The
 * command prints each argument in brackets, so a test sees how the shell
 * split and converted the line, and logs through errlog. */
#include <stdio.h>

#include "epicsExport.h"
#include "epicsStdio.h"
#include "errlog.h"
#include "iocsh.h"

static int userCount = 3;
static double userGain = 1.5;

static const iocshArg wordsArg = {"words", iocshArgArgv};
static const iocshArg *const wordsArgs[] = {&wordsArg};
static const iocshFuncDef showArgsDef = {"showArgs", 1, wordsArgs};

static void showArgs(const iocshArgBuf *args) {
  int i;
  for (i = 1; i < args[0].aval.ac; i++) printf("[%s]", args[0].aval.av[i]);
  printf("\n");
}

static const iocshArg typedArg0 = {"text", iocshArgString};
static const iocshArg typedArg1 = {"count", iocshArgInt};
static const iocshArg typedArg2 = {"gain", iocshArgDouble};
static const iocshArg *const typedArgs[] = {&typedArg0, &typedArg1, &typedArg2};
static const iocshFuncDef userTypedDef = {"userTyped", 3, typedArgs};

/* A negative count fails the command, as the platform's iocshSetError lets it. */
static void userTyped(const iocshArgBuf *args) {
  printf("text=%s count=%d gain=%g\n", args[0].sval ? args[0].sval : "(none)", args[1].ival,
         args[2].dval);
  errlogPrintf("userTyped: logged %d\n", args[1].ival);
  if (args[1].ival < 0) iocshSetError(1);
}

static const iocshVarDef userVars[] = {{"userCount", iocshArgInt, &userCount},
                                       {"userGain", iocshArgDouble, &userGain},
                                       {NULL, iocshArgInt, NULL}};

static void kvUserIocshRegistrar(void) {
  iocshRegister(&showArgsDef, showArgs);
  iocshRegister(&userTypedDef, userTyped);
  iocshRegisterVariable(userVars);
}
epicsExportRegistrar(kvUserIocshRegistrar);
