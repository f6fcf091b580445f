/* Bounded queues of messages copied in and out, between threads. Send and
 * receive return 0 or the received length, -1 when full, empty or timed out. */
#ifndef INC_epicsMessageQueue_H
#define INC_epicsMessageQueue_H

#include "shareLib.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Passes messages between threads through an opaque handle: create a queue, send and receive by
   that handle, then destroy it. Each direction has a form that returns at once, one that waits,
   and one that waits up to a time limit. */
typedef struct epicsMessageQueueOSD *epicsMessageQueueId;

/* Both limits are fixed here, and capacity counts messages, not bytes: 10 and 64 allow ten
   messages of up to 64 bytes each. */
epicsShareFunc epicsMessageQueueId epicsMessageQueueCreate(unsigned int capacity,
                                                           unsigned int maximumMessageSize);
/* No thread may still be using or waiting on the queue. */
epicsShareFunc void epicsMessageQueueDestroy(epicsMessageQueueId id);
epicsShareFunc int epicsMessageQueueTrySend(epicsMessageQueueId id, void *message,
                                            unsigned int messageSize);
epicsShareFunc int epicsMessageQueueSend(epicsMessageQueueId id, void *message,
                                         unsigned int messageSize);
epicsShareFunc int epicsMessageQueueSendWithTimeout(epicsMessageQueueId id, void *message,
                                                    unsigned int messageSize, double timeout);
/* Give a buffer of maximumMessageSize bytes so that any message fits. Test for a negative result,
   since an empty message has length 0. */
epicsShareFunc int epicsMessageQueueTryReceive(epicsMessageQueueId id, void *message,
                                               unsigned int size);
epicsShareFunc int epicsMessageQueueReceive(epicsMessageQueueId id, void *message,
                                            unsigned int size);
epicsShareFunc int epicsMessageQueueReceiveWithTimeout(epicsMessageQueueId id, void *message,
                                                       unsigned int size, double timeout);
epicsShareFunc int epicsMessageQueuePending(epicsMessageQueueId id);
epicsShareFunc void epicsMessageQueueShow(epicsMessageQueueId id, int level);

#ifdef __cplusplus
}
#endif

#endif /* INC_epicsMessageQueue_H */
