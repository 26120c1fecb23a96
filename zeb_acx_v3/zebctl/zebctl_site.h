// Which web sites may use the user's certificates or read files by path.
//
// A web page's requests carry the page's origin in their Origin header
// ("https://shop.example", scheme, host and port); requests without one
// come from programs on this machine and are served as they always were.
// API methods that use a private key or read a file the page names need
// the site's permission (the dispatcher's row flags say which); every other
// method does not.
//
// How a request from a site is decided, first rule that applies:
//  1. an Origin that is not a well-formed origin: refused;
//  2. blocked by the administrator (HKLM, TII_SITE_BLOCKED_VALUE): refused;
//  3. allowed by the administrator (HKLM, TII_SITE_ALLOWED_VALUE): allowed;
//  4. remembered by the user for everything the request needs (HKCU,
//     TII_SITE_USER_KEY): allowed;
//  5. denied by the user earlier while this process runs: refused;
//  6. otherwise the user is asked (zeb_acx_ui::askSite): "always" is
//     remembered in HKCU and allows, "this time" allows this request,
//     "deny" refuses and is remembered until the process ends, a question
//     closed without an answer (or nobody to ask) refuses this request.
// Every decision is logged with the site (escaped, TiiSiteDisplay) and the
// method. The registry is read at every decision, so a site forgotten on
// the command line is asked again by the running server.
//
// The administrator's values are text (REG_SZ, REG_EXPAND_SZ) or
// multi-string (REG_MULTI_SZ) lists of origins separated by blanks, commas
// or semicolons, compared after normalisation (exact scheme, host and
// port). "*" as the whole value stands for every site: allowed "*" means
// nobody is asked (the behaviour without this check), blocked "*" refuses
// every site. Entries that are not origins are skipped and reported.
//
// "null" is the origin of pages without an address of their own (a local
// file, a sandboxed frame); as it stands for many pages at once, it can be
// allowed this time but never remembered, and the administrator's lists
// name it only through "*".
#pragma once
#include <cstdio>
#include <string>
#include <vector>

class TiiSession;

// Registry: HKEY_CURRENT_USER key of the remembered sites, one DWORD value
// per site (name: the normalised origin; data: ZEB_ACX_UI_SITE_* bits the
// user allowed always).
#define TII_SITE_USER_KEY "SOFTWARE\\TARN_II\\Sites"
// HKEY_LOCAL_MACHINE key of the administrator's lists and their values.
#define TII_SITE_ADMIN_KEY "SOFTWARE\\TARN_II\\Sites"
#define TII_SITE_ALLOWED_VALUE "AllowedOrigins"
#define TII_SITE_BLOCKED_VALUE "BlockedOrigins"

// Longest Origin value taken as an origin (a DNS name is at most 253
// bytes; scheme and port add a few).
#define TII_SITE_MAX_ORIGIN 512

// TiiSiteNormalize's results.
#define TII_SITE_NAMED 1      // a scheme://host[:port] origin
#define TII_SITE_OPAQUE 0     // "null"
#define TII_SITE_MALFORMED (-1)

// Normalises an Origin value: scheme and host in lower case, a default
// port (80 for http, 443 for https) dropped, leading zeros of a port
// dropped. Accepted: scheme (a letter, then letters, digits, "+", "-",
// "."), "://", a host of letters, digits, "-", ".", "_", "~" or an IPv6
// address in brackets, an optional ":port" (1-65535), nothing after it,
// at most TII_SITE_MAX_ORIGIN bytes in all.
// Returns TII_SITE_NAMED (*site set), TII_SITE_OPAQUE (*site = "null") or
// TII_SITE_MALFORMED (*site empty).
int TiiSiteNormalize(const std::string &origin, std::string *site);

// The value as a person may safely read it in a log line or a dialog:
// printable ASCII as it is ("\" doubled), every other byte as \xNN. A
// look-alike site puts the name it imitates first and its real name last
// ("https://www.bank.example.secure-portal.xxxx.evil.example"), so a text
// longer than 200 characters is shortened in the middle, never at its end:
// for an origin, the host's registrable domain (public-suffix list,
// TiiSiteRegistrableDomain) and the port stay whole, with "..." standing
// for the middle of the labels before the domain; for any other value the
// first and last pieces are kept around "...". At most 200 characters for
// bytes of any value and length; an escape is never split.
std::string TiiSiteDisplay(const std::string &value);

// The registrable domain of the origin's host: the public suffix and one
// label before it ("evil.example" for https://a.b.evil.example:8443,
// "example.co.uk" for https://www.example.co.uk), by the public-suffix list
// on this machine (libpsl: Debian's publicsuffix, else the list built into
// the library). The whole host for an IP address or a host that is itself a
// public suffix ("localhost"); empty when `origin` is not a named origin.
std::string TiiSiteRegistrableDomain(const std::string &origin);

// One of the administrator's lists.
struct TiiSiteList {
    bool all = false;                // the value was "*"
    std::vector<std::string> sites;  // normalised origins
    // True for a listed site, and for every site when `all`.
    bool contains(const std::string &site) const;
};

struct TiiSitePolicy {
    TiiSiteList allowed;
    TiiSiteList blocked;
};

// Reads the administrator's lists (missing values are empty lists). Each
// entry that is not an origin, and a "*" among other entries, is skipped
// and described in *problems when that is given.
TiiSitePolicy TiiSiteAdminPolicy(std::vector<std::string> *problems = nullptr);

struct TiiRememberedSite {
    std::string site;  // as stored
    unsigned what;     // ZEB_ACX_UI_SITE_* bits
};

// The user's remembered sites, in the order they were first remembered
// (values that are not DWORDs, or allow nothing, are left out).
std::vector<TiiRememberedSite> TiiSitesRemembered(void);
// The bits remembered for the normalised `site`; 0 when none.
unsigned TiiSiteRememberedFor(const std::string &site);
// Adds `what` to what the user always allows the normalised `site`.
// Returns 0; a negative plat::reg code when the registry cannot be written.
int TiiSiteRemember(const std::string &site, unsigned what);
// Forgets the site (`origin` is normalised first). Returns 1 when it was
// remembered and is gone; 0 when it was not remembered; TII_SITE_MALFORMED
// for an origin that is not one (or "null", which is never remembered);
// a negative plat::reg code when the registry cannot be written.
int TiiSiteForget(const std::string &origin);

// Decides whether the request being answered by `s` may do `what`
// (ZEB_ACX_UI_SITE_* bits) for the API method `method` (for the log), by
// the rules at the top; asks the user through s.ui() when they say so.
// Returns 0 allowed (also for a request without an Origin, or nothing
// asked for); TII_ERR_SITE_REFUSED (-4010) refused.
int TiiSiteConsent(TiiSession &s, unsigned what, const char *method);

// The command line: --origins lists the user's remembered sites and the
// administrator's lists on `out` and returns 0. --forget-origin ORIGIN
// forgets one: 0 forgotten, 1 it was not remembered, 2 not an origin or
// the registry cannot be written (said on `err`).
int TiiSitesCommand(FILE *out);
int TiiForgetSiteCommand(const char *origin, FILE *out, FILE *err);
