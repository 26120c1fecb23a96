// Shared test helpers: a fresh SEALDESK_HOME per test, command helpers.
#pragma once
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <csignal>
#include <grp.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <sys/stat.h>
#include <sys/wait.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace sealdesk_test {

// Root for temporary folders: the build tree's Testing/tmp (set by CMake),
// else the system temp folder.
inline std::filesystem::path tmpRoot() {
    const char *t = getenv("SEALDESK_TEST_TMP");
    std::filesystem::path root = t && *t ? t : std::filesystem::temp_directory_path();
    std::filesystem::create_directories(root);
    return root;
}

// The emulator that runs the test programs of a cross build (say
// "qemu-aarch64-static"), or "" when they run natively. A few things a
// user-mode emulator does not pass through to the kernel are skipped there
// with the reason; on the target machine itself they run.
inline std::string emulator() {
    const char *e = getenv("SEALDESK_EMULATOR");
    return e ? e : "";
}

// The account tests become when they act as another user (as root).
constexpr uid_t kNobodyUid = 65534;
constexpr gid_t kNobodyGid = 65534;

// In a child process: becomes "nobody". Returns false when it cannot.
inline bool becomeNobody() {
    return setgroups(0, nullptr) == 0 && setgid(kNobodyGid) == 0 && setuid(kNobodyUid) == 0;
}

// In a child process about to exec a sanitized test program as another
// account: the leak checker's suppressions file may lie in a tree that
// account cannot read, and a leak checker that cannot read it stops the
// program. Copies the file named by LSAN_OPTIONS into `dir` (which the
// other account can read) and points LSAN_OPTIONS at the copy; a no-op
// without a suppressions file. Call it before changing account.
inline void shareLeakSuppressions(const std::string &dir) {
    const char *opts = getenv("LSAN_OPTIONS");
    if (!opts) return;
    std::string o = opts;
    const std::string key = "suppressions=";
    size_t at = o.find(key);
    if (at == std::string::npos) return;
    size_t from = at + key.size();
    size_t to = o.find(':', from);
    std::string file = o.substr(from, to == std::string::npos ? std::string::npos : to - from);
    std::string copy = dir + "/lsan.supp";
    std::error_code ec;
    std::filesystem::copy_file(file, copy, std::filesystem::copy_options::overwrite_existing, ec);
    if (ec) return;
    chmod(copy.c_str(), 0644);
    o.replace(from, file.size(), copy);
    setenv("LSAN_OPTIONS", o.c_str(), 1);
}

// A listening TCP socket held by "nobody" in a child process, on loopback
// IPv4, or on every IPv6 address with `ipv6Any`; ok() false when it could
// not be made (not root, or the port taken). Killed with the object.
class NobodyListener {
public:
    explicit NobodyListener(int port, bool ipv6Any = false) {
        int ready[2];
        if (pipe(ready) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            close(ready[0]);
            if (!becomeNobody()) _exit(1);
            if (!listenOn(port, ipv6Any)) _exit(1);
            char one = 1;
            if (write(ready[1], &one, 1) != 1) _exit(1);
            pause();
            _exit(0);
        }
        close(ready[1]);
        char got = 0;
        ok_ = pid_ > 0 && read(ready[0], &got, 1) == 1;
        close(ready[0]);
    }
    ~NobodyListener() {
        if (pid_ <= 0) return;
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    NobodyListener(const NobodyListener &) = delete;
    NobodyListener &operator=(const NobodyListener &) = delete;
    bool ok() const { return ok_; }

private:
    static bool listenOn(int port, bool ipv6Any) {
        sockaddr_storage st{};
        socklen_t len;
        if (ipv6Any) {
            auto *a = reinterpret_cast<sockaddr_in6 *>(&st);
            a->sin6_family = AF_INET6;
            a->sin6_addr = in6addr_any;
            a->sin6_port = htons(static_cast<uint16_t>(port));
            len = sizeof *a;
        } else {
            auto *a = reinterpret_cast<sockaddr_in *>(&st);
            a->sin_family = AF_INET;
            a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            a->sin_port = htons(static_cast<uint16_t>(port));
            len = sizeof *a;
        }
        int s = socket(st.ss_family, SOCK_STREAM, 0);
        return s >= 0 && bind(s, reinterpret_cast<sockaddr *>(&st), len) == 0 && listen(s, 1) == 0;
    }

    pid_t pid_ = -1;
    bool ok_ = false;
};

// Root for the folders of tests that act as "nobody". The build tree may lie
// below a folder only its owner can enter (a clone in a `mktemp -d` folder or
// in /root), so as root these tests work below the system temp folder
// instead; a test that does not run as root never changes account.
inline std::filesystem::path otherAccountTmpRoot() {
    if (geteuid() != 0) return tmpRoot();
    std::filesystem::path root = std::filesystem::temp_directory_path() / "sealdesk-tests";
    std::filesystem::create_directories(root);
    chmod(root.c_str(), 0755);  // mkdir's mode is masked by the umask
    return root;
}

// Why "nobody" cannot enter `dir` (every folder on its path), or "" when
// it can or when the test does not run as root (and so never becomes
// nobody). Tests that act as nobody call this first and skip with the
// reason, before they assert anything about what nobody could do.
inline std::string nobodyCannotEnter(const std::string &dir) {
    if (geteuid() != 0) return "";
    pid_t pid = fork();
    if (pid < 0) return "fork failed";
    if (pid == 0) {
        if (!becomeNobody()) _exit(3);
        _exit(access(dir.c_str(), X_OK) == 0 ? 0 : 4);
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return "the probe as user nobody did not finish";
    switch (WEXITSTATUS(status)) {
    case 0: return "";
    case 3: return "cannot become user nobody (setuid refused)";
    default: return "user nobody cannot enter " + dir + " (a folder on its path is closed to other users)";
    }
}

// A fresh folder that is removed again when the object goes away.
class TempDir {
public:
    explicit TempDir(const std::filesystem::path &root = tmpRoot()) {
        std::string tmpl = (root / "t-XXXXXX").string();
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        buf.push_back('\0');
        if (!mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
        path_ = buf.data();
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::filesystem::path &path() const { return path_; }
    std::string str() const { return path_.string(); }

private:
    std::filesystem::path path_;
};

// Fixture base: every test gets its own SEALDESK_HOME (and HOME, so nothing
// can reach the real home folder by accident; the XDG folders that would
// lead out of it are unset: the trust repair writes into the data folder).
// Fixtures whose tests act as "nobody" pass kOtherAccounts: their home is
// made where that account can reach it (see otherAccountTmpRoot()).
class HomeTest : public ::testing::Test {
protected:
    static constexpr bool kOtherAccounts = true;
    explicit HomeTest(bool otherAccounts = false) : otherAccounts_(otherAccounts) {}
    void SetUp() override {
        home_ = std::make_unique<TempDir>(otherAccounts_ ? otherAccountTmpRoot() : tmpRoot());
        setenv("SEALDESK_HOME", home_->str().c_str(), 1);
        setenv("HOME", home_->str().c_str(), 1);
        unsetenv("XDG_CONFIG_HOME");
        unsetenv("XDG_DATA_HOME");
    }
    void TearDown() override { home_.reset(); }
    std::string home() const { return home_->str(); }

    // Why this test cannot act as "nobody" on its home's path, or "".
    std::string nobodyCannotReachHome() const { return nobodyCannotEnter(home_->path().parent_path().string()); }

private:
    bool otherAccounts_;
    std::unique_ptr<TempDir> home_;
};

inline std::string readFile(const std::filesystem::path &p) {
    std::ifstream f(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

inline void writeFile(const std::filesystem::path &p, const std::string &data) {
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f << data;
}

// Runs a shell command; returns its exit status and captures stdout.
inline int run(const std::string &cmd, std::string *out = nullptr) {
    FILE *p = popen(cmd.c_str(), "r");
    if (!p) return -1;
    std::string s;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) s.append(buf, n);
    int st = pclose(p);
    if (out) *out = s;
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// True when the openssl command line verifies the signature in file `sig`
// over file `data` with the public key in PEM file `pubPem` and the digest
// `digest` ("sha256", "sm3", ...).
// `out`, when given, gets what the tool printed.
inline bool opensslVerifies(const std::string &digest, const std::string &pubPem,
                            const std::string &sig, const std::string &data,
                            std::string *out = nullptr) {
    std::string text;
    int rc = run("openssl dgst -" + digest + " -verify '" + pubPem + "' -signature '" + sig + "' '" +
                     data + "' 2>&1",
                 &text);
    if (out) *out = text;
    return rc == 0 && text.find("Verified OK") != std::string::npos;
}

// Writes the public key of the certificate in file `cert` (DER when `der`,
// else PEM) to the PEM file `pubPem` with the openssl command line.
// Returns the tool's exit status.
inline int opensslPublicKeyOf(const std::string &cert, const std::string &pubPem, bool der) {
    return run(std::string("openssl x509 -inform ") + (der ? "DER" : "PEM") + " -in '" + cert +
               "' -pubkey -noout > '" + pubPem + "'");
}

// Folder of the built executables (build/bin).
inline std::string binDir() {
    const char *b = getenv("SEALDESK_BIN");
    return b ? b : "";
}

}  // namespace sealdesk_test
