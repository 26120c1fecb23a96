#include "zebctl_session.h"

#include "tcore_errors.h"
#include "zeb_acx_ui.h"
#include "zebctl_errors.h"
#include "zebctl_site.h"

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

// The table's key of an origin: the normalised origin, or one key for
// every malformed value (it cannot be an origin: no scheme has a blank).
static std::string siteKey(const std::string &origin) {
    std::string site;
    if (TiiSiteNormalize(origin, &site) == TII_SITE_MALFORMED) return "malformed origin";
    return site;
}

TiiSessions::TiiSessions(size_t capacity) : capacity_(capacity > 0 ? capacity : 1) {}

// Site sessions go first: they hold the local session's state.
TiiSessions::~TiiSessions() { sites_.clear(); }

TiiSession &TiiSessions::pick(bool hasOrigin, const std::string &origin) {
    if (!hasOrigin) return local_;
    std::string key = siteKey(origin);
    auto it = sites_.begin();
    while (it != sites_.end() && it->first != key) ++it;
    if (it != sites_.end()) {
        sites_.splice(sites_.begin(), sites_, it);
    } else {
        // The one used the longest ago makes room; its destructor releases
        // its selection and frees its results.
        if (sites_.size() >= capacity_) sites_.pop_back();
        sites_.emplace_front(std::move(key), std::make_unique<TiiSession>());
    }
    TiiSession &s = *sites_.front().second;
    s.shareProcessState(local_);
    return s;
}

size_t TiiSessions::siteCount() const { return sites_.size(); }

bool TiiSessions::holds(const std::string &origin) const {
    std::string key = siteKey(origin);
    for (const Site &site : sites_) {
        if (site.first == key) return true;
    }
    return false;
}

void TiiSessions::releaseAll() {
    sites_.clear();
    local_.clearResults();
    local_.releaseRequestResults();
}
