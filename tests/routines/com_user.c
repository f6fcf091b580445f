/* A routine library linked with the platform's common library, as libraries
 * built for the platform are: it logs through errlog, whose listeners the
 * host's process holds, so its message reaches them only when both use the
 * one libCom of the process. */
#include "errlog.h"

void comUserLog(const char *text);

void comUserLog(const char *text) {
  errlogPrintf("comUser: %s\n", text);
  errlogFlush();
}
