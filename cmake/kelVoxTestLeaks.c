/* Linked into every program of kelvox_add_test: the kelVox record keeps its
 * channel buffers for the life of the process, so that LeakSanitizer, in a
 * program built with it, does not count them once the test's records are
 * freed. Weak: a program's own suppressions take its place. */
#ifdef __cplusplus
extern "C"
#endif
__attribute__((weak)) const char *__lsan_default_suppressions(void);

const char *__lsan_default_suppressions(void) { return "leak:libkelVox.so\n"; }
