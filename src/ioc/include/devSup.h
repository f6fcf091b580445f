/* Device support entry table. */
#ifndef INC_devSup_H
#define INC_devSup_H

#include "errMdef.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef long (*DEVSUPFUN)();

typedef struct dset {
  long number;
  DEVSUPFUN funcs[1];
} dset;

#define S_dev_noDevSup (M_devSup | 1)

#ifdef __cplusplus
}
#endif

#endif /* INC_devSup_H */
