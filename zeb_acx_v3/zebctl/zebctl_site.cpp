/*
 * Decides, request by request, whether a web origin may use certificates or read files, and keeps
 * the site lists this relies on in the registry. TiiSiteNormalize gives every origin the single
 * form that all lookups compare: the administrator's HKLM lists (readList through splitList), the
 * user's HKCU DWORD values, and the session's map of sites denied while it runs. TiiSiteConsent
 * consults these in a fixed order, then asks through the session's interface, logging each result
 * with logDecision. The command-line functions print and delete the same registry data.
 */
#include "zebctl_site.h"

#include "plat_registry.h"
#include "zeb_acx_log.h"
#include "zeb_acx_ui.h"
#include "zebctl_errors.h"
#include "zebctl_session.h"

#include <algorithm>
#include <cstring>

namespace reg = plat::reg;

namespace {

// Masks stored and requested bits alike, so stray bits in a registry DWORD or a caller's request
// never take part in a comparison.
const unsigned kAllWhat = ZEB_ACX_UI_SITE_CERTS | ZEB_ACX_UI_SITE_FILES;

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool isHostChar(char c) { return isAlpha(c) || isDigit(c) || c == '-' || c == '.' || c == '_' || c == '~'; }

// The host at the start of `s` (a name, or an IPv6 address in brackets),
// in lower case; its length in *used. False when there is none.
bool takeHost(const std::string &s, size_t from, std::string *host, size_t *used) {
    size_t i = from;
    if (i < s.size() && s[i] == '[') {
        for (i++; i < s.size() && (isHex(s[i]) || s[i] == ':' || s[i] == '.'); i++) {
        }
        // i == from + 1 rejects "[]". The brackets are kept in *host and counted in *used, so
        // "[::1]:8443" gives host "[::1]" and used 5.
        if (i >= s.size() || s[i] != ']' || i == from + 1) return false;
        i++;
    } else {
        while (i < s.size() && isHostChar(s[i])) i++;
        // A plain host stops at the first byte isHostChar rejects, such as the ':' before a port.
        // The caller checks what follows.
        if (i == from) return false;
    }
    host->clear();
    for (size_t k = from; k < i; k++) host->push_back(lower(s[k]));
    *used = i - from;
    return true;
}

// Splits an administrator's text value into its entries.
std::vector<std::string> splitList(const reg::Value &v) {
    std::string text;
    if (v.type == reg::MultiString) {
        // REG_MULTI_SZ data holds NUL-separated strings. Each NUL, including the closing ones,
        // becomes a blank, so the separators below split the strings and drop the trailing blanks.
        for (uint8_t b : v.data) text.push_back(b ? static_cast<char>(b) : ' ');
    } else {
        text = v.asText();
    }
    std::vector<std::string> entries;
    std::string cur;
    for (char c : text) {
        // Consecutive separators yield no empty entries, since cur is pushed only when it holds
        // something.
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == ',' || c == ';') {
            if (!cur.empty()) entries.push_back(cur);
            cur.clear();
        } else {
            cur.push_back(c);
        }
    }
    if (!cur.empty()) entries.push_back(cur);
    return entries;
}

TiiSiteList readList(const char *valueName, std::vector<std::string> *problems) {
    TiiSiteList list;
    reg::Value v;
    // A missing key or value, or any read error, gives an empty list with nothing reported.
    if (reg::getValue(reg::LocalMachine, TII_SITE_ADMIN_KEY, valueName, &v) != reg::PLAT_REG_OK) return list;
    if (v.type != reg::String && v.type != reg::ExpandString && v.type != reg::MultiString) {
        if (problems) problems->push_back(std::string(valueName) + " is not text: ignored");
        return list;
    }
    std::vector<std::string> entries = splitList(v);
    // "*" means every site only as the sole entry. In "a.example *" the "*" is skipped and
    // reported. "null" normalises as opaque, so it is skipped as "not an origin".
    if (entries.size() == 1 && entries[0] == "*") {
        list.all = true;
        return list;
    }
    for (const std::string &e : entries) {
        std::string site;
        if (TiiSiteNormalize(e, &site) == TII_SITE_NAMED) {
            list.sites.push_back(site);
        } else if (problems) {
            problems->push_back(std::string(valueName) + ": \"" + TiiSiteDisplay(e) +
                                (e == "*" ? "\" only counts as the whole value: skipped"
                                          : "\" is not an origin: skipped"));
        }
    }
    return list;
}

void logDecision(bool allowed, const std::string &shown, unsigned what, const char *method, const char *why) {
    std::string asked = zeb_acx_ui_siteWhatText(what);
    if (allowed) {
        zeb_acx_log_info("site %s: %s for %s allowed (%s)\n", shown.c_str(), asked.c_str(), method, why);
    } else {
        zeb_acx_log_error("site %s: %s for %s refused (%s)\n", shown.c_str(), asked.c_str(), method, why);
    }
}

}  // namespace

int TiiSiteNormalize(const std::string &origin, std::string *site) {
    site->clear();
    // Tested before the length and first-letter checks. This is the only input that yields
    // TII_SITE_OPAQUE.
    if (origin == "null") {
        *site = "null";
        return TII_SITE_OPAQUE;
    }
    if (origin.empty() || origin.size() > TII_SITE_MAX_ORIGIN || !isAlpha(origin[0])) return TII_SITE_MALFORMED;

    size_t i = 0;
    std::string scheme;
    while (i < origin.size() && (isAlpha(origin[i]) || isDigit(origin[i]) || origin[i] == '+' ||
                                 origin[i] == '-' || origin[i] == '.')) {
        scheme.push_back(lower(origin[i]));
        i++;
    }
    // Also fails when the scheme runs to the end of the text, because compare then sees fewer than
    // three bytes.
    if (origin.compare(i, 3, "://") != 0) return TII_SITE_MALFORMED;
    i += 3;

    std::string host;
    size_t used = 0;
    if (!takeHost(origin, i, &host, &used)) return TII_SITE_MALFORMED;
    i += used;

    long port = -1;
    if (i < origin.size() && origin[i] == ':') {
        size_t start = ++i;
        port = 0;
        while (i < origin.size() && isDigit(origin[i]) && i - start < 5) port = port * 10 + (origin[i++] - '0');
        if (i == start || port < 1 || port > 65535) return TII_SITE_MALFORMED;
    }
    if (i != origin.size()) return TII_SITE_MALFORMED;

    if ((scheme == "http" && port == 80) || (scheme == "https" && port == 443)) port = -1;
    *site = scheme + "://" + host;
    if (port > 0) {
        *site += ':';
        *site += std::to_string(port);
    }
    return TII_SITE_NAMED;
}

bool TiiSiteList::contains(const std::string &site) const {
    return all || std::find(sites.begin(), sites.end(), site) != sites.end();
}

TiiSitePolicy TiiSiteAdminPolicy(std::vector<std::string> *problems) {
    TiiSitePolicy p;
    p.allowed = readList(TII_SITE_ALLOWED_VALUE, problems);
    p.blocked = readList(TII_SITE_BLOCKED_VALUE, problems);
    return p;
}

std::vector<TiiRememberedSite> TiiSitesRemembered(void) {
    std::vector<TiiRememberedSite> out;
    std::vector<reg::Value> values;
    if (reg::listValues(reg::CurrentUser, TII_SITE_USER_KEY, &values) != reg::PLAT_REG_OK) return out;
    for (const reg::Value &v : values) {
        if (v.type != reg::Dword || v.name.empty()) continue;
        // A DWORD whose bits all fall outside kAllWhat counts as nothing remembered and is left
        // out.
        unsigned what = v.asDword() & kAllWhat;
        if (what) out.push_back({v.name, what});
    }
    return out;
}

unsigned TiiSiteRememberedFor(const std::string &site) {
    reg::Value v;
    if (reg::getValue(reg::CurrentUser, TII_SITE_USER_KEY, site, &v) != reg::PLAT_REG_OK) return 0;
    return v.type == reg::Dword ? (v.asDword() & kAllWhat) : 0;
}

int TiiSiteRemember(const std::string &site, unsigned what) {
    // Takes the union with what is already stored, so remembering file access keeps earlier
    // certificate access.
    unsigned all = (TiiSiteRememberedFor(site) | what) & kAllWhat;
    return reg::setValue(reg::CurrentUser, TII_SITE_USER_KEY, reg::Value::dword(site, all));
}

int TiiSiteForget(const std::string &origin) {
    std::string site;
    if (TiiSiteNormalize(origin, &site) != TII_SITE_NAMED) return TII_SITE_MALFORMED;
    int rc = reg::deleteValue(reg::CurrentUser, TII_SITE_USER_KEY, site);
    if (rc == reg::PLAT_REG_OK) return 1;
    // A missing key or value means the site was not remembered. Other registry errors are returned
    // as they are.
    if (rc == reg::PLAT_REG_NO_KEY || rc == reg::PLAT_REG_NO_VALUE) return 0;
    return rc;
}

int TiiSiteConsent(TiiSession &s, unsigned what, const char *method) {
    what &= kAllWhat;
    // No Origin, or no known bit asked for, is allowed without a log line.
    if (!s.hasOrigin() || !what) return 0;
    if (!method) method = "?";

    std::string site;
    int kind = TiiSiteNormalize(s.origin(), &site);
    if (kind == TII_SITE_MALFORMED) {
        // The raw Origin goes through TiiSiteDisplay, so odd bytes are escaped in the log.
        logDecision(false, TiiSiteDisplay(s.origin()), what, method, "not an origin");
        return TII_ERR_SITE_REFUSED;
    }
    std::string shown = TiiSiteDisplay(site);

    // The lists are re-read on every call, so a registry change applies to the next request.
    TiiSitePolicy policy = TiiSiteAdminPolicy();
    // Blocked is checked first. A site in both lists is refused, and blocked "*" refuses even
    // sites the allowed list names.
    if (policy.blocked.contains(site)) {
        logDecision(false, shown, what, method, "blocked by the administrator");
        return TII_ERR_SITE_REFUSED;
    }
    if (policy.allowed.contains(site)) {
        logDecision(true, shown, what, method, "allowed by the administrator");
        return 0;
    }
    // The user's memory applies only to named origins and must cover every bit asked. With only
    // certificates remembered, a request for certificates and files goes on to the next rules.
    if (kind == TII_SITE_NAMED && (TiiSiteRememberedFor(site) & what) == what) {
        logDecision(true, shown, what, method, "always allowed by the user");
        return 0;
    }
    auto denied = s.deniedSites().find(site);
    // Any overlap refuses. After files were denied, certificates plus files is refused, while
    // certificates alone is asked again.
    if (denied != s.deniedSites().end() && (denied->second & what)) {
        logDecision(false, shown, what, method, "denied by the user earlier");
        return TII_ERR_SITE_REFUSED;
    }

    // The third argument passes whether the site is a named origin rather than "null".
    switch (s.ui().askSite(shown, what, kind == TII_SITE_NAMED)) {
    case ZEB_ACX_UI_SITE_ALWAYS: {
        int rc = TiiSiteRemember(site, what);
        // A failed write still allows this request. Only the log records the failure.
        if (rc != 0) zeb_acx_log_error("site %s cannot be remembered (registry error %d)\n", shown.c_str(), rc);
        logDecision(true, shown, what, method, "the user allows it always");
        return 0;
    }
    case ZEB_ACX_UI_SITE_ONCE:
        logDecision(true, shown, what, method, "the user allows it this time");
        return 0;
    case ZEB_ACX_UI_SITE_DENY:
        // Keyed by the normalised site and OR-ed into earlier denials. The map is what the check
        // above reads.
        s.deniedSites()[site] |= what;
        logDecision(false, shown, what, method, "denied by the user");
        return TII_ERR_SITE_REFUSED;
    // Any other answer refuses this request without storing a denial.
    default:
        logDecision(false, shown, what, method, "the question was not answered");
        return TII_ERR_SITE_REFUSED;
    }
}

static void printList(FILE *out, const char *name, const TiiSiteList &list) {
    fprintf(out, "  %s:", name);
    if (list.all) fprintf(out, " * (every site)");
    for (const std::string &site : list.sites) fprintf(out, " %s", site.c_str());
    // "(none)" appears only when the list neither is "*" nor names a site.
    if (!list.all && list.sites.empty()) fprintf(out, " (none)");
    fprintf(out, "\n");
}

int TiiSitesCommand(FILE *out) {
    std::vector<TiiRememberedSite> sites = TiiSitesRemembered();
    fprintf(out, "Sites you allowed always (HKEY_CURRENT_USER\\%s):\n", TII_SITE_USER_KEY);
    if (sites.empty()) fprintf(out, "  (none)\n");
    for (const TiiRememberedSite &r : sites)
        fprintf(out, "  %s  %s\n", TiiSiteDisplay(r.site).c_str(), zeb_acx_ui_siteWhatText(r.what).c_str());

    std::vector<std::string> problems;
    TiiSitePolicy policy = TiiSiteAdminPolicy(&problems);
    fprintf(out, "Set by the administrator (HKEY_LOCAL_MACHINE\\%s):\n", TII_SITE_ADMIN_KEY);
    printList(out, "allowed", policy.allowed);
    printList(out, "blocked", policy.blocked);
    for (const std::string &p : problems) fprintf(out, "  note: %s\n", p.c_str());
    return 0;
}

int TiiForgetSiteCommand(const char *origin, FILE *out, FILE *err) {
    // A null argument becomes empty text, which normalises as malformed and exits with 2.
    std::string text = origin ? origin : "", site;
    if (TiiSiteNormalize(text, &site) != TII_SITE_NAMED) {
        fprintf(err, "\"%s\" is not a site's origin (scheme://host[:port])\n", TiiSiteDisplay(text).c_str());
        return 2;
    }
    int rc = TiiSiteForget(site);
    // TiiSiteForget returns 1 when it deleted the value and 0 when nothing was stored. Those map
    // to exit codes 0 and 1 below.
    if (rc < 0) {
        fprintf(err, "the registry cannot be written (error %d)\n", rc);
        return 2;
    }
    if (rc == 0) {
        fprintf(out, "%s was not remembered\n", site.c_str());
        return 1;
    }
    fprintf(out, "%s forgotten: it will be asked again\n", site.c_str());
    return 0;
}
