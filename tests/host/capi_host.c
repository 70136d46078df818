/* A host that is not a Qt program: creates the component through the C
 * interface and shows the dialog twice, printing each result in hex. */
#include "kestrune.h"

#include <stdio.h>
#include <string.h>

static void print_hex(const char *s)
{
    for (const unsigned char *p = (const unsigned char *)s; *p; ++p)
        printf("%02x", *p);
    printf("\n");
}

int main(int argc, char **argv)
{
    const char *progid = argc > 1 ? argv[1] : "Velbrook.Quendrix";
    int shows = argc > 2 ? (argv[2][0] - '0') : 2;
    KestruneObject *obj = kestrune_create(progid);
    if (!obj)
        return 3;
    if (kestrune_savesearchpath(obj, "/p", "图", "") != 1)
        return 4;
    for (int i = 0; i < shows; ++i) {
        char *r = kestrune_showform(obj);
        if (!r)
            return 5;
        print_hex(r);
        fflush(stdout);
        kestrune_free(r);
    }
    kestrune_release(obj);
    return 0;
}
