/* A stand-in normalisation library: "nemo_normalize" wraps its input in N(...),
   "nemo_normalize_sentence" in S(...) and the span form in M<span>(...); an input of
   "null" gives a null result. Rules are counted. */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static uint32_t rules = 0;

static char* wrap(const char* tag, const char* text) {
    if (strcmp(text, "null") == 0) return NULL;
    size_t n = strlen(tag) + strlen(text) + 3;
    char* out = malloc(n);
    snprintf(out, n, "%s(%s)", tag, text);
    return out;
}

char* nemo_normalize(const char* text) { return wrap("N", text); }
char* nemo_normalize_sentence(const char* text) { return wrap("S", text); }
char* nemo_normalize_sentence_with_max_span(const char* text, uint32_t span) {
    char tag[16];
    snprintf(tag, sizeof tag, "M%u", span);
    return wrap(tag, text);
}
void nemo_free_string(char* s) { free(s); }
void nemo_add_rule(const char* spoken, const char* written) {
    (void)spoken;
    (void)written;
    ++rules;
}
int32_t nemo_remove_rule(const char* spoken) {
    (void)spoken;
    if (rules == 0) return 0;
    --rules;
    return 1;
}
void nemo_clear_rules(void) { rules = 0; }
uint32_t nemo_rule_count(void) { return rules; }
const char* nemo_version(void) { return "test-1.0"; }
