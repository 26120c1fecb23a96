// The signing server as a child process for end-to-end tests: a free
// loopback port, and the real build/bin/sealdesk_corvina started in the
// test's folder and killed when the test ends, whatever happened.
//
// The server never sees the real home: over HTTPS it repairs the browsers'
// trust at start, which writes into $HOME (~/.pki/nssdb, Firefox
// profiles). Its HOME is a folder inside the test's SEALDESK_HOME (the
// test's own HOME when that lies inside already, as HomeTest's does), and
// SEALDESK_HOME is the test's folder when the test set none.
#pragma once
#include "sealdesk_test.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <netinet/in.h>
#include <string>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace sealdesk_test {

// A port nobody listens on right now.
inline int freePort() {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a);
    socklen_t n = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr *>(&a), &n);
    close(s);
    return ntohs(a.sin_port);
}

// True when `path` is `folder` or lies inside it (by name).
inline bool pathWithin(const std::string &path, const std::string &folder) {
    if (folder.empty() || path.compare(0, folder.size(), folder) != 0) return false;
    return path.size() == folder.size() || path[folder.size()] == '/' || folder.back() == '/';
}

// Environment of a server started by a test: the test's own, with
// SEALDESK_HOME (the test's, else `dir`), HOME inside it, and no XDG
// folder outside it. Made before fork: the child only execs.
inline std::vector<std::string> serverEnvironment(const std::string &dir) {
    const char *sh = getenv("SEALDESK_HOME");
    std::string sealdeskHome = sh && *sh ? sh : dir;
    const char *h = getenv("HOME");
    std::string home = h && pathWithin(h, sealdeskHome) ? std::string(h) : sealdeskHome + "/home";
    mkdir(home.c_str(), 0700);
    std::vector<std::string> env{"SEALDESK_HOME=" + sealdeskHome, "HOME=" + home};
    for (char **e = environ; *e; e++) {
        std::string kv = *e;
        std::string name = kv.substr(0, kv.find('='));
        if (name == "SEALDESK_HOME" || name == "HOME") continue;
        if ((name == "XDG_CONFIG_HOME" || name == "XDG_DATA_HOME" || name == "XDG_CACHE_HOME") &&
            !pathWithin(kv.substr(name.size() + 1), sealdeskHome))
            continue;
        env.push_back(kv);
    }
    return env;
}

// The server process; killed when the object goes away, whatever happened.
class Server {
public:
    // `program` replaces build/bin/sealdesk_corvina, for a copy of it under
    // another name.
    Server(const std::string &dir, std::vector<std::string> args, std::string program = "")
        : out_(dir + "/server.out"), err_(dir + "/server.err") {
        std::string bin = program.empty() ? binDir() + "/sealdesk_corvina" : program;
        unlink(out_.c_str());  // no stale "listening on" from an earlier run
        unlink(err_.c_str());
        std::vector<std::string> env = serverEnvironment(dir);
        std::vector<char *> envp;
        for (auto &kv : env) envp.push_back(kv.data());
        envp.push_back(nullptr);
        std::vector<char *> argv{const_cast<char *>(bin.c_str())};
        for (auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        pid_ = fork();
        if (pid_ == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlive a crashed test
            int o = open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            int e = open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(o, 1);
            dup2(e, 2);
            execve(bin.c_str(), argv.data(), envp.data());
            _exit(127);
        }
    }
    ~Server() { stop(); }
    Server(const Server &) = delete;
    Server &operator=(const Server &) = delete;

    // The address it listens on, from its "listening on" line
    // ("https://127.0.0.1:8000/"), or "" before that line.
    std::string url() const {
        std::string out = stdoutText();
        const std::string mark = "listening on ";
        size_t at = out.find(mark);
        if (at == std::string::npos) return "";
        size_t end = out.find_first_of(" \n", at + mark.size());
        return out.substr(at + mark.size(), end == std::string::npos ? std::string::npos : end - at - mark.size());
    }

    // Waits for the "listening on" line; false when the process ended or
    // did not get there in time.
    bool waitListening() {
        for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10); std::chrono::steady_clock::now() < end; std::this_thread::sleep_for(std::chrono::milliseconds(20))) {
            if (stdoutText().find("listening on") != std::string::npos) return true;
            if (exited(std::chrono::milliseconds(0))) return false;
        }
        return false;
    }
    // True once the process has ended (its status is then in status()).
    bool exited(std::chrono::milliseconds within) {
        if (pid_ <= 0) return true;
        for (auto end = std::chrono::steady_clock::now() + within;; std::this_thread::sleep_for(std::chrono::milliseconds(10))) {
            if (waitpid(pid_, &status_, WNOHANG) == pid_) {
                pid_ = -1;
                return true;
            }
            if (std::chrono::steady_clock::now() >= end) return false;
        }
    }
    void terminate() {
        if (pid_ > 0) kill(pid_, SIGTERM);
    }
    void stop() {
        if (pid_ <= 0) return;
        kill(pid_, SIGKILL);
        waitpid(pid_, &status_, 0);
        pid_ = -1;
    }
    int status() const { return status_; }
    // Process id while it runs, -1 once it was reaped.
    pid_t pid() const { return pid_; }
    std::string stdoutText() const { return readFile(out_); }
    std::string stderrText() const { return readFile(err_); }

private:
    std::string out_, err_;
    pid_t pid_ = -1;
    int status_ = -1;
};

}  // namespace sealdesk_test
