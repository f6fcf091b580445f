/* Descriptors of record types and their fields, as the IOC builds them from
 * the loaded definitions. dbFldDes and dbRecordType keep the platform IOC's
 * member order and widths exactly: a record support's size/offset routine
 * writes into them, and the same routine must work in either IOC. */
#ifndef INC_dbBase_H
#define INC_dbBase_H

#include "ellLib.h"
#include "dbFldTypes.h"

#ifdef __cplusplus
extern "C" {
#endif

struct dbRecordType;
struct rset;

typedef enum { CT_DECIMAL, CT_HEX } ctType;
typedef enum { ASL0, ASL1 } asLevel;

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
  short process_passive; /* pp(TRUE) */
  ctType base;
  short promptgroup;
  short interest;
  asLevel as_level;
  char *initial;
  void *ftPvt; /* DBF_MENU: the dbMenu */
  short size;   /* width in bytes of the field's member */
  short offset; /* position of the member in the record */
} dbFldDes;

typedef struct dbRecordType {
  ELLNODE node;
  ELLLIST attributeList;
  ELLLIST recList;
  ELLLIST devList;
  ELLLIST cdefList;
  char *name;
  short no_fields;
  short no_prompt;
  short no_links;
  short no_aliases;
  short *link_ind;       /* field indices of the link fields */
  char **papsortFldName; /* field names, sorted */
  short *sortFldInd;     /* their field indices */
  dbFldDes *pvalFldDes;  /* the VAL field, or null */
  short indvalFlddes;    /* its index */
  dbFldDes **papFldDes;  /* field descriptors in field order */
  struct rset *prset;    /* record support */
  int rec_size;          /* size of the record structure */
} dbRecordType;

#ifdef __cplusplus
}
#endif

#endif /* INC_dbBase_H */
