/*
 * Serves HTTPS from the user's server credential. prepare builds the TLS context, and listening
 * checks the browsers' trust once and repairs it if needed. accept logs a trust status cached for
 * up to TII_TRUST_RECHECK_S seconds and then wraps each connection in TLS. TiiChooseTransport
 * decides at start between this transport and plain HTTP.
 */
#include "zebctl_https.h"

#include "tnet_tls.h"
#include "topl_p12.h"
#include "topl_servercred.h"
#include "zeb_acx_log.h"
#include "zebctl_credential.h"
#include "zebctl_trust.h"

#include <cstring>
#include <unistd.h>

TiiHttpsTransport::~TiiHttpsTransport() { SSL_CTX_free(ctx_); }

int TiiHttpsTransport::prepare(const char **failure) {
    zeb_acx_log_info("start,");
    PKCS12 *p12 = topl_p12_load();
    topl_keystore *cred = p12 ? topl_p12_toCredential(p12) : nullptr;
    // The PKCS12 container is freed right after conversion; a credential lacking either the key or
    // the certificate cannot start the server.
    PKCS12_free(p12);
    if (!cred || !cred->pKey || !cred->pCert) {
        topl_keystore_free(cred);
        *failure = TII_HTTPS_FAIL_CREDENTIAL;
        return -1;
    }
    // The context keeps references of its own; this copy of the private
    // key goes at once.
    ctx_ = tnet_tlsctx_new(cred->pCert, cred->pKey, failure);
    topl_keystore_free(cred);
    return ctx_ ? 0 : -1;
}

void TiiHttpsTransport::startFailed(const char *message) {
    if (!message) return;
    if (strcmp(message, TNET_TLS_FAIL_CTX) == 0) {
        zeb_acx_log_error("SSL_CTX fail,Unable to start servicee.");
    } else {
        zeb_acx_log_error("%s.", message);
    }
}

void TiiHttpsTransport::listening(int listenSd) {
    listenSd_ = listenSd;
    zeb_acx_log_info("listen_sd:%d,", listenSd);
    trustStatus_ = TiiFileConfigCheck();
    trustCheckedAt_ = std::chrono::steady_clock::now();
    zeb_acx_log_info("TiiFileConfigCheck:%d,", trustStatus_);
    if (trustStatus_ == TII_BROWSERS_MISSING) TiiFileConfigRepair();
}

std::unique_ptr<tnet_transport> TiiHttpsTransport::accept(int sd) {
    // The trust status is refreshed only while a log is open, because it feeds nothing but that
    // log line. With the 60-second interval, a connection 30 s after the last check reuses the
    // status, and one at 61 s checks again.
    if (zeb_acx_log_currentName()) {
        auto now = std::chrono::steady_clock::now();
        if (now - trustCheckedAt_ >= std::chrono::seconds(TII_TRUST_RECHECK_S)) {
            trustStatus_ = TiiFileConfigCheck();
            trustCheckedAt_ = now;
        }
        zeb_acx_log_info("TiiFileConfigCheck:%d,", trustStatus_);
    }
    zeb_acx_log_info("listen_sd:%d,", listenSd_);
    zeb_acx_log_info("sd:%d,", sd);
    return tnet_tlstransport::accept(ctx_, sd);  // closes sd itself on failure ("SSL_new failed,")
}

void TiiHttpsTransport::acceptFailed() { zeb_acx_log_info("sd <= 0,"); }

std::unique_ptr<TiiServerTransport> TiiChooseTransport(bool forcePlain, std::string *why) {
    if (why) why->clear();
    if (forcePlain) return std::make_unique<TiiPlainTransport>();
    int rc = topl_servercred_ensure();
    if (rc < 0) {
        if (why) {
            *why = "no server credential could be made in " + topl_servercred_dir() + " (" + std::to_string(rc) +
                   "): serving plain HTTP";
        }
        return std::make_unique<TiiPlainTransport>();
    }
    // This check runs only after the credential has been ensured: a credential that exists but
    // fails TiiServerCertCheck still falls back to plain HTTP.
    if (TiiServerCertCheck() != 1) {
        if (why) *why = "the server credential in " + topl_servercred_dir() + " cannot be used: serving plain HTTP";
        return std::make_unique<TiiPlainTransport>();
    }
    return std::make_unique<TiiHttpsTransport>();
}
