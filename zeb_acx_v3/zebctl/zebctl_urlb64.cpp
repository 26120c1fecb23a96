/*
 * Converts between the URL-safe base64 alphabet and the standard one, and encodes and decodes
 * whole buffers with it. Encoding calls the standard encoder into a newly allocated buffer, then
 * rewrites that buffer in place into the URL-safe alphabet. Decoding does the reverse: it first
 * rewrites the caller's text in place, so the caller sees standard base64 afterwards, then decodes
 * into a new buffer. Every function reports a bad argument or a codec failure as a negative code.
 * When a heap result is produced, the caller owns it.
 */
#include "zebctl_urlb64.h"

#include "tcore_base64.h"
#include "tcore_mem.h"
#include "zebctl_errors.h"

#include <climits>
#include <cstdlib>
#include <cstring>

int TiiUrlToB64(char *text) {
    if (!text) return TII_ERR_ARG;
    for (char *p = text; *p; ++p) {
        if (*p == '-') *p = '+';
        else if (*p == '_') *p = '/';
        else if (*p == '~') *p = '=';
    }
    return 0;
}

int TiiB64ToUrl(char *text) {
    if (!text) return TII_ERR_ARG;
    for (char *p = text; *p; ++p) {
        if (*p == '+') *p = '-';
        else if (*p == '/') *p = '_';
        else if (*p == '=') *p = '~';
    }
    return 0;
}

int TiiUrlB64Encode(const char *text, char **out) {
    if (!out) return TII_ERR_ARG;
    *out = nullptr;
    if (!text) return TII_ERR_ARG;
    size_t n = strlen(text);
    // The byte function takes an int count, so any longer text is refused here rather than being
    // truncated by the cast.
    if (n > INT_MAX) return TII_ERR_URLB64_ENCODE;
    return TiiUrlB64EncodeBytes(reinterpret_cast<const unsigned char *>(text), static_cast<int>(n), out);
}

int TiiUrlB64EncodeBytes(const unsigned char *data, int count, char **out) {
    if (!out) return TII_ERR_ARG;
    *out = nullptr;
    if (count < 0 || (count > 0 && !data)) return TII_ERR_ARG;
    size_t len = static_cast<size_t>(count);
    // Keeps the allocation size within int for the encoder. For example, INT_MAX / 4 * 3 - 3 =
    // 1610612730, and that length gives (1610612732 / 3) * 4 + 1 = 2147483641 bytes.
    if (len > static_cast<size_t>(INT_MAX) / 4 * 3 - 3) return TII_ERR_URLB64_ENCODE;
    // There are four characters per started group of three bytes, plus a NUL. For example, 5 bytes
    // give (7 / 3) * 4 + 1 = 9 bytes.
    size_t size = (len + 2) / 3 * 4 + 1;
    char *encoded = static_cast<char *>(tcore_zalloc(size));
    int n = 0;
    // With a count of 0 the encoder is skipped, and the one-byte buffer goes out unchanged with a
    // result of 0.
    if (len > 0) {
        n = tcore_base64_encode(encoded, reinterpret_cast<const char *>(data), static_cast<int>(len), static_cast<int>(size));
        if (n < 0) {
            free(encoded);
            return TII_ERR_URLB64_ENCODE;
        }
    }
    TiiB64ToUrl(encoded);
    *out = encoded;
    return n;
}

int TiiUrlB64Decode(char *text, char **out) {
    if (!out) return TII_ERR_ARG;
    *out = nullptr;
    if (!text) return TII_ERR_ARG;
    TiiUrlToB64(text);
    size_t len = strlen(text);
    if (len > INT_MAX) return TII_ERR_URLB64_DECODE;
    // Every four characters carry at most three bytes. For example, "QUJD" (4 characters) gives
    // room for 3 bytes, and the extra allocated byte leaves a terminator after them.
    size_t capacity = len / 4 * 3;
    auto *decoded = static_cast<unsigned char *>(tcore_zalloc(capacity + 1));
    int n = 0;
    if (len > 0) {
        n = tcore_base64_decode(decoded, text, static_cast<int>(len), static_cast<int>(capacity));
        if (n < 0) {
            free(decoded);
            return TII_ERR_URLB64_DECODE;
        }
    }
    *out = reinterpret_cast<char *>(decoded);
    return n;
}
