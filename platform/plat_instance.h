// One running instance per user session: an advisory lock (flock) on a
// file named for the program, held for the life of the process.
//
// The file is $XDG_RUNTIME_DIR/<name>.lock, the user's private runtime
// folder; without XDG_RUNTIME_DIR it is <temp folder>/<name>-<uid>.lock
// (TMPDIR, else /tmp), so users of one machine do not lock each other out.
// The lock ends with the process however it ends (also on a crash or
// SIGKILL), so a stale file never blocks a new start.
#pragma once
#include <string>

namespace plat {

// Results of instanceLockAcquire.
enum InstanceLockResult {
    INSTANCE_LOCK_HELD = 0,       // this process is the instance
    INSTANCE_LOCK_EXISTS = 1,     // another process holds the lock
    INSTANCE_LOCK_FAILED = -1,    // the file cannot be made or locked (errno says why)
};

// The lock file of program `name`.
std::string instanceLockPath(const char *name);

// Takes the lock of program `name` without waiting. When held, the open
// descriptor (close-on-exec) stays open until the process ends; children
// do not inherit it. The file must be a regular file owned by the user:
// a link or someone else's file planted in a shared temp folder is
// refused (INSTANCE_LOCK_FAILED).
InstanceLockResult instanceLockAcquire(const char *name);

}  // namespace plat
