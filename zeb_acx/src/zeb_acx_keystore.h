// One interface per key-store kind, used by discovery, records and signing.
//
// Three kinds implement it: the software certificate store ("CSP",
// zeb_acx_keystore_csp.cpp), SKF token drivers ("SKF",
// zeb_acx_keystore_skf.cpp) and PKCS#11 token drivers ("PKCS11",
// zeb_acx_keystore_pkcs11.cpp). Everything the engine needs to know about
// where a key lives goes through here, so the rest of the engine never
// looks inside a key object.
//
// Signatures leave every kind in one form: RSA as the big-endian PKCS#1
// v1.5 block (with its DigestInfo), SM2 as DER SEQUENCE { r, s }.
#pragma once
#include "twcyt_cert.h"
#include "zeb_acx_errors.h"

#include <cstring>

struct tcore_list;
struct zeb_acx_certinfo;

#define ZEB_ACX_SIG_MAX 1024  // signature buffer of every kind

// The four signing operations; they choose the log texts and whether the
// input is data or a ready digest.
enum zeb_acx_signop {
    ZEB_ACX_OP_SIGN,        // raw signature of data
    ZEB_ACX_OP_SIGNHASH,    // raw signature of a digest
    ZEB_ACX_OP_P7SIGN,      // PKCS#7 of data
    ZEB_ACX_OP_P7SIGNHASH,  // PKCS#7 of a digest
};

inline bool zeb_acx_op_isDigest(zeb_acx_signop op) {
    return op == ZEB_ACX_OP_SIGNHASH || op == ZEB_ACX_OP_P7SIGNHASH;
}
inline bool zeb_acx_op_isP7(zeb_acx_signop op) { return op == ZEB_ACX_OP_P7SIGN || op == ZEB_ACX_OP_P7SIGNHASH; }

// One signing request to a key store.
struct zeb_acx_signjob {
    zeb_acx_signop op;
    zeb_acx_certinfo *rec;     // the selected record (certificate handle present, valid now)
    const unsigned char *in;   // data or digest, len > 0
    int len;
    int digestKid;             // in: the chosen digest; out: the digest the signature holds
    unsigned char sig[ZEB_ACX_SIG_MAX];
};

struct zeb_acx_keystore {
    const char *kind;  // "CSP", "SKF", "PKCS11": for logs and listings only
    bool needsPin;     // the user gives a PIN before a key of this kind signs

    // Appends the entries of every place of this kind the machine names
    // (registered drivers, the stores) to *list, as zeb_acx_getAllSignCerts
    // wants them. A place that fails is logged and the search goes on.
    void (*discover)(const char *filter, tcore_list **list);

    // Appends discovery entries (zeb_acx_signcert) to *list, created with
    // zeb_acx_signcert_free on the first entry. `where` is the driver path,
    // or for the store a provider-name pattern (null or empty: the stores).
    // Returns the number appended or an engine code (logged).
    int (*collect)(const char *where, const char *filter, tcore_list **list);

    // New certificate context of a key object's certificate, or null. The
    // store's objects are contexts already (one more reference).
    twcyt_certctx *(*loadCert)(void *object);

    // One more reference to a key object; one reference given back.
    void (*retain)(void *object);
    void (*release)(void *object);

    // PIN into the key object (the store keeps none); at most 63 characters.
    void (*setPin)(void *object, const char *pin);

    // 0 when the key needs no check now or the token accepts the stored
    // PIN; otherwise the token's code, with *retry (not null) set when the
    // token reports its tries left.
    int (*verifyPin)(void *object, int *retry);

    // Signs job->in into job->sig. Returns the signature length; an engine
    // code on failure (logged with the store's own code).
    int (*sign)(zeb_acx_signjob *job);
};

// The interface of a kind, compared without regard to letter case; null
// for an unrecognised kind.
const zeb_acx_keystore *zeb_acx_keystore_find(const char *kind);

extern const zeb_acx_keystore zeb_acx_keystore_csp;
extern const zeb_acx_keystore zeb_acx_keystore_skf;
extern const zeb_acx_keystore zeb_acx_keystore_pkcs11;

// Every kind, in the order discovery searches them: SKF, the store, PKCS#11.
#define ZEB_ACX_KEYSTORE_COUNT 3
extern const zeb_acx_keystore *const zeb_acx_keystores[ZEB_ACX_KEYSTORE_COUNT];

// Appends a new entry (store, path, alg, object) to *list, creating the
// list with zeb_acx_signcert_free on the first entry. The entry owns one
// reference to object from now on.
void zeb_acx_keystore_addEntry(tcore_list **list, const zeb_acx_keystore *store, const char *path, const char *alg,
                               void *object);

// Token key objects (tutil_skf_key, tutil_pkcs11_key) count their holders
// in `refCount` and keep the PIN for the token's login in `pin`; both kinds
// retain and take a PIN through these.
template <typename Key>
void zeb_acx_tokenRetain(void *object) {
    if (object) static_cast<Key *>(object)->refCount++;
}
// At most sizeof pin - 1 characters; the rest of the field zeroed.
template <typename Key>
void zeb_acx_tokenSetPin(void *object, const char *pin) {
    auto *k = static_cast<Key *>(object);
    if (!k) return;
    memset(k->pin, 0, sizeof k->pin);
    if (pin) memcpy(k->pin, pin, strnlen(pin, sizeof k->pin - 1));
}

// Size in bytes of the digest of id kid (101-105, 110); 0 for other ids.
int zeb_acx_digestSize(int kid);

// 1 when filter is non-empty and names another algorithm than alg
// ("RSA" / "SM2", without regard to case): such a key is skipped.
int zeb_acx_filter_skips(const char *filter, const char *alg);
