/* Special attributes of fields, as declared with special(SPC_x). */
#ifndef INC_special_H
#define INC_special_H

#define SPC_NOMOD 1     /* Field can not be modified */
#define SPC_DBADDR 2    /* record support's cvt_dbaddr completes the address */
#define SPC_SCAN 3      /* A scan related field is being changed */
#define SPC_ALARMACK 5  /* Special Alarm Acknowledgement */
#define SPC_AS 6        /* Access Security */
#define SPC_ATTRIBUTE 7 /* psuedo field, i.e. attribute field */
#define SPC_MOD 100     /* record support's special() is called around a put */
#define SPC_RESET 101   /* The res field is being modified */
#define SPC_LINCONV 102 /* A linear conversion field is being changed */
#define SPC_CALC 103    /* A calc field is being changed */

#endif /* INC_special_H */
