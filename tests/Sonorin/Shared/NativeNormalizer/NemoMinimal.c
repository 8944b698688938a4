/* A stand-in normalisation library with only the three required functions. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

char* nemo_normalize(const char* text) {
    if (strcmp(text, "null") == 0) return NULL;
    size_t n = strlen(text) + 4;
    char* out = malloc(n);
    snprintf(out, n, "N(%s)", text);
    return out;
}
void nemo_free_string(char* s) { free(s); }
const char* nemo_version(void) { return NULL; }
