// Quick certificate inspections on DER, by index reads.
#include "tasn1.h"

#include "tcore_base64.h"
#include "tcore_errors.h"
#include "tcore_log.h"
#include "tcore_mem.h"

#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

// Searched with memmem, so the PEM text needs no terminating NUL.
const char kBegin[] = "-----BEGIN CERTIFICATE-----";
const char kEnd[] = "-----END CERTIFICATE-----";

// Bounded search in [from, to); a window shorter than the pattern gives null without calling
// memmem.
const char *findIn(const char *from, const char *to, const char *what) {
    size_t n = strlen(what);
    if (to - from < static_cast<ptrdiff_t>(n)) return nullptr;
    return static_cast<const char *>(memmem(from, static_cast<size_t>(to - from), what, n));
}

// Decodes count base64 characters into a new buffer of count / 4 * 3 octets.
int decodeInto(const char *text, int count, unsigned char **out) {
    // Every four base64 characters give at most three octets: 1000 characters allocate 750.
    int cap = count / 4 * 3;
    auto *buf = static_cast<unsigned char *>(tcore_zalloc(static_cast<size_t>(cap)));
    int n = tcore_base64_decode(buf, text, count, cap);
    if (n <= 0) {
        free(buf);
        // Decoder codes pass through; a zero-octet result becomes TASN1_ERR_CERT.
        return n < 0 ? n : TASN1_ERR_CERT;
    }
    *out = buf;
    return n;
}

struct FreeDeleter {
    // Buffers made by tcore_zalloc and tcore_memdup are released with free, as tasn1_cert_toDer's
    // callers do.
    void operator()(unsigned char *p) const { free(p); }
};

// The certificate's DER: the caller's bytes when they start with 0x30,
// else a converted copy held in `keep`. Returns the length or a code.
int certDer(const char *cert, int length, const unsigned char **der,
            std::unique_ptr<unsigned char, FreeDeleter> &keep) {
    // Raw DER is read in place without a copy, and keep stays empty.
    if (static_cast<unsigned char>(cert[0]) == 0x30) {
        *der = reinterpret_cast<const unsigned char *>(cert);
        return length;
    }
    unsigned char *buf = nullptr;
    int n = tasn1_cert_toDer(cert, length, &buf);
    if (n < 0) return n;
    // keep owns the converted copy until the inspecting function returns, so items pointing into
    // der stay valid.
    keep.reset(buf);
    *der = buf;
    return n;
}

// Matched against child 0 of each extension as getTLV returns it, so the tag and length octets are
// included.
const unsigned char kKeyUsageOid[] = {0x06, 0x03, 0x55, 0x1D, 0x0F};

}  // namespace

int tasn1_cert_toDer(const char *text, int length, unsigned char **out) {
    if (!out) return TCORE_ERR_ARG;
    *out = nullptr;
    if (!text || length <= 0) return TCORE_ERR_ARG;

    // Base64 of DER always starts with 'M': 0x30 contributes the six bits 001100, index 12, which
    // is 'M'.
    if (text[0] == 'M') return decodeInto(text, length, out);
    if (static_cast<unsigned char>(text[0]) == 0x30) {
        *out = reinterpret_cast<unsigned char *>(tcore_memdup(text, static_cast<size_t>(length)));
        return length;
    }

    const char *end = text + length;
    const char *begin = findIn(text, end, kBegin);
    if (!begin) return TASN1_ERR_CERT;
    const char *body = begin + strlen(kBegin);
    const char *stop = findIn(body, end, kEnd);
    if (!stop) return TASN1_ERR_CERT;
    // Starting at the first 'M' after the BEGIN marker skips the line break; the text from there
    // up to the END marker goes to the decoder.
    const char *m = static_cast<const char *>(memchr(body, 'M', static_cast<size_t>(stop - body)));
    if (!m) return TASN1_ERR_CERT;
    return decodeInto(m, static_cast<int>(stop - m), out);
}

int tasn1_cert_getKeyUsageKind(const char *cert, int length) {
    if (!cert || length <= 0) return TCORE_ERR_ARG;
    std::unique_ptr<unsigned char, FreeDeleter> keep;
    const unsigned char *der = nullptr;
    int derLen = certDer(cert, length, &der, keep);
    if (derLen < 0) return derLen;

    // Every item below points into der, which keep or the caller's text holds alive.
    tasn1_item tbs{}, exts{}, ext{}, oid{}, value{}, bits{};
    int rc = tasn1_sequence_decode_getTLV(der, derLen, 0, &tbs);
    if (rc < 0) {
        TCORE_LOG("tasn1_sequence_decode_getTLV failed %d", rc);
        return TASN1_ERR_CERT;
    }
    int n = tasn1_sequence_decode_getSize(tbs.bytes, tbs.length);
    if (n < 0) {
        TCORE_LOG("tasn1_sequence_decode_getSize failed %d", n);
        return TASN1_ERR_CERT;
    }
    // The last child of tbsCertificate is read as contents, which for the [3] field is the
    // Extensions SEQUENCE.
    rc = tasn1_sequence_decode_getValue(tbs.bytes, tbs.length, n - 1, &exts);
    if (rc < 0) {
        TCORE_LOG("tasn1_sequence_decode_getValue failed %d", rc);
        return TASN1_ERR_CERT;
    }
    // Without the [3] extensions field the last child is another field
    // (subjectPublicKeyInfo): such a certificate has no keyUsage extension.
    if (exts.tag != 0xA3) return 0;
    // m is the number of extensions, each visited once by the walk below.
    int m = tasn1_sequence_decode_getSize(exts.bytes, exts.length);
    if (m < 0) {
        TCORE_LOG("tasn1_sequence_decode_getSize failed %d", m);
        return TASN1_ERR_CERT;
    }
    tasn1_children walk;
    if ((rc = tasn1_children_begin(exts.bytes, exts.length, &walk)) < 0) {
        TCORE_LOG("tasn1_children_begin failed %d", rc);
        return TASN1_ERR_CERT;
    }
    for (int i = 0; i < m; ++i) {
        if ((rc = tasn1_children_next(&walk, &ext)) <= 0 ||
            (rc = tasn1_sequence_decode_getTLV(ext.bytes, ext.length, 0, &oid)) < 0) {
            // A walk that ends early means fewer children than counted, reported as a length
            // error.
            if (rc == 0) rc = TASN1_ERR_LENGTH;
            TCORE_LOG("tasn1_sequence_decode_getTLV failed %d", rc);
            return TASN1_ERR_CERT;
        }
        if (oid.length != static_cast<int>(sizeof kKeyUsageOid) ||
            memcmp(oid.bytes, kKeyUsageOid, sizeof kKeyUsageOid) != 0)
            continue;
        // extnValue is the last child, after extnID and an optional critical flag.
        int k = tasn1_sequence_decode_getSize(ext.bytes, ext.length);
        if (k < 0) {
            TCORE_LOG("tasn1_sequence_decode_getSize failed %d", k);
            return TASN1_ERR_CERT;
        }
        rc = tasn1_sequence_decode_getValue(ext.bytes, ext.length, k - 1, &value);
        // value holds the extnValue contents, the encoded BIT STRING; bits gets its contents,
        // unused-bit count first.
        if (rc == 0) rc = tasn1_decode_tlv(value.bytes, value.length, &bits);
        // At least the unused-bit count and one octet of bits are needed before bytes[1] is read.
        if (rc == 0 && bits.length < 2) rc = TCORE_ERR_BUFFER_SMALL;
        if (rc < 0) {
            TCORE_LOG("tasn1_sequence_decode_getValue failed %d", rc);
            return TASN1_ERR_CERT;
        }
        unsigned char b = bits.bytes[1];
        // 0x80 is the first bit of the first octet, 0x10 the fourth.
        bool sign = b & 0x80, encipher = b & 0x10;
        if (sign && encipher) return 0;
        if (sign) return 1;
        if (encipher) return 2;
        return TASN1_ERR_CERT;
    }
    // No extension matched, which is treated like a missing keyUsage.
    return 0;
}

int tasn1_cert_getPubKeyKid(const char *cert, int length) {
    if (!cert || length <= 0) return TCORE_ERR_ARG;
    std::unique_ptr<unsigned char, FreeDeleter> keep;
    const unsigned char *der = nullptr;
    int derLen = certDer(cert, length, &der, keep);
    if (derLen < 0) return derLen;

    tasn1_item tbs{}, spki{}, alg{};
    int rc = tasn1_sequence_decode_getTLV(der, derLen, 0, &tbs);
    // Child 6 of tbsCertificate is subjectPublicKeyInfo only when the [0] version field is
    // present.
    if (rc == 0) rc = tasn1_sequence_decode_getTLV(tbs.bytes, tbs.length, 6, &spki);
    if (rc == 0) rc = tasn1_sequence_decode_getTLV(spki.bytes, spki.length, 0, &alg);
    if (rc < 0) {
        TCORE_LOG("tasn1_sequence_decode_getTLV failed %d", rc);
        return TASN1_ERR_CERT;
    }
    for (int kid : {201, 210}) {
        const tasn1_item *ref = tasn1_item_getByKid(kid);
        // Whole-TLV comparison: tag, length and contents must all equal the constant.
        if (alg.length == ref->length && memcmp(alg.bytes, ref->bytes, static_cast<size_t>(ref->length)) == 0)
            return kid;
    }
    return TASN1_ERR_CERT;
}
