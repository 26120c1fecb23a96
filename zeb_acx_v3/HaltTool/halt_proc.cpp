#include "halt_proc.h"

#include "halt_match.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <poll.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

const char kDeletedSuffix[] = " (deleted)";

bool g_usePidfd = true;

// The pidfd calls by number: glibc 2.36's <sys/pidfd.h> lacks C linkage
// for C++, and older C libraries have no wrappers at all. Without the
// numbers the calls fail with ENOSYS and the plain-pid path takes over.
int pidfdOpen(pid_t pid) {
#ifdef SYS_pidfd_open
    return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
#else
    (void)pid;
    errno = ENOSYS;
    return -1;
#endif
}

int pidfdSendSignal(int pidfd, int sig) {
#ifdef SYS_pidfd_send_signal
    return static_cast<int>(syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
#else
    (void)pidfd;
    (void)sig;
    errno = ENOSYS;
    return -1;
#endif
}

std::string procPath(pid_t pid, const char *entry) {
    return "/proc/" + std::to_string(pid) + "/" + entry;
}

// Decimal process id of a /proc entry name; 0 for anything else.
pid_t pidOfEntry(const char *s) {
    if (!*s || strlen(s) > 9) return 0;  // pid_max is at most 2^22
    long v = 0;
    for (const char *p = s; *p; p++) {
        if (*p < '0' || *p > '9') return 0;
        v = v * 10 + (*p - '0');
    }
    return static_cast<pid_t>(v);
}

// True when process `pid` is the caller's and its executable matches.
bool isCandidate(pid_t pid, const char *pattern, uid_t uid, std::string *name) {
    uid_t procUid;
    if (halt_proc_realUid(pid, &procUid) != 0 || procUid != uid) return false;
    return halt_proc_exeName(pid, name) == 0 && halt_match(name->c_str(), pattern);
}

// The process to stop, held by a pidfd where the kernel offers one.
struct Target {
    pid_t pid;
    int pidfd;  // -1: plain process id
};

// 0, or the errno of the failed send.
int sendSignal(const Target &t, int sig) {
    int rc = t.pidfd >= 0 ? pidfdSendSignal(t.pidfd, sig) : kill(t.pid, sig);
    return rc == 0 ? 0 : errno;
}

// Without a pidfd: gone from /proc, or a zombie (ended, not yet reaped by
// its parent), or dead.
bool procEnded(pid_t pid) {
    FILE *f = fopen(procPath(pid, "stat").c_str(), "r");
    if (!f) return true;
    char buf[512];
    size_t n = fread(buf, 1, sizeof buf - 1, f);
    fclose(f);
    buf[n] = '\0';
    // "pid (comm) S ...": comm may hold ")" itself, so take the last one.
    const char *close = strrchr(buf, ')');
    if (!close || close[1] != ' ') return false;
    return close[2] == 'Z' || close[2] == 'X' || close[2] == 'x';
}

// Waits up to `ms` for the process to end; true once it has.
bool waitEnded(const Target &t, int ms) {
    auto deadline = Clock::now() + std::chrono::milliseconds(std::max(ms, 0));
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left < 0) left = 0;
        if (t.pidfd >= 0) {
            // A pidfd turns readable when the process ends, before any reaping.
            pollfd p{t.pidfd, POLLIN, 0};
            int r = poll(&p, 1, static_cast<int>(left));
            if (r > 0) return true;
            if (r < 0 && errno != EINTR) return procEnded(t.pid);
        } else {
            if (procEnded(t.pid)) return true;
            if (left > 0) std::this_thread::sleep_for(std::chrono::milliseconds(std::min<long>(left, 20)));
        }
        if (left == 0) return false;
    }
}

// SIGTERM, the grace period, SIGKILL, the last wait.
int terminate(const Target &t, int termWaitMs, int killWaitMs) {
    int err = sendSignal(t, SIGTERM);
    if (err == ESRCH) return HALT_OK;
    if (err == EPERM) return HALT_ERR_PERMISSION;
    if (err == 0 && waitEnded(t, termWaitMs)) return HALT_OK;

    err = sendSignal(t, SIGKILL);
    if (err == ESRCH) return HALT_OK;
    if (err == EPERM) return HALT_ERR_PERMISSION;
    return waitEnded(t, killWaitMs) ? HALT_OK : HALT_ERR_STILL_RUNNING;
}

}  // namespace

const char *halt_proc_pattern(void) {
    const char *p = getenv(HALT_PATTERN_ENV);
    return p && *p ? p : HALT_PATTERN_DEFAULT;
}

int halt_proc_exeName(pid_t pid, std::string *name) {
    char buf[4096];
    ssize_t n = readlink(procPath(pid, "exe").c_str(), buf, sizeof buf);
    if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) return -1;
    std::string path(buf, static_cast<size_t>(n));
    size_t suffix = sizeof kDeletedSuffix - 1;
    if (path.size() > suffix && path.compare(path.size() - suffix, suffix, kDeletedSuffix) == 0)
        path.resize(path.size() - suffix);
    size_t slash = path.rfind('/');
    *name = slash == std::string::npos ? path : path.substr(slash + 1);
    return 0;
}

int halt_proc_realUid(pid_t pid, uid_t *uid) {
    FILE *f = fopen(procPath(pid, "status").c_str(), "r");
    if (!f) return -1;
    char line[256];
    int rc = -1;
    while (fgets(line, sizeof line, f)) {
        unsigned long real;
        // "Uid:" real, effective, saved, filesystem.
        if (strncmp(line, "Uid:", 4) == 0) {
            if (sscanf(line + 4, "%lu", &real) == 1) {
                *uid = static_cast<uid_t>(real);
                rc = 0;
            }
            break;
        }
    }
    fclose(f);
    return rc;
}

int halt_proc_findFirst(const char *pattern, halt_proc *found) {
    DIR *d = opendir("/proc");
    if (!d) return HALT_ERR_SCAN;
    std::vector<pid_t> pids;
    while (dirent *e = readdir(d)) {
        pid_t pid = pidOfEntry(e->d_name);
        if (pid > 0) pids.push_back(pid);
    }
    closedir(d);
    // "First" must not depend on the order of the directory listing.
    std::sort(pids.begin(), pids.end());

    pid_t self = getpid();
    uid_t uid = getuid();
    std::string name;
    for (pid_t pid : pids) {
        if (pid == self || !isCandidate(pid, pattern, uid, &name)) continue;
        if (found) {
            found->pid = pid;
            found->name = name;
        }
        return 1;
    }
    return 0;
}

int halt_proc_stop(pid_t pid, const char *pattern, int termWaitMs, int killWaitMs) {
    Target t{pid, -1};
    if (g_usePidfd) {
        t.pidfd = pidfdOpen(pid);
        if (t.pidfd < 0 && errno == ESRCH) return HALT_OK;  // ended since the scan
    }

    // The id may have been recycled between the scan and pidfd_open. The
    // pidfd pins whatever holds the id now: if that is not a matching
    // process of ours, the one found has ended. If the one found ended after
    // pidfd_open, the pidfd is already readable.
    std::string name;
    int rc;
    if (!isCandidate(pid, pattern, getuid(), &name) || waitEnded(t, 0))
        rc = HALT_OK;
    else
        rc = terminate(t, termWaitMs, killWaitMs);
    if (t.pidfd >= 0) close(t.pidfd);
    return rc;
}

void halt_proc_setUsePidfd(int on) { g_usePidfd = on != 0; }

int halt_proc_stopFirst(const char *pattern, halt_proc *found) {
    halt_proc proc;
    int rc = halt_proc_findFirst(pattern, &proc);
    if (rc < 0) return rc;
    if (rc == 0) return HALT_ERR_NOT_FOUND;
    if (found) *found = proc;
    return halt_proc_stop(proc.pid, pattern, HALT_TERM_WAIT_MS, HALT_KILL_WAIT_MS);
}
