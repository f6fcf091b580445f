/* Compiler attributes the platform's headers decorate declarations with. */
#ifndef INC_compilerDependencies_H
#define INC_compilerDependencies_H

#if defined(__GNUC__) || defined(__clang__)
/* Gives compiler attributes a common spelling. Without GNU syntax the attribute macros vanish or
   become plain inline, so code must stay correct without their effect. */
#define EPICS_PRINTF_STYLE(f, a) __attribute__((format(__printf__, f, a)))
#define EPICS_DEPRECATED __attribute__((deprecated))
#define EPICS_UNUSED __attribute__((unused))
#define EPICS_ALWAYS_INLINE __inline__ __attribute__((always_inline))
/* In C++ this includes the signature, while __func__ gives the bare name. */
#define EPICS_FUNCTION __PRETTY_FUNCTION__
#else
#define EPICS_PRINTF_STYLE(f, a)
#define EPICS_DEPRECATED
#define EPICS_UNUSED
#define EPICS_ALWAYS_INLINE inline
#define EPICS_FUNCTION __func__
#endif

#endif /* INC_compilerDependencies_H */
