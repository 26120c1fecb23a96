/*
 * Checks and installs the local root in NSS certificate databases by running the NSS command-line
 * tools as child processes. TiiRunProgram runs one tool with stdin from /dev/null, stdout and
 * stderr captured together, a deadline and an output cap. CertFiles writes the certificates as DER
 * files into a private temporary folder for the tools. TiiNssDbCheck asks vfychain whether each
 * certificate verifies as a TLS authority, and when one does not, uses canWrite to tell a fixable
 * database from a read-only one. TiiNssDbInstall creates the database if needed and adds, with
 * certutil, only the certificates that do not verify yet.
 */
#include "zebctl_nssdb.h"

#include "plat_paths.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// The program to run: a name with a "/" as it stands, else the first
// executable of that name along PATH. Resolved before fork, because the
// child of a threaded process may only make async-signal-safe calls.
std::string findProgram(const std::string &name) {
    if (name.empty()) return std::string();
    if (name.find('/') != std::string::npos) return name;
    const char *path = getenv("PATH");
    std::string dirs = path && *path ? path : "/usr/bin:/bin";
    size_t start = 0;
    // Using <= lets a trailing ':' yield one last empty entry, which means the current folder like
    // any empty entry: "/usr/bin:" tries /usr/bin/name, then ./name.
    while (start <= dirs.size()) {
        size_t end = dirs.find(':', start);
        if (end == std::string::npos) end = dirs.size();
        std::string dir = dirs.substr(start, end - start);
        std::string full = (dir.empty() ? std::string(".") : dir) + "/" + name;
        struct stat st;
        if (stat(full.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(full.c_str(), X_OK) == 0) return full;
        start = end + 1;
    }
    return std::string();
}

// Sets the descriptor to -1 after closing, so the cleanup paths may call this on any descriptor,
// any number of times.
void closeFd(int *fd) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
}

// The first line of a tool's output that says something, for a reason text.
std::string firstLine(const std::string &text) {
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(pos, end - pos);
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.pop_back();
        size_t lead = line.find_first_not_of(" \t");
        if (lead != std::string::npos) {
            line = line.substr(lead);
            return line.size() > 200 ? line.substr(0, 200) : line;
        }
        pos = end + 1;
    }
    return std::string();
}

// The certificates as DER files in a private temporary folder, for the
// tools' file arguments; removed with the object.
class CertFiles {
public:
    explicit CertFiles(const std::vector<std::vector<uint8_t>> &certs) {
        const char *tmp = getenv("TMPDIR");
        std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/sealdesk-trust-XXXXXX";
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        buf.push_back('\0');
        // On any failure the constructor returns with ok_ false, and the destructor still removes
        // whatever was created.
        if (!mkdtemp(buf.data())) return;
        dir_ = buf.data();
        for (size_t i = 0; i < certs.size(); i++) {
            std::string path = dir_ + "/cert" + std::to_string(i) + ".der";
            // O_EXCL refuses a file that is already there, and mode 0600 inside the mkdtemp folder
            // keeps the certificate to this user.
            int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
            if (fd < 0) return;
            // The path is recorded before writing, so the destructor also unlinks a half-written
            // file.
            paths_.push_back(path);
            bool ok = writeAll(fd, certs[i].data(), certs[i].size());
            ok = close(fd) == 0 && ok;
            if (!ok) return;
        }
        ok_ = true;
    }
    ~CertFiles() {
        for (const auto &p : paths_) unlink(p.c_str());
        if (!dir_.empty()) rmdir(dir_.c_str());
    }
    CertFiles(const CertFiles &) = delete;
    CertFiles &operator=(const CertFiles &) = delete;
    bool ok() const { return ok_; }
    const std::string &path(size_t i) const { return paths_[i]; }

private:
    static bool writeAll(int fd, const uint8_t *p, size_t n) {
        while (n > 0) {
            ssize_t w = write(fd, p, n);
            if (w < 0 && errno == EINTR) continue;
            // A write of 0 bytes counts as failure rather than being retried forever; short writes
            // loop with the pointer advanced.
            if (w <= 0) return false;
            p += w;
            n -= static_cast<size_t>(w);
        }
        return true;
    }
    std::string dir_;
    std::vector<std::string> paths_;
    bool ok_ = false;
};

bool isDir(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool exists(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// Whether this process could create or change the database in `dir`:
// the folder (or, when it is missing, the nearest folder above it that
// exists) must take new files, and cert9.db, when there, must be writable.
// The database engine writes a journal beside the file, hence the folder.
bool canWrite(const std::string &dir) {
    std::string d = dir;
    // Walks up to the nearest existing ancestor: for a missing "/home/u/.pki/nssdb" under an
    // existing "/home/u", d ends as "/home/u"; a relative name without '/' becomes ".".
    while (!d.empty() && !exists(d)) {
        size_t slash = d.find_last_of('/');
        d = slash == std::string::npos ? std::string(".") : slash == 0 ? std::string("/") : d.substr(0, slash);
    }
    if (d.empty() || !isDir(d) || access(d.c_str(), W_OK | X_OK) != 0) return false;
    // When the folder itself is missing, TiiNssDbInstall would create both the folder and the
    // database, so a writable ancestor is enough.
    if (d != dir) return true;
    std::string db = dir + "/cert9.db";
    return !exists(db) || access(db.c_str(), R_OK | W_OK) == 0;
}

// vfychain: does certificate file `file` verify as a trusted authority for
// TLS servers (usage 3, "SSL CA") in the database? The same question a
// browser asks of the root it meets at the top of the server's chain.
int verifyCa(const std::string &dir, const std::string &file, std::string *out) {
    // Only the exit status is used: 0 means the file verifies, and -1 from TiiRunProgram means
    // vfychain could not be run.
    return TiiRunProgram({"vfychain", "-d", "sql:" + dir, "-u", "3", file}, out, TII_RUN_TIMEOUT_MS);
}

const char kToolPackage[] = " (install the NSS tools: Debian package libnss3-tools)";

}  // namespace

int TiiRunProgram(const std::vector<std::string> &args, std::string *output, int timeoutMs) {
    if (output) output->clear();
    if (args.empty()) return -1;
    std::string program = findProgram(args[0]);
    if (program.empty()) return -1;
    std::vector<char *> argv;
    for (const auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);

    int outPipe[2] = {-1, -1};
    int execPipe[2] = {-1, -1};  // carries errno when exec fails; closes on success
    int devNull = open("/dev/null", O_RDONLY | O_CLOEXEC);
    // Close-on-exec matters for execPipe: a successful execv closes its write end, which is how
    // the parent learns that the program started.
    if (devNull < 0 || pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(execPipe, O_CLOEXEC) != 0) {
        closeFd(&devNull);
        closeFd(&outPipe[0]);
        closeFd(&outPipe[1]);
        closeFd(&execPipe[0]);
        closeFd(&execPipe[1]);
        return -1;
    }
    pid_t pid = fork();
    if (pid == 0) {
        // Async-signal-safe calls only from here on.
        setsid();
        dup2(devNull, 0);
        // dup2 gives descriptors 0, 1 and 2 without close-on-exec, so they survive execv while the
        // originals close; stderr shares the output pipe, so error text reaches firstLine.
        dup2(outPipe[1], 1);
        dup2(outPipe[1], 2);
        execv(program.c_str(), argv.data());
        int e = errno;
        ssize_t ignored = write(execPipe[1], &e, sizeof e);
        (void)ignored;
        _exit(127);
    }
    closeFd(&devNull);
    closeFd(&outPipe[1]);
    // The parent must close its own write ends before reading; otherwise execPipe would never
    // report end of file and outPipe would never reach end of output.
    closeFd(&execPipe[1]);
    if (pid < 0) {
        closeFd(&outPipe[0]);
        closeFd(&execPipe[0]);
        return -1;
    }

    int execErrno = 0;
    ssize_t n;
    do {
        n = read(execPipe[0], &execErrno, sizeof execErrno);
    } while (n < 0 && errno == EINTR);
    closeFd(&execPipe[0]);
    // n == 0 means end of file with nothing sent, that is, execv succeeded; an errno read instead
    // means execv failed.
    bool started = n == 0;

    bool killed = false;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    char buf[4096];
    while (started) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            kill(-pid, SIGKILL);  // its own process group, set up by setsid
            kill(pid, SIGKILL);
            killed = true;
            break;
        }
        struct pollfd p = {outPipe[0], POLLIN, 0};
        // Each wait lasts at most one second, so the deadline is re-checked even while the tool
        // stays silent.
        int r = poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
        if (r < 0 && errno != EINTR) break;
        if (r <= 0) continue;
        ssize_t got = read(outPipe[0], buf, sizeof buf);
        if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (got <= 0) break;  // end of output: the program has finished
        // Past TII_RUN_OUTPUT_MAX the output is still read and dropped, so a talkative tool never
        // blocks on a full pipe before it finishes.
        if (output && output->size() < TII_RUN_OUTPUT_MAX)
            output->append(buf, std::min(static_cast<size_t>(got), TII_RUN_OUTPUT_MAX - output->size()));
    }
    closeFd(&outPipe[0]);

    int status = 0;
    pid_t w;
    do {
        w = waitpid(pid, &status, 0);
    } while (w < 0 && errno == EINTR);
    if (!started) return -1;
    // The results are: -1 when the program never started, -2 when it was killed at the deadline or
    // ended by a signal, and otherwise its exit code.
    if (killed || w != pid || !WIFEXITED(status)) return -2;
    return WEXITSTATUS(status);
}

std::string TiiNssNickname(const std::vector<uint8_t> &cert) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    std::string nick = "sealdesk local root";
    // The first four bytes of the certificate's SHA-1, as 8 hex digits, give each root its own
    // nickname; if the digest fails, the base name alone is used.
    if (EVP_Digest(cert.data(), cert.size(), md, &len, EVP_sha1(), nullptr) != 1 || len < 4) return nick;
    char hex[9];
    snprintf(hex, sizeof hex, "%02x%02x%02x%02x", md[0], md[1], md[2], md[3]);
    return nick + " " + hex;
}

int TiiNssDbCheck(const std::string &dir, const std::vector<std::vector<uint8_t>> &certs, std::string *why) {
    std::string reason;
    bool trusted = false;
    if (certs.empty()) {
        reason = "no root certificate to look for";
    } else if (!exists(dir + "/cert9.db")) {
        reason = "no certificate database";
    } else {
        CertFiles files(certs);
        if (!files.ok()) {
            reason = "cannot write a temporary file";
        } else {
            trusted = true;
            // The loop stops at the first certificate that does not verify; the reason numbers
            // chain certificates from 1, in the order given.
            for (size_t i = 0; i < certs.size() && trusted; i++) {
                std::string out;
                int rc = verifyCa(dir, files.path(i), &out);
                if (rc == 0) continue;
                trusted = false;
                if (rc == -1) reason = std::string("vfychain not found") + kToolPackage;
                else if (certs.size() == 1) reason = "root certificate missing or not trusted";
                else reason = "chain certificate " + std::to_string(i + 1) + " missing or not trusted";
            }
        }
    }
    if (trusted) return TII_NSS_TRUSTED;
    // A failed check counts as fixable (TII_NSS_MISSING) only when canWrite says the database
    // could be changed; otherwise the result is TII_NSS_READONLY, with the reason extended.
    if (!canWrite(dir)) {
        if (why) *why = reason + "; the database cannot be written";
        return TII_NSS_READONLY;
    }
    if (why) *why = reason;
    return TII_NSS_MISSING;
}

int TiiNssDbInstall(const std::string &dir, const std::vector<std::vector<uint8_t>> &certs, std::string *why) {
    auto fail = [&](const std::string &reason) {
        if (why) *why = reason;
        return -1;
    };
    if (certs.empty()) return fail("no root certificate to add");
    if (!plat::makeDirs(dir)) return fail(std::string("cannot create the folder: ") + strerror(errno));
    std::string out;
    if (!exists(dir + "/cert9.db")) {
        // A missing database is created first, with an empty password so certutil never asks for
        // one; its stdin is /dev/null in any case.
        int rc = TiiRunProgram({"certutil", "-N", "-d", "sql:" + dir, "--empty-password"}, &out, TII_RUN_TIMEOUT_MS);
        if (rc == -1) return fail(std::string("certutil not found") + kToolPackage);
        if (rc != 0) return fail("cannot create the database: " + firstLine(out));
    }
    CertFiles files(certs);
    if (!files.ok()) return fail("cannot write a temporary file");
    for (size_t i = 0; i < certs.size(); i++) {
        // Certificates that already verify are skipped, so running install again adds no duplicate
        // entries.
        if (verifyCa(dir, files.path(i), nullptr) == 0) continue;
        // The trust flags "C,," mark the certificate as a trusted CA for TLS servers only, with no
        // email or code-signing trust.
        int rc = TiiRunProgram({"certutil", "-A", "-d", "sql:" + dir, "-n", TiiNssNickname(certs[i]), "-t", "C,,", "-i",
                                files.path(i)},
                               &out, TII_RUN_TIMEOUT_MS);
        if (rc == -1) return fail(std::string("certutil not found") + kToolPackage);
        if (rc != 0) return fail("cannot add the root certificate: " + firstLine(out));
    }
    return 0;
}
