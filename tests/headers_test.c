/* Compiles every public header as C and pins the layout of each structure
 * that crosses the boundary between record support and the IOC. */
#include <stddef.h>
#include <stdio.h>

#include "alarm.h"
#include "caeventmask.h"
#include "cantProceed.h"
#include "compilerDependencies.h"
#include "dbAccess.h"
#include "dbAccessDefs.h"
#include "dbAddr.h"
#include "dbBase.h"
#include "dbCommon.h"
#include "dbDefs.h"
#include "dbEvent.h"
#include "dbFldTypes.h"
#include "dbScan.h"
#include "devSup.h"
#include "ellLib.h"
#include "envDefs.h"
#include "epicsAssert.h"
#include "epicsEvent.h"
#include "epicsExit.h"
#include "epicsExport.h"
#include "epicsGuard.h"
#include "epicsMath.h"
#include "epicsMessageQueue.h"
#include "epicsMutex.h"
#include "epicsRingBytes.h"
#include "epicsStdio.h"
#include "epicsStdlib.h"
#include "epicsString.h"
#include "epicsThread.h"
#include "epicsTime.h"
#include "epicsTimer.h"
#include "epicsTypes.h"
#include "epicsUnitTest.h"
#include "errMdef.h"
#include "errlog.h"
#include "generalTime.h"
#include "generalTimeSup.h"
#include "initHooks.h"
#include "iocInit.h"
#include "iocsh.h"
#include "link.h"
#include "macLib.h"
#include "menuAlarmSevr.h"
#include "menuAlarmStat.h"
#include "menuFtype.h"
#include "menuScan.h"
#include "postfix.h"
#include "recGbl.h"
#include "recSup.h"
#include "registryFunction.h"
#include "shareLib.h"
#include "special.h"
/* The size/offset routine compiles as C too. */
#define GEN_SIZE_OFFSET
#include "kelVoxRecord.h"
#undef GEN_SIZE_OFFSET

/* Sizes, member offsets and constant values are compared with fixed numbers while this file
   compiles, so a mismatch stops the build and names the item in its message. The numbers assume
   8-byte pointers aligned to 8 bytes, and a 32-bit target would fail here. Offsets catch an
   earlier member that was added, removed or widened, while the total size catches growth after the
   last checked member. Later structures build on earlier ones, so one change can trip several
   checks. The main function tests nothing itself and just reports that compilation succeeded. */
_Static_assert(sizeof(struct dbAddr) == 40, "dbAddr");
_Static_assert(offsetof(struct dbAddr, precord) == 0, "dbAddr.precord");
_Static_assert(offsetof(struct dbAddr, pfield) == 8, "dbAddr.pfield");
_Static_assert(offsetof(struct dbAddr, pfldDes) == 16, "dbAddr.pfldDes");
/* Three pointers fill bytes 0 to 24 and the element count takes the next eight. The four 2-byte
   members from 32 then end exactly at 40, which leaves no tail padding to absorb an extra member. */
_Static_assert(offsetof(struct dbAddr, no_elements) == 24, "dbAddr.no_elements");
_Static_assert(offsetof(struct dbAddr, field_type) == 32, "dbAddr.field_type");
_Static_assert(offsetof(struct dbAddr, field_size) == 34, "dbAddr.field_size");
_Static_assert(offsetof(struct dbAddr, special) == 36, "dbAddr.special");
_Static_assert(offsetof(struct dbAddr, dbr_field_type) == 38, "dbAddr.dbr_field_type");

_Static_assert(sizeof(struct valueDes) == 24, "valueDes");
_Static_assert(offsetof(struct valueDes, no_elements) == 8, "valueDes.no_elements");
_Static_assert(offsetof(struct valueDes, pvalue) == 16, "valueDes.pvalue");

_Static_assert(sizeof(struct pv_link) == 40, "pv_link");
_Static_assert(offsetof(struct pv_link, precord) == 8, "pv_link.precord");
_Static_assert(offsetof(struct pv_link, pvt) == 16, "pv_link.pvt");
_Static_assert(offsetof(struct pv_link, getCvt) == 24, "pv_link.getCvt");
_Static_assert(offsetof(struct pv_link, pvlMask) == 32, "pv_link.pvlMask");
/* This member starts at 34, yet the structure is 40 bytes long because its size is rounded up to a
   multiple of the 8-byte pointer alignment. A small member added in that gap would not change the
   total. */
_Static_assert(offsetof(struct pv_link, lastGetdbrType) == 34, "pv_link.lastGetdbrType");
/* The union is as large as pv_link, 40 bytes, so the link type that follows it in struct link
   starts at 40. A union member larger than 40 bytes would move both type and text, and would
   resize each record that holds links. */
_Static_assert(sizeof(union value) == 40, "union value");
_Static_assert(sizeof(struct link) == 56, "link");
_Static_assert(offsetof(struct link, type) == 40, "link.type");
_Static_assert(offsetof(struct link, text) == 48, "link.text");

/* The table is 18 slots of 8 bytes: one leading count and the 17 function pointers that RSETNUMBER
   gives, so 18 * 8 = 144. Slots are found by position: init_record is at 3 * 8 = 24 and
   get_alarm_double, the last, at 17 * 8 = 136. Inserting or reordering an entry would make callers
   jump through the wrong pointer. */
_Static_assert(sizeof(struct rset) == 144, "rset");
_Static_assert(offsetof(struct rset, init_record) == 24, "rset.init_record");
_Static_assert(offsetof(struct rset, get_alarm_double) == 136, "rset.get_alarm_double");
_Static_assert(RSETNUMBER == 17, "RSETNUMBER");

_Static_assert(sizeof(epicsTimeStamp) == 8, "epicsTimeStamp");
_Static_assert(sizeof(ELLNODE) == 16, "ELLNODE");
/* A node is two pointers, 16 bytes. The list adds an int count to a node, giving 20 bytes, padded
   to 24. */
_Static_assert(sizeof(ELLLIST) == 24, "ELLLIST");

/* The platform IOC's descriptor layouts, member by member. */
_Static_assert(sizeof(dbFldDes) == 80, "dbFldDes");
_Static_assert(offsetof(dbFldDes, prompt) == 0, "dbFldDes.prompt");
_Static_assert(offsetof(dbFldDes, name) == 8, "dbFldDes.name");
_Static_assert(offsetof(dbFldDes, extra) == 16, "dbFldDes.extra");
_Static_assert(offsetof(dbFldDes, pdbRecordType) == 24, "dbFldDes.pdbRecordType");
_Static_assert(offsetof(dbFldDes, indRecordType) == 32, "dbFldDes.indRecordType");
_Static_assert(offsetof(dbFldDes, special) == 34, "dbFldDes.special");
_Static_assert(offsetof(dbFldDes, field_type) == 36, "dbFldDes.field_type");
_Static_assert(offsetof(dbFldDes, process_passive) == 40, "dbFldDes.process_passive");
_Static_assert(offsetof(dbFldDes, base) == 44, "dbFldDes.base");
_Static_assert(offsetof(dbFldDes, promptgroup) == 48, "dbFldDes.promptgroup");
_Static_assert(offsetof(dbFldDes, interest) == 50, "dbFldDes.interest");
_Static_assert(offsetof(dbFldDes, as_level) == 52, "dbFldDes.as_level");
_Static_assert(offsetof(dbFldDes, initial) == 56, "dbFldDes.initial");
_Static_assert(offsetof(dbFldDes, ftPvt) == 64, "dbFldDes.ftPvt");
_Static_assert(offsetof(dbFldDes, size) == 72, "dbFldDes.size");
_Static_assert(offsetof(dbFldDes, offset) == 74, "dbFldDes.offset");
/* The size/offset routine stores its results through these two members, so their width matters as
   well as their position. Two bytes also limit how large a field or how distant an offset a
   descriptor can hold. */
_Static_assert(sizeof(((dbFldDes *)0)->size) == 2 && sizeof(((dbFldDes *)0)->offset) == 2, "dbFldDes size and offset are shorts");
_Static_assert(sizeof(dbRecordType) == 192, "dbRecordType");
/* The node comes first, so a node pointer taken from a list of record types is also the address of
   its dbRecordType. */
_Static_assert(offsetof(dbRecordType, node) == 0, "dbRecordType.node");
/* This and the next three lists are 24 bytes each, at 16, 40, 64 and 88, which puts name at 112. A
   change to ELLLIST would therefore shift everything from recList onwards. */
_Static_assert(offsetof(dbRecordType, attributeList) == 16, "dbRecordType.attributeList");
_Static_assert(offsetof(dbRecordType, recList) == 40, "dbRecordType.recList");
_Static_assert(offsetof(dbRecordType, devList) == 64, "dbRecordType.devList");
_Static_assert(offsetof(dbRecordType, cdefList) == 88, "dbRecordType.cdefList");
_Static_assert(offsetof(dbRecordType, name) == 112, "dbRecordType.name");
_Static_assert(offsetof(dbRecordType, no_fields) == 120, "dbRecordType.no_fields");
_Static_assert(offsetof(dbRecordType, no_prompt) == 122, "dbRecordType.no_prompt");
_Static_assert(offsetof(dbRecordType, no_links) == 124, "dbRecordType.no_links");
_Static_assert(offsetof(dbRecordType, no_aliases) == 126, "dbRecordType.no_aliases");
_Static_assert(offsetof(dbRecordType, link_ind) == 128, "dbRecordType.link_ind");
_Static_assert(offsetof(dbRecordType, papsortFldName) == 136, "dbRecordType.papsortFldName");
_Static_assert(offsetof(dbRecordType, sortFldInd) == 144, "dbRecordType.sortFldInd");
_Static_assert(offsetof(dbRecordType, pvalFldDes) == 152, "dbRecordType.pvalFldDes");
_Static_assert(offsetof(dbRecordType, indvalFlddes) == 160, "dbRecordType.indvalFlddes");
_Static_assert(offsetof(dbRecordType, papFldDes) == 168, "dbRecordType.papFldDes");
_Static_assert(offsetof(dbRecordType, prset) == 176, "dbRecordType.prset");
/* The size/offset routine stores the record's total size here. The 4-byte value ends at 188 and
   padding brings the structure to 192. */
_Static_assert(offsetof(dbRecordType, rec_size) == 184, "dbRecordType.rec_size");

/* Status codes carry a module number in the upper 16 bits and an error number in the lower 16.
   These three share 0x01F5 and differ in the low half: 15, 35 and 59. */
_Static_assert(S_db_badField == 0x01F5000F, "S_db_badField");
_Static_assert(S_db_BadSub == 0x01F50023, "S_db_BadSub");
_Static_assert(S_db_errArg == 0x01F5003B, "S_db_errArg");
/* Both values come from position in an ordered list of types, so a type inserted ahead of them
   would shift them and change the meaning of numbers already compiled into other code. */
_Static_assert(DBF_NOACCESS == 15 && DBR_ENUM == 9, "field types");
_Static_assert(DB_LINK == 10 && CA_LINK == 11 && INST_IO == 12, "link types");
_Static_assert(SPC_MOD == 100 && SPC_DBADDR == 2 && SPC_NOMOD == 1, "specials");
_Static_assert(epicsAlarmSoft == 15 && epicsAlarmUDF == 17, "alarm conditions");
_Static_assert(epicsSevInvalid == 3, "alarm severities");
/* Each event class is a separate bit, so classes combine with OR: value and alarm together are 1 |
   4 = 5. */
_Static_assert(DBE_VALUE == 1 && DBE_LOG == 2 && DBE_ALARM == 4 && DBE_PROPERTY == 8, "events");

/* The record's common header is exactly dbCommon. */
_Static_assert(offsetof(kelVoxRecord, flnk) == offsetof(dbCommon, flnk), "common header");
/* Code that handles a record through a dbCommon pointer may touch sizeof(dbCommon) bytes. The
   record's first own field must start at or beyond that point, or copying or clearing the common
   part would overwrite it. */
_Static_assert(offsetof(kelVoxRecord, vers) >= sizeof(dbCommon), "own fields follow");
_Static_assert(kelVoxLFLG_IGNORE == 0 && kelVoxLFLG_READ == 1, "kelVoxLFLG");
/* A menu field holds the index of its choice, so reordering the choices in the definition file
   would change what stored values mean. */
_Static_assert(kelVoxEFLG_NEVER == 0 && kelVoxEFLG_ON_CHANGE == 1 && kelVoxEFLG_ALWAYS == 2,
               "kelVoxEFLG");
_Static_assert(menuScan_1_second == 9 && menuAlarmSevrINVALID == 3, "global menus");

int main(void) {
  /* Reaching this line already means that the assertions held, so the program has no failing path
     and returns 0. */
  puts("headers compile as C; layouts pinned");
  return 0;
}
