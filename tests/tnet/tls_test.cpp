// The TLS transport against two peers: an OpenSSL client in this process
// over a socket pair (exact results of each call), and the openssl s_client
// command line against a small answering loop built on the transport
// (protocol versions, resumption, silent clients).
#include "sealdesk_test.h"

#include "tcore_datanode.h"
#include "tcore_errors.h"
#include "tcore_log.h"
#include "tnet_sock.h"
#include "tnet_tls.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using sealdesk_test::run;

// Guards g_lines because AnswerLoop's serving thread logs through captureSink while the test
// thread reads the lines in linesWith.
std::mutex g_logLock;
std::vector<std::string> g_lines;
void captureSink(const char *text) {
    std::lock_guard<std::mutex> lock(g_logLock);
    g_lines.emplace_back(text);
}
// Log lines that contain `text`.
int linesWith(const std::string &text) {
    std::lock_guard<std::mutex> lock(g_logLock);
    int n = 0;
    // Counts matching lines, not occurrences, so a line that names the text twice counts once.
    for (const auto &l : g_lines) n += l.find(text) != std::string::npos;
    return n;
}

std::string nodeText(const tcore_datanode *node) {
    std::string s(static_cast<size_t>(tcore_datanode_length(node)), '\0');
    if (!s.empty()) tcore_datanode_copyOut(node, s.data(), static_cast<int>(s.size()));
    return s;
}

// A P-256 key and a certificate for localhost / 127.0.0.1 made by the
// command line, shared by every test.
class TlsCredential {
public:
    // Runs the openssl commands in a temporary folder that lives as long as the object. Any
    // failing step throws with the commands' output, so later tests never see a half-made
    // credential.
    TlsCredential() {
        std::string out;
        int rc = run("cd " + dir_.str() +
                         " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes"
                         " -keyout key.pem -out cert.pem -subj /CN=localhost -days 2 -config /dev/null"
                         " -addext subjectAltName=DNS:localhost,IP:127.0.0.1"
                         " && openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out other.pem"
                         " && openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out rsa.pem 2>&1",
                     &out);
        if (rc != 0) throw std::runtime_error("credential: " + out);
        // Each reader returns the parsed object, or null when the file cannot be read as PEM.
        cert = readCert(path("cert.pem"));
        key = readKey(path("key.pem"));
        otherKey = readKey(path("other.pem"));
        rsaKey = readKey(path("rsa.pem"));
    }
    ~TlsCredential() {
        X509_free(cert);
        EVP_PKEY_free(key);
        EVP_PKEY_free(otherKey);
        EVP_PKEY_free(rsaKey);
    }
    std::string path(const std::string &name) const { return dir_.str() + "/" + name; }
    X509 *cert = nullptr;
    EVP_PKEY *key = nullptr;
    EVP_PKEY *otherKey = nullptr;  // P-256, not the certificate's
    EVP_PKEY *rsaKey = nullptr;    // of another type than the certificate's

private:
    static X509 *readCert(const std::string &p) {
        BIO *b = BIO_new_file(p.c_str(), "r");
        X509 *x = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
        BIO_free(b);
        return x;
    }
    static EVP_PKEY *readKey(const std::string &p) {
        BIO *b = BIO_new_file(p.c_str(), "r");
        EVP_PKEY *k = PEM_read_bio_PrivateKey(b, nullptr, nullptr, nullptr);
        BIO_free(b);
        return k;
    }
    sealdesk_test::TempDir dir_;
};

class Tls : public ::testing::Test {
protected:
    // The credential and the server context are made once for the suite and shared by every test,
    // TlsPair and TlsClient included. failure names the step that went wrong.
    static void SetUpTestSuite() {
        ASSERT_EQ(tnet_sock_startup(), 0);
        cred_ = new TlsCredential();
        const char *failure = nullptr;
        ctx_ = tnet_tlsctx_new(cred_->cert, cred_->key, &failure);
        ASSERT_NE(ctx_, nullptr) << failure;
    }
    static void TearDownTestSuite() {
        SSL_CTX_free(ctx_);
        delete cred_;
        ctx_ = nullptr;
        cred_ = nullptr;
    }
    void SetUp() override {
        {
            std::lock_guard<std::mutex> lock(g_logLock);
            g_lines.clear();
        }
        tcore_log_sink = captureSink;
    }
    void TearDown() override {
        tcore_log_sink = nullptr;
        // Clearing the OpenSSL error queue keeps one test's leftovers from reaching the
        // ERR_peek_error checks of the next.
        ERR_clear_error();
    }
    static TlsCredential *cred_;
    static SSL_CTX *ctx_;
};
TlsCredential *Tls::cred_ = nullptr;
SSL_CTX *Tls::ctx_ = nullptr;

TEST_F(Tls, ContextRefusesAMissingOrMismatchedCredential) {
    struct Case {
        X509 *cert;
        EVP_PKEY *key;
        const char *failure;
    } cases[] = {
        {nullptr, cred_->key, TNET_TLS_FAIL_CERT},
        {cred_->cert, nullptr, TNET_TLS_FAIL_KEY},
        {cred_->cert, cred_->otherKey, TNET_TLS_FAIL_KEY},  // refused as it is installed
        {cred_->cert, cred_->rsaKey, TNET_TLS_FAIL_CHECK},  // installed beside, found lacking by the check
    };
    for (const Case &c : cases) {
        const char *failure = nullptr;
        EXPECT_EQ(tnet_tlsctx_new(c.cert, c.key, &failure), nullptr);
        EXPECT_STREQ(failure, c.failure);
        // After each refusal the queue is empty, so tnet_tlsctx_new does not leave behind what
        // OpenSSL queued.
        EXPECT_EQ(ERR_peek_error(), 0u);
    }
    // The context holds its own references: the caller may free its copies.
    X509 *cert = X509_dup(cred_->cert);
    EVP_PKEY_up_ref(cred_->key);
    EVP_PKEY *key = cred_->key;
    SSL_CTX *ctx = tnet_tlsctx_new(cert, key, nullptr);
    X509_free(cert);
    EVP_PKEY_free(key);
    ASSERT_NE(ctx, nullptr);
    EXPECT_NE(SSL_CTX_get0_certificate(ctx), nullptr);
    SSL_CTX_free(ctx);
}

// One server connection and an in-process OpenSSL client over a socket pair.
class TlsPair : public Tls {
protected:
    void SetUp() override {
        Tls::SetUp();
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds_), 0);
        // The server side is wrapped before any client exists. accept does not wait for a hello;
        // the handshake is advanced later by handshake and receive.
        conn_ = tnet_tlstransport::accept(ctx_, fds_[0]);
        ASSERT_NE(conn_, nullptr);
        clientCtx_ = SSL_CTX_new(TLS_client_method());
        // No verification, because these tests check the transport, not the certificate; TlsClient
        // checks that with s_client.
        SSL_CTX_set_verify(clientCtx_, SSL_VERIFY_NONE, nullptr);
        node_ = tcore_datanode_new();
    }
    void TearDown() override {
        SSL_free(client_);
        SSL_CTX_free(clientCtx_);
        if (fds_[1] >= 0) close(fds_[1]);
        conn_.reset();
        tcore_datanode_free(node_);
        Tls::TearDown();
    }
    void makeClient(int minVersion = 0, int maxVersion = 0) {
        if (minVersion) {
            // Security level 0 and the matching cipher list let the client offer TLS 1.0 and 1.1
            // at all, so any refusal must come from the server.
            SSL_CTX_set_security_level(clientCtx_, 0);
            SSL_CTX_set_cipher_list(clientCtx_, "DEFAULT@SECLEVEL=0");
            SSL_CTX_set_min_proto_version(clientCtx_, minVersion);
            SSL_CTX_set_max_proto_version(clientCtx_, maxVersion);
        }
        client_ = SSL_new(clientCtx_);
        // A non-blocking client returns WANT_READ or WANT_WRITE instead of blocking, which lets
        // one thread drive both ends.
        fcntl(fds_[1], F_SETFL, fcntl(fds_[1], F_GETFL) | O_NONBLOCK);
        SSL_set_fd(client_, fds_[1]);
    }
    // Advances both ends until both are through the handshake (true), or
    // the server refused it (false).
    bool handshake() {
        if (!client_) makeClient();
        // Each round gives the server one step and then the client one. 200 rounds bound a
        // handshake that never completes.
        for (int i = 0; i < 200; ++i) {
            int s = conn_->handshake();
            if (s < 0) return false;
            int c = SSL_connect(client_);
            if (s == 1 && c == 1) return true;
            if (c <= 0) {
                int e = SSL_get_error(client_, c);
                if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) {
                    // The client gave up: let the server read its alert.
                    ERR_clear_error();
                    // The client failed, for example over the protocol version. One more server
                    // step reads its alert, and the result is true only if the server still
                    // completes.
                    return conn_->handshake() == 1;
                }
            }
        }
        return false;
    }
    void clientWrite(const std::string &data) {
        ASSERT_EQ(SSL_write(client_, data.data(), static_cast<int>(data.size())), static_cast<int>(data.size()));
    }
    void closeClientSocket() {
        close(fds_[1]);
        fds_[1] = -1;
    }
    int fds_[2] = {-1, -1};
    std::unique_ptr<tnet_tlstransport> conn_;
    SSL_CTX *clientCtx_ = nullptr;
    SSL *client_ = nullptr;
    tcore_datanode *node_ = nullptr;
};

TEST_F(TlsPair, ReceivesWhatTheClientSendsWithinItsRoom) {
    // Sending before the handshake is refused with TNET_ERR_SEND, not queued.
    EXPECT_EQ(conn_->sendSome("x", 1), TNET_ERR_SEND);  // handshake first
    makeClient();
    // receive advances the handshake itself, and needs reports POLLIN because the server waits for
    // the hello.
    EXPECT_EQ(conn_->receive(node_, 100), TNET_ERR_WOULDBLOCK);  // no hello yet: the handshake waits
    EXPECT_EQ(conn_->needs(), POLLIN);
    ASSERT_TRUE(handshake());
    // The completed handshake is logged once under "SSL_accept,", and the later calls do not log
    // it again.
    EXPECT_EQ(linesWith("SSL_accept,"), 1);
    EXPECT_EQ(conn_->handshake(), 1);  // stays complete, logged once
    EXPECT_EQ(linesWith("SSL_accept,"), 1);

    EXPECT_EQ(conn_->receive(node_, 100), TNET_ERR_WOULDBLOCK);
    EXPECT_EQ(conn_->needs(), POLLIN);

    clientWrite("POST / HTTP/1.1\r\n");
    EXPECT_EQ(conn_->receive(node_, 1000), 17);
    EXPECT_EQ(nodeText(node_), "POST / HTTP/1.1\r\n");

    // A record larger than the room: the rest waits inside TLS, where poll
    // cannot see it.
    std::string body(100, 'b');
    clientWrite(body);
    tcore_datanode_reset(node_);
    // 100 bytes arrived but the room was 10. needs 0 with pending 1 tells the caller to call again
    // without polling.
    EXPECT_EQ(conn_->receive(node_, 10), 10);
    EXPECT_EQ(conn_->needs(), 0) << "stopped by the room, not by the TLS layer";
    EXPECT_EQ(conn_->pending(), 1);
    // A room of 0 takes nothing, so the result is WOULDBLOCK even with data pending.
    EXPECT_EQ(conn_->receive(node_, 0), TNET_ERR_WOULDBLOCK);
    EXPECT_EQ(conn_->receive(node_, 1000), 90);
    EXPECT_EQ(conn_->pending(), 0);
    EXPECT_EQ(nodeText(node_), body);

    // More than one read buffer, in several records: all of it in one call.
    std::string big(3 * TNET_TLS_READ_SIZE + 123, 'z');
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
    clientWrite(big);
    tcore_datanode_reset(node_);
    EXPECT_EQ(conn_->receive(node_, 1 << 20), static_cast<int>(big.size()));
    EXPECT_EQ(nodeText(node_), big);

    // Data then the close notification: the data, then closed.
    clientWrite("tail");
    SSL_shutdown(client_);
    tcore_datanode_reset(node_);
    // The data and the close notification come in one call, which returns 0 with the data
    // appended, as tnet_sock_recvAll does.
    EXPECT_EQ(conn_->receive(node_, 1000), 0);
    EXPECT_EQ(nodeText(node_), "tail");
    EXPECT_EQ(linesWith("failed"), 0);

    EXPECT_EQ(conn_->receive(nullptr, 10), TCORE_ERR_ARG);
    EXPECT_EQ(conn_->sendSome(nullptr, 1), TCORE_ERR_ARG);
    EXPECT_EQ(conn_->sendSome("x", 0), TCORE_ERR_ARG);
    EXPECT_EQ(tnet_tlstransport::accept(ctx_, -1), nullptr);
}

TEST_F(TlsPair, APeerThatJustClosesReadsAsClosed) {
    ASSERT_TRUE(handshake());
    // The client takes what the server sent (session tickets) first: a
    // socket closed with unread data is reset, which is a failure.
    char buf[64];
    EXPECT_LE(SSL_read(client_, buf, sizeof buf), 0);
    closeClientSocket();
    // A socket closed without a close notification reads as closed (0), and nothing logs a
    // failure.
    EXPECT_EQ(conn_->receive(node_, 1000), 0);
    EXPECT_EQ(linesWith("failed"), 0);
}

TEST_F(TlsPair, BytesThatAreNoTlsRecordFailTheRead) {
    ASSERT_TRUE(handshake());
    // An application-data record whose content cannot decrypt.
    const char bogus[] = "\x17\x03\x03\x00\x20" "0123456789abcdef0123456789abcdef";
    ASSERT_EQ(write(fds_[1], bogus, sizeof bogus - 1), static_cast<ssize_t>(sizeof bogus - 1));
    EXPECT_EQ(conn_->receive(node_, 1000), TNET_ERR_RECV);
    // The broken record is logged once with its result code, and the OpenSSL error queue is
    // emptied.
    EXPECT_EQ(linesWith("SSL_read failed 1 ("), 1);
    EXPECT_EQ(ERR_peek_error(), 0u);
    // Failed for good: no more reads, writes or close notification.
    EXPECT_EQ(conn_->receive(node_, 1000), TNET_ERR_RECV);
    EXPECT_EQ(conn_->sendSome("x", 1), TNET_ERR_SEND);
    // Still one line: a connection that has failed returns the error again without logging again.
    EXPECT_EQ(linesWith("SSL_read failed"), 1);
    char buf[256];
    while (read(fds_[1], buf, sizeof buf) > 0) {
    }  // the alert OpenSSL sent when the record failed
    conn_->endOutput();
    // After a failure endOutput only ends the stream; no TLS close notification comes before the
    // end.
    EXPECT_EQ(read(fds_[1], buf, sizeof buf), 0);  // the end of the stream, and no close notification before it
}

TEST_F(TlsPair, HandshakesThatCannotSucceedFail) {
    struct Case {
        const char *what;
        std::string bytes;  // sent instead of a client's hello
        bool closeAfter;
    } cases[] = {
        {"plain HTTP", "POST / HTTP/1.1\r\nContent-Length: 0\r\n\r\n", false},
        {"closed before any hello", "", true},
        {"closed in the middle of the hello", std::string("\x16\x03\x01\x02\x00\x01", 6), true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Re-running the fixture gives each case a fresh socket pair and server connection.
        // TearDown comes first because gtest already ran SetUp once.
        TearDown();
        SetUp();
        EXPECT_EQ(conn_->handshake(), 0);  // nothing from the peer yet
        EXPECT_EQ(conn_->needs(), POLLIN);
        if (!c.bytes.empty()) {
            ASSERT_EQ(write(fds_[1], c.bytes.data(), c.bytes.size()), static_cast<ssize_t>(c.bytes.size()));
        }
        if (c.closeAfter) closeClientSocket();
        EXPECT_EQ(conn_->handshake(), TNET_ERR_TLS_HANDSHAKE);
        // A failed handshake stays failed on the next call, and receive then reports
        // TNET_ERR_RECV. The failure is logged once, with no OpenSSL errors left queued.
        EXPECT_EQ(conn_->handshake(), TNET_ERR_TLS_HANDSHAKE);
        EXPECT_EQ(conn_->receive(node_, 100), TNET_ERR_RECV);
        EXPECT_EQ(linesWith("SSL_accept failed,"), 1);
        EXPECT_EQ(ERR_peek_error(), 0u);
    }
}

TEST_F(TlsPair, OldProtocolVersionsAreRefused) {
    struct Case {
        const char *what;
        int version;
    } cases[] = {{"TLS 1.0", TLS1_VERSION}, {"TLS 1.1", TLS1_1_VERSION}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        // Minimum and maximum are both the old version, so the client offers nothing else.
        makeClient(c.version, c.version);
        EXPECT_FALSE(handshake());
        EXPECT_EQ(linesWith("SSL_accept failed,"), 1);
    }
    for (int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
        TearDown();
        SetUp();
        makeClient(version, version);
        ASSERT_TRUE(handshake()) << version;
        // The client ends up on exactly the version it allowed, so the server accepts both 1.2 and
        // 1.3.
        EXPECT_EQ(SSL_version(client_), version);
    }
}

// Sending only takes what the connection takes now: a slow reader gets
// everything when the sender polls for what the TLS layer needs, and a
// reader that never reads leaves the rest with the sender, which does not
// wait for it.
TEST_F(TlsPair, SendSomeNeverWaitsAndDeliversEverythingToASlowReader) {
    ASSERT_TRUE(handshake());
    // 2 MiB that the client does not read yet, so the socket buffers fill and sendSome has to stop
    // short.
    std::string data(2 << 20, '\0');
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
    size_t sent = 0;
    int wouldBlock = 0;
    // The first phase ends at the first WOULDBLOCK, which shows sendSome returns instead of
    // waiting for room.
    while (sent < data.size() && wouldBlock == 0) {
        int n = conn_->sendSome(data.data() + sent, static_cast<int>(data.size() - sent));
        if (n == TNET_ERR_WOULDBLOCK) ++wouldBlock;
        else if (n > 0) sent += static_cast<size_t>(n);
        else FAIL() << n;
    }
    ASSERT_LT(sent, data.size()) << "the socket took 2 MiB unread";
    // After WOULDBLOCK, needs names the readiness to poll for before trying again.
    EXPECT_NE(conn_->needs(), 0);

    std::string got;
    std::thread reader([&] {
        // The reader thread makes the client socket blocking again so SSL_read waits for data. It
        // pauses about every 256 KiB to stay a slow reader.
        fcntl(fds_[1], F_SETFL, fcntl(fds_[1], F_GETFL) & ~O_NONBLOCK);
        char buf[4096];
        while (got.size() < data.size()) {
            int n = SSL_read(client_, buf, sizeof buf);
            if (n <= 0) break;
            got.append(buf, static_cast<size_t>(n));
            if (got.size() % (256 * 1024) < sizeof buf) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    while (sent < data.size()) {
        // Polls for what the TLS layer reported it needs, and for POLLOUT when it reports nothing.
        // A 10-second timeout fails the test.
        pollfd p{conn_->fd(), conn_->needs() ? conn_->needs() : short(POLLOUT), 0};
        ASSERT_GT(poll(&p, 1, 10000), 0);
        int n = conn_->sendSome(data.data() + sent, static_cast<int>(data.size() - sent));
        if (n == TNET_ERR_WOULDBLOCK) continue;
        ASSERT_GT(n, 0);
        sent += static_cast<size_t>(n);
    }
    reader.join();
    // Compared with EXPECT_TRUE so a mismatch does not print 2 MiB twice.
    EXPECT_TRUE(got == data);
}

// Opening, answer and goodbye as the server's connection does them:
// sendSome and endOutput deliver the answer and the close notification,
// drain takes what the client still sends.
TEST_F(TlsPair, OpensAnswersAndSaysGoodbye) {
    ASSERT_TRUE(handshake());
    EXPECT_EQ(conn_->fd(), fds_[0]);
    clientWrite("request");
    EXPECT_EQ(conn_->receive(node_, 100), 7);
    EXPECT_EQ(nodeText(node_), "request");
    EXPECT_EQ(conn_->sendSome("answer", 6), 6);
    conn_->endOutput();
    char buf[64];
    int n = 0;
    std::string got;
    // Up to 100 would-block results of the non-blocking client are tolerated. The loop stops at a
    // clean close notification or at a 0 return.
    for (int i = 0; i < 100 && (n = SSL_read(client_, buf, sizeof buf)) != 0;) {
        if (n > 0) got.append(buf, static_cast<size_t>(n));
        else if (SSL_get_error(client_, n) == SSL_ERROR_ZERO_RETURN) break;
        else ++i;
    }
    EXPECT_EQ(got, "answer");
    EXPECT_EQ(SSL_get_shutdown(client_) & SSL_RECEIVED_SHUTDOWN, SSL_RECEIVED_SHUTDOWN);
    // endOutput also shut down writing on the socket, so after the notification the raw stream
    // ends.
    EXPECT_EQ(read(fds_[1], buf, sizeof buf), 0);  // and the end of the stream after it
    SSL_shutdown(client_);
    // drain takes the client's own close notification (more than 0); once the client socket is
    // closed it returns 0.
    EXPECT_GT(conn_->drain(), 0);
    closeClientSocket();
    EXPECT_EQ(conn_->drain(), 0);
    conn_->close();
    // close gives up the descriptor and fd then reports -1.
    EXPECT_EQ(conn_->fd(), -1);
    EXPECT_EQ(linesWith("failed"), 0);
}

// An answering loop on the transport: every connection is advanced on poll
// readiness; a connection whose bytes contain a line feed gets
// "answer:<line>" and is closed.
class AnswerLoop {
public:
    explicit AnswerLoop(SSL_CTX *ctx) : ctx_(ctx) {
        // The listener is non-blocking so the accept loop in serve ends when the backlog is empty.
        // Binding port 0 lets the kernel choose the port read back below.
        listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof sa;
        if (bind(listenFd_, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 || listen(listenFd_, 16) != 0 ||
            getsockname(listenFd_, reinterpret_cast<sockaddr *>(&sa), &len) != 0)
            throw std::runtime_error("listen failed");
        port_ = ntohs(sa.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~AnswerLoop() {
        // serve checks stop_ at least every 50 ms of polling, so the join returns soon after.
        stop_ = true;
        thread_.join();
        close(listenFd_);
    }
    int port() const { return port_; }
    int answered() const { return answered_; }
    int handshakeFailures() const { return handshakeFailures_; }
    int handshaking() const { return handshaking_; }

private:
    struct Conn {
        std::unique_ptr<tnet_tlstransport> tls;
        tcore_datanode *node;
        bool open;  // through the handshake
    };

    // Advances one connection; false when it is done with.
    bool advance(Conn &c) {
        // Until open, the connection only advances its handshake. A negative result counts as a
        // failure and drops the connection; 0 keeps it waiting.
        if (!c.open) {
            int r = c.tls->handshake();
            if (r < 0) {
                ++handshakeFailures_;
                return false;
            }
            if (r == 0) return true;
            c.open = true;
        }
        int r = c.tls->receive(c.node, 1 << 16);
        if (r == TNET_ERR_WOULDBLOCK) return true;
        // 0 (closed) or any error other than WOULDBLOCK ends the connection without an answer.
        if (r <= 0) return false;
        // The whole node is searched each time, so a line split across records is answered once
        // its line feed arrives.
        std::string text = nodeText(c.node);
        size_t nl = text.find('\n');
        if (nl == std::string::npos) return true;
        std::string answer = "answer:" + text.substr(0, nl) + "\n";
        // A line this short goes in one write.
        if (c.tls->sendSome(answer.data(), static_cast<int>(answer.size())) == static_cast<int>(answer.size()))
            ++answered_;
        // The close notification is sent whether or not the answer went out whole, and the
        // connection is dropped either way.
        c.tls->endOutput();
        return false;
    }

    void serve() {
        std::vector<Conn> conns;
        while (!stop_) {
            std::vector<pollfd> fds(1 + conns.size());
            fds[0] = {listenFd_, POLLIN, 0};
            for (size_t i = 0; i < conns.size(); ++i)
                fds[i + 1] = {conns[i].tls->fd(), conns[i].tls->needs() ? conns[i].tls->needs() : short(POLLIN), 0};
            if (poll(fds.data(), fds.size(), 50) < 0) continue;
            std::vector<Conn> next;
            for (size_t i = 0; i < conns.size(); ++i) {
                Conn &c = conns[i];
                // A connection with no readiness and no bytes held inside TLS is carried over
                // without a step. pending covers data poll cannot see.
                if ((fds[i + 1].revents == 0 && !c.tls->pending()) || advance(c)) {
                    next.push_back(std::move(c));
                } else {
                    // The dropped Conn stays in conns. Its transport is destroyed with the old
                    // vector after the swap below.
                    tcore_datanode_free(c.node);
                }
            }
            if (fds[0].revents & POLLIN) {
                int sd;
                while ((sd = accept(listenFd_, nullptr, nullptr)) >= 0) {
                    // Each new connection gets one step at once, which starts its handshake. A
                    // null transport from accept is dropped with its node.
                    Conn c{tnet_tlstransport::accept(ctx_, sd), tcore_datanode_new(), false};
                    if (c.tls && advance(c)) {
                        next.push_back(std::move(c));
                    } else {
                        tcore_datanode_free(c.node);
                    }
                }
            }
            conns.swap(next);
            int inHandshake = 0;
            for (const Conn &c : conns) inHandshake += !c.open;
            // Published as an atomic, so a test thread can read how many connections are still
            // handshaking.
            handshaking_ = inHandshake;
        }
        // Only the nodes need freeing by hand; the transports go with the vector.
        for (Conn &c : conns) tcore_datanode_free(c.node);
    }

    SSL_CTX *ctx_;
    int listenFd_ = -1;
    int port_ = 0;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<int> answered_{0}, handshakeFailures_{0}, handshaking_{0};
};

class TlsClient : public Tls {
protected:
    void SetUp() override {
        Tls::SetUp();
        loop_ = std::make_unique<AnswerLoop>(ctx_);
    }
    void TearDown() override {
        loop_.reset();
        Tls::TearDown();
    }
    // Sends "hello" with s_client, which checks the certificate for
    // localhost against the test's own; returns what it printed.
    std::string sClient(const std::string &options, int *rc = nullptr) {
        std::string out;
        // "echo hello" supplies the line. timeout bounds a hung run, and the certificate is
        // checked as its own CA for the name localhost. -ign_eof keeps s_client reading for the
        // answer after its input ends.
        int r = run("echo hello | timeout 20 openssl s_client -connect 127.0.0.1:" + std::to_string(loop_->port()) +
                        " -servername localhost -verify_hostname localhost -verify_return_error -CAfile " +
                        cred_->path("cert.pem") + " -ign_eof " + options + " 2>&1",
                    &out);
        if (rc) *rc = r;
        return out;
    }
    std::unique_ptr<AnswerLoop> loop_;
};

TEST_F(TlsClient, Tls12And13AreAnswered) {
    for (const char *version : {"-tls1_2", "-tls1_3"}) {
        std::string out = sClient(version);
        EXPECT_NE(out.find("answer:hello"), std::string::npos) << version << "\n" << out;
        EXPECT_NE(out.find("Verify return code: 0 (ok)"), std::string::npos) << out;
        // version[6] is the digit after "-tls1_", so the text expected is TLSv1.2 or TLSv1.3.
        std::string protocol = std::string("TLSv1.") + version[6];
        EXPECT_NE(out.find("New, " + protocol), std::string::npos) << out;
    }
    // One answer per version.
    EXPECT_EQ(loop_->answered(), 2);
}

TEST_F(TlsClient, OldProtocolsAreRefused) {
    // The client is allowed to go that low; our side must refuse.
    for (const char *version : {"-tls1_1", "-tls1"}) {
        int rc = 0;
        // Security level 0 lets s_client offer the old version, so the refusal comes from the
        // server's side. Each refusal counts once in handshakeFailures.
        std::string out = sClient(std::string(version) + " -cipher DEFAULT@SECLEVEL=0", &rc);
        EXPECT_NE(rc, 0) << out;
        EXPECT_NE(out.find("alert protocol version"), std::string::npos) << version << "\n" << out;
        EXPECT_EQ(out.find("answer:"), std::string::npos);
    }
    EXPECT_EQ(loop_->answered(), 0);
    EXPECT_EQ(loop_->handshakeFailures(), 2);
}

TEST_F(TlsClient, ASecondConnectionResumesTheSession) {
    sealdesk_test::TempDir dir;
    for (const char *version : {"-tls1_2", "-tls1_3"}) {
        // A separate session file per version, so a 1.3 run cannot resume the 1.2 session.
        std::string session = dir.str() + "/session" + version;
        std::string first = sClient(std::string(version) + " -sess_out " + session);
        EXPECT_NE(first.find("New, TLSv1."), std::string::npos) << first;
        std::string second = sClient(std::string(version) + " -sess_in " + session);
        // "Reused" on the second run shows the server accepted the session saved by the first.
        EXPECT_NE(second.find("Reused, TLSv1."), std::string::npos) << version << "\n" << second;
        EXPECT_NE(second.find("answer:hello"), std::string::npos) << second;
    }
}

TEST_F(TlsClient, ASilentClientDoesNotHoldOthers) {
    struct Case {
        const char *what;
        std::string sends;
    } cases[] = {
        {"connects and says nothing", ""},
        {"stops inside its hello", std::string("\x16\x03\x01\x02\x00\x01\x00", 7)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // A raw TCP client that the loop accepts and then leaves in its handshake: it sends
        // nothing, or only the given bytes.
        int silent = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sa.sin_port = htons(static_cast<uint16_t>(loop_->port()));
        ASSERT_EQ(connect(silent, reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0);
        if (!c.sends.empty()) {
            ASSERT_EQ(write(silent, c.sends.data(), c.sends.size()), static_cast<ssize_t>(c.sends.size()));
        }

        int before = loop_->answered();
        auto start = std::chrono::steady_clock::now();
        std::string out = sClient("");
        auto took = std::chrono::steady_clock::now() - start;
        EXPECT_NE(out.find("answer:hello"), std::string::npos) << out;
        // Five seconds is far below s_client's 20-second timeout, so the answer cannot have waited
        // for the silent client.
        EXPECT_LT(took, std::chrono::seconds(5));
        EXPECT_EQ(loop_->answered(), before + 1);
        // Only the silent connection is still handshaking. The next case expects 1 again, so after
        // this close the loop must drop it.
        EXPECT_EQ(loop_->handshaking(), 1);  // the silent one is still waiting in its handshake
        close(silent);
    }
}

}  // namespace
