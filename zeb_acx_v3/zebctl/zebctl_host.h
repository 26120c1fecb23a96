// Which names a request may address the server by (its Host header).
//
// A page whose own name is made to resolve to 127.0.0.1 (DNS rebinding)
// talks to the server as a page of that name: the browser sends the
// page's name as Host and treats the answers as its own. Requests that
// name the server by anything but a loopback name are therefore answered
// -4011 without running anything.
#pragma once
#include <string>

// What the server accepts as Host.
struct TiiHostRule {
    // Off when the server listens on every interface (0.0.0.0): its names
    // on the network cannot be known, and the administrator chose to be
    // reached by them.
    bool check = false;
    // The address the server listens on ("127.0.0.1" or the
    // administrator's "ListenAddress"), accepted as a Host too.
    std::string listenAddress;
};

// The rule for a server listening on `listenAddress` (dotted IPv4 text).
TiiHostRule TiiHostRuleFor(const std::string &listenAddress);

// Whether a request whose head carries `host` (the Host value as read,
// empty when there is none) may be served under `rule`. Accepted without
// regard to ASCII case, each with or without ":port" (1-5 digits):
// "localhost", "127.0.0.1", "[::1]" and the rule's listen address. A
// request without Host (an HTTP/1.0 tool) is served. Returns true to
// serve it; always true when the rule does not check.
bool TiiHostAllowed(const TiiHostRule &rule, const std::string &host);
