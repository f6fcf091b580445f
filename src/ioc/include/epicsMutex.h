/* Mutex handle type, as the common record header declares MLOK. */
#ifndef INC_epicsMutex_H
#define INC_epicsMutex_H

#ifdef __cplusplus
extern "C" {
#endif

typedef struct epicsMutexParm *epicsMutexId;

#ifdef __cplusplus
}
#endif

#endif /* INC_epicsMutex_H */
