/* Common database definitions. */
#ifndef INC_dbDefs_H
#define INC_dbDefs_H

#include <stddef.h>

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

#ifndef NELEMENTS
#define NELEMENTS(array) (sizeof(array) / sizeof((array)[0]))
#endif

#ifndef LOCAL
#define LOCAL static
#endif

#ifndef OFFSET
#define OFFSET(structure, member) ((int)offsetof(structure, member))
#endif

/* The structure that holds member at ptr. */
#ifndef CONTAINER
#define CONTAINER(ptr, structure, member) \
  ((structure *)(void *)((char *)(ptr)-offsetof(structure, member)))
#endif

/* string value size */
#ifndef MAX_STRING_SIZE
#define MAX_STRING_SIZE 40
#endif

/* Process Variable name size, NUL included */
#define PVNAME_STRINGSZ 61
#define PVNAME_SZ (PVNAME_STRINGSZ - 1)

#define DB_MAX_CHOICES 30

#endif /* INC_dbDefs_H */
