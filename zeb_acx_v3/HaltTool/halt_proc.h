// Finding and stopping the signing server's process. The server is found by
// the file name of its executable (the last component of /proc/<pid>/exe,
// not the 15-byte comm), matched with halt_match(), among the processes
// whose real user id is that of the caller; the caller itself never counts.
#pragma once
#include <string>
#include <sys/types.h>

// The pattern the tool looks for.
#define HALT_PATTERN_DEFAULT "sealdesk*"

// Test aid: when set and not empty, this variable replaces the default
// pattern, so a test can stop its own uniquely named copy of the server and
// never a server that another test (or the user) is running.
#define HALT_PATTERN_ENV "SEALDESK_HALTTOOL_PATTERN"

// How long the server gets to end after SIGTERM before it is sent SIGKILL,
// and how long the tool then waits for SIGKILL to take effect.
#define HALT_TERM_WAIT_MS 3000
#define HALT_KILL_WAIT_MS 2000

// Outcomes. 0 means a matching process was found and has ended.
#define HALT_OK 0
#define HALT_ERR_NOT_FOUND -1      // no process of the caller matches
#define HALT_ERR_SCAN -2           // /proc could not be read
#define HALT_ERR_PERMISSION -3     // the process may not be signalled (EPERM)
#define HALT_ERR_STILL_RUNNING -4  // still there after SIGKILL and the wait

// The process found: its id and executable file name.
struct halt_proc {
    pid_t pid = 0;
    std::string name;
};

// HALT_PATTERN_ENV when set and not empty, else HALT_PATTERN_DEFAULT. The
// text belongs to the environment or is static; do not free it.
const char *halt_proc_pattern(void);

// Executable file name of process `pid` into `name`, with the " (deleted)"
// the kernel appends once the file was replaced (a rebuilt server is still
// the server). Returns 0, or -1 when the link cannot be read (ended, a
// kernel thread, another user's process).
int halt_proc_exeName(pid_t pid, std::string *name);

// Real user id of process `pid` into `uid`. Returns 0, or -1 when its
// status cannot be read.
int halt_proc_realUid(pid_t pid, uid_t *uid);

// The first matching process in ascending process-id order.
// Returns 1 and fills `found` (may be null) when one matches, 0 when none
// does, HALT_ERR_SCAN when /proc cannot be listed.
int halt_proc_findFirst(const char *pattern, halt_proc *found);

// Ends process `pid`, which a scan found matching `pattern`: SIGTERM, up to
// `termWaitMs` for it to end, then SIGKILL and up to `killWaitMs`.
// The process is held by a pidfd once opened, so a recycled process id is
// never signalled; without pidfd support (old kernels, filters) plain kill()
// with the /proc state is used.
// Returns HALT_OK once the process has ended (also when it ended by itself
// in the meantime; a zombie counts as ended), HALT_ERR_PERMISSION,
// HALT_ERR_STILL_RUNNING.
int halt_proc_stop(pid_t pid, const char *pattern, int termWaitMs, int killWaitMs);

// Whether halt_proc_stop() holds the process by a pidfd (1, the default,
// where the kernel offers one) or uses plain kill() and the /proc state (0),
// the path of kernels before 5.3. Tests switch it to run both paths.
void halt_proc_setUsePidfd(int on);

// Finds the first process matching `pattern` and stops it with the default
// waits; only that one, later matches are left running. `found` (may be
// null) receives the process whenever one was found.
// Returns HALT_OK, HALT_ERR_NOT_FOUND, HALT_ERR_SCAN, HALT_ERR_PERMISSION,
// HALT_ERR_STILL_RUNNING.
int halt_proc_stopFirst(const char *pattern, halt_proc *found);
