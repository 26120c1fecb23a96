/*
 * Keeps name and value records in a tcore_list, identified by a hash of the name. Records are also
 * chained through next in insertion order; values are duplicated on add and released on clear.
 */
#include "tcore_kvlist.h"

#include "tcore_errors.h"
#include "tcore_list.h"
#include "tcore_log.h"
#include "tcore_mem.h"

#include <cstdlib>
#include <cstring>

// h = h * 31 + byte over the bytes: "ab" gives 97 * 31 + 98 = 3105. Null or empty input hashes to
// 0.
int32_t tcore_strhash(const char *bytes, int len) {
    if (!bytes || len <= 0) return 0;
    uint32_t h = 0;  // unsigned: the wrap-around is defined
    for (int i = 0; i < len; i++) h = h * 31u + static_cast<unsigned char>(bytes[i]);
    return static_cast<int32_t>(h);
}

static TiiReqField *recordAt(const tcore_list *list, int i) {
    return static_cast<TiiReqField *>(list->items[i]);
}

int tcore_kvlist_add(tcore_list *list, const char *name, const char *value) {
    TCORE_CHECK_NULL(list);
    TCORE_CHECK_STR(name);

    size_t nameLen = strlen(name);
    int32_t hash = tcore_strhash(name, nameLen > INT32_MAX ? INT32_MAX : static_cast<int>(nameLen));
    for (int i = 0; i < list->count; i++) {
        TiiReqField *f = recordAt(list, i);
        // Only hashes are compared, so distinct names with an equal hash count as duplicates.
        if (f && f->hash == hash) return TCORE_ERR_KV_DUPLICATE;
    }

    auto *rec = static_cast<TiiReqField *>(tcore_zalloc(sizeof(TiiReqField)));
    // The name is cut to fit the field, and the zeroed record supplies the terminator.
    memcpy(rec->name, name, nameLen < sizeof rec->name ? nameLen : sizeof rec->name - 1);
    rec->hash = hash;
    rec->value = value ? tcore_strdup(value) : nullptr;

    // The old tail is read before appending and linked to rec only once the append has succeeded.
    TiiReqField *last = list->count > 0 ? recordAt(list, list->count - 1) : nullptr;
    int rc = tcore_list_append(list, rec);
    if (rc < 0) {
        free(rec->value);
        free(rec);
        return rc;
    }
    if (last) last->next = rec;
    return 0;
}

char *tcore_kvlist_get(tcore_list *list, const char *name) {
    if (!list || !name || !*name) return nullptr;
    for (int i = 0; i < list->count; i++) {
        TiiReqField *f = recordAt(list, i);
        // Returns the stored value itself, not a copy; null when the name is absent or its value
        // was null.
        if (f && strcmp(f->name, name) == 0) return f->value;
    }
    return nullptr;
}

void tcore_kvlist_clear(tcore_list *list) {
    if (!list) return;
    for (int i = 0; i < list->count; i++) {
        TiiReqField *f = recordAt(list, i);
        if (!f) continue;
        // The list's freeItem, when set, releases values; the records themselves always go through
        // free.
        if (list->freeItem) list->freeItem(f->value);
        else free(f->value);
        free(f);
        list->items[i] = nullptr;
    }
    list->count = 0;
}
