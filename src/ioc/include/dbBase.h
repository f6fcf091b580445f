/* Descriptors of record types and their fields, as the IOC builds them from
 * the loaded definitions. */
#ifndef INC_dbBase_H
#define INC_dbBase_H

#include "ellLib.h"
#include "dbFldTypes.h"

#ifdef __cplusplus
extern "C" {
#endif

struct dbRecordType;
struct rset;

typedef struct dbMenu {
  char *name;
  int nChoice;
  char **papChoiceName;  /* C enumerator names */
  char **papChoiceValue; /* choice strings */
} dbMenu;

typedef struct dbFldDes {
  char *prompt;
  char *name;                         /* field name */
  char *extra;                        /* C declaration of a NOACCESS field */
  struct dbRecordType *pdbRecordType; /* record type the field belongs to */
  short indRecordType;                /* field index within the record type */
  short special;                      /* SPC_x */
  dbfType field_type;
  unsigned int process_passive; /* pp(TRUE) */
  short interest;
  short as_level;
  short base;  /* 0 decimal, 1 hex */
  char *initial;
  void *ftPvt; /* DBF_MENU: the dbMenu */
  int size;    /* width in bytes of the field's member */
  unsigned int offset; /* position of the member in the record */
} dbFldDes;

typedef struct dbRecordType {
  ELLNODE node;
  char *name;
  int no_fields;
  int no_links;
  short *link_ind;       /* field indices of the link fields */
  dbFldDes **papFldDes;  /* field descriptors in field order */
  dbFldDes *pvalFldDes;  /* the VAL field, or null */
  short indvalFlddes;    /* its index */
  int rec_size;          /* size of the record structure */
  struct rset *prset;    /* record support */
} dbRecordType;

#ifdef __cplusplus
}
#endif

#endif /* INC_dbBase_H */
