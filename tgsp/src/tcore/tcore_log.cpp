#include "tcore_log.h"

#include "tcore_errors.h"
#include "tcore_mem.h"

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

std::atomic<tcore_log_sink_fn> tcore_log_sink{nullptr};

enum { LIB_MSG_BUF = 8192, LIB_MSG_MAX = 8190, SYSERR_MSG_MAX = 2046 };

void tcore_log_print(const char *file, int line, const char *fmt, ...) {
    tcore_log_sink_fn sink = tcore_log_sink.load();
    if (!sink) return;
    char *buf = static_cast<char *>(tcore_zalloc(LIB_MSG_BUF));
    int n = snprintf(buf, LIB_MSG_MAX + 1, "(%s %d)", file ? file : "", line);
    if (n >= 0 && n < LIB_MSG_MAX && fmt) {
        va_list ap;
        va_start(ap, fmt);
        vsnprintf(buf + n, LIB_MSG_MAX + 1 - n, fmt, ap);
        va_end(ap);
    }
    sink(buf);
    free(buf);
}

void tcore_log_winError(const char *function, const char *file, int line) {
    int err = errno;
    tcore_log_sink_fn sink = tcore_log_sink.load();
    if (!sink) return;
    char buf[SYSERR_MSG_MAX + 1];
    snprintf(buf, sizeof buf, "(%s %d) %d, %s", file ? file : "", line, err,
             function ? function : "");
    sink(buf);
}

tcore_logfile *tcore_logfile_new(const char *name, int maxSizeKb) {
    if (!name || !*name) return nullptr;
    auto *log = static_cast<tcore_logfile *>(tcore_zalloc(sizeof(tcore_logfile)));
    snprintf(log->name, sizeof log->name, "%s", name);
    log->maxSizeKb = maxSizeKb == 0 ? TCORE_LOGFILE_DEFAULT_KB : maxSizeKb;
    log->backups = 1;
    return log;
}

static const char *levelName(int level) {
    static const char *const names[] = {"ERR", "WAR", "INF"};
    return names[level - 1];
}

namespace {

// The folder of the log as a descriptor and the file's own name in it, so
// that every step below touches only names inside that folder.
struct LogPlace {
    int dir = -1;
    std::string base;
    ~LogPlace() {
        if (dir >= 0) close(dir);
    }
};

bool openPlace(const char *name, LogPlace *p) {
    const char *slash = strrchr(name, '/');
    std::string folder = slash ? std::string(name, slash == name ? 1 : static_cast<size_t>(slash - name)) : ".";
    p->base = slash ? slash + 1 : name;
    if (p->base.empty()) return false;
    p->dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    return p->dir >= 0;
}

// One backup: base -> base1, both inside the log's folder. When the move
// fails the current file is kept and grows on, rather than losing its lines.
// A symbolic link under either name is removed or moved itself, never the
// file it points at.
void rotate(const LogPlace &p) {
    std::string backup = p.base + "1";
    unlinkat(p.dir, backup.c_str(), 0);
    renameat(p.dir, p.base.c_str(), p.dir, backup.c_str());
}

// Opens the log for appending: created 0600, no symbolic link followed, no
// blocking on a FIFO, regular files only. -1 when it cannot be written.
int openForAppend(const LogPlace &p) {
    int fd = openat(p.dir, p.base.c_str(),
                    O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600);
    if (fd < 0) return -1;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return -1;
    }
    if (st.st_mode & 077) fchmod(fd, st.st_mode & 0700);
    return fd;
}

// Control characters other than line feed and tab as \xNN.
void appendLineText(std::string &out, const char *text) {
    for (const char *c = text; *c; ++c) {
        unsigned char b = static_cast<unsigned char>(*c);
        if ((b < 0x20 && b != '\n' && b != '\t') || b == 0x7f) {
            char piece[8];
            snprintf(piece, sizeof piece, "\\x%02X", b);
            out += piece;
        } else {
            out.push_back(*c);
        }
    }
}

}  // namespace

int tcore_logfile_write(int level, tcore_logfile *log, const char *text) {
    if (!log || level < TCORE_LOG_ERR || level > TCORE_LOG_INF) return TCORE_ERR_ARG;

    time_t now = time(nullptr);
    struct tm tm;
    localtime_r(&now, &tm);
    char prefix[128];
    snprintf(prefix, sizeof prefix, "[%d] [%s] [%d/%02d/%02d_%02d:%02d:%02d] ", static_cast<int>(getpid()),
             levelName(level), tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);

    LogPlace place;
    if (!openPlace(log->name, &place)) return 0;
    struct stat st;
    if (log->maxSizeKb > 0 && fstatat(place.dir, place.base.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        st.st_size > static_cast<off_t>(log->maxSizeKb) * 1024) {
        rotate(place);
    }
    int fd = openForAppend(place);
    if (fd < 0) return 0;

    // One write per line, so that lines of two writers never interleave.
    std::string line = prefix;
    appendLineText(line, text ? text : "");
    line.push_back('\n');
    const char *at = line.data();
    size_t left = line.size();
    while (left > 0) {
        ssize_t n = write(fd, at, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        at += n;
        left -= static_cast<size_t>(n);
    }
    close(fd);
    return 0;
}

std::string tcore_log_escape(const char *data, size_t len) {
    std::string out;
    if (!data) return out;
    out.reserve(len);
    for (size_t i = 0; i < len; i++) {
        unsigned char b = static_cast<unsigned char>(data[i]);
        switch (b) {
        case '\\': out += "\\\\"; break;
        case '\r': out += "\\r"; break;
        case '\n': out += "\\n"; break;
        case '\t': out += "\\t"; break;
        default:
            if (b < 0x20 || b == 0x7f) {
                char piece[8];
                snprintf(piece, sizeof piece, "\\x%02X", b);
                out += piece;
            } else {
                out.push_back(static_cast<char>(b));
            }
        }
    }
    return out;
}

void tcore_logfile_free(tcore_logfile *log) {
    free(log);
}
