/* Recursive mutexes of the common library; epicsGuard.h adds scoped locking
 * of the C++ class. */
#ifndef INC_epicsMutex_H
#define INC_epicsMutex_H

#include <assert.h>

#include "shareLib.h"

typedef struct epicsMutexParm *epicsMutexId;

typedef enum {
  epicsMutexLockOK = 0,
  epicsMutexLockTimeout,
  epicsMutexLockError
} epicsMutexLockStatus;

#ifdef __cplusplus
#include "epicsGuard.h"

/* A recursive mutex; the constructor throws when none can be made. */
class epicsShareClass epicsMutex {
 public:
  typedef epicsGuard<epicsMutex> guard_t;
  typedef epicsGuardRelease<epicsMutex> release_t;
  class mutexCreateFailed;
  class invalidMutex;
  epicsMutex(const char *pFileName = __builtin_FILE(), int lineno = __builtin_LINE());
  ~epicsMutex();
  void lock();
  void unlock();
  bool tryLock(); /* true when locked */

 private:
  epicsMutexId id;
  epicsMutex(const epicsMutex &);
  epicsMutex &operator=(const epicsMutex &);
};

extern "C" {
#endif

#define epicsMutexCreate() epicsMutexOsiCreate(__FILE__, __LINE__)
#define epicsMutexMustCreate() epicsMutexOsiMustCreate(__FILE__, __LINE__)
/* Null when no mutex could be made; the Must form does not return then. */
epicsShareFunc epicsMutexId epicsMutexOsiCreate(const char *pFileName, int lineno);
epicsShareFunc epicsMutexId epicsMutexOsiMustCreate(const char *pFileName, int lineno);
epicsShareFunc void epicsMutexDestroy(epicsMutexId id);
epicsShareFunc void epicsMutexUnlock(epicsMutexId id);
epicsShareFunc epicsMutexLockStatus epicsMutexLock(epicsMutexId id);
#define epicsMutexMustLock(ID)                         \
  {                                                    \
    epicsMutexLockStatus status_ = epicsMutexLock(ID); \
    assert(status_ == epicsMutexLockOK);               \
    (void)status_;                                     \
  }
epicsShareFunc epicsMutexLockStatus epicsMutexTryLock(epicsMutexId id);
epicsShareFunc void epicsMutexShow(epicsMutexId id, unsigned int level);
epicsShareFunc void epicsMutexShowAll(int onlyLocked, unsigned int level);

#ifdef __cplusplus
}
#endif

#endif /* INC_epicsMutex_H */
