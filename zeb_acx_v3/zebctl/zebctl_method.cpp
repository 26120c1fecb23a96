#include "zebctl_method.h"

#include "tcore_kvlist.h"
#include "zeb_acx_log.h"

char *TiiMethodField(tcore_list *fields, const char *name) {
    char *v = tcore_kvlist_get(fields, name);
    return v && *v ? v : nullptr;
}

void TiiMethodLogMark(const char *method, const char *word) {
    zeb_acx_log_info("------------%s %s-------------------\n", method, word);
}
