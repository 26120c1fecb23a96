// What a hostile page's request costs the request reader: bodies and heads
// shaped to make a careless parser rescan what it has seen, at 1, 2 and
// 4 MiB. Each request arrives in 16 KiB reads (as the socket gives it), is
// framed by TiiRequestReader, de-chunked where it is chunked, and parsed
// into fields. Work per request must grow with its length: the "x4" column
// (the 4 MiB time over the 1 MiB time) stays near 4 for every shape (up to
// about 7 for the cheapest, whose 1 MiB request still fits the caches),
// where a pass that rescans shows as 16 and more.
//   bench_request
#include "tcore_datanode.h"
#include "tcore_kvlist.h"
#include "tcore_list.h"
#include "zebctl_request.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

namespace {

const size_t kMiB = 1u << 20;
const size_t kRead = 16 * 1024;
const char kHead[] = "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/x-www-form-urlencoded\r\n";

// `unit` repeated to fill `bytes`, cut to a whole number of units.
std::string repeat(const std::string &unit, size_t bytes) {
    std::string out;
    out.reserve(bytes);
    while (out.size() + unit.size() <= bytes) out += unit;
    return out;
}

// A request framed by its length, with `lines` as extra header lines.
std::string withLength(const std::string &body, const std::string &lines = "") {
    return std::string(kHead) + lines + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

struct Shape {
    const char *name;
    std::function<std::string(size_t)> make;  // a request of about n bytes
};

const std::vector<Shape> &shapes() {
    static const std::vector<Shape> all = {
        {"tiny pairs a=b&", [](size_t n) { return withLength(repeat("a=b&", n)); }},
        {"distinct names n<i>=v&",
         [](size_t n) {
             std::string body;
             body.reserve(n);
             for (size_t i = 0; body.size() + 16 <= n; i++) {
                 body += 'n';
                 body += std::to_string(i);
                 body += "=v&";
             }
             return withLength(body);
         }},
        {"one long value", [](size_t n) { return withLength("method=Tii_Foo&data=" + std::string(n, 'A') + "&"); }},
        {"ampersands only", [](size_t n) { return withLength(std::string(n, '&')); }},
        {"equals signs only", [](size_t n) { return withLength(std::string(n, '=') + "&"); }},
        {"header lines", [](size_t n) { return withLength("method=Tii_Foo&", repeat("X-A: b\r\n", n)); }},
        {"near Content-Length",
         [](size_t n) { return withLength("method=Tii_Foo&", repeat("Content-Lengt: 1\r\n", n)); }},
        {"one-byte chunks",
         [](size_t n) {
             return std::string(kHead) + "Transfer-Encoding: chunked\r\n\r\n" + repeat("1\r\na\r\n", n) + "0\r\n\r\n";
         }},
    };
    return all;
}

// Frames, de-chunks and parses one request; returns the seconds it took
// and the number of fields found (-1: the reader did not take it whole).
double run(const std::string &request, int *fieldCount) {
    tcore_datanode *node = tcore_datanode_new();
    tcore_list *fields = tcore_list_new(free);
    TiiFraming framing;
    framing.chunkedBodies = true;
    TiiRequestReader reader(framing);
    auto start = std::chrono::steady_clock::now();
    int verdict = TII_REQ_INCOMPLETE;
    for (size_t at = 0; at < request.size() && verdict == TII_REQ_INCOMPLETE; at += kRead) {
        size_t n = std::min(kRead, request.size() - at);
        tcore_datanode_append(node, request.data() + at, static_cast<int>(n));
        // The page keeps the connection open for its answer.
        verdict = reader.update(node, false);
    }
    if (verdict == TII_REQ_COMPLETE) {
        if (reader.head().framedByChunks) TiiTrimChunkedData(node, reader.head());
        ParseReqContent_Ex(node, reader.head(), fields);
    }
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    *fieldCount = verdict == TII_REQ_COMPLETE ? tcore_list_count(fields) : -1;
    tcore_kvlist_clear(fields);
    tcore_list_free(fields);
    tcore_datanode_free(node);
    return seconds;
}

// The best of a few runs, to keep the machine's noise out of the ratio.
double best(const std::string &request, int *fieldCount) {
    double t = run(request, fieldCount);
    for (int i = 0; i < 4; i++) t = std::min(t, run(request, fieldCount));
    return t;
}

}  // namespace

int main() {
    // The largest request the reader accepts, less room for the head.
    const size_t sizes[] = {kMiB, 2 * kMiB, TII_REQUEST_MAX_BYTES - 4096};
    printf("%-24s %10s %10s %10s %6s %8s\n", "shape", "1 MiB ms", "2 MiB ms", "4 MiB ms", "x4", "fields");
    for (const Shape &s : shapes()) {
        double t[3];
        int fields = 0;
        for (int i = 0; i < 3; i++) t[i] = best(s.make(sizes[i]), &fields);
        printf("%-24s %10.2f %10.2f %10.2f %6.1f %8d\n", s.name, t[0] * 1e3, t[1] * 1e3, t[2] * 1e3,
               t[0] > 0 ? t[2] / t[0] : 0.0, fields);
    }
    return 0;
}
