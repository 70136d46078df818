/* The C interface with a result chosen by the test, for the Python module's
 * and the FreeCAD macro's tests: no dialog, no Qt. The stub_* functions let the test set and inspect. */
#include "kestrune.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

struct KestruneObject {
    int unused;
};

static char *g_result;
static size_t g_resultSize;
static char *g_saved[3];
static int g_live;
static int g_created;

static char *copyOf(const char *s, size_t n)
{
    char *c = malloc(n + 1);
    memcpy(c, s, n);
    c[n] = '\0';
    return c;
}

KESTRUNE_API void stub_set_result(const char *bytes, size_t n)
{
    free(g_result);
    g_result = copyOf(bytes, n);
    g_resultSize = n;
}

KESTRUNE_API const char *stub_saved(int i)
{
    return g_saved[i] ? g_saved[i] : "";
}

KESTRUNE_API int stub_live(void)
{
    return g_live;
}

KESTRUNE_API int stub_created(void)
{
    return g_created;
}

KestruneObject *kestrune_create(const char *progid)
{
    if (strcmp(progid, "Velbrook.Quendrix") != 0) {
        fprintf(stderr, "kestrune: %s is not registered\n", progid);
        return NULL;
    }
    ++g_live;
    ++g_created;
    return calloc(1, sizeof(KestruneObject));
}

/* Without stub_set_result: the bytes of the file $KESTRUNE_STUB_RESULT, read at
 * each call, so a host that cannot call stub_set_result (a FreeCAD macro) can be driven. */
static char *resultFromFile(void)
{
    const char *name = getenv("KESTRUNE_STUB_RESULT");
    FILE *f = name ? fopen(name, "rb") : NULL;
    if (!f)
        return NULL;
    char buffer[8192];
    size_t n = fread(buffer, 1, sizeof buffer, f);
    fclose(f);
    return copyOf(buffer, n);
}

char *kestrune_showform(KestruneObject *obj)
{
    (void)obj;
    if (g_result)
        return copyOf(g_result, g_resultSize);
    char *fromFile = resultFromFile();
    return fromFile ? fromFile : copyOf("\r\nFalse", 7);
}

int kestrune_savesearchpath(KestruneObject *obj, const char *pathg, const char *inst, const char *filt)
{
    (void)obj;
    const char *in[3] = {pathg, inst, filt};
    for (int i = 0; i < 3; ++i) {
        free(g_saved[i]);
        g_saved[i] = copyOf(in[i], strlen(in[i]));
    }
    return 1;
}

void kestrune_release(KestruneObject *obj)
{
    --g_live;
    free(obj);
}

void kestrune_free(char *s)
{
    free(s);
}
