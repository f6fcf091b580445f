/* Reads a number with its unit from text ("12.5 mm") and scales it by a
 * gain from macro definitions, when the unit is the one they name. */
#include <string.h>

#include "cantProceed.h"
#include "epicsExport.h"
#include "epicsStdlib.h"
#include "kelVoxRecord.h"
#include "macLib.h"
#include "registryFunction.h"

static long parseInit(kelVoxRecord *prec) {
  MAC_HANDLE *macros = NULL;
  char **pairs = NULL;
  if (macCreateHandle(&macros, NULL)) return -1;
  if (macParseDefns(macros, "GAIN=2.5,UNIT=mm", &pairs) < 0) return -1;
  macInstallMacros(macros, pairs);
  free(pairs);
  prec->dpvt = macros;
  return 0;
}

static long parseText(kelVoxRecord *prec) {
  MAC_HANDLE *macros = (MAC_HANDLE *)prec->dpvt;
  char text[MAC_SIZE];
  char *unit = NULL;
  double value, gain;
  if (epicsParseDouble((const char *)prec->a, &value, &unit)) return -1;
  if (macExpandString(macros, "$(UNIT)", text, sizeof text) < 0 || strcmp(unit, text) != 0) {
    return -2;
  }
  if (macExpandString(macros, "$(GAIN)", text, sizeof text) < 0) return -3;
  if (epicsParseDouble(text, &gain, NULL)) return -4;
  *(double *)prec->vala = value * gain;
  return 0;
}
epicsRegisterFunction(parseInit);
epicsRegisterFunction(parseText);
