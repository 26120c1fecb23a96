#include "tutil_pkcs11.h"

#include "tasn1.h"
#include "tcore_errors.h"
#include "tcore_list.h"
#include "tcore_log.h"
#include "tcore_mem.h"
#include "topl_alg.h"
#include "tutil_module.h"
#include "tutil_pkcs11_ck.h"

#include <openssl/crypto.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// The functions resolved by name, in this order; the number logged for a
// missing one is its position, from 1. The first 12 are required; the
// others may be missing (their pointers stay null).
#define TUTIL_P11_FUNCS(X)                                                                   \
    X(Initialize, 1) X(Finalize, 1) X(GetSlotList, 1) X(GetSlotInfo, 1) X(GetTokenInfo, 1)   \
    X(OpenSession, 1) X(CloseSession, 1) X(Login, 1) X(FindObjectsInit, 1) X(FindObjects, 1) \
    X(FindObjectsFinal, 1) X(GetAttributeValue, 1) X(Logout, 0) X(CreateObject, 0)          \
    X(DestroyObject, 0) X(DigestInit, 0) X(Digest, 0) X(DigestUpdate, 0) X(DigestFinal, 0)   \
    X(SignInit, 0) X(Sign, 0) X(SignUpdate, 0) X(SignFinal, 0) X(EncryptInit, 0)             \
    X(Encrypt, 0) X(EncryptUpdate, 0) X(EncryptFinal, 0) X(DecryptInit, 0) X(Decrypt, 0)     \
    X(DecryptUpdate, 0) X(DecryptFinal, 0)

// The resolved functions of one driver, called as d.fn.Name(...).
struct Functions {
#define X(name, required) CK_C_##name name;
    TUTIL_P11_FUNCS(X)
#undef X
};

const tutil_module_func kFunctions[] = {
#define X(name, required) {"C_" #name, offsetof(Functions, name), required},
    TUTIL_P11_FUNCS(X)
#undef X
};
constexpr int kFunctionCount = static_cast<int>(sizeof kFunctions / sizeof kFunctions[0]);
static_assert(kFunctionCount == 31, "31 Cryptoki functions are resolved");

// Limits on what a driver may answer. A token that claims more slots or
// objects, or longer attributes, than any real token has is broken or
// hostile; the adapter refuses rather than allocate or loop without end.
constexpr CK_ULONG kMaxSlots = 1024;
constexpr int kMaxObjectsPerWalk = 100000;
constexpr CK_ULONG kMaxIdLen = 4096;
constexpr CK_ULONG kMaxCertLen = 1024 * 1024;

constexpr CK_FLAGS kSessionFlags = CKF_SERIAL_SESSION | CKF_RW_SESSION;  // 6

struct Driver {
    int id = 0;
    int module = 0;     // tutil_module id: the loader holds the library and its path
    Functions fn = {};  // resolved functions, null when not exported
};

// Process-wide driver table; used from one thread only.
std::vector<Driver> &drivers() {
    static std::vector<Driver> table;
    return table;
}
int g_nextId = TUTIL_P11_FIRST_ID;

const Driver *findDriver(int id) {
    for (const Driver &d : drivers())
        if (d.id == id) return &d;
    return nullptr;
}

const Driver *findDriverByPath(const char *path) {
    for (const Driver &d : drivers()) {
        const char *loaded = tutil_module_path(d.module);
        if (loaded && strcmp(loaded, path) == 0) return &d;
    }
    return nullptr;
}

unsigned hex(CK_RV rv) { return static_cast<unsigned>(rv); }

void releaseItem(void *item) { tutil_pkcs11_release(static_cast<tutil_pkcs11_key *>(item)); }

void freeKey(tutil_pkcs11_key *key) {
    OPENSSL_cleanse(key->pin, sizeof key->pin);
    free(key->ckaId);
    free(key->cert);
    free(key);
}

// Reads CKA_ID and CKA_VALUE of one certificate object into a new key record
// (two passes: lengths, then values). Null when the object is skipped.
tutil_pkcs11_key *readCertificate(const Driver &d, CK_SESSION_HANDLE s, CK_OBJECT_HANDLE obj) {
    auto getAttribute = d.fn.GetAttributeValue;
    CK_ATTRIBUTE attrs[2] = {{CKA_ID, nullptr, 0}, {CKA_VALUE, nullptr, 0}};
    CK_RV rv = getAttribute(s, obj, attrs, 2);
    if (rv != CKR_OK) {
        TCORE_LOG("[PKCS11] c_getAttributeValue certificate failed %8X", hex(rv));
        return nullptr;
    }
    CK_ULONG idLen = attrs[0].ulValueLen, certLen = attrs[1].ulValueLen;
    if (idLen > kMaxIdLen || certLen > kMaxCertLen || certLen == 0) {
        TCORE_LOG("[PKCS11] certificate object skipped: CKA_ID length %lu, CKA_VALUE length %lu",
                  idLen, certLen);
        return nullptr;
    }

    auto *key = static_cast<tutil_pkcs11_key *>(tcore_zalloc(sizeof(tutil_pkcs11_key)));
    key->ckaId = static_cast<unsigned char *>(tcore_zalloc(idLen + 1));
    key->cert = static_cast<unsigned char *>(tcore_zalloc(certLen + 1));
    attrs[0].pValue = key->ckaId;
    attrs[1].pValue = key->cert;
    rv = getAttribute(s, obj, attrs, 2);
    if (rv != CKR_OK) {
        TCORE_LOG("[PKCS11] c_getAttributeValue certificate again failed %8X", hex(rv));
        freeKey(key);
        return nullptr;
    }
    // The second answer may not claim more than the room it was given.
    if (attrs[0].ulValueLen > idLen || attrs[1].ulValueLen > certLen || attrs[1].ulValueLen == 0) {
        TCORE_LOG("[PKCS11] certificate object skipped: CKA_ID length %lu, CKA_VALUE length %lu",
                  attrs[0].ulValueLen, attrs[1].ulValueLen);
        freeKey(key);
        return nullptr;
    }
    key->ckaIdLen = static_cast<int>(attrs[0].ulValueLen);
    key->certLen = static_cast<int>(attrs[1].ulValueLen);
    return key;
}

// A certificate is listed when its key is of the wanted kind (0: any) and it
// is meant for signatures: digitalSignature without dataEncipherment.
bool keepCertificate(const tutil_pkcs11_key *key, int wantedKid) {
    const char *der = reinterpret_cast<const char *>(key->cert);
    if (wantedKid != 0 && tasn1_cert_getPubKeyKid(der, key->certLen) != wantedKid) return false;
    return tasn1_cert_getKeyUsageKind(der, key->certLen) == 1;
}

// Walks the certificates of one open session and appends the kept ones.
// Returns the number appended.
int collectSlot(const Driver &d, CK_SESSION_HANDLE s, CK_SLOT_ID slotId, int slotIndex, int wantedKid,
                tcore_list **list) {
    CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
    CK_BBOOL onToken = CK_TRUE;
    CK_ATTRIBUTE tmpl[2] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_TOKEN, &onToken, sizeof onToken}};
    CK_RV rv = d.fn.FindObjectsInit(s, tmpl, 2);
    if (rv != CKR_OK) {
        TCORE_LOG("[PKCS11] c_findObjectsInit certificate failed %8X", hex(rv));
        return 0;
    }
    int appended = 0;
    for (int walked = 0; walked < kMaxObjectsPerWalk; ++walked) {
        CK_OBJECT_HANDLE obj = 0;
        CK_ULONG found = 0;
        if (d.fn.FindObjects(s, &obj, 1, &found) != CKR_OK || found == 0) break;
        tutil_pkcs11_key *key = readCertificate(d, s, obj);
        if (!key) continue;
        if (!keepCertificate(key, wantedKid)) {
            freeKey(key);
            continue;
        }
        key->driverId = d.id;
        key->slotId = slotId;
        key->slotIndex = slotIndex;
        if (!*list) *list = tcore_list_new(releaseItem);
        tcore_list_append(*list, key);
        ++appended;
    }
    rv = d.fn.FindObjectsFinal(s);
    if (rv != CKR_OK) TCORE_LOG("[PKCS11] c_findObjectsFinal failed %8X", hex(rv));
    return appended;
}

// Finds the private key with the record's CKA_ID whose CKA_SIGN is true.
// Returns 0 and the handle, -160183 or -160175.
int findSigningKey(const Driver &d, CK_SESSION_HANDLE s, const tutil_pkcs11_key *key, CK_OBJECT_HANDLE *out) {
    CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
    CK_BBOOL onToken = CK_TRUE;
    CK_ULONG idLen = key->ckaId && key->ckaIdLen > 0 ? static_cast<CK_ULONG>(key->ckaIdLen) : 0;
    CK_ATTRIBUTE tmpl[3] = {{CKA_CLASS, &cls, sizeof cls},
                            {CKA_TOKEN, &onToken, sizeof onToken},
                            {CKA_ID, idLen ? key->ckaId : nullptr, idLen}};
    CK_RV rv = d.fn.FindObjectsInit(s, tmpl, 3);
    if (rv != CKR_OK) {
        TCORE_LOG("[PKCS11] c_findObjectsInit private key failed %8X", hex(rv));
        return TUTIL_P11_ERR_FIND_KEY;
    }
    bool found = false;
    for (int walked = 0; walked < kMaxObjectsPerWalk && !found; ++walked) {
        CK_OBJECT_HANDLE obj = 0;
        CK_ULONG count = 0;
        if (d.fn.FindObjects(s, &obj, 1, &count) != CKR_OK || count == 0) break;
        // A key whose CKA_SIGN cannot be read is tried: the token itself
        // refuses C_SignInit if the key may not sign.
        CK_BBOOL canSign = 1;
        CK_ATTRIBUTE attr = {CKA_SIGN, &canSign, sizeof canSign};
        rv = d.fn.GetAttributeValue(s, obj, &attr, 1);
        if (rv != CKR_OK) TCORE_LOG("[PKCS11] c_getAttributeValue data failed %8X", hex(rv));
        if (canSign != 0) {
            *out = obj;
            found = true;
        }
    }
    rv = d.fn.FindObjectsFinal(s);
    if (rv != CKR_OK) TCORE_LOG("[PKCS11] c_findObjectsFinal private key failed %8X", hex(rv));
    return found ? 0 : TUTIL_P11_ERR_NO_KEY;
}

// The token hashes the data itself: the mechanism follows the digest id, so
// the DigestInfo inside the signature names the digest the caller asked for.
CK_MECHANISM_TYPE dataMechanism(int digestKid) {
    switch (digestKid) {
    case TOPL_KID_MD5: return CKM_MD5_RSA_PKCS;
    case TOPL_KID_SHA1: return CKM_SHA1_RSA_PKCS;
    case TOPL_KID_SHA256: return CKM_SHA256_RSA_PKCS;
    case TOPL_KID_SHA384: return CKM_SHA384_RSA_PKCS;
    case TOPL_KID_SHA512: return CKM_SHA512_RSA_PKCS;
    default: return CKM_SHA1_RSA_PKCS;
    }
}

// Everything of a signature that happens inside the open session.
int signInSession(const Driver &d, CK_SESSION_HANDLE s, tutil_pkcs11_key *key, const unsigned char *data,
                  int dataLen, int isDigest, int digestKid, unsigned char *sig) {
    CK_ULONG pinLen = strnlen(key->pin, sizeof key->pin);
    CK_RV rv = d.fn.Login(s, CKU_USER, reinterpret_cast<CK_UTF8CHAR *>(key->pin), pinLen);
    if (rv != CKR_OK && rv != CKR_USER_ALREADY_LOGGED_IN) {
        TCORE_LOG("[PKCS11] c_login failed %8X", hex(rv));
        return TUTIL_P11_ERR_LOGIN;
    }
    CK_OBJECT_HANDLE privateKey = 0;
    int rc = findSigningKey(d, s, key, &privateKey);
    if (rc < 0) return rc;

    int kid = key->cert && key->certLen > 0
                  ? tasn1_cert_getPubKeyKid(reinterpret_cast<const char *>(key->cert), key->certLen)
                  : -1;
    if (kid == TOPL_KID_SM2) {
        TCORE_LOG("[PKCS11] sm2 cert not supported");
        return TUTIL_P11_ERR_SM2;
    }
    if (kid != TOPL_KID_RSA) return TUTIL_P11_ERR_KEY_KIND;

    CK_MECHANISM mechanism = {isDigest ? CKM_RSA_PKCS : dataMechanism(digestKid), nullptr, 0};
    rv = d.fn.SignInit(s, &mechanism, privateKey);
    if (rv != CKR_OK) {
        TCORE_LOG("[PKCS11] c_signInit failed %8X", hex(rv));
        return TUTIL_P11_ERR_SIGN_INIT;
    }
    CK_ULONG sigLen = TUTIL_P11_SIG_MAX;
    rv = d.fn.Sign(s, const_cast<CK_BYTE *>(data), static_cast<CK_ULONG>(dataLen), sig, &sigLen);
    if (rv != CKR_OK) {
        TCORE_LOG("[PKCS11] c_sign failed %8X", hex(rv));
        return TUTIL_P11_ERR_SIGN;
    }
    if (sigLen > TUTIL_P11_SIG_MAX) {
        TCORE_LOG("[PKCS11] c_sign answered %lu octets for a room of %d", sigLen, TUTIL_P11_SIG_MAX);
        return TUTIL_P11_ERR_SIGN;
    }
    return static_cast<int>(sigLen);
}

}  // namespace

int tutil_pkcs11_load(const char *path) {
    TCORE_CHECK_STR(path);
    FILE *fp = fopen(path, "r");
    if (!fp) {
        TCORE_LOG("[PKCS11] driver %s cannot be opened", path);
        return TCORE_ERR_LIB_PATH;
    }
    fclose(fp);
    if (const Driver *known = findDriverByPath(path)) return known->id;

    Driver d;
    int missing = 0;
    d.module = tutil_module_load(path, kFunctions, kFunctionCount, &d.fn, sizeof d.fn, &missing);
    if (d.module == TUTIL_MODULE_ERR_FUNC) {
        TCORE_LOG("get func (No.%d) addr failed ", missing + 1);
        TCORE_LOG("[PKCS11] %s", tutil_module_error());
        return TUTIL_P11_ERR_FUNC_MISSING;
    }
    if (d.module < 0) {
        TCORE_LOG_SYSERR("LoadLibrary");
        TCORE_LOG("[PKCS11] %s", tutil_module_error());
        return TUTIL_P11_ERR_LOAD;
    }
    // Another process component may have initialised the module already;
    // that is no reason to refuse it.
    CK_RV rv = d.fn.Initialize(nullptr);
    if (rv != CKR_OK && rv != CKR_CRYPTOKI_ALREADY_INITIALIZED) {
        TCORE_LOG("[PKCS11] c_initialize failed %8X", hex(rv));
        tutil_module_release(d.module);
        return TUTIL_P11_ERR_INITIALIZE;
    }
    // Whoever unloads every module at exit finalises the drivers first.
    tutil_module_onUnloadAll(tutil_pkcs11_unloadAll);
    d.id = g_nextId++;
    drivers().push_back(std::move(d));
    return drivers().back().id;
}

int tutil_pkcs11_findAllCerts(int driverId, int wantedKid, tcore_list **list) {
    TCORE_CHECK_NULL(list);
    const Driver *d = findDriver(driverId);
    if (!d) return TUTIL_P11_ERR_NO_DRIVER;

    auto getSlotList = d->fn.GetSlotList;
    CK_ULONG count = 0;
    CK_RV rv = getSlotList(CK_TRUE, nullptr, &count);
    if (rv != CKR_OK) {
        TCORE_LOG("[PKCS11] c_getSlotList failed %8X", hex(rv));
        return TUTIL_P11_ERR_SLOT_LIST;
    }
    if (count > kMaxSlots) {
        TCORE_LOG("[PKCS11] c_getSlotList answered %lu slots", count);
        return TUTIL_P11_ERR_SLOT_LIST;
    }
    std::vector<CK_SLOT_ID> slots(count + 1);
    CK_ULONG room = count;
    rv = getSlotList(CK_TRUE, slots.data(), &count);
    if (rv != CKR_OK) {
        TCORE_LOG("[PKCS11] c_getSlotList again failed %8X", hex(rv));
        return TUTIL_P11_ERR_SLOT_LIST;
    }
    if (count > room) count = room;

    int total = 0;
    for (CK_ULONG i = 0; i < count; ++i) {
        CK_SESSION_HANDLE s = 0;
        rv = d->fn.OpenSession(slots[i], kSessionFlags, nullptr, nullptr, &s);
        if (rv != CKR_OK) {
            TCORE_LOG("[PKCS11] c_openSession failed %8X", hex(rv));
            continue;
        }
        total += collectSlot(*d, s, slots[i], static_cast<int>(i), wantedKid, list);
        d->fn.CloseSession(s);
    }
    return total;
}

int tutil_pkcs11_sign(tutil_pkcs11_key *key, const unsigned char *data, int dataLen, int isDigest,
                      int digestKid, unsigned char *sig) {
    TCORE_CHECK_NULL(key);
    TCORE_CHECK_NULL(data);
    TCORE_CHECK_NULL(sig);
    TCORE_CHECK_POSITIVE(dataLen);
    const Driver *d = findDriver(key->driverId);
    if (!d) return TUTIL_P11_ERR_NO_DRIVER;
    if (!d->fn.SignInit || !d->fn.Sign) {
        TCORE_LOG("[PKCS11] sign functions not supported");
        return TUTIL_P11_ERR_NO_SIGN;
    }
    CK_SESSION_HANDLE s = 0;
    CK_RV rv = d->fn.OpenSession(key->slotId, kSessionFlags, nullptr, nullptr, &s);
    if (rv != CKR_OK) {
        TCORE_LOG("[PKCS11] c_openSession failed %8X", hex(rv));
        return TUTIL_P11_ERR_OPEN_SESSION;
    }
    int rc = signInSession(*d, s, key, data, dataLen, isDigest, digestKid, sig);
    d->fn.CloseSession(s);
    return rc;
}

void tutil_pkcs11_release(tutil_pkcs11_key *key) {
    if (!key) return;
    if (key->refCount > 0) {
        --key->refCount;
        return;
    }
    freeKey(key);
}

void tutil_pkcs11_unloadAll(void) {
    for (Driver &d : drivers()) {
        d.fn.Finalize(nullptr);
        tutil_module_release(d.module);
    }
    drivers().clear();
    drivers().shrink_to_fit();
}
