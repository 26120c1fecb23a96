// Sockets: start-up, non-blocking reads into a data node.
//
// Sockets are POSIX descriptors. The system error reported in log lines
// ("WSA error %d from %s") is errno.
#pragma once
#include "tcore_datanode.h"
#include "tnet_errors.h"

// Prepares the process for socket use, once per process (a process-global
// flag remembers success; meant for one thread). Also makes writes to a
// connection the peer has closed fail with an error instead of ending the
// process (SIGPIPE is ignored). 0; -180001 on failure.
int tnet_sock_startup(void);

// Logs "WSA error %d from %s" with errno and the operation name.
void tnet_sock_logError(const char *operation);

// Switches the socket to non-blocking mode. 0; -180018 when that fails.
int tnet_sock_setNonBlocking(int sock);

// Reads everything the non-blocking socket holds into node, filling the
// first chunk with free space (new chunks as needed). Returns:
//   > 0      bytes received, the socket has nothing more for now;
//   0        the peer closed the connection (also when bytes were received
//            earlier in this call: they stay in the node);
//   -10002   sock < 0 or node null;
//   -180013  nothing pending (would block) and nothing received;
//   -180015  recv failed (logged).
int tnet_sock_recvAll(int sock, tcore_datanode *node);
