/* Binary semaphores of the common library: a trigger wakes one waiter or
 * leaves the event full for the next wait. */
#ifndef INC_epicsEvent_H
#define INC_epicsEvent_H

#include "shareLib.h"

typedef struct epicsEventOSD *epicsEventId;

typedef enum { epicsEventOK = 0, epicsEventWaitTimeout, epicsEventError } epicsEventStatus;

/* The older names of the same values. */
#define epicsEventWaitStatus epicsEventStatus
#define epicsEventWaitOK epicsEventOK
#define epicsEventWaitError epicsEventError

typedef enum { epicsEventEmpty, epicsEventFull } epicsEventInitialState;

#ifdef __cplusplus

class epicsShareClass epicsEvent {
 public:
  epicsEvent(epicsEventInitialState initial = epicsEventEmpty);
  ~epicsEvent();
  void trigger();
  void signal() { this->trigger(); }
  void wait();
  bool wait(double timeOut); /* false on timeout */
  bool tryWait();            /* false when empty */
  class invalidSemaphore;

 private:
  epicsEvent(const epicsEvent &);
  epicsEvent &operator=(const epicsEvent &);
  epicsEventId id;
};

extern "C" {
#endif

/* Null when no event could be made; the Must form does not return then. */
epicsShareFunc epicsEventId epicsEventCreate(epicsEventInitialState initialState);
epicsShareFunc epicsEventId epicsEventMustCreate(epicsEventInitialState initialState);
epicsShareFunc void epicsEventDestroy(epicsEventId id);
epicsShareFunc epicsEventStatus epicsEventTrigger(epicsEventId id);
epicsShareFunc void epicsEventMustTrigger(epicsEventId id);
#define epicsEventSignal(ID) epicsEventMustTrigger(ID)
epicsShareFunc epicsEventStatus epicsEventWait(epicsEventId id);
epicsShareFunc void epicsEventMustWait(epicsEventId id);
epicsShareFunc epicsEventStatus epicsEventWaitWithTimeout(epicsEventId id, double timeOut);
epicsShareFunc epicsEventStatus epicsEventTryWait(epicsEventId id);
epicsShareFunc void epicsEventShow(epicsEventId id, unsigned int level);

#ifdef __cplusplus
}
#endif

#endif /* INC_epicsEvent_H */
