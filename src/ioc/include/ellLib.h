/* Doubly linked list node and header, as records embed them. */
#ifndef INC_ellLib_H
#define INC_ellLib_H

#ifdef __cplusplus
extern "C" {
#endif

typedef struct ELLNODE {
  struct ELLNODE *next;
  struct ELLNODE *previous;
} ELLNODE;

typedef struct ELLLIST {
  ELLNODE node;
  int count;
} ELLLIST;

#define ELLLIST_INIT {{0, 0}, 0}
#define ellInit(PLIST) \
  do { (PLIST)->node.next = (PLIST)->node.previous = 0; (PLIST)->count = 0; } while (0)
#define ellCount(PLIST) ((PLIST)->count)
#define ellFirst(PLIST) ((PLIST)->node.next)
#define ellLast(PLIST) ((PLIST)->node.previous)
#define ellNext(PNODE) ((PNODE)->next)
#define ellPrevious(PNODE) ((PNODE)->previous)

#ifdef __cplusplus
}
#endif

#endif /* INC_ellLib_H */
