#include "zebctl_session.h"

#include "tcore_errors.h"
#include "zeb_acx_ui.h"
#include "zebctl_errors.h"

#include <cstdlib>
#include <cstring>
#include <utility>

TiiSession::TiiSession() : ui_(&zeb_acx_ui_none()) {}

TiiSession::~TiiSession() {
    releaseSelection();
    releaseRequestResults();
}

int TiiSessionSetText(char *field, size_t size, const char *text) {
    if (!field || !text || size == 0) return TII_ERR_ARG;
    size_t n = strlen(text);
    if (n >= size) {
        memset(field, 0, size);
        return TCORE_ERR_BUFFER_SMALL;
    }
    memset(field, 0, size);
    memcpy(field, text, n);
    return static_cast<int>(n);
}

void TiiSession::select(zeb_acx_certinfo *cert, TiiCertRelease release) {
    releaseSelection();
    if (!cert) return;
    selected_ = cert;
    release_ = std::move(release);
}

void TiiSession::releaseSelection() {
    zeb_acx_certinfo *cert = selected_;
    TiiCertRelease release = std::move(release_);
    // Forget it first: a release function that fails half-way must not
    // leave a dangling selection behind.
    selected_ = nullptr;
    release_ = nullptr;
    if (cert && release) release(cert);
}

static void freeText(char **p) {
    free(*p);
    *p = nullptr;
}

void TiiSession::releaseRequestResults() {
    freeText(&signData);
    signDataLen = 0;
    freeText(&p7oriData);
    freeText(&p7B64oriData);
    freeText(&cspList);
}

void TiiSession::clearResults() {
    releaseSelection();
    releaseRequestResults();
    memset(signCert, 0, sizeof signCert);
    signCertLen = 0;
    memset(certDn, 0, sizeof certDn);
    memset(certSn, 0, sizeof certSn);
    memset(certRdn, 0, sizeof certRdn);
    memset(hashData, 0, sizeof hashData);
    memset(certData, 0, sizeof certData);
    memset(validFrom, 0, sizeof validFrom);
    memset(validTo, 0, sizeof validTo);
}
