/* Demo routines for the kelVox record: what an application developer writes.
 *
 *   waveGen      fills VALA with a sine wave whose phase advances each call
 *   waveStats    mean, rms, min and max of the double array A
 *   scaleOffset  VALA[i] = A[i] * B + C, with vecBytes sizing VALA from NOA
 *   strJoin      joins the strings A, B, C with the separator in D
 *   pickByMode   init routine: chooses the subroutine from the constant in A
 */
#include <math.h>
#include <stdio.h>
#include <string.h>

#include "dbDefs.h"
#include "epicsExport.h"
#include "kelVoxRecord.h"
#include "registryFunction.h"

static long waveGen(kelVoxRecord *prec) {
  double *out = (double *)prec->vala;
  epicsUInt32 n = prec->nova;
  double phase = *(double *)prec->a; /* A: current phase, kept in the buffer */
  epicsUInt32 i;
  for (i = 0; i < n; i++) out[i] = sin(phase + 2.0 * M_PI * i / n);
  *(double *)prec->a = phase + 0.1;
  return 0;
}

static long waveStats(kelVoxRecord *prec) {
  const double *x = (const double *)prec->a;
  epicsUInt32 n = prec->noa, i;
  double sum = 0, sum2 = 0, lo = x[0], hi = x[0];
  for (i = 0; i < n; i++) {
    sum += x[i];
    sum2 += x[i] * x[i];
    if (x[i] < lo) lo = x[i];
    if (x[i] > hi) hi = x[i];
  }
  *(double *)prec->vala = sum / n;
  *(double *)prec->valb = sqrt(sum2 / n);
  *(double *)prec->valc = lo;
  *(double *)prec->vald = hi;
  return 0;
}

/* Size routine of VALA: room for one double per element of A. Size routines
 * return the element size in bytes; the record multiplies by the count and
 * turns the channel into a byte array, so VALA is written as DBF_CHAR. */
static long vecBytes(kelVoxRecord *prec) {
  prec->nova = prec->noa;
  return sizeof(double);
}

static long scaleOffset(kelVoxRecord *prec) {
  const double *x = (const double *)prec->a;
  double scale = *(double *)prec->b, offset = *(double *)prec->c;
  double *y = (double *)prec->vala;
  epicsUInt32 n = prec->noa, i;
  if (prec->nova < n * sizeof(double)) return -1; /* not sized for A */
  for (i = 0; i < n; i++) y[i] = x[i] * scale + offset;
  return 0;
}

static long strJoin(kelVoxRecord *prec) {
  const char *sep = (const char *)prec->d;
  char *out = (char *)prec->vala;
  snprintf(out, MAX_STRING_SIZE, "%s%s%s%s%s", (const char *)prec->a, sep,
           (const char *)prec->b, sep, (const char *)prec->c);
  return (long)strlen(out);
}

/* Init routine: A (a constant) selects the subroutine, written into SNAM so
 * that the record binds it at the end of its initialisation. */
static long pickByMode(kelVoxRecord *prec) {
  double mode = *(double *)prec->a;
  strcpy(prec->snam, mode > 0 ? "waveStats" : "waveGen");
  return 0;
}

epicsRegisterFunction(waveGen);
epicsRegisterFunction(waveStats);
epicsRegisterFunction(vecBytes);
epicsRegisterFunction(scaleOffset);
epicsRegisterFunction(strJoin);
epicsRegisterFunction(pickByMode);
