/* The C interface of the Kestrune component, for hosts that are not Qt
 * programs (a CAD macro through an FFI, Python's ctypes).
 *
 * Input strings are UTF-8. The result of kestrune_showform is the path of the
 * chosen drawing (its exact bytes), CR LF, then "True" (open read-only) or
 * "False". All calls belong on the host's user-interface thread. */
#ifndef KESTRUNE_H
#define KESTRUNE_H

#ifdef __cplusplus
extern "C" {
#endif

#define KESTRUNE_API __attribute__((visibility("default")))

typedef struct KestruneObject KestruneObject;

/* NULL, with a message on stderr, for an unknown ProgID or a failure. */
KESTRUNE_API KestruneObject *kestrune_create(const char *progid);
/* The result string's bytes, NUL-terminated; free with kestrune_free. */
KESTRUNE_API char *kestrune_showform(KestruneObject *obj);
/* 1 = True. */
KESTRUNE_API int kestrune_savesearchpath(KestruneObject *obj, const char *pathg, const char *inst,
                                         const char *filt);
KESTRUNE_API void kestrune_release(KestruneObject *obj);
KESTRUNE_API void kestrune_free(char *s);

#ifdef __cplusplus
}
#endif

#endif
