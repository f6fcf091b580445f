/* Doubly linked lists of the common library: the node and header records
 * embed, and the list operations. */
#ifndef INC_ellLib_H
#define INC_ellLib_H

#include <stdlib.h>

#include "shareLib.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct ELLNODE {
  struct ELLNODE *next;
  struct ELLNODE *previous;
} ELLNODE;

#define ELLNODE_INIT \
  { 0, 0 }

typedef struct ELLLIST {
  ELLNODE node; /* node.next: the first node, node.previous: the last */
  int count;
} ELLLIST;

#define ELLLIST_INIT \
  { ELLNODE_INIT, 0 }

typedef void (*FREEFUNC)(void *);

#define ellInit(PLIST)                               \
  do {                                               \
    (PLIST)->node.next = (PLIST)->node.previous = 0; \
    (PLIST)->count = 0;                              \
  } while (0)
#define ellCount(PLIST) ((PLIST)->count)
#define ellFirst(PLIST) ((PLIST)->node.next)
#define ellLast(PLIST) ((PLIST)->node.previous)
#define ellNext(PNODE) ((PNODE)->next)
#define ellPrevious(PNODE) ((PNODE)->previous)
/* Frees every node (each must be the start of its malloc'ed block). */
#define ellFree(PLIST) ellFree2(PLIST, free)

epicsShareFunc void ellAdd(ELLLIST *pList, ELLNODE *pNode);
epicsShareFunc void ellConcat(ELLLIST *pDstList, ELLLIST *pAddList);
epicsShareFunc void ellDelete(ELLLIST *pList, ELLNODE *pNode);
epicsShareFunc void ellExtract(ELLLIST *pSrcList, ELLNODE *pStartNode, ELLNODE *pEndNode,
                               ELLLIST *pDstList);
epicsShareFunc ELLNODE *ellGet(ELLLIST *pList); /* removes the first node */
epicsShareFunc ELLNODE *ellPop(ELLLIST *pList); /* removes the last node */
/* Inserts pNode after pPrev (null: at the front). */
epicsShareFunc void ellInsert(ELLLIST *plist, ELLNODE *pPrev, ELLNODE *pNode);
/* The node numbered nodeNum from 1, or null. */
epicsShareFunc ELLNODE *ellNth(ELLLIST *pList, int nodeNum);
epicsShareFunc ELLNODE *ellNStep(ELLNODE *pNode, int nStep);
/* The node's number from 1, or -1 when it is not in the list. */
epicsShareFunc int ellFind(ELLLIST *pList, ELLNODE *pNode);
typedef int (*pListCmp)(const ELLNODE *A, const ELLNODE *B);
epicsShareFunc void ellSortStable(ELLLIST *pList, pListCmp cmp);
epicsShareFunc void ellFree2(ELLLIST *pList, FREEFUNC freeFunc);
epicsShareFunc void ellVerify(ELLLIST *pList);

#ifdef __cplusplus
}
#endif

#endif /* INC_ellLib_H */
