/* The C maths header, plus the common library's NaN and infinity. */
#ifndef INC_epicsMath_H
#define INC_epicsMath_H

#include <math.h>

#include "shareLib.h"

#ifdef __cplusplus
extern "C" {
#endif

epicsShareExtern float epicsNAN;
epicsShareExtern float epicsINF;

#ifdef __cplusplus
}
#endif

#endif /* INC_epicsMath_H */
