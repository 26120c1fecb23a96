// Helpers of the stop-tool tests. Every process a test wants stopped runs
// from a copy of its program named "sealdesk_halttest_<test pid>_...", and
// the tool is pointed at exactly that prefix through its pattern override,
// so a test never stops a server that another test (or a person) is running
// at the same time. /proc/<pid>/exe resolves symbolic links: it has to be a
// copy.
#pragma once
#include "sealdesk_test.h"

#include <chrono>
#include <csignal>
#include <filesystem>
#include <string>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace halttool_test {

// Prefix of this test process's own executable names.
inline std::string uniquePrefix() { return "sealdesk_halttest_" + std::to_string(getpid()) + "_"; }

// The pattern that matches this test's copies and nothing else.
inline std::string uniquePattern() { return uniquePrefix() + "*"; }

// Why the tool cannot find a real server here, or "": it finds the server
// by its executable (/proc/<pid>/exe), and a program that a user-mode
// emulator runs has the emulator there.
inline std::string serverCannotBeFoundHere() {
    std::string emulator = sealdesk_test::emulator();
    return emulator.empty() ? "" : "under " + emulator + " /proc/<pid>/exe of the server names the emulator";
}

// Copies executable `from` into folder `dir` as `name`; returns the path.
inline std::string copyProgram(const std::string &from, const std::string &dir, const std::string &name) {
    std::filesystem::path to = std::filesystem::path(dir) / name;
    std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
    std::filesystem::permissions(to, std::filesystem::perms::owner_all);
    return to.string();
}

// A child process; killed and reaped when the object goes away.
class Child {
public:
    // Runs `program` with `args`; with `ignoreTerm` SIGTERM is ignored, which
    // the program inherits across exec (a server that does not react to it).
    Child(const std::string &program, std::vector<std::string> args, bool ignoreTerm = false) {
        pid_ = fork();
        if (pid_ == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (ignoreTerm) signal(SIGTERM, SIG_IGN);
            std::vector<char *> argv{const_cast<char *>(program.c_str())};
            for (auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
            argv.push_back(nullptr);
            execv(program.c_str(), argv.data());
            _exit(127);
        }
    }
    ~Child() {
        if (pid_ <= 0) return;
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    Child(const Child &) = delete;
    Child &operator=(const Child &) = delete;

    pid_t pid() const { return pid_; }

    // True once the process has ended (status in status()).
    bool exited(std::chrono::milliseconds within) {
        if (pid_ <= 0) return true;
        for (auto end = std::chrono::steady_clock::now() + within;;
             std::this_thread::sleep_for(std::chrono::milliseconds(10))) {
            if (waitpid(pid_, &status_, WNOHANG) == pid_) {
                pid_ = -1;
                return true;
            }
            if (std::chrono::steady_clock::now() >= end) return false;
        }
    }
    int status() const { return status_; }

    // Waits until the exec has happened, i.e. /proc/<pid>/exe names `program`.
    bool waitExec(const std::string &program) {
        for (int i = 0; i < 500; i++) {
            std::error_code ec;
            auto exe = std::filesystem::read_symlink("/proc/" + std::to_string(pid_) + "/exe", ec);
            if (!ec && exe == program) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

private:
    pid_t pid_ = -1;
    int status_ = -1;
};

// Runs build/bin/HaltTool (or `tool`) with `args` under locale `locale`,
// pointed at this test's copies; returns its exit status, output in `out`
// (stdout and stderr together).
inline int runHaltTool(const std::string &args, const std::string &locale, std::string *out,
                       const std::string &tool = "") {
    std::string bin = tool.empty() ? sealdesk_test::binDir() + "/HaltTool" : tool;
    std::string cmd = "env -u LC_MESSAGES -u LANG LC_ALL='" + locale + "' SEALDESK_HALTTOOL_PATTERN='" +
                      uniquePattern() + "' '" + bin + "' " + args + " 2>&1";
    return sealdesk_test::run(cmd, out);
}

}  // namespace halttool_test
