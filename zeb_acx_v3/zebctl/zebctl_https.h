// HTTPS: the server credential behind a TLS context as one kind of
// connection of the request server, and the choice between HTTPS and plain
// HTTP that the program (headless or the desktop) makes at start.
#pragma once
#include "zebctl_server.h"

#include <chrono>
#include <memory>
#include <openssl/ssl.h>
#include <string>

// Start-up failure when the credential cannot be loaded.
#define TII_HTTPS_FAIL_CREDENTIAL "CertficateLoading fail,Unable to start service"

// How long the browsers' trust status logged before every connection may be
// reused before it is checked again.
#define TII_TRUST_RECHECK_S 60

// TLS over the user's server credential (topl_servercred.h): TLS 1.2 and
// 1.3, resumption by tickets, no client certificate (tnet_tls.h).
//
// Log lines: "start," when it prepares; a start-up failure with a full stop
// appended ("bind fail,Unable to start service."; the context's failure as
// "SSL_CTX fail,Unable to start servicee."); "listen_sd:%d," and
// "TiiFileConfigCheck:%d," once listening; and before each connection
// "TiiFileConfigCheck:%d," (while the log is on), "listen_sd:%d," and
// "sd:%d," ("sd <= 0," when accept fails). The connection's own lines are
// TiiConnection's and the transport's (tnet_tls.h).
//
// Once listening it checks the browsers' trust in the root
// (TiiFileConfigCheck) and repairs it without asking when something can
// be repaired (-4001), before the first connection is served.
class TiiHttpsTransport final : public TiiServerTransport {
public:
    TiiHttpsTransport() = default;
    ~TiiHttpsTransport() override;
    TiiHttpsTransport(const TiiHttpsTransport &) = delete;
    TiiHttpsTransport &operator=(const TiiHttpsTransport &) = delete;

    const char *scheme() const override { return "https"; }
    // Chunked bodies end requests and are de-chunked; every step is logged.
    TiiFraming framing() const override { return TiiFraming{true, true}; }
    // Loads the credential and makes the TLS context; the key is freed as
    // soon as the context holds it.
    int prepare(const char **failure) override;
    void listening(int listenSd) override;
    void startFailed(const char *message) override;
    std::unique_ptr<tnet_transport> accept(int sd) override;
    void acceptFailed() override;

private:
    SSL_CTX *ctx_ = nullptr;
    int listenSd_ = -1;
    // The last trust status and when it was taken. Checking runs the NSS
    // tools for every database, far too slow to repeat for each connection
    // when the result only goes to the log.
    int trustStatus_ = 0;
    std::chrono::steady_clock::time_point trustCheckedAt_{};
};

// What the program serves: plain HTTP when `forcePlain`; otherwise it makes
// or keeps the user's server credential (topl_servercred_ensure) and
// serves HTTPS when TiiServerCertCheck passes, plain HTTP when not. When it
// falls back to plain HTTP without being asked to, `why` (may be null)
// gets a sentence saying so for the user; otherwise it is emptied.
std::unique_ptr<TiiServerTransport> TiiChooseTransport(bool forcePlain, std::string *why = nullptr);
