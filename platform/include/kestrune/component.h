/* Entry points of a Kestrune component library.
 *
 * A component library serves one or more classes, each known by a ProgID
 * ("Velbrook.Quendrix", "Thumbcraft.Glimmerpane"). It exports these four
 * functions with C linkage; everything else in it stays hidden. Objects are
 * QObjects whose members are Q_INVOKABLE, called late-bound by member name. */
#ifndef KESTRUNE_COMPONENT_H
#define KESTRUNE_COMPONENT_H

#ifdef __cplusplus
class QObject;
extern "C" {
#else
typedef struct QObject QObject;
#endif

#define KESTRUNE_EXPORT __attribute__((visibility("default")))

/* Creates a new object; the caller owns it. */
typedef QObject *(*KestruneFactory)(void);

/* Records the library's classes in the per-user class registry. 0 on success. */
KESTRUNE_EXPORT int DllRegisterServer(void);
/* Removes those records where they still name this library. 0 on success. */
KESTRUNE_EXPORT int DllUnregisterServer(void);
/* 0 when no object of the library is alive, 1 otherwise. */
KESTRUNE_EXPORT int DllCanUnloadNow(void);
/* 0 and the factory when the library serves progid, non-zero otherwise. */
KESTRUNE_EXPORT int DllGetClassObject(const char *progid, KestruneFactory *factory);

#ifdef __cplusplus
}
#endif

#endif
