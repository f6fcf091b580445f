/* Export macros: data symbols the IOC finds by name in loaded objects.
 * In C++ wrap their use in extern "C" so that the names stay undecorated. */
#ifndef INC_epicsExport_H
#define INC_epicsExport_H

#include "registryFunction.h"
#include "shareLib.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*REGISTRAR)(void);

#define EPICS_EXPORT_VISIBLE __attribute__((visibility("default")))

#define EPICS_EXPORT_POBJ(typ, obj) pvar_##typ##_##obj
#define EPICS_EXPORT_PFUNC(obj) pvar_func_##obj

/* typ *pvar_typ_obj = &obj */
#define epicsExportAddress(typ, obj)                            \
  extern EPICS_EXPORT_VISIBLE typ *EPICS_EXPORT_POBJ(typ, obj); \
  EPICS_EXPORT_VISIBLE typ *EPICS_EXPORT_POBJ(typ, obj) = (typ *)(char *)&obj

/* REGISTRAR pvar_func_func = &func */
#define epicsExportRegistrar(func)                                \
  extern EPICS_EXPORT_VISIBLE REGISTRAR EPICS_EXPORT_PFUNC(func); \
  EPICS_EXPORT_VISIBLE REGISTRAR EPICS_EXPORT_PFUNC(func) = (REGISTRAR)&func

/* A registrar that adds func to the function registry under its own name;
 * a .dbd line function(func) makes the IOC run it. */
#define epicsRegisterFunction(func)                                                              \
  static void register_func_##func(void) { registryFunctionAdd(#func, (REGISTRYFUNCTION)func); } \
  epicsExportRegistrar(register_func_##func)

#ifdef __cplusplus
}
#endif

#endif /* INC_epicsExport_H */
