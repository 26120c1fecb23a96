// How a site's name is shown: TiiSiteDisplay and TiiSiteRegistrableDomain.
#include "zebctl_site.h"

#include <arpa/inet.h>
#include <libpsl.h>

#include <cstring>
#include <mutex>
#include <vector>

namespace {

const size_t kMaxShown = 200;
const char kGap[] = "...";

// The public-suffix list: the newer of the system's file and the list the
// library was built with, loaded once.
const psl_ctx_t *suffixList() {
    static const psl_ctx_t *psl = nullptr;
    static std::once_flag once;
    std::call_once(once, [] {
        psl = psl_latest(nullptr);
        if (!psl) psl = psl_builtin();
    });
    return psl;
}

// Each byte as the piece of text that shows it.
std::vector<std::string> pieces(const std::string &value) {
    std::vector<std::string> out;
    out.reserve(value.size());
    for (unsigned char c : value) {
        char piece[8];
        if (c == '\\')
            snprintf(piece, sizeof piece, "\\\\");
        else if (c >= 0x20 && c < 0x7f)
            snprintf(piece, sizeof piece, "%c", c);
        else
            snprintf(piece, sizeof piece, "\\x%02X", c);
        out.emplace_back(piece);
    }
    return out;
}

std::string joined(const std::vector<std::string> &p) {
    std::string out;
    for (const std::string &s : p) out += s;
    return out;
}

// The first pieces that fit in `headRoom` and the last that fit in
// `tailRoom`, with kGap between; the whole text when it fits in both.
std::string middleCut(const std::vector<std::string> &p, size_t headRoom, size_t tailRoom) {
    std::string whole = joined(p);
    if (whole.size() <= headRoom + tailRoom + strlen(kGap)) return whole;
    std::string head, tail;
    size_t i = 0;
    while (i < p.size() && head.size() + p[i].size() <= headRoom) head += p[i++];
    size_t j = p.size();
    while (j > i && tail.size() + p[j - 1].size() <= tailRoom) tail.insert(0, p[--j]);
    return head + kGap + tail;
}

// An origin's parts as written: "scheme://", the host, ":port" or "".
struct OriginParts {
    std::string prefix, host, port;
};

bool splitOrigin(const std::string &value, OriginParts *o) {
    std::string site;
    if (TiiSiteNormalize(value, &site) != TII_SITE_NAMED) return false;
    size_t start = value.find("://") + 3;
    size_t end = value[start] == '[' ? value.find(']', start) + 1 : value.find(':', start);
    if (end == std::string::npos) end = value.size();
    o->prefix = value.substr(0, start);
    o->host = value.substr(start, end - start);
    o->port = value.substr(end);
    return true;
}

std::string lowerAscii(std::string s) {
    for (char &c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// Where the registrable domain starts in `host`; 0 (the whole host) when
// there is none to tell.
size_t domainStart(const std::string &host) {
    if (host.empty() || host[0] == '[') return 0;
    in_addr ip;
    if (inet_pton(AF_INET, host.c_str(), &ip) == 1) return 0;  // an address has no domain
    std::string lowered = lowerAscii(host);
    const psl_ctx_t *psl = suffixList();
    const char *domain = psl ? psl_registrable_domain(psl, lowered.c_str()) : nullptr;
    if (!domain) return 0;
    return static_cast<size_t>(domain - lowered.c_str());
}

}  // namespace

std::string TiiSiteRegistrableDomain(const std::string &origin) {
    OriginParts o;
    if (!splitOrigin(origin, &o)) return "";
    return lowerAscii(o.host.substr(domainStart(o.host)));
}

std::string TiiSiteDisplay(const std::string &value) {
    const size_t head = (kMaxShown - strlen(kGap)) / 2, tail = kMaxShown - strlen(kGap) - head;
    OriginParts o;
    if (!splitOrigin(value, &o)) return middleCut(pieces(value), head, tail);

    size_t cut = domainStart(o.host);
    std::string prefix = joined(pieces(o.prefix));
    std::string domain = joined(pieces(o.host.substr(cut)));
    std::string port = joined(pieces(o.port));
    std::vector<std::string> sub = pieces(o.host.substr(0, cut));
    size_t fixed = prefix.size() + domain.size() + port.size();
    if (fixed + joined(sub).size() <= kMaxShown) return prefix + joined(sub) + domain + port;
    // A domain too long to leave room (a label of hundreds of letters):
    // the whole text cut in the middle, its end still shown.
    if (fixed + strlen(kGap) + 16 > kMaxShown) return middleCut(pieces(value), head, tail);
    // The labels before the domain, cut in their middle; more of their end,
    // which sits next to the domain, than of their start.
    size_t room = kMaxShown - fixed - strlen(kGap);
    return prefix + middleCut(sub, room / 3, room - room / 3) + domain + port;
}
