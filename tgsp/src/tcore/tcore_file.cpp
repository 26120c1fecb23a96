/*
 * Reads whole regular files into memory and wraps dlopen, dlsym and dlclose for loading libraries.
 * tcore_file_load returns the byte count together with a new buffer holding one zero byte past the
 * content; tcore_loadLibrary records why a load failed in a per-thread string that
 * tcore_loadLibrary_error returns.
 */
#include "tcore_file.h"

#include "tcore_codepage.h"
#include "tcore_errors.h"
#include "tcore_mem.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

int tcore_file_load(const char *path, unsigned char **result) {
    if (!path || !result) return TCORE_ERR_ARG;
    *result = nullptr;
    struct stat st;
    // A missing or unreadable path returns plain -1.
    if (stat(path, &st) != 0) return -1;
    // Opening a FIFO or a device could block forever: only regular files,
    // and never wait in open (the flag does not change reads of a file).
    if (!S_ISREG(st.st_mode)) return TCORE_ERR_FILE_OPEN;
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return TCORE_ERR_FILE_OPEN;
    // The opened descriptor is checked again because the path may name a different object after
    // stat.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return TCORE_ERR_FILE_OPEN;
    }
    // An empty file returns 0 and leaves *result null.
    if (st.st_size == 0) {
        close(fd);
        return 0;
    }
    if (st.st_size >= INT_MAX) {
        close(fd);
        return TCORE_ERR_FILE_READ;
    }
    size_t size = static_cast<size_t>(st.st_size);
    // One extra zero byte lets file text be used as a string.
    auto *buf = static_cast<unsigned char *>(tcore_zalloc(size + 1));
    size_t got = 0;
    while (got < size) {
        ssize_t n = read(fd, buf + got, size - got);
        // Interrupted reads are retried; end of file or an error ends the loop, and a short total
        // fails with TCORE_ERR_FILE_READ.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    close(fd);
    if (got < size) {
        free(buf);
        return TCORE_ERR_FILE_READ;
    }
    *result = buf;
    return static_cast<int>(size);
}

// One string per thread, so a load on one thread does not overwrite another thread's message.
static thread_local std::string t_loadError;

void *tcore_loadLibrary(const char *path) {
    t_loadError.clear();
    if (!path || !*path) return nullptr;
    // The path must be valid text, as the wide-character loader requires.
    char16_t *wide = nullptr;
    // The wide result serves only as a validity check and is freed at once.
    if (tcore_ansiToWide(path, &wide) < 0) {
        t_loadError = std::string(path) + ": not a valid path";
        return nullptr;
    }
    free(wide);
    void *h = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (!h) {
        const char *e = dlerror();
        t_loadError = e ? e : (std::string(path) + ": cannot be loaded");
    }
    return h;
}

void *tcore_getProcAddress(void *module, const char *name) {
    if (!module || !name) return nullptr;
    return dlsym(module, name);
}

void tcore_freeLibrary(void *module) {
    if (module) dlclose(module);
}

// Points into this thread's string, which changes at the next tcore_loadLibrary call on the same
// thread.
const char *tcore_loadLibrary_error(void) { return t_loadError.c_str(); }
