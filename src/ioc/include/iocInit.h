/* Starting the IOC. */
#ifndef INC_iocInit_H
#define INC_iocInit_H

#include "shareLib.h"

#ifdef __cplusplus
extern "C" {
#endif

epicsShareFunc int iocInit(void);

#ifdef __cplusplus
}
#endif

#endif /* INC_iocInit_H */
