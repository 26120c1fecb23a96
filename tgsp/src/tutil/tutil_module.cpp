#include "tutil_module.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "tcore_errors.h"
#include "tcore_file.h"

namespace {

struct Module {
    int id;
    std::string path;  // as loaded, compared exactly
    void *handle;      // tcore_loadLibrary handle
    int references;
};

// The table. Entries are never moved while loaded (pointers to them and to
// their paths are handed out), hence a vector of pointers.
std::vector<Module *> &table() {
    static std::vector<Module *> modules;
    return modules;
}

std::vector<void (*)(void)> &unloadHooks() {
    static std::vector<void (*)(void)> hooks;
    return hooks;
}

int g_nextId = 1;

thread_local std::string t_error;

Module *findById(int id) {
    for (Module *m : table())
        if (m->id == id) return m;
    return nullptr;
}

Module *findByPath(const char *path) {
    for (Module *m : table())
        if (m->path == path) return m;
    return nullptr;
}

void unload(Module *m) {
    auto &t = table();
    t.erase(std::remove(t.begin(), t.end(), m), t.end());
    tcore_freeLibrary(m->handle);
    delete m;
}

// The system loader's reason does not always name the module: a missing
// dependency is reported by the dependency's name. Make sure it does.
std::string loadMessage(const char *path) {
    std::string reason = tcore_loadLibrary_error();
    if (reason.empty()) return std::string(path) + ": cannot be loaded";
    if (reason.find(path) != std::string::npos) return reason;
    return std::string(path) + ": " + reason;
}

// The library of `path`, loaded or shared, with one more reference; null
// (and the message set) when it cannot be loaded.
Module *acquire(const char *path) {
    if (Module *known = findByPath(path)) {
        known->references++;
        return known;
    }
    void *handle = tcore_loadLibrary(path);
    if (!handle) {
        int err = errno;  // the caller may log it: keep it past the message
        t_error = loadMessage(path);
        errno = err;
        return nullptr;
    }
    auto *m = new Module{g_nextId++, path, handle, 1};
    table().push_back(m);
    return m;
}

void releaseModule(Module *m) {
    if (--m->references <= 0) unload(m);
}

bool rowsFit(const tutil_module_func *rows, int count, size_t blockSize) {
    for (int i = 0; i < count; i++) {
        if (!rows[i].name || rows[i].offset > blockSize ||
            blockSize - rows[i].offset < sizeof(void *))
            return false;
    }
    return true;
}

}  // namespace

int tutil_module_load(const char *path, const tutil_module_func *table, int count, void *block,
                      size_t blockSize, int *missingRow) {
    t_error.clear();
    if (block) memset(block, 0, blockSize);
    if (!path || !*path || count < 0 || (count > 0 && (!table || !block)) ||
        !rowsFit(table, count, blockSize)) {
        t_error = std::string(path ? path : "(null)") + ": invalid load arguments";
        return TCORE_ERR_ARG;
    }
    Module *m = acquire(path);
    if (!m) return TUTIL_MODULE_ERR_LOAD;

    auto *out = static_cast<unsigned char *>(block);
    for (int i = 0; i < count; i++) {
        void *fn = tcore_getProcAddress(m->handle, table[i].name);
        if (!fn && table[i].required) {
            t_error = std::string(path) + " does not export " + table[i].name;
            if (missingRow) *missingRow = i;
            memset(block, 0, blockSize);
            releaseModule(m);
            return TUTIL_MODULE_ERR_FUNC;
        }
        // Data and function pointers share one representation on every
        // platform with dlsym, which returns functions as void *.
        memcpy(out + table[i].offset, &fn, sizeof fn);
    }
    return m->id;
}

void tutil_module_release(int module) {
    if (Module *m = findById(module)) releaseModule(m);
}

const char *tutil_module_path(int module) {
    Module *m = findById(module);
    return m ? m->path.c_str() : nullptr;
}

void *tutil_module_handle(int module) {
    Module *m = findById(module);
    return m ? m->handle : nullptr;
}

int tutil_module_count(void) { return static_cast<int>(table().size()); }

int tutil_module_references(const char *path) {
    if (!path) return 0;
    Module *m = findByPath(path);
    return m ? m->references : 0;
}

void tutil_module_onUnloadAll(void (*fn)(void)) {
    if (!fn) return;
    auto &hooks = unloadHooks();
    if (std::find(hooks.begin(), hooks.end(), fn) == hooks.end()) hooks.push_back(fn);
}

void tutil_module_unloadAll(void) {
    // The users first: their drivers must be shut down while still loaded.
    auto hooks = unloadHooks();  // a copy: a hook may register again
    for (auto it = hooks.rbegin(); it != hooks.rend(); ++it) (*it)();
    while (!table().empty()) unload(table().back());
    table().shrink_to_fit();
}

const char *tutil_module_error(void) { return t_error.c_str(); }
