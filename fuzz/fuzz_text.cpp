// libFuzzer target: the text codecs every request value goes through.
// Each input is handed, in full, to
//   - tcore_base64_decode as text (compared with OpenSSL's decoder whenever
//     the text is canonical base64) and tcore_base64_encode as bytes
//     (compared with OpenSSL's encoder, then decoded back);
//   - the URL-safe variant of the request service (encode, decode back,
//     and decode the input itself);
//   - the UTF-8 / UTF-16 / ANSI conversions, as 8-bit text and as UTF-16
//     code units, each conversion that succeeds converted back.
// Every buffer handed to the code under test is a private copy exactly as
// long as the code may read, so an overread is reported by the sanitizer.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <openssl/evp.h>

#include "tcore_base64.h"
#include "tcore_codepage.h"
#include "tcore_errors.h"
#include "zebctl_urlb64.h"

namespace {

[[noreturn]] void fail(const char *what) {
    fprintf(stderr, "fuzz_text: %s\n", what);
    abort();
}

bool isAlphabet(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

// Standard base64 with padding only at the end, nothing else.
bool canonicalBase64(const unsigned char *p, size_t n) {
    if (n == 0 || n % 4 != 0) return false;
    size_t pads = 0;
    while (pads < 2 && p[n - 1 - pads] == '=') pads++;
    for (size_t i = 0; i < n - pads; i++)
        if (!isAlphabet(p[i])) return false;
    return true;
}

void checkDecode(const uint8_t *data, size_t size) {
    std::vector<char> in(data, data + size);  // not terminated: the length is given
    const int n = static_cast<int>(size);

    int cap = tcore_base64_decode(nullptr, in.data(), n, 0);
    if (cap < 0) return;
    std::vector<unsigned char> out(cap > 0 ? cap : 1);
    int rc = tcore_base64_decode(out.data(), in.data(), n, cap);
    if (rc > cap) fail("decoded count above the capacity");
    if (cap > 0 && tcore_base64_decode(out.data(), in.data(), n, cap - 1) != TCORE_ERR_BUFFER_SMALL)
        fail("a short output buffer was accepted");

    if (canonicalBase64(data, size)) {
        std::vector<unsigned char> ref(size / 4 * 3 + 1);
        int refLen = EVP_DecodeBlock(ref.data(), data, n);
        if (refLen < 0) fail("OpenSSL refused canonical base64");
        int pads = (data[size - 1] == '=') + (data[size - 2] == '=');
        if (rc != refLen - pads) fail("decoded count differs from OpenSSL's");
        if (memcmp(out.data(), ref.data(), static_cast<size_t>(rc)) != 0) fail("decoded bytes differ from OpenSSL's");
    }
}

void checkEncode(const uint8_t *data, size_t size) {
    const int n = static_cast<int>(size);
    const int need = (n + 2) / 3 * 4;
    std::vector<char> in(data, data + size);
    std::vector<char> out(need);  // exactly the characters: no room for a terminator
    int rc = tcore_base64_encode(out.data(), in.data(), n, need);
    if (rc != need) fail("encoded length");
    if (tcore_base64_encode(out.data(), in.data(), n, need - 1) != TCORE_ERR_BUFFER_SMALL)
        fail("a short output buffer was accepted by the encoder");

    std::vector<unsigned char> ref(need + 1);
    if (EVP_EncodeBlock(ref.data(), data, n) != need || memcmp(ref.data(), out.data(), need) != 0)
        fail("encoding differs from OpenSSL's");

    std::vector<unsigned char> back(need / 4 * 3);
    if (tcore_base64_decode(back.data(), out.data(), need, need / 4 * 3) != n ||
        memcmp(back.data(), data, size) != 0)
        fail("base64 round trip");
}

void checkUrlSafe(const uint8_t *data, size_t size) {
    std::string text(reinterpret_cast<const char *>(data), size);
    text.resize(strlen(text.c_str()));  // the service sees text up to its NUL

    char *enc = nullptr;
    int n = TiiUrlB64Encode(text.c_str(), &enc);
    if (n < 0 || !enc) fail("URL-safe encoding failed");
    if (strpbrk(enc, "+/=")) fail("URL-safe text holds a standard character");
    std::vector<char> encCopy(enc, enc + strlen(enc) + 1);
    free(enc);
    char *dec = nullptr;
    n = TiiUrlB64Decode(encCopy.data(), &dec);
    if (n < 0 || !dec || text != dec) fail("URL-safe round trip");
    free(dec);

    // The input itself as a request value (decoded in place, as the methods do).
    std::vector<char> value(text.begin(), text.end());
    value.push_back('\0');
    dec = nullptr;
    n = TiiUrlB64Decode(value.data(), &dec);
    if ((n < 0) != (dec == nullptr)) fail("URL-safe decoding: result and code disagree");
    if (n >= 0 && static_cast<size_t>(n) > text.size() / 4 * 3) fail("URL-safe decoding: count above the capacity");
    free(dec);
}

// RFC 3629 well-formedness, written as its table of byte ranges.
bool wellFormedUtf8(const unsigned char *s, size_t n) {
    size_t i = 0;
    while (i < n) {
        unsigned char c = s[i];
        size_t len;
        unsigned char lo = 0x80, hi = 0xBF;
        if (c <= 0x7F) { i++; continue; }
        if (c >= 0xC2 && c <= 0xDF) len = 2;
        else if (c == 0xE0) { len = 3; lo = 0xA0; }
        else if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) len = 3;
        else if (c == 0xED) { len = 3; hi = 0x9F; }
        else if (c == 0xF0) { len = 4; lo = 0x90; }
        else if (c >= 0xF1 && c <= 0xF3) len = 4;
        else if (c == 0xF4) { len = 4; hi = 0x8F; }
        else return false;
        if (n - i < len) return false;
        if (s[i + 1] < lo || s[i + 1] > hi) return false;
        for (size_t k = 2; k < len; k++)
            if (s[i + k] < 0x80 || s[i + k] > 0xBF) return false;
        i += len;
    }
    return true;
}

void checkUtf8(const uint8_t *data, size_t size) {
    std::vector<char> in(data, data + size);  // length given: not terminated
    char16_t *wide = nullptr;
    int units = tcore_utf8ToWide(in.data(), static_cast<int>(size), &wide);
    bool valid = wellFormedUtf8(data, size);
    if ((units >= 0) != valid) fail("UTF-8 validity differs from the reference");
    if (units < 0) {
        if (wide) fail("result left behind by a failed conversion");
        return;
    }
    if (wide[units] != 0) fail("UTF-16 result not terminated");
    char *back = nullptr;
    int n = tcore_wideToUtf8(wide, units, &back);
    if (n != static_cast<int>(size) || memcmp(back, data, size) != 0 || back[n] != 0) fail("UTF-8 round trip");
    free(back);
    free(wide);

    // The same text through the NUL-terminated entry points.
    std::string text(reinterpret_cast<const char *>(data), size);
    text.resize(strlen(text.c_str()));
    char *utf8 = nullptr, *ansi = nullptr;
    int a = tcore_ansiToUtf8(text.c_str(), &utf8);
    int b = tcore_utf8ToAnsi(text.c_str(), 0, &ansi);
    if (a >= 0 && std::string(utf8, a) != text) fail("ANSI to UTF-8 changed the text");
    if (b >= 0 && std::string(ansi, b) != text) fail("UTF-8 to ANSI changed the text");
    free(utf8);
    free(ansi);
    char16_t *w2 = nullptr;
    if (tcore_ansiToWide(text.c_str(), &w2) >= 0) free(w2);
}

void checkUtf16(const uint8_t *data, size_t size) {
    size_t units = size / 2;
    if (units == 0) return;
    std::vector<char16_t> w(units);
    memcpy(w.data(), data, units * 2);

    for (int ansi = 0; ansi < 2; ansi++) {
        char *out = nullptr;
        int n = ansi ? tcore_wideToAnsi(w.data(), static_cast<int>(units), &out)
                     : tcore_wideToUtf8(w.data(), static_cast<int>(units), &out);
        if (n < 0) {
            if (out) fail("result left behind by a failed conversion");
            continue;
        }
        if (out[n] != 0) fail("8-bit result not terminated");
        char16_t *back = nullptr;
        int m = tcore_utf8ToWide(out, n, &back);
        // Empty UTF-8 text does not convert; anything else must come back whole.
        if (n > 0 && (m != static_cast<int>(units) || memcmp(back, w.data(), units * 2) != 0))
            fail("UTF-16 round trip");
        free(back);
        free(out);
    }

    // Up to the terminator (count <= 0).
    std::vector<char16_t> term(w);
    term.push_back(0);
    char *out = nullptr;
    if (tcore_wideToUtf8(term.data(), 0, &out) >= 0) free(out);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0 || size > (1u << 16)) return 0;
    checkDecode(data, size);
    checkEncode(data, size);
    checkUrlSafe(data, size);
    checkUtf8(data, size);
    checkUtf16(data, size);
    return 0;
}
