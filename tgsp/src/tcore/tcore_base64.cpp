/*
 * Converts bytes to base64 text and back, formats bytes as upper-case hex and reverses a buffer in
 * place. Encoding takes three bytes at a time and writes four alphabet characters, padding a short
 * tail with '='. Decoding first removes blanks, checks sizes, then maps each character through a
 * table built at compile time, four characters to three bytes. A length of zero or less means the
 * input is a zero-terminated string. The codecs return the number of bytes written or a negative
 * code.
 */
#include "tcore_base64.h"

#include "tcore_errors.h"

#include <algorithm>
#include <cstring>
#include <string>

static constexpr char kAlphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Decoding table: 0..63 for the alphabet, 64 for "=", 255 for everything else.
namespace {
struct DecodeTable {
    unsigned char v[256];
    constexpr DecodeTable() : v() {
        for (int i = 0; i < 256; ++i) v[i] = 255;
        for (int i = 0; i < 64; ++i) v[static_cast<unsigned char>(kAlphabet[i])] = static_cast<unsigned char>(i);
        v[static_cast<unsigned char>('=')] = 64;
    }
};
constexpr DecodeTable kDecode;

bool isBlank(unsigned char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
}  // namespace

int tcore_base64_encode(char *out, const char *in, int inLen, int outSize) {
    if (!in || !out) return TCORE_ERR_ARG;
    // inLen of zero or less falls back to strlen, so binary input containing zero bytes needs an
    // explicit length.
    size_t len = inLen > 0 ? static_cast<size_t>(inLen) : strlen(in);
    // Four characters per started group of three: len 5 gives (5 + 2) / 3 * 4 = 8.
    size_t need = (len + 2) / 3 * 4;
    if (outSize < 0 || static_cast<size_t>(outSize) < need) return TCORE_ERR_BUFFER_SMALL;

    // The whole buffer is zeroed first, so the text is zero-terminated only when outSize is larger
    // than need.
    memset(out, 0, static_cast<size_t>(outSize));
    const auto *p = reinterpret_cast<const unsigned char *>(in);
    char *o = out;
    size_t i = 0;
    for (; i + 3 <= len; i += 3) {
        unsigned v = (p[i] << 16) | (p[i + 1] << 8) | p[i + 2];
        *o++ = kAlphabet[(v >> 18) & 63];
        *o++ = kAlphabet[(v >> 12) & 63];
        *o++ = kAlphabet[(v >> 6) & 63];
        *o++ = kAlphabet[v & 63];
    }
    // Tail of one or two bytes: missing bits are zero and '=' fills the group. Example: the single
    // byte 0x4D gives v = 0x4D0000, indices 19 and 16, output "TQ==".
    if (len - i == 1) {
        unsigned v = p[i] << 16;
        *o++ = kAlphabet[(v >> 18) & 63];
        *o++ = kAlphabet[(v >> 12) & 63];
        *o++ = '=';
        *o++ = '=';
    } else if (len - i == 2) {
        unsigned v = (p[i] << 16) | (p[i + 1] << 8);
        *o++ = kAlphabet[(v >> 18) & 63];
        *o++ = kAlphabet[(v >> 12) & 63];
        *o++ = kAlphabet[(v >> 6) & 63];
        *o++ = '=';
    }
    // The count excludes any terminator and equals need.
    return static_cast<int>(o - out);
}

int tcore_base64_decode(unsigned char *out, const char *in, int inLen, int outSize) {
    if (!in) return TCORE_ERR_ARG;
    size_t len = inLen > 0 ? static_cast<size_t>(inLen) : strlen(in);

    // Work on a copy without white space only when there is some.
    std::string stripped;
    const char *text = in;
    // The copy is made only when blanks occur, so input without them is read in place.
    if (std::any_of(in, in + len, [](char c) { return isBlank(static_cast<unsigned char>(c)); })) {
        stripped.reserve(len);
        for (size_t i = 0; i < len; ++i)
            if (!isBlank(static_cast<unsigned char>(in[i]))) stripped.push_back(in[i]);
        text = stripped.data();
        len = stripped.size();
    }
    // Empty or all-blank input decodes to 0 bytes, even when out is null.
    if (len == 0) return 0;

    // Upper bound from the text length; with out null it is returned as a size query before any
    // character is checked.
    size_t capacity = len / 4 * 3;
    if (capacity > 0x7fffffff) return TCORE_ERR_BUFFER_SMALL;
    if (!out) return static_cast<int>(capacity);
    if (outSize < 0 || static_cast<size_t>(outSize) < capacity) return TCORE_ERR_BUFFER_SMALL;

    while (len > 3 && text[len - 1] == '-') --len;
    if (len % 4 != 0) return TCORE_ERR_BUFFER_SMALL;

    // count starts at minus the number of '=' in the last group and each group adds 3: "TQ=="
    // gives -2 + 3 = 1 byte.
    int count = 0;
    for (size_t i = len - 4; i < len; ++i)
        if (text[i] == '=') --count;

    const auto *p = reinterpret_cast<const unsigned char *>(text);
    unsigned char *o = out;
    for (size_t i = 0; i < len; i += 4) {
        unsigned v = 0;
        for (size_t k = 0; k < 4; ++k) {
            unsigned char d = kDecode.v[p[i + k]];
            if (d == 255) return TCORE_ERR_B64_CHAR;
            // '=' maps to 64 and adds zero bits; any byte outside the alphabet stops with
            // TCORE_ERR_B64_CHAR after earlier groups were already written.
            v = (v << 6) | (d == 64 ? 0 : d);
        }
        *o++ = static_cast<unsigned char>(v >> 16);
        *o++ = static_cast<unsigned char>(v >> 8);
        *o++ = static_cast<unsigned char>(v);
        count += 3;
    }
    return count;
}

int tcore_bytesToHexString(int outSize, char *out, int inLen, const unsigned char *in) {
    static const char kHex[] = "0123456789ABCDEF";
    if (!in || inLen <= 0) return TCORE_ERR_ARG;
    // The limit keeps 2 * inLen + 1 within int.
    if (inLen > 0x3ffffffe) return TCORE_ERR_ARG;
    int need = 2 * inLen;
    // With out null the text length is returned, not counting the terminator the buffer also
    // needs.
    if (!out) return need;
    // A small buffer returns plain -1 rather than a named code.
    if (outSize < need + 1) return -1;
    memset(out, 0, static_cast<size_t>(outSize));
    for (int i = 0; i < inLen; ++i) {
        // High nibble first, upper case: 0xA5 becomes "A5".
        out[2 * i] = kHex[in[i] >> 4];
        out[2 * i + 1] = kHex[in[i] & 15];
    }
    return need;
}

int tcore_reverseBytes(int len, unsigned char *buf) {
    if (!buf || len <= 0) return TCORE_ERR_ARG;
    // Swaps from both ends toward the middle; with odd len the middle byte stays put.
    for (int i = 0, j = len - 1; i < j; ++i, --j) {
        unsigned char t = buf[i];
        buf[i] = buf[j];
        buf[j] = t;
    }
    return 0;
}
