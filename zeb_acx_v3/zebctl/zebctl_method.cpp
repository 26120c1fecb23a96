/*
 * Field lookup, method marker lines and an overflow-safe integer reader shared by the API methods.
 */
#include "zebctl_method.h"

#include "tcore_kvlist.h"
#include "zeb_acx_log.h"

#include <climits>

char *TiiMethodField(tcore_list *fields, const char *name) {
    char *v = tcore_kvlist_get(fields, name);
    return v && *v ? v : nullptr;
}

void TiiMethodLogMark(const char *method, const char *word) {
    zeb_acx_log_info("------------%s %s-------------------\n", method, word);
}

int TiiLeadingInt(const char *s) {
    while (*s == ' ' || (*s >= '\t' && *s <= '\r')) s++;
    bool negative = *s == '-';
    if (*s == '-' || *s == '+') s++;
    long long v = 0;
    for (; *s >= '0' && *s <= '9'; s++) {
        v = v * 10 + (*s - '0');
        // Stopping just past INT_MAX keeps v from overflowing while still letting "-2147483648"
        // reach INT_MIN exactly; "99999999999" clamps to INT_MAX.
        if (v > static_cast<long long>(INT_MAX) + 1) break;
    }
    if (negative) v = -v;
    if (v > INT_MAX) return INT_MAX;
    if (v < INT_MIN) return INT_MIN;
    return static_cast<int>(v);
}
