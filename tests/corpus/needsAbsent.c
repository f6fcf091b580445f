/* Calls a service this host does not have: loading it must fail. */
#include "epicsExport.h"
#include "kelVoxRecord.h"
#include "registryFunction.h"

long kvServiceThatDoesNotExist(void *precord);

static long needsAbsent(kelVoxRecord *prec) { return kvServiceThatDoesNotExist(prec); }
epicsRegisterFunction(needsAbsent);
