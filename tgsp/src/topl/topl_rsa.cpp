// RSA_public_decrypt is deprecated in OpenSSL 3 but still supported; this
// file alone opts out of the deprecation warnings.
#define OPENSSL_SUPPRESS_DEPRECATED 1

#include "topl_rsa.h"

#include "tcore_errors.h"
#include "tcore_log.h"
#include "topl_alg.h"
#include "topl_errors.h"

#include <openssl/err.h>
#include <openssl/md5.h>
#include <openssl/objects.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

// Maps a key-algorithm id to its OpenSSL digest NID. TOPL_KID_MD5SHA1 and any other id fall
// through to TOPL_ERR_ALG. So topl_rsa_verify refuses such an id when the signature carries no
// DigestInfo.
int topl_rsa_kid2nid(int kid) {
    switch (kid) {
    case TOPL_KID_MD5: return NID_md5;
    case TOPL_KID_SHA1: return NID_sha1;
    case TOPL_KID_SHA256: return NID_sha256;
    case TOPL_KID_SHA512: return NID_sha512;
    case TOPL_KID_SHA384: return NID_sha384;
    default: return TOPL_ERR_ALG;
    }
}

// The reverse mapping, used to report the algorithm named inside a DigestInfo. Unlike
// topl_rsa_kid2nid it also knows NID_md5_sha1, so a caller can be told of an algorithm it could
// not itself request.
int topl_rsa_nid2kid(int nid) {
    switch (nid) {
    case NID_md5: return TOPL_KID_MD5;
    case NID_sha1: return TOPL_KID_SHA1;
    case NID_md5_sha1: return TOPL_KID_MD5SHA1;
    case NID_sha256: return TOPL_KID_SHA256;
    case NID_sha384: return TOPL_KID_SHA384;
    case NID_sha512: return TOPL_KID_SHA512;
    default: return TOPL_ERR_ALG;
    }
}

// Digest length in bytes for a key-algorithm id, taken from topl_alg_digestSize. A size of zero or
// a negative code becomes TOPL_ERR_ALG. topl_rsa_verify_byDigest uses it to check the caller's
// digest length before any RSA work.
int topl_rsa_kid2mdlen(int kid) {
    if (kid == TOPL_KID_SM3) return TOPL_ERR_ALG;  // never with an RSA key
    int size = topl_alg_digestSize(kid);
    return size > 0 ? size : TOPL_ERR_ALG;
}

namespace {

using OneShot = unsigned char *(*)(const unsigned char *, size_t, unsigned char *);

// Shared body of the one-shot hash wrappers. With out null it only reports mdlen, so a caller can
// size a buffer first. Otherwise nout must be at least mdlen; all nout bytes are cleared and fn
// writes the first mdlen. Returns mdlen, or failCode after the OpenSSL error is logged. An ndata
// of zero is accepted.
int oneShot(OneShot fn, int mdlen, int failCode, const unsigned char *data, int ndata, unsigned char *out, int nout) {
    if (!data || ndata < 0) return TCORE_ERR_ARG;
    if (!out) return mdlen;
    if (nout < mdlen) return TCORE_ERR_BUFFER_SMALL;
    memset(out, 0, static_cast<size_t>(nout));
    if (!fn(data, static_cast<size_t>(ndata), out)) {
        topl_opensslError();
        return failCode;
    }
    return mdlen;
}

// Digest of data for an OpenSSL NID into out (64 bytes); the length, or -150050.
int digestByNid(int nid, const unsigned char *data, int ndata, unsigned char *out) {
    // Each wrapper is passed nout 64, which covers SHA-512's 64-byte digest, the longest of the
    // five.
    switch (nid) {
    case NID_md5: return topl_md5(data, ndata, out, 64);
    case NID_sha1: return topl_sha1(data, ndata, out, 64);
    case NID_sha256: return topl_sha256(data, ndata, out, 64);
    case NID_sha384: return topl_sha384(data, ndata, out, 64);
    case NID_sha512: return topl_sha512(data, ndata, out, 64);
    default: return TOPL_ERR_ALG;
    }
}

// Lets the parsed DigestInfo be released with X509_SIG_free when a Decrypted goes out of scope.
struct SigFree {
    void operator()(X509_SIG *s) const { X509_SIG_free(s); }
};

// The decrypted signature: the octets to compare, and the DigestInfo's NID
// when the block was one (else NID_undef).
struct Decrypted {
    // The decrypted bytes, trimmed to the length RSA_public_decrypt returned.
    std::vector<unsigned char> block;
    // The parsed DigestInfo; null when the block did not parse as one.
    std::unique_ptr<X509_SIG, SigFree> info;
    // Points into info's octet string or, without info, into block itself. It is valid only while
    // this struct lives and block is not resized again.
    const unsigned char *digest = nullptr;
    int ndigest = 0;
    int nid = NID_undef;
};

// Matches the RSA library's "block type is not 01" reason. That is the only decryption failure
// that gets a second attempt without padding.
bool blockTypeNot01(unsigned long e) {
    return ERR_GET_LIB(e) == ERR_LIB_RSA && ERR_GET_REASON(e) == RSA_R_BLOCK_TYPE_IS_NOT_01;
}

// Argument checks, key checks, decryption and the DigestInfo reading
// shared by both verifications. `beforeDecrypt` runs between the key checks
// and the RSA operation. Returns 0 or a code.
template <typename F>
int decryptSignature(const EVP_PKEY *pkey, const unsigned char *in, int nin, const unsigned char *sig, int nsig,
                     Decrypted *d, F beforeDecrypt) {
    if (!pkey || !in || !sig || nin <= 0 || nsig <= 0) return TCORE_ERR_ARG;
    if (EVP_PKEY_get_base_id(pkey) != EVP_PKEY_RSA) return TOPL_ERR_KEY_TYPE;
    RSA *rsa = const_cast<RSA *>(EVP_PKEY_get0_RSA(pkey));
    if (!rsa) return TOPL_ERR_KEY_TYPE;
    int size = RSA_size(rsa);
    // The signature must be exactly the modulus size. For example, a 2048-bit key needs nsig 256;
    // any other length fails here before decryption.
    if (nsig != size) return TOPL_ERR_RSA_SIG_LEN;
    // The hook can veto the operation; its nonzero code is returned unchanged.
    int rc = beforeDecrypt();
    if (rc != 0) return rc;

    // Room for any modulus size (at least the 1024 bytes of the classic buffer).
    d->block.assign(static_cast<size_t>(std::max(size, 1024)), 0);
    // The mark lets the errors of a failed PKCS#1 attempt be dropped, so the retry starts from a
    // clean queue.
    ERR_set_mark();
    int n = RSA_public_decrypt(nsig, sig, d->block.data(), rsa, RSA_PKCS1_PADDING);
    if (n < 0) {
        unsigned long e = ERR_peek_error();
        if (blockTypeNot01(e)) {
            ERR_pop_to_mark();
            TCORE_LOG("openssl error [67567722] , try rsa decrypt with nopadding");
            ERR_set_mark();
            // Without padding removal, n is the full modulus length, and the whole raw block
            // becomes what is compared.
            n = RSA_public_decrypt(nsig, sig, d->block.data(), rsa, RSA_NO_PADDING);
        }
        if (n < 0) {
            topl_opensslError();
            ERR_pop_to_mark();
            return TOPL_ERR_RSA_DECRYPT;
        }
    }
    ERR_pop_to_mark();
    d->block.resize(static_cast<size_t>(n));

    // A bare digest is not DER, so a failed parse is expected here, and its errors are popped
    // rather than left queued.
    ERR_set_mark();
    const unsigned char *p = d->block.data();
    d->info.reset(d2i_X509_SIG(nullptr, &p, n));
    ERR_pop_to_mark();
    // With a DigestInfo, the compared octets are its inner octet string and nid comes from its
    // algorithm identifier.
    if (d->info) {
        const X509_ALGOR *alg = nullptr;
        const ASN1_OCTET_STRING *dg = nullptr;
        X509_SIG_get0(d->info.get(), &alg, &dg);
        const ASN1_OBJECT *obj = nullptr;
        X509_ALGOR_get0(&obj, nullptr, nullptr, alg);
        d->nid = OBJ_obj2nid(obj);
        d->digest = ASN1_STRING_get0_data(dg);
        d->ndigest = ASN1_STRING_length(dg);
    } else {
        // Without one, the whole block is the digest; for example a 20-byte block is compared
        // against a SHA-1 digest.
        d->digest = d->block.data();
        d->ndigest = n;
    }
    return 0;
}

bool sameOctets(const unsigned char *a, int na, const unsigned char *b, int nb) {
    // Equal lengths and equal bytes. Two empty spans count as equal without calling memcmp.
    return na == nb && (na == 0 || memcmp(a, b, static_cast<size_t>(na)) == 0);
}

}  // namespace

// Each wrapper passes its digest size and its own failure code to oneShot; MD5 yields 16 bytes,
// SHA-1 20, SHA-256 32, SHA-384 48, SHA-512 64.
int topl_md5(const unsigned char *data, int ndata, unsigned char *out, int nout) {
    return oneShot(MD5, MD5_DIGEST_LENGTH, TOPL_ERR_MD5, data, ndata, out, nout);
}
int topl_sha1(const unsigned char *data, int ndata, unsigned char *out, int nout) {
    return oneShot(SHA1, SHA_DIGEST_LENGTH, TOPL_ERR_SHA1, data, ndata, out, nout);
}
int topl_sha256(const unsigned char *data, int ndata, unsigned char *out, int nout) {
    return oneShot(SHA256, SHA256_DIGEST_LENGTH, TOPL_ERR_SHA256, data, ndata, out, nout);
}
int topl_sha384(const unsigned char *data, int ndata, unsigned char *out, int nout) {
    return oneShot(SHA384, SHA384_DIGEST_LENGTH, TOPL_ERR_SHA384, data, ndata, out, nout);
}
int topl_sha512(const unsigned char *data, int ndata, unsigned char *out, int nout) {
    return oneShot(SHA512, SHA512_DIGEST_LENGTH, TOPL_ERR_SHA512, data, ndata, out, nout);
}

// Checks a signature against a ready digest. If *kid is above 0, ndigest must equal that
// algorithm's length (for example 32 for TOPL_KID_SHA256) before decryption. The digest is then
// compared byte for byte, whatever algorithm a DigestInfo names. Returns 0 on a match, else
// TOPL_ERR_RSA_BAD_SIG.
int topl_rsa_verify_byDigest(const EVP_PKEY *pkey, int *kid, const unsigned char *digest, int ndigest,
                             const unsigned char *sig, int nsig) {
    Decrypted d;
    int rc = decryptSignature(pkey, digest, ndigest, sig, nsig, &d, [&] {
        if (kid && *kid > 0 && ndigest != topl_rsa_kid2mdlen(*kid)) return TOPL_ERR_DIGEST_MISMATCH;
        return 0;
    });
    if (rc != 0) return rc;
    // *kid receives TOPL_ERR_ALG when the DigestInfo names a NID outside topl_rsa_nid2kid's table.
    if (d.info && kid) *kid = topl_rsa_nid2kid(d.nid);
    return sameOctets(digest, ndigest, d.digest, d.ndigest) ? 0 : TOPL_ERR_RSA_BAD_SIG;
}

// Checks a signature over the message itself, hashing data for the comparison. A DigestInfo fixes
// the hash; a bare block uses the caller's *kid, or SHA-1 when none is given.
int topl_rsa_verify(const EVP_PKEY *pkey, int *kid, const unsigned char *data, int ndata, const unsigned char *sig,
                    int nsig) {
    Decrypted d;
    int rc = decryptSignature(pkey, data, ndata, sig, nsig, &d, [] { return 0; });
    if (rc != 0) return rc;

    int nid;
    if (d.info) {
        // For example, *kid TOPL_KID_SHA256 against a DigestInfo naming SHA-1 gives
        // TOPL_ERR_DIGEST_MISMATCH.
        if (kid && *kid > 0 && d.nid != topl_rsa_kid2nid(*kid)) return TOPL_ERR_DIGEST_MISMATCH;
        if (kid) *kid = topl_rsa_nid2kid(d.nid);
        nid = d.nid;
    } else {
        nid = kid && *kid > 0 ? topl_rsa_kid2nid(*kid) : NID_sha1;
        if (nid < 0) return TOPL_ERR_ALG;
    }
    unsigned char md[64];
    // A DigestInfo naming an algorithm outside digestByNid's five, such as MD5+SHA1, ends here
    // with TOPL_ERR_ALG.
    int n = digestByNid(nid, data, ndata, md);
    if (n < 0) return n;
    return sameOctets(md, n, d.digest, d.ndigest) ? 0 : TOPL_ERR_RSA_BAD_SIG;
}
