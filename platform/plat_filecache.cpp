#include "plat_filecache.h"

#include <cerrno>
#include <ctime>

namespace plat {

static int64_t nanos(const struct timespec &t) { return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec; }

bool fileIdOf(int fd, FileId *id) {
    struct stat st;
    if (fstat(fd, &st) != 0) return false;
    if (!S_ISREG(st.st_mode)) {
        errno = EINVAL;
        return false;
    }
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    id->dev = st.st_dev;
    id->ino = st.st_ino;
    id->size = st.st_size;
    id->mtimeNs = nanos(st.st_mtim);
    id->ctimeNs = nanos(st.st_ctim);
    id->seenNs = nanos(now);
    return true;
}

bool FileId::settled() const {
    // The change time moves with every write, rename and time stamp set by
    // hand, and nobody can set it back; the modification time is checked
    // too for file systems that keep no change time of their own.
    const int64_t settle = int64_t(kSettleSeconds) * 1000000000;
    return ctimeNs <= seenNs - settle && mtimeNs <= seenNs - settle;
}

}  // namespace plat
