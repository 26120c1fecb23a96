/*
 * Adapts SKF token drivers to the program. Each driver library is loaded once through the module
 * loader, its 31 functions are resolved into a Functions table, and the driver gets an id that key
 * records carry. Certificate discovery walks the device, application and container name lists,
 * opening and closing each level, and appends one key record per exported signing certificate to
 * the caller's list. Both signing calls share one path: it reopens the record's handles, verifies
 * the PIN when one is set, digests on the device or in the adapter, signs, and closes the key on
 * any failure. Records reach drivers only by id, looked up on each call, so a record of an
 * unloaded driver gets an error code instead of a dangling pointer.
 */
#include "tutil_skf.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <openssl/crypto.h>

#include "tcore_errors.h"
#include "tcore_list.h"
#include "tcore_log.h"
#include "tcore_mem.h"
#include "topl_alg.h"
#include "topl_evp_digest.h"
#include "tutil_module.h"
#include "tutil_skf_api.h"

namespace {

// The driver functions, in resolving order; the number logged for a
// missing one is its position, from 1.
#define TUTIL_SKF_FUNCS(X)                                                              \
    X(EnumDev) X(EnumApplication) X(ConnectDev) X(DisConnectDev) X(CloseApplication)    \
    X(CloseContainer) X(GetContainerType) X(OpenContainer) X(EnumContainer)             \
    X(OpenApplication) X(ExportCertificate) X(ECCSignData) X(RSASignData) X(Digest)     \
    X(DigestInit) X(ExportPublicKey) X(VerifyPIN) X(EnumFiles) X(DeleteFile) X(ReadFile) \
    X(WriteFile) X(CreateFile) X(GetFileInfo) X(GetDevInfo) X(ChangePIN) X(UnblockPIN)  \
    X(ImportSessionKey) X(DecryptInit) X(Decrypt) X(DecryptUpdate) X(DecryptFinal)

// The resolved functions of one driver, called as d->fn.Name(...).
struct Functions {
// Each X(name) expands to one member of the driver's SKF_name_t pointer type, so this struct and
// kFunctions list the same functions in the same order.
#define X(name) SKF_##name##_t *name;
    TUTIL_SKF_FUNCS(X)
#undef X
};

// Every one of them is required: a driver without one is refused.
const tutil_module_func kFunctions[] = {
#define X(name) {"SKF_" #name, offsetof(Functions, name), 1},
    TUTIL_SKF_FUNCS(X)
#undef X
};
// The count is derived from the table, so adding a name to TUTIL_SKF_FUNCS updates it, and the
// assertion holds the header's stated count of 31 at compile time.
constexpr int kFunctionCount = static_cast<int>(sizeof kFunctions / sizeof kFunctions[0]);
static_assert(kFunctionCount == 31, "the SKF driver exports 31 functions");

// One loaded driver. Key records store its id, and the module loader fills fn through the offsets
// in kFunctions.
struct Driver {
    int id;
    int module;  // tutil_module id: the loader holds the library and its path
    Functions fn;
};

// Drivers are held by unique_ptr so each Driver's address stays fixed when the vector grows;
// pointers from findDriver stay valid until tutil_skf_unloadAll clears the list.
std::vector<std::unique_ptr<Driver>> g_drivers;
// Only ever incremented, so ids are not reused after unloading. A failed load consumes no id,
// because the increment happens only after success.
int g_nextId = TUTIL_SKF_FIRST_ID;

// Default SM2 user ID handed to the device with the public key.
const unsigned char kSm2DefaultId[] = "1234567812345678";
// The 16 characters of kSm2DefaultId, without the NUL the string literal adds.
const ULONG kSm2DefaultIdLen = 16;

// Fixed stack buffer sizes; each is passed to the driver as the starting value of its in/out
// length argument.
enum {
    DEV_LIST_SIZE = 1024,   // SKF_EnumDev buffer
    NAME_LIST_SIZE = 256,   // SKF_EnumApplication / SKF_EnumContainer buffer
    BUF_SIZE = 1024,        // public-key blob, digest and RSA signature buffers
};

// Linear search by id; returns null for an unknown id and for every id after tutil_skf_unloadAll.
Driver *findDriver(int id) {
    for (auto &d : g_drivers)
        if (d->id == id) return d.get();
    return nullptr;
}

// Calls fn(name) for every name of a driver's name list. The walk stays in
// the first min(size, capacity) octets whatever the driver wrote, and ends
// at an empty name; a last name that runs to the end without its NUL is
// taken up to the end.
template <class Fn>
void forEachName(const char *list, ULONG size, size_t capacity, Fn fn) {
    // Example: a driver reporting size 300 for a 256-octet buffer is walked only up to octet 256.
    size_t end = std::min<size_t>(size, capacity);
    size_t pos = 0;
    while (pos < end) {
        size_t len = strnlen(list + pos, end - pos);
        if (len == 0) break;
        fn(std::string(list + pos, len));
        // Skips the name and its NUL. For an unterminated last name, pos passes end and the loop
        // stops.
        pos += len + 1;
    }
}

// snprintf cuts the name to TUTIL_SKF_NAME_SIZE - 1 characters and always writes the terminating
// NUL.
void copyName(char *field, const std::string &name) {
    snprintf(field, TUTIL_SKF_NAME_SIZE, "%s", name.c_str());
}

// True when the fixed field holds a NUL within its size, so string functions used on it stay
// inside the array.
bool terminated(const char *field, size_t size) { return memchr(field, '\0', size) != nullptr; }

// The record check shared by open and close.
int checkKey(const tutil_skf_key *key) {
    // A record is usable only with a positive driver id, a positive certificate length, and three
    // non-empty, NUL-terminated names.
    if (key->driverId <= 0 || key->certLen <= 0 || !key->devName[0] || !key->appName[0] ||
        !key->conName[0] || !terminated(key->devName, sizeof key->devName) ||
        !terminated(key->appName, sizeof key->appName) ||
        !terminated(key->conName, sizeof key->conName))
        return TUTIL_SKF_ERR_KEY;
    if (key->conType != TUTIL_SKF_TYPE_RSA && key->conType != TUTIL_SKF_TYPE_SM2)
        return TUTIL_SKF_ERR_CON_TYPE;
    return 0;
}

// Closes from inner to outer (container, application, device) and nulls each handle even when its
// close call fails, so a second call never closes the same handle twice.
void closeHandles(Driver *d, tutil_skf_key *key) {
    if (key->hCon) {
        ULONG rv = d->fn.CloseContainer(key->hCon);
        if (rv != SAR_OK) TCORE_LOG("skf_closeContainer %s failed %8x", key->conName, rv);
        key->hCon = nullptr;
    }
    if (key->hApp) {
        ULONG rv = d->fn.CloseApplication(key->hApp);
        if (rv != SAR_OK) TCORE_LOG("skf_closeApplication %s failed %8x", key->appName, rv);
        key->hApp = nullptr;
    }
    if (key->hDev) {
        ULONG rv = d->fn.DisConnectDev(key->hDev);
        if (rv != SAR_OK) TCORE_LOG("skf_disConnectDev %s failed %8x", key->devName, rv);
        key->hDev = nullptr;
    }
}

// Returns the number of records appended for this application, or TUTIL_SKF_ERR_ENUM_CON. A
// container that fails to open, report its type or export a certificate is logged and adds
// nothing.
int findAppCerts(Driver *d, HAPPLICATION hApp, const std::string &dev, const std::string &app,
                 tcore_list **list) {
    char names[NAME_LIST_SIZE] = {0};
    ULONG size = sizeof names;
    ULONG rv = d->fn.EnumContainer(hApp, names, &size);
    if (rv != SAR_OK) {
        TCORE_LOG("skf_enumContainer failed %8x", rv);
        return TUTIL_SKF_ERR_ENUM_CON;
    }
    int count = 0;
    forEachName(names, size, sizeof names, [&](const std::string &con) {
        HCONTAINER hCon = nullptr;
        ULONG r = d->fn.OpenContainer(hApp, const_cast<char *>(con.c_str()), &hCon);
        if (r != SAR_OK) {
            TCORE_LOG("skf_openContainer %s failed %8x, continue", con.c_str(), r);
            return;
        }
        ULONG type = 0;
        r = d->fn.GetContainerType(hCon, &type);
        if (r != SAR_OK) {
            TCORE_LOG("skf_getContainerType %s failed %8x, continue", con.c_str(), r);
        } else {
            // The record is zeroed, so a found key starts with an empty PIN, a refCount of 0 and
            // null handles, which means it starts closed.
            auto *key = static_cast<tutil_skf_key *>(tcore_zalloc(sizeof(tutil_skf_key)));
            ULONG certLen = sizeof key->cert;
            // TRUE asks for the signing certificate; certLen goes in as the 4096-octet capacity
            // and comes back as the length written.
            r = d->fn.ExportCertificate(hCon, TRUE, key->cert, &certLen);
            if (r != SAR_OK) {
                TCORE_LOG("skf_exportCertificate sign %s failed %8x, continue", con.c_str(), r);
                free(key);
            } else if (certLen == 0 || certLen > sizeof key->cert) {
                // A length the buffer cannot hold is a driver fault, not a certificate.
                TCORE_LOG("skf_exportCertificate sign %s gave %u octets, continue", con.c_str(),
                          certLen);
                free(key);
            } else {
                key->driverId = d->id;
                key->module = tutil_module_handle(d->module);
                key->signFlag = 1;
                key->conType = static_cast<int>(type);
                copyName(key->devName, dev);
                copyName(key->appName, app);
                copyName(key->conName, con);
                key->certLen = static_cast<int>(certLen);
                // The list is created on the first record, so *list stays null when nothing is
                // found. The list's destructor releases each record through tutil_skf_release.
                if (!*list)
                    *list = tcore_list_new([](void *p) {
                        tutil_skf_release(static_cast<tutil_skf_key *>(p));
                    });
                tcore_list_append(*list, key);
                count++;
            }
        }
        // The container is closed whether or not a record was made; tutil_skf_open later reopens
        // it by name.
        r = d->fn.CloseContainer(hCon);
        if (r != SAR_OK) TCORE_LOG("skf_closeContainer %s failed %8x, continue", con.c_str(), r);
    });
    return count;
}

// Follows the findAppCerts pattern one level up: a negative result from one application is logged
// and is not added to the count.
int findDevCerts(Driver *d, DEVHANDLE hDev, const std::string &dev, tcore_list **list) {
    char names[NAME_LIST_SIZE] = {0};
    ULONG size = sizeof names;
    ULONG rv = d->fn.EnumApplication(hDev, names, &size);
    if (rv != SAR_OK) {
        TCORE_LOG("skf_enumApplication failed %8x", rv);
        return TUTIL_SKF_ERR_ENUM_APP;
    }
    int count = 0;
    forEachName(names, size, sizeof names, [&](const std::string &app) {
        HAPPLICATION hApp = nullptr;
        ULONG r = d->fn.OpenApplication(hDev, const_cast<char *>(app.c_str()), &hApp);
        if (r != SAR_OK) {
            TCORE_LOG("skf_openApplication %s failed %8x, continue", app.c_str(), r);
            return;
        }
        int n = findAppCerts(d, hApp, dev, app, list);
        if (n < 0)
            TCORE_LOG("tutil_skf_findAppCerts  %s failed %d, continue", app.c_str(), n);
        else
            count += n;
        r = d->fn.CloseApplication(hApp);
        if (r != SAR_OK)
            TCORE_LOG("skf_closeApplication %s failed %8x, continue", app.c_str(), r);
    });
    return count;
}

// Maps a failed SKF_VerifyPIN to the adapter's code, after logging it.
int pinFailure(const tutil_skf_key *key, ULONG rv, ULONG retry) {
    // retry is cast only for the %d format.
    TCORE_LOG("skf_verifyPin %s failed %8x, left retry %d", key->conName, rv,
              static_cast<int>(retry));
    return rv == SAR_PIN_LOCKED ? TUTIL_SKF_ERR_PIN_LOCKED : TUTIL_SKF_ERR_PIN;
}

// Verifies the record's PIN on its open application.
ULONG verifyPin(Driver *d, tutil_skf_key *key, ULONG *retry) {
    // Copies into a local array and forces the last octet to NUL, so a full 64-octet pin field is
    // cut to 63 characters; the copy is wiped after the call.
    char pin[TUTIL_SKF_PIN_SIZE];
    memcpy(pin, key->pin, sizeof pin);
    pin[sizeof pin - 1] = '\0';
    ULONG rv = d->fn.VerifyPIN(key->hApp, USER_TYPE, pin, retry);
    OPENSSL_cleanse(pin, sizeof pin);
    return rv;
}

// Digests an RSA key's device cannot compute; the adapter computes them.
bool adapterDigest(int kid) {
    return kid == TOPL_KID_MD5 || kid == TOPL_KID_SHA512 || kid == TOPL_KID_SHA384;
}

// The digest to sign for tutil_skf_sign: computed on the device, or for
// the digests the device cannot compute (MD5, SHA-512, SHA-384 with RSA)
// by the adapter, so that the signature holds the digest the caller named.
int digestData(Driver *d, tutil_skf_key *key, const unsigned char *data, int len, int kid,
               unsigned char *out, ULONG *outLen) {
    // For RSA with MD5, SHA-512 or SHA-384, the digest is computed in the adapter into out, which
    // has BUF_SIZE octets of room.
    if (key->conType == TUTIL_SKF_TYPE_RSA && adapterDigest(kid)) {
        int n = topl_evp_digest_once(kid, data, len, out, BUF_SIZE);
        if (n < 0) {
            TCORE_LOG("topl_evp_digest_once %d of %s failed %d", kid, key->conName, n);
            return n;
        }
        *outLen = static_cast<ULONG>(n);
        return 0;
    }
    // SHA-1 is the default: an RSA key with any id other than SHA-256 and the three adapter
    // digests is hashed with SHA-1 on the device.
    ULONG alg = SGD_SHA1;
    unsigned char pub[BUF_SIZE] = {0};
    ECCPUBLICKEYBLOB *pubKey = nullptr;
    unsigned char *id = nullptr;
    ULONG idLen = 0;
    // For SM2 the kid is ignored. The device computes SM3 including Z, which needs the exported
    // signing public key and the default ID.
    if (key->conType == TUTIL_SKF_TYPE_SM2) {
        ULONG pubLen = sizeof pub;
        ULONG rv = d->fn.ExportPublicKey(key->hCon, TRUE, pub, &pubLen);
        if (rv != SAR_OK) {
            TCORE_LOG("skf_exportPublicKey %s failed %8x", key->conName, rv);
            return TUTIL_SKF_ERR_EXPORT_PUB;
        }
        alg = SGD_SM3;
        pubKey = reinterpret_cast<ECCPUBLICKEYBLOB *>(pub);
        id = const_cast<unsigned char *>(kSm2DefaultId);
        idLen = kSm2DefaultIdLen;
    } else if (kid == TOPL_KID_SHA256) {
        alg = SGD_SHA256;
    }
    HANDLE hHash = nullptr;
    ULONG rv = d->fn.DigestInit(key->hDev, alg, pubKey, id, idLen, &hHash);
    if (rv != SAR_OK) {
        TCORE_LOG("skf_digestInit %s failed %8x", key->conName, rv);
        return TUTIL_SKF_ERR_DIGEST_INIT;
    }
    *outLen = BUF_SIZE;
    rv = d->fn.Digest(hHash, const_cast<unsigned char *>(data), static_cast<ULONG>(len), out,
                        outLen);
    if (rv == SAR_OK && *outLen > BUF_SIZE) rv = SAR_BUFFER_TOO_SMALL;  // a driver's lie
    if (rv != SAR_OK) {
        TCORE_LOG("skf_digest %s failed %8x", key->conName, rv);
        return TUTIL_SKF_ERR_DIGEST;
    }
    return 0;
}

// Only SAR_USER_NOT_LOGGED_IN gets its own code; every other signing failure becomes
// TUTIL_SKF_ERR_SIGN.
int signFailure(ULONG rv) {
    return rv == SAR_USER_NOT_LOGGED_IN ? TUTIL_SKF_ERR_NOT_LOGGED_IN : TUTIL_SKF_ERR_SIGN;
}

// Signs a digest with the open key; the output as the header describes.
int signDigest(Driver *d, tutil_skf_key *key, unsigned char *digest, ULONG digestLen,
               unsigned char *sig) {
    // The RSA signature lands in a local buffer first and is copied out only after its length is
    // checked, so sig never needs more than BUF_SIZE octets.
    if (key->conType == TUTIL_SKF_TYPE_RSA) {
        unsigned char buf[BUF_SIZE];
        ULONG sigLen = sizeof buf;
        ULONG rv = d->fn.RSASignData(key->hCon, digest, digestLen, buf, &sigLen);
        if (rv != SAR_OK) {
            TCORE_LOG("skf_rsaSignData %s failed %8x", key->conName, rv);
            return signFailure(rv);
        }
        if (sigLen > sizeof buf) return TCORE_ERR_BUFFER_SMALL;
        memcpy(sig, buf, sigLen);
        return static_cast<int>(sigLen);
    }
    // The blob is zeroed so that any octets the driver leaves unwritten convert as zeros.
    ECCSIGNATUREBLOB blob;
    memset(&blob, 0, sizeof blob);
    ULONG rv = d->fn.ECCSignData(key->hCon, digest, digestLen, &blob);
    if (rv != SAR_OK) {
        TCORE_LOG("skf_eccSignData %s failed %8x", key->conName, rv);
        return signFailure(rv);
    }
    return tutil_skf_eccSigToDer(reinterpret_cast<const unsigned char *>(&blob), sig);
}

// The common road of both signing calls; `hashed` says whether `in` is a
// ready digest.
int signCommon(tutil_skf_key *key, const unsigned char *in, int len, int kid,
               unsigned char *sig, bool hashed) {
    // The driver is looked up before opening, so an unknown id returns without touching the
    // record's handles.
    Driver *d = findDriver(key->driverId);
    if (!d) return TUTIL_SKF_ERR_NO_DRIVER;
    int rc = tutil_skf_open(key);
    if (rc < 0) return rc;

    unsigned char digest[BUF_SIZE];
    ULONG digestLen = 0;
    // An empty pin skips verification. A device that requires a login may then refuse the
    // signature with SAR_USER_NOT_LOGGED_IN, which signFailure maps.
    if (key->pin[0]) {
        ULONG retry = 0;
        ULONG rv = verifyPin(d, key, &retry);
        if (rv != SAR_OK) rc = pinFailure(key, rv, retry);
    }
    if (rc == 0) {
        if (hashed) {
            // A ready digest longer than the buffer is cut: a 2000-octet input signs only its
            // first 1024 octets.
            digestLen = static_cast<ULONG>(std::min(len, static_cast<int>(sizeof digest)));
            memcpy(digest, in, digestLen);
        } else {
            rc = digestData(d, key, in, len, kid, digest, &digestLen);
        }
    }
    if (rc == 0) rc = signDigest(d, key, digest, digestLen, sig);
    // The digest is wiped on every path. On failure the handles are closed; on success they stay
    // open for the next signature.
    OPENSSL_cleanse(digest, sizeof digest);
    if (rc < 0) tutil_skf_close(key);
    return rc;
}

}  // namespace

int tutil_skf_load(const char *path) {
    TCORE_CHECK_STR(path);
    // A path equal to a loaded driver's path (strcmp, exact) returns that driver's id without
    // loading again.
    for (auto &d : g_drivers) {
        const char *loaded = tutil_module_path(d->module);
        if (loaded && strcmp(loaded, path) == 0) return d->id;
    }

    auto d = std::make_unique<Driver>();
    int missing = 0;
    // missing receives the index of the first unresolved function, which is logged below by its
    // 1-based number and by its name.
    int module = tutil_module_load(path, kFunctions, kFunctionCount, &d->fn, sizeof d->fn, &missing);
    if (module == TUTIL_MODULE_ERR_FUNC) {
        TCORE_LOG("get func (No.%d) addr failed ", missing + 1);
        TCORE_LOG("%s has no %s", path, kFunctions[missing].name);
        return TUTIL_SKF_ERR_FUNC;
    }
    if (module < 0) {
        TCORE_LOG_SYSERR("LoadLibrary");
        TCORE_LOG("dlopen %s: %s", path, tutil_module_error());
        return TUTIL_SKF_ERR_LOAD;
    }
    // Whoever unloads every module at exit unloads the drivers first.
    tutil_module_onUnloadAll(tutil_skf_unloadAll);
    // The id is assigned only here, after loading succeeded.
    d->id = g_nextId++;
    d->module = module;
    g_drivers.push_back(std::move(d));
    return g_drivers.back()->id;
}

int tutil_skf_findAllCerts(int driverId, tcore_list **list) {
    TCORE_CHECK_NULL(list);
    Driver *d = findDriver(driverId);
    if (!d) return TUTIL_SKF_ERR_NO_DRIVER;

    char names[DEV_LIST_SIZE] = {0};
    ULONG size = sizeof names;
    // TRUE restricts the enumeration to devices that are present.
    ULONG rv = d->fn.EnumDev(TRUE, names, &size);
    if (rv != SAR_OK) {
        TCORE_LOG("skf_enumDev failed %8x", rv);
        return TUTIL_SKF_ERR_ENUM_DEV;
    }
    int count = 0;
    forEachName(names, size, sizeof names, [&](const std::string &dev) {
        DEVHANDLE hDev = nullptr;
        ULONG r = d->fn.ConnectDev(const_cast<char *>(dev.c_str()), &hDev);
        if (r != SAR_OK) {
            TCORE_LOG("skf_connectDev %s failed %8x, continue", dev.c_str(), r);
            return;
        }
        int n = findDevCerts(d, hDev, dev, list);
        if (n < 0)
            TCORE_LOG("tutil_skf_findDevCerts  %s failed %d, continue", dev.c_str(), n);
        else
            count += n;
        r = d->fn.DisConnectDev(hDev);
        if (r != SAR_OK) TCORE_LOG("skf_disConnectDev %s failed %8x, continue", dev.c_str(), r);
    });
    return count;
}

int tutil_skf_open(tutil_skf_key *key) {
    TCORE_CHECK_NULL(key);
    int rc = checkKey(key);
    if (rc < 0) return rc;
    // Only a record with all three handles counts as open; a partial set is closed and everything
    // is reopened from the device.
    if (key->hDev && key->hApp && key->hCon) return 0;
    Driver *d = findDriver(key->driverId);
    if (!d) return TUTIL_SKF_ERR_NO_DRIVER;
    closeHandles(d, key);  // a half-open key starts over

    // Handles are written straight into the record. After a failed call each is reset, so
    // closeHandles never sees a value the driver left behind.
    ULONG rv = d->fn.ConnectDev(key->devName, &key->hDev);
    if (rv != SAR_OK) {
        TCORE_LOG("skf_connectDev %s failed %8x", key->devName, rv);
        key->hDev = nullptr;
        return TUTIL_SKF_ERR_CONNECT;
    }
    rv = d->fn.OpenApplication(key->hDev, key->appName, &key->hApp);
    if (rv != SAR_OK) {
        TCORE_LOG("skf_openApplication %s failed %8x", key->appName, rv);
        key->hApp = nullptr;
        closeHandles(d, key);
        return TUTIL_SKF_ERR_OPEN_APP;
    }
    rv = d->fn.OpenContainer(key->hApp, key->conName, &key->hCon);
    if (rv != SAR_OK) {
        TCORE_LOG("skf_openContainer %s failed %8x, continue", key->conName, rv);
        key->hCon = nullptr;
        // closeHandles here also disconnects the device, so a failed open leaves the record with
        // no handles.
        closeHandles(d, key);
        return TUTIL_SKF_ERR_OPEN_CON;
    }
    return 0;
}

int tutil_skf_close(tutil_skf_key *key) {
    TCORE_CHECK_NULL(key);
    // Close validates the record the same way open does, so a malformed record is refused before
    // any driver call.
    int rc = checkKey(key);
    if (rc < 0) return rc;
    Driver *d = findDriver(key->driverId);
    if (!d) return TUTIL_SKF_ERR_NO_DRIVER;
    closeHandles(d, key);
    return 0;
}

int tutil_skf_sign(tutil_skf_key *key, const unsigned char *data, int len, int kid,
                   unsigned char *sig) {
    TCORE_CHECK_NULL(key);
    TCORE_CHECK_NULL(data);
    TCORE_CHECK_POSITIVE(len);
    TCORE_CHECK_NULL(sig);
    return signCommon(key, data, len, kid, sig, false);
}

int tutil_skf_signHash(tutil_skf_key *key, const unsigned char *digest, int len, int kid,
                       unsigned char *sig) {
    TCORE_CHECK_NULL(key);
    TCORE_CHECK_NULL(digest);
    TCORE_CHECK_POSITIVE(len);
    TCORE_CHECK_NULL(sig);
    return signCommon(key, digest, len, kid, sig, true);
}

int tutil_skf_verifyPin(tutil_skf_key *key, int *retry) {
    TCORE_CHECK_NULL(key);
    // Unlike the signing path, an empty PIN here is an argument error.
    TCORE_CHECK_STR(key->pin);
    Driver *d = findDriver(key->driverId);
    if (!d) return TUTIL_SKF_ERR_NO_DRIVER;
    int rc = tutil_skf_open(key);
    if (rc < 0) return rc;
    ULONG left = 0;
    ULONG rv = verifyPin(d, key, &left);
    if (rv == SAR_OK) return 0;
    rc = pinFailure(key, rv, left);
    // retry is written only on failure; on success it is left as it was and the key stays open.
    if (retry) *retry = static_cast<int>(left);
    tutil_skf_close(key);
    return rc;
}

void tutil_skf_release(tutil_skf_key *key) {
    if (!key) return;
    // refCount counts extra holders. Each release above zero only decrements it; the release made
    // at zero is the one that frees the record.
    if (key->refCount > 0) {
        key->refCount--;
        return;
    }
    if (key->hDev || key->hApp || key->hCon) {
        // When the driver is no longer loaded, findDriver gives null and no close calls are made,
        // but the PIN is still wiped and the record freed.
        if (Driver *d = findDriver(key->driverId)) closeHandles(d, key);
    }
    OPENSSL_cleanse(key->pin, sizeof key->pin);
    free(key);
}

void tutil_skf_unloadAll(void) {
    // Each driver's hold on its library is released before the list is cleared; shrink_to_fit then
    // frees the vector's storage as well.
    for (auto &d : g_drivers) tutil_module_release(d->module);
    g_drivers.clear();
    g_drivers.shrink_to_fit();
}

int tutil_skf_eccSigToDer(const unsigned char *blob, unsigned char *out) {
    TCORE_CHECK_NULL(blob);
    TCORE_CHECK_NULL(out);
    // r is octets 32-63 of the blob, s octets 96-127.
    const unsigned char *parts[2] = {blob + 32, blob + 96};
    // Each INTEGER takes at most 2 + 33 octets, so body never exceeds 70 octets and the output
    // never exceeds 72.
    unsigned char body[70];
    size_t n = 0;
    for (const unsigned char *v : parts) {
        size_t skip = 0;
        while (skip < 31 && v[skip] == 0) skip++;  // minimal: keep at least one octet
        size_t vlen = 32 - skip;
        // Example: low 32 octets 00 85 ... give skip 1, vlen 31 and pad true, producing INTEGER 02
        // 20 00 85 ....
        bool pad = v[skip] >= 0x80;
        body[n++] = 0x02;
        body[n++] = static_cast<unsigned char>(vlen + pad);
        if (pad) body[n++] = 0x00;
        memcpy(body + n, v + skip, vlen);
        n += vlen;
    }
    out[0] = 0x30;
    // n is at most 70, below 128, so a single short-form length octet is enough.
    out[1] = static_cast<unsigned char>(n);
    memcpy(out + 2, body, n);
    return static_cast<int>(n + 2);
}
