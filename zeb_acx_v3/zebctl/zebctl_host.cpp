#include "zebctl_host.h"

#include <cstddef>

namespace {

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool sameName(const std::string &a, size_t aLen, const std::string &b) {
    if (aLen != b.size()) return false;
    for (size_t i = 0; i < aLen; i++) {
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// Length of the name part of a Host value: without a trailing ":digits"
// (1-5 of them); the whole value when there is no such port.
size_t nameLength(const std::string &host) {
    size_t colon = host.rfind(':');
    if (colon == std::string::npos) return host.size();
    size_t digits = host.size() - colon - 1;
    if (digits == 0 || digits > 5) return host.size();
    for (size_t i = colon + 1; i < host.size(); i++) {
        if (host[i] < '0' || host[i] > '9') return host.size();
    }
    // "[::1]" itself holds colons: only a colon after its "]" ends it.
    if (colon > 0 && host[0] == '[' && host[colon - 1] != ']') return host.size();
    return colon;
}

}  // namespace

TiiHostRule TiiHostRuleFor(const std::string &listenAddress) {
    TiiHostRule rule;
    rule.check = listenAddress != "0.0.0.0";
    rule.listenAddress = listenAddress;
    return rule;
}

bool TiiHostAllowed(const TiiHostRule &rule, const std::string &host) {
    if (!rule.check || host.empty()) return true;
    size_t n = nameLength(host);
    for (const char *name : {"localhost", "127.0.0.1", "[::1]"}) {
        if (sameName(host, n, name)) return true;
    }
    return !rule.listenAddress.empty() && sameName(host, n, rule.listenAddress);
}
