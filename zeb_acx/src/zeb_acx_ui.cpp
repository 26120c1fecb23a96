/*
 * Makes the user-interface contract hold whatever an implementation answers. Each public member
 * calls one protected virtual and turns an out-of-range index, a bad PIN, an empty path or an
 * unknown consent answer into ZEB_ACX_UI_CANCELLED. NoUi, reached through zeb_acx_ui_none,
 * declines every question and writes what it would show to the log and stderr.
 */
#include "zeb_acx_ui.h"

#include "zeb_acx_log.h"

#include <openssl/crypto.h>

#include <cstdio>
#include <cstring>

int zeb_acx_ui::chooseCertificate(const std::vector<std::string> &lines) {
    if (lines.empty()) return ZEB_ACX_UI_CANCELLED;  // nothing to choose from: only Cancel remains
    int index = askCertificate(lines);
    // An answer of 5 for three lines, or any negative value, counts as a cancel.
    if (index < 0 || static_cast<size_t>(index) >= lines.size()) return ZEB_ACX_UI_CANCELLED;
    return index;
}

int zeb_acx_ui::enterPin(int remainingTries, char (&pin)[ZEB_ACX_UI_PIN_SIZE]) {
    // Wiped before asking, so the implementation starts from zeros and a refusal returns zeros.
    OPENSSL_cleanse(pin, sizeof pin);
    if (remainingTries == 0) {
        tellLocked();
        return ZEB_ACX_UI_CANCELLED;
    }
    int rc = askPin(remainingTries, pin);
    size_t len = strnlen(pin, sizeof pin);
    // A PIN that fills the buffer without its NUL, or one whose length the
    // implementation misreports, is not trusted with a token.
    if (rc <= 0 || len == 0 || len == sizeof pin || static_cast<size_t>(rc) != len) {
        OPENSSL_cleanse(pin, sizeof pin);
        return ZEB_ACX_UI_CANCELLED;
    }
    return rc;
}

int zeb_acx_ui::chooseFile(std::string &path, const std::string &site) {
    path.clear();
    int rc = askFile(path, site);
    if (rc != 0 || path.empty()) {
        path.clear();
        return ZEB_ACX_UI_CANCELLED;
    }
    return 0;
}

void zeb_acx_ui::showMessage(const char *text) {
    if (text) tell(text);
}

std::string zeb_acx_ui_siteWhatText(unsigned what) {
    std::string text;
    if (what & ZEB_ACX_UI_SITE_CERTS) text = "certificates";
    // 3 gives "certificates+files", 2 alone "files".
    if (what & ZEB_ACX_UI_SITE_FILES) text += text.empty() ? "files" : "+files";
    return text;
}

int zeb_acx_ui::askSite(const std::string &site, unsigned what, bool mayRemember) {
    // Unknown bits are dropped; a request of only bit 4 leaves nothing and is cancelled without
    // asking.
    what &= ZEB_ACX_UI_SITE_CERTS | ZEB_ACX_UI_SITE_FILES;
    if (!what) return ZEB_ACX_UI_CANCELLED;  // nothing to ask about
    int answer = askSiteConsent(site, what, mayRemember);
    switch (answer) {
    // An "always" that was not offered is weakened to once rather than refused.
    case ZEB_ACX_UI_SITE_ALWAYS: return mayRemember ? answer : ZEB_ACX_UI_SITE_ONCE;
    case ZEB_ACX_UI_SITE_ONCE:
    case ZEB_ACX_UI_SITE_DENY: return answer;
    default: return ZEB_ACX_UI_CANCELLED;
    }
}

namespace {

// Nobody to ask: every question is declined, and the reason is written
// where a headless server's user looks (its log and its terminal).
class NoUi final : public zeb_acx_ui {
protected:
    int askCertificate(const std::vector<std::string> &lines) override {
        zeb_acx_log_info("no user interface: choice among %zu certificates cancelled", lines.size());
        return ZEB_ACX_UI_CANCELLED;
    }
    int askPin(int, char *) override {
        zeb_acx_log_info("no user interface: PIN entry cancelled");
        return ZEB_ACX_UI_CANCELLED;
    }
    void tellLocked() override { tell("The key is locked."); }
    int askFile(std::string &, const std::string &) override {
        zeb_acx_log_info("no user interface: file choice cancelled");
        return ZEB_ACX_UI_CANCELLED;
    }
    void tell(const char *text) override {
        zeb_acx_log_error("%s", text);
        fprintf(stderr, "%s\n", text);
    }
    int askSiteConsent(const std::string &site, unsigned, bool) override {
        zeb_acx_log_info("no user interface: permission for site %s cancelled", site.c_str());
        return ZEB_ACX_UI_CANCELLED;
    }
};

}  // namespace

zeb_acx_ui &zeb_acx_ui_none(void) {
    // Built on the first call and kept until the process ends; NoUi holds no state, so every
    // caller shares it.
    static NoUi none;
    return none;
}
