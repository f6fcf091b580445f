/* Export decoration macros. On Linux everything is plain C linkage; these
 * exist so that code written for the platform compiles unchanged. */
#ifndef INC_shareLib_H
#define INC_shareLib_H

#define epicsShareExtern extern
#define epicsShareDef
#define epicsShareFunc
#define epicsShareClass
#define epicsShareAPI
#define READONLY const

#endif /* INC_shareLib_H */
