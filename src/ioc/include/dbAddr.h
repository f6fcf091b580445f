/* The address of one field of one record, as field access uses it. */
#ifndef INC_dbAddr_H
#define INC_dbAddr_H

#ifdef __cplusplus
extern "C" {
#endif

struct dbCommon;
struct dbFldDes;

typedef struct dbAddr {
  struct dbCommon *precord; /* address of record */
  void *pfield;             /* address of field */
  struct dbFldDes *pfldDes; /* address of the field descriptor */
  long no_elements;         /* number of elements (arrays) */
  short field_type;         /* type of database field */
  short field_size;         /* size of the field being accessed */
  short special;            /* special processing */
  short dbr_field_type;     /* field type as a request type */
} dbAddr;

typedef dbAddr DBADDR;

#ifdef __cplusplus
}
#endif

#endif /* INC_dbAddr_H */
