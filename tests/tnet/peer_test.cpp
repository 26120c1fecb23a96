// Who owns the other end of a loopback connection, and a listening port:
// both ways of asking the kernel agree with what the test knows.
#include "tnet_peer.h"

#include "sealdesk_test.h"
#include "tcore_errors.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <initializer_list>
#include <vector>

namespace {

// A listener on a loopback address (IPv4 or IPv6), a client connected to
// it and the server's end of that connection.
struct Loopback {
    explicit Loopback(int family) {
        listener = socket(family, SOCK_STREAM, 0);
        sockaddr_storage ss{};
        socklen_t len;
        if (family == AF_INET) {
            auto *a = reinterpret_cast<sockaddr_in *>(&ss);
            a->sin_family = AF_INET;
            a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            len = sizeof *a;
        } else {
            auto *a = reinterpret_cast<sockaddr_in6 *>(&ss);
            a->sin6_family = AF_INET6;
            a->sin6_addr = in6addr_loopback;
            len = sizeof *a;
        }
        if (bind(listener, reinterpret_cast<sockaddr *>(&ss), len) != 0 || listen(listener, 1) != 0) return;
        getsockname(listener, reinterpret_cast<sockaddr *>(&ss), &len);
        port = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in *>(&ss)->sin_port
                                       : reinterpret_cast<sockaddr_in6 *>(&ss)->sin6_port);
        client = socket(family, SOCK_STREAM, 0);
        if (connect(client, reinterpret_cast<sockaddr *>(&ss), len) != 0) return;
        served = accept(listener, nullptr, nullptr);
    }
    ~Loopback() {
        for (int fd : {served, client, listener})
            if (fd >= 0) close(fd);
    }
    int listener = -1, client = -1, served = -1, port = 0;
};

// The ways to ask, of `all`, that can be asked here: a user-mode emulator
// (qemu-user) passes no socket diagnostics (NETLINK_SOCK_DIAG) to the
// kernel, so under one only /proc answers, which is also what the server
// falls back to there.
std::vector<int> askable(std::initializer_list<int> all) {
    std::vector<int> out;
    for (int via : all) {
        if (via == TNET_PEER_VIA_DIAG && !sealdesk_test::emulator().empty()) {
            printf("socket diagnostics not asked: %s passes no NETLINK_SOCK_DIAG to the kernel\n",
                   sealdesk_test::emulator().c_str());
            continue;
        }
        out.push_back(via);
    }
    return out;
}

TEST(TnetPeer, BothWaysNameTheOwnerOfTheOtherEnd) {
    for (int family : {AF_INET, AF_INET6}) {
        Loopback c(family);
        if (family == AF_INET6 && c.served < 0) GTEST_SKIP() << "no IPv6 loopback here";
        ASSERT_GE(c.served, 0) << family;
        for (int via : askable({TNET_PEER_VIA_DIAG, TNET_PEER_VIA_PROC, TNET_PEER_VIA_ANY})) {
            uid_t uid = 12345;
            ASSERT_EQ(tnet_peer_uidVia(c.served, via, &uid), 0) << "family " << family << " via " << via;
            EXPECT_EQ(uid, geteuid());
            uid = 12345;
            ASSERT_EQ(tnet_peer_uidVia(c.client, via, &uid), 0) << "the client's peer is the served end";
            EXPECT_EQ(uid, geteuid());
        }
    }
}

TEST(TnetPeer, AListenerOfAnotherAccountIsFound) {
    Loopback c(AF_INET);
    ASSERT_GE(c.listener, 0);
    const uid_t me = geteuid();
    for (int via : askable({TNET_PEER_VIA_DIAG, TNET_PEER_VIA_PROC})) {
        uid_t uid = 0;
        // Seen from another account, the test's own listener holds the port.
        EXPECT_EQ(tnet_peer_portHolderVia(c.port, me + 1, via, &uid), 1) << via;
        EXPECT_EQ(uid, me);
        EXPECT_EQ(tnet_peer_portHolderVia(c.port, me, via, &uid), 0) << "the own account does not count";
    }
}

TEST(TnetPeer, NothingKnownWithoutAConnection) {
    uid_t uid;
    EXPECT_EQ(tnet_peer_uid(-1, &uid), TCORE_ERR_ARG);
    EXPECT_EQ(tnet_peer_uidVia(0, 0, &uid), TCORE_ERR_ARG);
    EXPECT_EQ(tnet_peer_portHolder(0, 0, &uid), TCORE_ERR_ARG);
    EXPECT_EQ(tnet_peer_portHolder(70000, 0, &uid), TCORE_ERR_ARG);
    int unconnected = socket(AF_INET, SOCK_STREAM, 0);
    EXPECT_EQ(tnet_peer_uid(unconnected, &uid), TNET_ERR_PEER_UNKNOWN);
    close(unconnected);
}

}  // namespace
