// Clients of the signing server for end-to-end tests: raw TCP connections
// on loopback, and a TLS client (OpenSSL) that checks the server's
// certificate against a CA file for a host name. Every wait is bounded.
#pragma once
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>
#include <chrono>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace sealdesk_test {

// "POST / HTTP/1.1" with a Content-Length header and the body.
inline std::string postRequest(const std::string &body) {
    return "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The answer of Tii_GetVersion, byte for byte.
inline const std::string &versionAnswer() {
    static const std::string a =
        "HTTP/1.1 200 OK\r\n"
        "Content-Type:text/html;charset=UTF-8\r\n"
        "Cache-Control:no-cache, must-revalidate\r\n"
        "Connection:close\r\n"
        "Access-Control-Allow-Origin:*\r\n"
        "Content-Length:29\r\n"
        "\r\n"
        R"({"version":"4.0.0","err":"0"})";
    return a;
}

// A connected TCP socket to 127.0.0.1:port, or -1. A receive buffer size
// (> 0) is set before connecting, so the window the server sees is small.
inline int connectLoopback(int port, int rcvbuf = 0) {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return -1;
    if (rcvbuf > 0) setsockopt(s, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        close(s);
        return -1;
    }
    int one = 1;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return s;
}

inline bool sendBytes(int s, const std::string &data) {
    size_t off = 0;
    while (off < data.size()) {
        ssize_t n = send(s, data.data() + off, data.size() - off, MSG_NOSIGNAL);
        if (n <= 0) return false;
        off += static_cast<size_t>(n);
    }
    return true;
}

// Everything until the peer closes (or resets), at most `limit`; with a
// `pause`, a slow reader: it sleeps that long after every read.
inline std::string readUntilClosed(int s, std::chrono::milliseconds limit = std::chrono::milliseconds(15000),
                                   std::chrono::milliseconds pause = std::chrono::milliseconds(0)) {
    std::string got;
    char buf[4096];
    for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
        pollfd p{s, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) continue;
        ssize_t n = recv(s, buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
        if (pause.count() > 0) usleep(static_cast<useconds_t>(pause.count() * 1000));
    }
    return got;
}

// True when the peer has closed (or reset) the connection within `limit`,
// reading and dropping what it sent first.
inline bool closedByPeer(int s, std::chrono::milliseconds limit) {
    char buf[4096];
    for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
        pollfd p{s, POLLIN, 0};
        if (poll(&p, 1, 20) <= 0) continue;
        ssize_t n = recv(s, buf, sizeof buf, MSG_DONTWAIT);
        if (n <= 0) return true;
    }
    return false;
}

// True while the peer has not closed the connection: nothing to read, or
// bytes to read (which stay there).
inline bool stillOpen(int s) {
    pollfd p{s, POLLIN, 0};
    if (poll(&p, 1, 0) <= 0) return true;
    char c;
    return recv(s, &c, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
}

// A TLS client connection. Construct, then connect; the server's
// certificate must verify against `caFile` for `host`.
class TlsClient {
public:
    explicit TlsClient(const std::string &caFile) {
        ctx_ = SSL_CTX_new(TLS_client_method());
        SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
        if (SSL_CTX_load_verify_locations(ctx_, caFile.c_str(), nullptr) != 1) error_ = "cannot read " + caFile;
    }
    ~TlsClient() {
        if (ssl_) SSL_free(ssl_);
        if (fd_ >= 0) close(fd_);
        SSL_CTX_free(ctx_);
    }
    TlsClient(const TlsClient &) = delete;
    TlsClient &operator=(const TlsClient &) = delete;

    // Connects and completes the handshake within `limit`; false with
    // error() telling why.
    bool connect(int port, const std::string &host = "localhost", int rcvbuf = 0,
                 std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) {
        if (!error_.empty()) return false;
        fd_ = connectLoopback(port, rcvbuf);
        if (fd_ < 0) return fail("connect failed");
        timeval tv{0, 100 * 1000};  // each blocking call comes back to check the time
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        ssl_ = SSL_new(ctx_);
        SSL_set_fd(ssl_, fd_);
        SSL_set_tlsext_host_name(ssl_, host.c_str());
        X509_VERIFY_PARAM *param = SSL_get0_param(ssl_);
        if (host.find_first_not_of("0123456789.") == std::string::npos) X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
        else X509_VERIFY_PARAM_set1_host(param, host.c_str(), 0);
        for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
            int r = SSL_connect(ssl_);
            if (r == 1) return true;
            int e = SSL_get_error(ssl_, r);
            if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE && !(e == SSL_ERROR_SYSCALL && errno == EAGAIN))
                return fail("handshake failed");
        }
        return fail("handshake timed out");
    }
    bool send(const std::string &data) {
        size_t off = 0;
        for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
             off < data.size() && std::chrono::steady_clock::now() < end;) {
            int n = SSL_write(ssl_, data.data() + off, static_cast<int>(data.size() - off));
            if (n > 0) {
                off += static_cast<size_t>(n);
                continue;
            }
            int e = SSL_get_error(ssl_, n);
            if (e != SSL_ERROR_WANT_WRITE && e != SSL_ERROR_WANT_READ && !(e == SSL_ERROR_SYSCALL && errno == EAGAIN))
                return fail("write failed");
        }
        return off == data.size();
    }
    // The application data until the server closes, at most `limit`; with
    // a `pause`, a slow reader: at most 4 KiB a read, then that long a sleep.
    std::string readAll(std::chrono::milliseconds limit = std::chrono::milliseconds(15000),
                        std::chrono::milliseconds pause = std::chrono::milliseconds(0)) {
        std::string got;
        char buf[16384];
        int piece = pause.count() > 0 ? 4096 : static_cast<int>(sizeof buf);
        for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
            int n = SSL_read(ssl_, buf, piece);
            if (n > 0) {
                got.append(buf, static_cast<size_t>(n));
                if (pause.count() > 0) usleep(static_cast<useconds_t>(pause.count() * 1000));
                continue;
            }
            int e = SSL_get_error(ssl_, n);
            if (e == SSL_ERROR_WANT_READ || (e == SSL_ERROR_SYSCALL && errno == EAGAIN)) continue;
            break;  // closed, or failed
        }
        ERR_clear_error();
        return got;
    }
    // True when application data arrives within `limit` (it stays to be
    // read); what else the server sends (session tickets) is taken in
    // passing.
    bool dataWithin(std::chrono::milliseconds limit) {
        char c;
        for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
            int n = SSL_peek(ssl_, &c, 1);
            if (n > 0) return true;
            int e = SSL_get_error(ssl_, n);
            if (e != SSL_ERROR_WANT_READ && !(e == SSL_ERROR_SYSCALL && errno == EAGAIN)) break;
        }
        ERR_clear_error();
        return false;
    }
    int fd() const { return fd_; }
    const std::string &error() const { return error_; }

private:
    bool fail(const std::string &why) {
        unsigned long e = ERR_get_error();
        char text[256] = {};
        if (e) ERR_error_string_n(e, text, sizeof text);
        ERR_clear_error();
        error_ = why + (e ? std::string(": ") + text : std::string());
        return false;
    }
    SSL_CTX *ctx_ = nullptr;
    SSL *ssl_ = nullptr;
    int fd_ = -1;
    std::string error_;
};

// One request over TLS on a fresh connection; the whole answer, or "" with
// *error set (when given) when the connection or handshake failed.
inline std::string tlsAsk(int port, const std::string &caFile, const std::string &request,
                          const std::string &host = "localhost", std::string *error = nullptr) {
    TlsClient c(caFile);
    if (!c.connect(port, host) || !c.send(request)) {
        if (error) *error = c.error();
        return "";
    }
    return c.readAll();
}

}  // namespace sealdesk_test
