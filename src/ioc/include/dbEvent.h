/* Posting change events to the subscriptions of a field. */
#ifndef INC_dbEvent_H
#define INC_dbEvent_H

#include "shareLib.h"
#include "caeventmask.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Delivers an event to every subscription on the field at pfield whose mask
 * shares a bit with mask. Never blocks; returns 0. */
epicsShareFunc int db_post_events(void *precord, void *pfield, unsigned int mask);

#ifdef __cplusplus
}
#endif

#endif /* INC_dbEvent_H */
