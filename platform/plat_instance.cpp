/*
 * Takes an exclusive, non-blocking flock on a per-user lock file and never closes the descriptor,
 * so the lock lasts exactly as long as the process.
 */
#include "plat_instance.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace plat {

std::string instanceLockPath(const char *name) {
    const char *runtime = getenv("XDG_RUNTIME_DIR");
    if (runtime && *runtime) return std::string(runtime) + "/" + name + ".lock";
    const char *tmp = getenv("TMPDIR");
    std::string dir = tmp && *tmp ? tmp : "/tmp";
    return dir + "/" + name + "-" + std::to_string(getuid()) + ".lock";
}

InstanceLockResult instanceLockAcquire(const char *name) {
    std::string path = instanceLockPath(name);
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return INSTANCE_LOCK_FAILED;
    struct stat st;
    // O_NOFOLLOW only refuses a symlink at the last path step. This check also refuses anything
    // that is not a regular file owned by the effective user, and reports it as EPERM.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid()) {
        close(fd);
        errno = EPERM;
        return INSTANCE_LOCK_FAILED;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        // errno is saved across close so the caller sees flock's own error. Only EWOULDBLOCK means
        // another process holds the lock.
        int e = errno;
        close(fd);
        errno = e;
        return e == EWOULDBLOCK ? INSTANCE_LOCK_EXISTS : INSTANCE_LOCK_FAILED;
    }
    // Held until the process ends: the descriptor is deliberately never closed.
    return INSTANCE_LOCK_HELD;
}

}  // namespace plat
