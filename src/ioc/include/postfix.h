/* The calculation engine: infix expressions to postfix code, and running
 * that code on the twelve arguments A..L. */
#ifndef INC_postfix_H
#define INC_postfix_H

#include "shareLib.h"

#ifdef __cplusplus
extern "C" {
#endif

#define CALCPERFORM_NARGS 12
#define CALCPERFORM_STACK 80

/* Bytes of postfix code an infix text of n characters may need. */
#define INFIX_TO_POSTFIX_SIZE(n) ((n)*21 / 6)
#define MAX_INFIX_SIZE 100
#define MAX_POSTFIX_SIZE INFIX_TO_POSTFIX_SIZE(MAX_INFIX_SIZE)

#define CALC_ERR_NONE 0           /* No error */
#define CALC_ERR_TOOMANY 1        /* Too many results returned */
#define CALC_ERR_BAD_LITERAL 2    /* Bad numeric literal */
#define CALC_ERR_BAD_ASSIGNMENT 3 /* Bad assignment target */
#define CALC_ERR_BAD_SEPERATOR 4  /* Comma without parentheses */
#define CALC_ERR_PAREN_NOT_OPEN 5 /* Close parenthesis without open */
#define CALC_ERR_PAREN_OPEN 6     /* Open parenthesis at end of expression */
#define CALC_ERR_CONDITIONAL 7    /* Unbalanced conditional ?: operators */
#define CALC_ERR_INCOMPLETE 8     /* Incomplete expression, operand missing */
#define CALC_ERR_UNDERFLOW 9      /* Runtime stack would underflow */
#define CALC_ERR_OVERFLOW 10      /* Runtime stack would overflow */
#define CALC_ERR_SYNTAX 11        /* Syntax error */
#define CALC_ERR_NULL_ARG 12      /* NULL or empty input argument */
#define CALC_ERR_INTERNAL 13      /* Internal error, bad element type */

/* 0, or -1 with *perror set to a CALC_ERR_ code. */
epicsShareFunc long postfix(const char *psrc, char *pout, short *perror);
/* parg: CALCPERFORM_NARGS values (assignments write them); 0 or -1. */
epicsShareFunc long calcPerform(double *parg, double *presult, const char *ppostfix);
/* Bit n of *pinputs: argument n is read; of *pstores: it is assigned. */
epicsShareFunc long calcArgUsage(const char *ppostfix, unsigned long *pinputs,
                                 unsigned long *pstores);
epicsShareFunc const char *calcErrorStr(short error);
epicsShareFunc void calcExprDump(const char *pinst);

#ifdef __cplusplus
}
#endif

#endif /* INC_postfix_H */
