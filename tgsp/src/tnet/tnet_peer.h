// Which account owns the other end of a connection, or a listening socket.
//
// On one machine both ends of a TCP connection are sockets of this kernel,
// and the kernel knows each socket's owner. It says so through the socket
// diagnostics (a NETLINK_SOCK_DIAG socket, inet_diag requests), which any
// process may ask about the sockets of its own network namespace, and in
// /proc/net/tcp and /proc/net/tcp6 (the owner's uid by address and port),
// used when the diagnostics cannot be asked. IPv4 and IPv6 alike; an IPv4
// peer seen on an IPv6 socket (::ffff:a.b.c.d) is looked up as IPv4.
//
// Nothing is known about a peer on another machine: its socket is not in
// this kernel, and the lookups answer TNET_ERR_PEER_UNKNOWN. A socket that
// has already closed (TIME_WAIT) has no owner any more; it is unknown too.
#pragma once
#include "tnet_errors.h"

#include <sys/types.h>

// Where the answers come from (tnet_peer_uidVia).
#define TNET_PEER_VIA_DIAG 1  // socket diagnostics (netlink)
#define TNET_PEER_VIA_PROC 2  // /proc/net/tcp, /proc/net/tcp6
#define TNET_PEER_VIA_ANY (TNET_PEER_VIA_DIAG | TNET_PEER_VIA_PROC)

// The uid owning the socket at the other end of the connected TCP socket
// `sd`, asked the ways `via` names (the diagnostics first). Returns 0 with
// *uid set; -10002 bad argument; TNET_ERR_PEER_UNKNOWN when the socket's
// addresses cannot be read or no way names an owner (a peer on another
// machine, a peer already gone, no diagnostics and no /proc).
int tnet_peer_uidVia(int sd, int via, uid_t *uid);
inline int tnet_peer_uid(int sd, uid_t *uid) { return tnet_peer_uidVia(sd, TNET_PEER_VIA_ANY, uid); }

// A listening TCP socket (IPv4 or IPv6, any address) on `port` owned by an
// account other than `self`. Returns 1 with its owner in *uid; 0 when there
// is none; -10002 bad argument; TNET_ERR_PEER_UNKNOWN when neither way can
// be asked.
int tnet_peer_portHolderVia(int port, uid_t self, int via, uid_t *uid);
inline int tnet_peer_portHolder(int port, uid_t self, uid_t *uid) {
    return tnet_peer_portHolderVia(port, self, TNET_PEER_VIA_ANY, uid);
}
