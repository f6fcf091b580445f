/* The common library's own shell commands (epicsEnvSet, epicsThreadShowAll,
 * errlogInit, cd, pwd, date, ...), registered with iocsh. */
#ifndef INC_libComRegister_H
#define INC_libComRegister_H

#include "shareLib.h"

#ifdef __cplusplus
extern "C" {
#endif

epicsShareFunc void libComRegister(void);

#ifdef __cplusplus
}
#endif

#endif /* INC_libComRegister_H */
