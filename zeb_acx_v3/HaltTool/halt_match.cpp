#include "halt_match.h"

int halt_match(const char *name, const char *pattern) {
    if (!name || !pattern) return 0;

    // Up to the first "*" the pattern is a fixed-width template.
    while (*name && *pattern != '*') {
        if (*pattern != *name && *pattern != '?') return 0;
        name++;
        pattern++;
    }

    // After a "*": try the rest of the pattern at every later name position,
    // remembering only the latest "*" (an earlier one can never do better).
    const char *afterStar = nullptr;
    const char *retryName = nullptr;
    while (*name) {
        if (*pattern == '*') {
            if (!*++pattern) return 1;  // a trailing "*" takes whatever is left
            afterStar = pattern;
            retryName = name + 1;
        } else if (*pattern == *name || *pattern == '?') {
            pattern++;
            name++;
        } else {
            // Reachable only after a "*": the loop above ends on a "*" or
            // an empty name, so afterStar is set here.
            pattern = afterStar;
            name = retryName++;
        }
    }

    while (*pattern == '*') pattern++;
    return *pattern == '\0';
}
