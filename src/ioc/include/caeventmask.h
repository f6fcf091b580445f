/* Event selection bits of subscriptions and posts. */
#ifndef INC_caeventmask_H
#define INC_caeventmask_H

#define DBE_VALUE (1 << 0)
#define DBE_ARCHIVE (1 << 1)
#define DBE_LOG DBE_ARCHIVE
#define DBE_ALARM (1 << 2)
#define DBE_PROPERTY (1 << 3)

#endif /* INC_caeventmask_H */
