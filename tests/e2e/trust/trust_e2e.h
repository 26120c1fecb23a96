// Running the real sealdesk_corvina's trust commands, optionally as the
// unprivileged user "nobody".
#pragma once
#include "sealdesk_test.h"

#include <fcntl.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace sealdesk_test {

struct Ran {
    int code = -1;  // exit code, -1 when it did not exit normally
    std::string out;
};

// Runs build/bin/sealdesk_corvina with the arguments and the test's
// environment; as user and group 65534 when `asNobody` (the caller skips
// first when nobodyCannotEnter() its folder). The program is opened before
// the change of account and run from that descriptor, since nobody may not
// be able to enter the build tree. Exit code 126: could not become nobody.
inline Ran runCorvina(const std::vector<std::string> &args, bool asNobody = false) {
    std::string bin = binDir() + "/sealdesk_corvina";
    std::vector<char *> argv{const_cast<char *>(bin.c_str())};
    for (const auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    Ran r;
    int fds[2];
    if (pipe(fds) != 0) return r;
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        dup2(fds[1], 1);
        dup2(fds[1], 2);
        int prog = open(bin.c_str(), O_RDONLY | O_CLOEXEC);
        if (prog < 0) _exit(127);
        if (asNobody && !becomeNobody()) _exit(126);
        fexecve(prog, argv.data(), environ);
        _exit(127);
    }
    close(fds[1]);
    char buf[4096];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) r.out.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

}  // namespace sealdesk_test
