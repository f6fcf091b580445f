/* Link structures: what an INLINK, OUTLINK or FWDLINK field holds. */
#ifndef INC_link_H
#define INC_link_H

#include "dbDefs.h"

#ifdef __cplusplus
extern "C" {
#endif

/* link types */
#define CONSTANT 0
#define PV_LINK 1
#define VME_IO 2
#define CAMAC_IO 3
#define AB_IO 4
#define GPIB_IO 5
#define BITBUS_IO 6
#define MACRO_LINK 7
#define DB_LINK 10
#define CA_LINK 11
#define INST_IO 12
#define BBGPIB_IO 13
#define RF_IO 14
#define VXI_IO 15
#define LINK_NTYPES 15

/* pv_link options (pvlMask) */
#define pvlOptMsMode 0x3 /* maximize severity mode */
#define pvlOptNMS 0
#define pvlOptMS 1
#define pvlOptMSI 2
#define pvlOptMSS 3
#define pvlOptPP 0x4
#define pvlOptCA 0x8
#define pvlOptCP 0x10
#define pvlOptCPP 0x20
#define pvlOptFWD 0x40
#define pvlOptInpNative 0x80
#define pvlOptInpString 0x100
#define pvlOptOutNative 0x200
#define pvlOptOutString 0x400
#define pvlOptTSELisTime 0x800 /* TSEL reads the target's time stamp */

/* Names of the link types, indexed by type number where defined. */
struct macro_link {
  char *macroStr;
};

struct dbCommon;

struct pv_link {
  char *pvname;             /* name of the target: record[.FIELD] */
  struct dbCommon *precord; /* the record holding this link */
  void *pvt;                /* host's private data of a DB or CA link */
  long (*getCvt)();         /* input conversion routine, unused here */
  short pvlMask;            /* options */
  short lastGetdbrType;     /* last request type, unused here */
};

struct vmeio {
  short card;
  short signal;
  char *parm;
};

struct camacio {
  short b, c, n, a, f;
  char *parm;
};

struct abio {
  short link, adapter, card, signal;
  char *parm;
};

struct gpibio {
  short link, addr;
  char *parm;
};

struct bitbusio {
  unsigned char link, node, port, signal;
  char *parm;
};

struct instio {
  char *string; /* the text after '@' */
};

struct bbgpibio {
  unsigned char link, bbaddr, gpibaddr, pad;
  char *parm;
};

struct rfio {
  short branch, cryo, micro, dataset, element;
  long ext;
};

struct vxiio {
  short flag, frame, slot, la;
  char *parm;
};

union value {
  char *constantStr; /* constant: the link's text */
  struct macro_link macro_link;
  struct pv_link pv_link;
  struct vmeio vmeio;
  struct camacio camacio;
  struct rfio rfio;
  struct abio abio;
  struct gpibio gpibio;
  struct bitbusio bitbusio;
  struct instio instio;
  struct bbgpibio bbgpibio;
  struct vxiio vxiio;
};

struct link {
  union value value;
  short type;
  char *text; /* the link's text as the database gave it */
};

typedef struct link DBLINK;

#ifdef __cplusplus
}
#endif

#endif /* INC_link_H */
