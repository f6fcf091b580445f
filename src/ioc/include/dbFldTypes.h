/* Field types of the database and the request types of field access. */
#ifndef INC_dbFldTypes_H
#define INC_dbFldTypes_H

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
  DBF_STRING,
  DBF_CHAR,
  DBF_UCHAR,
  DBF_SHORT,
  DBF_USHORT,
  DBF_LONG,
  DBF_ULONG,
  DBF_FLOAT,
  DBF_DOUBLE,
  DBF_ENUM,
  DBF_MENU,
  DBF_DEVICE,
  DBF_INLINK,
  DBF_OUTLINK,
  DBF_FWDLINK,
  DBF_NOACCESS
} dbfType;

#define DBF_NTYPES (DBF_NOACCESS + 1)
#define VALID_DB_FIELD(x) ((x >= 0) && (x < DBF_NTYPES))
#define INVALID_DB_FIELD(x) ((x < 0) || (x >= DBF_NTYPES))

/* Request types: the same numbers as the field types they carry. */
#define DBR_STRING DBF_STRING
#define DBR_CHAR DBF_CHAR
#define DBR_UCHAR DBF_UCHAR
#define DBR_SHORT DBF_SHORT
#define DBR_USHORT DBF_USHORT
#define DBR_LONG DBF_LONG
#define DBR_ULONG DBF_ULONG
#define DBR_FLOAT DBF_FLOAT
#define DBR_DOUBLE DBF_DOUBLE
#define DBR_ENUM DBF_ENUM
#define DBR_PUT_ACKT (DBR_ENUM + 1)
#define DBR_PUT_ACKS (DBR_PUT_ACKT + 1)
#define DBR_NOACCESS DBF_NOACCESS
#define VALID_DB_REQ(x) ((x >= 0) && (x <= DBR_ENUM))
#define INVALID_DB_REQ(x) ((x < 0) || (x > DBR_ENUM))

#ifdef __cplusplus
}
#endif

#endif /* INC_dbFldTypes_H */
