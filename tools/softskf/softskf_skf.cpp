// The SKF entry points of the software token (libsoftskf.so).
//
// Handles are pointers to objects of this library; every call checks that
// the handle is one it handed out and not yet closed (SAR_INVALIDHANDLEERR
// otherwise). Closing a device, application or container also closes
// everything opened through it. A device that was marked absent while
// connected answers SAR_DEVICE_REMOVED.
//
// Signing needs a verified user PIN on the application the container was
// opened from (SAR_USER_NOT_LOGGED_IN otherwise).
//
// SKF_RSASignData signs the given octets with PKCS#1 v1.5 padding. When
// their length is that of a known digest (16 MD5, 20 SHA-1, 28 SHA-224,
// 32 SHA-256, 48 SHA-384, 64 SHA-512) they are taken for that digest and
// wrapped in its DigestInfo first, so the signature verifies with standard
// verifiers (32 octets count as SHA-256). Other lengths are padded as they
// are. SKF_ECCSignData signs the given value (at most 32 octets, normally
// the SM3 digest of Z and the message) with SM2.
//
// The functions this token does not offer answer SAR_NOTSUPPORTYETERR.
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/rsa.h>

#include "softskf_store.h"
#include "tutil_skf_api.h"

// C linkage and default visibility keep the entry points exported under their plain SKF names even
// when the library is built with hidden visibility.
#define SKF_EXPORT extern "C" __attribute__((visibility("default")))

// Declaring each entry point through the API header's function type fixes its signature. Since
// extern "C" functions cannot be overloaded, a definition below that differs from the header fails
// to compile instead of exporting a mismatched symbol.
SKF_EXPORT SKF_EnumDev_t SKF_EnumDev;
SKF_EXPORT SKF_EnumApplication_t SKF_EnumApplication;
SKF_EXPORT SKF_ConnectDev_t SKF_ConnectDev;
SKF_EXPORT SKF_DisConnectDev_t SKF_DisConnectDev;
SKF_EXPORT SKF_CloseApplication_t SKF_CloseApplication;
SKF_EXPORT SKF_CloseContainer_t SKF_CloseContainer;
SKF_EXPORT SKF_GetContainerType_t SKF_GetContainerType;
SKF_EXPORT SKF_OpenContainer_t SKF_OpenContainer;
SKF_EXPORT SKF_EnumContainer_t SKF_EnumContainer;
SKF_EXPORT SKF_OpenApplication_t SKF_OpenApplication;
SKF_EXPORT SKF_ExportCertificate_t SKF_ExportCertificate;
SKF_EXPORT SKF_ECCSignData_t SKF_ECCSignData;
#ifndef SOFTSKF_WITHOUT_RSASIGN
// When SOFTSKF_WITHOUT_RSASIGN is defined, SKF_RSASignData is neither declared nor defined, so the
// library does not export it at all.
SKF_EXPORT SKF_RSASignData_t SKF_RSASignData;
#endif
SKF_EXPORT SKF_Digest_t SKF_Digest;
SKF_EXPORT SKF_DigestInit_t SKF_DigestInit;
SKF_EXPORT SKF_ExportPublicKey_t SKF_ExportPublicKey;
SKF_EXPORT SKF_VerifyPIN_t SKF_VerifyPIN;
SKF_EXPORT SKF_EnumFiles_t SKF_EnumFiles;
SKF_EXPORT SKF_DeleteFile_t SKF_DeleteFile;
SKF_EXPORT SKF_ReadFile_t SKF_ReadFile;
SKF_EXPORT SKF_WriteFile_t SKF_WriteFile;
SKF_EXPORT SKF_CreateFile_t SKF_CreateFile;
SKF_EXPORT SKF_GetFileInfo_t SKF_GetFileInfo;
SKF_EXPORT SKF_GetDevInfo_t SKF_GetDevInfo;
SKF_EXPORT SKF_ChangePIN_t SKF_ChangePIN;
SKF_EXPORT SKF_UnblockPIN_t SKF_UnblockPIN;
SKF_EXPORT SKF_ImportSessionKey_t SKF_ImportSessionKey;
SKF_EXPORT SKF_DecryptInit_t SKF_DecryptInit;
SKF_EXPORT SKF_Decrypt_t SKF_Decrypt;
SKF_EXPORT SKF_DecryptUpdate_t SKF_DecryptUpdate;
SKF_EXPORT SKF_DecryptFinal_t SKF_DecryptFinal;
SKF_EXPORT SKF_CloseHandle_t SKF_CloseHandle;

using namespace softskf;

namespace {

enum class Kind { Dev, App, Con, Hash };

// Base of every handle object. `parent` links an application to its device, a container to its
// application and a hash to its device. `dir` is the object's directory on disk, and the device's
// `dir` is what presence checks read.
struct Obj {
    Kind kind;
    Obj *parent;
    std::string name;
    std::string dir;
    Obj(Kind k, Obj *p) : kind(k), parent(p) {}
    virtual ~Obj() = default;
};

struct DevObj : Obj {
    DevObj() : Obj(Kind::Dev, nullptr) {}
};

struct AppObj : Obj {
    // Set only by a successful SKF_VerifyPIN and cleared by any failed one. Signing in every
    // container opened from this application depends on it.
    bool loggedIn = false;
    explicit AppObj(Obj *dev) : Obj(Kind::App, dev) {}
};

struct ConObj : Obj {
    // The container type from its configuration: SKF_CONTAINER_RSA, SKF_CONTAINER_ECC, or 0 when
    // the configuration names neither.
    int type = 0;
    EVP_PKEY *key = nullptr;  // loaded on first use
    explicit ConObj(Obj *app) : Obj(Kind::Con, app) {}
    ~ConObj() override { EVP_PKEY_free(key); }
};

struct HashObj : Obj {
    // If allocation fails the context stays null, and SKF_DigestInit rejects the handle with
    // SAR_HASHERR before it is ever added.
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    explicit HashObj(Obj *dev) : Obj(Kind::Hash, dev) {}
    ~HashObj() override { EVP_MD_CTX_free(ctx); }
};

// Every live handle. The library is used from one thread at a time in
// practice; the lock keeps it sound when it is not.
std::mutex g_mu;
// Keyed by the object's own address, which is also the handle value given to callers. Erasing an
// entry destroys the object through its virtual destructor.
std::map<const void *, std::unique_ptr<Obj>> g_objs;

template <class T>
T *find(HANDLE h, Kind kind) {
    // A lookup succeeds only for a live handle of the expected kind. That kind check is what lets
    // the static_cast name the right subclass, and it is also what makes a container handle passed
    // to a device call answer "invalid handle".
    auto it = g_objs.find(h);
    if (it == g_objs.end() || it->second->kind != kind) return nullptr;
    return static_cast<T *>(it->second.get());
}

HANDLE add(std::unique_ptr<Obj> obj) {
    HANDLE h = obj.get();
    g_objs.emplace(h, std::move(obj));
    return h;
}

// True when `top` is `o` itself or any ancestor of it, so a tree always includes its own root.
bool below(const Obj *o, const Obj *top) {
    for (; o; o = o->parent)
        if (o == top) return true;
    return false;
}

// Removes `top` and everything opened through it. The victims are all
// found before any is freed: finding one walks parent pointers.
void closeTree(const Obj *top) {
    std::vector<const void *> victims;
    // Because a hash's parent is its device, disconnecting a device also frees every digest handle
    // started on it, as well as its applications and their containers.
    for (const auto &[h, obj] : g_objs)
        if (below(obj.get(), top)) victims.push_back(h);
    for (const void *h : victims) g_objs.erase(h);
}

const Obj *rootOf(const Obj *o) {
    while (o->parent) o = o->parent;
    return o;
}

// A device whose configuration cannot be read counts as absent. A readable one counts as present
// unless its "present" entry is exactly "0"; a missing entry defaults to "1".
bool devicePresent(const std::string &devDir) {
    Conf conf;
    if (!readConf(devDir + "/" + kDeviceConf, &conf)) return false;
    return confGet(conf, "present", "1") != "0";
}

// SAR_OK while the device an object belongs to is still there.
ULONG checkPresent(const Obj *o) {
    // The configuration file is read on every check, so marking a device absent on disk takes
    // effect on the next call through any handle below it.
    return devicePresent(rootOf(o)->dir) ? SAR_OK : SAR_DEVICE_REMOVED;
}

std::string faultOf(const std::string &confPath, const char *name) {
    Conf conf;
    // The read result is not checked, so an unreadable file simply yields whatever confGet reports
    // for an absent name.
    readConf(confPath, &conf);
    return confGet(conf, name);
}

// Writes a name list the GM/T 0016 way, or the configured fault.
ULONG writeList(const std::vector<std::string> &names, const std::string &fault, LPSTR buf,
                ULONG *size) {
    if (!size) return SAR_INVALIDPARAMERR;
    if (fault == "fail") return SAR_FAIL;
    std::string list;
    // Each name ends with its own NUL and one more NUL closes the list. For example, {"a","bc"}
    // becomes "a\0bc\0\0", 6 octets.
    for (const auto &n : names) list.append(n).push_back('\0');
    list.push_back('\0');
    if (!buf) {
        *size = static_cast<ULONG>(list.size());
        return SAR_OK;
    }
    if (fault == "unterminated") {
        // The "unterminated" fault fills the caller's whole buffer with 'A' and no NUL at all,
        // keeping the caller's size unchanged.
        memset(buf, 'A', *size);
        return SAR_OK;
    }
    if (*size < list.size()) {
        *size = static_cast<ULONG>(list.size());
        return SAR_BUFFER_TOO_SMALL;
    }
    memcpy(buf, list.data(), list.size());
    *size = fault == "oversize" ? *size + 4096 : static_cast<ULONG>(list.size());
    return SAR_OK;
}

// The two-call convention of output buffers: with no buffer the caller
// learns the size it needs (SAR_OK), with one too small it learns the size
// and gets SAR_BUFFER_TOO_SMALL. Returns true with `*rv` set when the call
// ends there; false when `buf` holds `need` octets.
bool answeredSizeOnly(size_t need, const void *buf, ULONG *len, ULONG *rv) {
    // Worked case: need 256 with a buffer of length 128 sets `*rv` to SAR_BUFFER_TOO_SMALL and
    // `*len` to 256 and returns true. With a null buffer it gives SAR_OK and 256. With a buffer of
    // length 300 it returns false and leaves `*len` at 300 for the caller to set.
    if (buf && *len >= need) return false;
    *rv = buf ? SAR_BUFFER_TOO_SMALL : SAR_OK;
    *len = static_cast<ULONG>(need);
    return true;
}

// Closes a handle of the given kind and everything opened through it.
template <class T>
ULONG closeHandle(HANDLE h, Kind kind) {
    // Passing the expected kind means SKF_CloseHandle cannot close a container, and
    // SKF_CloseContainer cannot close a device.
    T *obj = find<T>(h, kind);
    if (!obj) return SAR_INVALIDHANDLEERR;
    closeTree(obj);
    return SAR_OK;
}

// a || b || xG || yG of the SM2 curve, 128 octets, for Z.
bool sm2CurveBytes(unsigned char out[128]) {
    // The cache is filled only after every step succeeds, so a failed attempt is retried on the
    // next call. The callers shown here reach it while holding g_mu.
    static unsigned char cached[128];
    static bool ready = false;
    if (ready) {
        memcpy(out, cached, sizeof cached);
        return true;
    }
    bool ok = false;
    EC_GROUP *group = EC_GROUP_new_by_curve_name(NID_sm2);
    BN_CTX *bctx = BN_CTX_new();
    BIGNUM *p = BN_new(), *a = BN_new(), *b = BN_new(), *x = BN_new(), *y = BN_new();
    if (group && bctx && p && a && b && x && y &&
        EC_GROUP_get_curve(group, p, a, b, bctx) == 1 &&
        EC_POINT_get_affine_coordinates(group, EC_GROUP_get0_generator(group), x, y, bctx) ==
            1 &&
        BN_bn2binpad(a, cached, 32) == 32 && BN_bn2binpad(b, cached + 32, 32) == 32 &&
        BN_bn2binpad(x, cached + 64, 32) == 32 && BN_bn2binpad(y, cached + 96, 32) == 32) {
        ready = ok = true;
        memcpy(out, cached, sizeof cached);
    }
    BN_free(p), BN_free(a), BN_free(b), BN_free(x), BN_free(y);
    BN_CTX_free(bctx);
    EC_GROUP_free(group);
    return ok;
}

// Z = SM3(ENTL || ID || a || b || xG || yG || xA || yA).
bool sm2Z(const ECCPUBLICKEYBLOB *pub, const unsigned char *id, ULONG idLen,
          unsigned char z[32]) {
    // The 8191 limit keeps the ID length in bits, idLen * 8, within the 16 bits of ENTL: 8191 * 8
    // = 65528.
    if (pub->BitLen != 256 || idLen > 8191) return false;
    unsigned char curve[128];
    if (!sm2CurveBytes(curve)) return false;
    // ENTL is the ID length in bits, big-endian in two octets. A 16-octet ID gives 128 bits,
    // encoded as {0x00, 0x80}.
    unsigned char entl[2] = {static_cast<unsigned char>((idLen * 8) >> 8),
                             static_cast<unsigned char>(idLen * 8)};
    EVP_MD_CTX *c = EVP_MD_CTX_new();
    unsigned int n = 0;
    bool ok = c && EVP_DigestInit_ex(c, EVP_sm3(), nullptr) == 1 &&
              EVP_DigestUpdate(c, entl, 2) == 1 && EVP_DigestUpdate(c, id, idLen) == 1 &&
              EVP_DigestUpdate(c, curve, sizeof curve) == 1 &&
              EVP_DigestUpdate(c, pub->XCoordinate + 32, 32) == 1 &&
              EVP_DigestUpdate(c, pub->YCoordinate + 32, 32) == 1 &&
              EVP_DigestFinal_ex(c, z, &n) == 1 && n == 32;
    EVP_MD_CTX_free(c);
    return ok;
}

// The container's signing key, loaded once; SM2-curve keys are turned into
// SM2 keys so that signing uses the SM2 scheme.
EVP_PKEY *containerKey(ConObj *con) {
    // Only a successfully loaded key is kept. A failed load leaves `key` null, so the next call
    // tries again.
    if (con->key) return con->key;
    EVP_PKEY *key = loadKey(con->dir);
    // A key of keyType 2 that is not already an SM2 key is rebuilt as an SM2 key from its exported
    // key-pair parameters. If any conversion step fails, `sm2` stays null and the container
    // reports no key.
    if (key && keyType(key) == 2 && !EVP_PKEY_is_a(key, "SM2")) {
        OSSL_PARAM *params = nullptr;
        EVP_PKEY *sm2 = nullptr;
        EVP_PKEY_CTX *pc = EVP_PKEY_CTX_new_from_name(nullptr, "SM2", nullptr);
        if (EVP_PKEY_todata(key, EVP_PKEY_KEYPAIR, &params) == 1 && pc &&
            EVP_PKEY_fromdata_init(pc) == 1)
            EVP_PKEY_fromdata(pc, &sm2, EVP_PKEY_KEYPAIR, params);
        OSSL_PARAM_free(params);
        EVP_PKEY_CTX_free(pc);
        EVP_PKEY_free(key);
        key = sm2;
    }
    // A key whose type disagrees with the container's configured type is discarded, so a container
    // never signs with a key of the other algorithm.
    if (key && keyType(key) != con->type) {
        EVP_PKEY_free(key);
        key = nullptr;
    }
    con->key = key;
    return key;
}

#ifndef SOFTSKF_WITHOUT_RSASIGN
// Maps an input length to the digest it is taken for. Lengths not listed are signed without a
// DigestInfo.
const EVP_MD *digestForLength(ULONG len) {
    switch (len) {
    case 16: return EVP_md5();
    case 20: return EVP_sha1();
    case 28: return EVP_sha224();
    case 32: return EVP_sha256();
    case 48: return EVP_sha384();
    case 64: return EVP_sha512();
    default: return nullptr;
    }
}
#endif

// Looks up a container for signing: present device, verified PIN, key.
ULONG signingContainer(HCONTAINER h, int type, ConObj **out, EVP_PKEY **key) {
    ConObj *con = find<ConObj>(h, Kind::Con);
    if (!con) return SAR_INVALIDHANDLEERR;
    // The checks run in a fixed order: handle, device presence, container type, PIN, then key. A
    // removed device is therefore reported before a wrong key type or a missing login.
    if (ULONG rv = checkPresent(con)) return rv;
    if (con->type != type) return SAR_KEYUSAGEERR;
    // The parent of a container is always the AppObj passed to SKF_OpenContainer, which is why
    // this cast holds.
    if (!static_cast<AppObj *>(con->parent)->loggedIn) return SAR_USER_NOT_LOGGED_IN;
    *key = containerKey(con);
    if (!*key) return SAR_KEYNOTFOUNTERR;
    *out = con;
    return SAR_OK;
}

}  // namespace

ULONG SKF_EnumDev(BOOL bPresent, LPSTR szNameList, ULONG *pulSize) {
    std::lock_guard<std::mutex> lock(g_mu);
    std::string dir = tokenDir();
    std::vector<std::string> names;
    for (const auto &n : listChildren(dir, kDeviceConf))
        if (!bPresent || devicePresent(dir + "/" + n)) names.push_back(n);
    return writeList(names, faultOf(dir + "/" + kTokenConf, "enum_dev"), szNameList, pulSize);
}

ULONG SKF_ConnectDev(LPSTR szName, DEVHANDLE *phDev) {
    std::lock_guard<std::mutex> lock(g_mu);
    if (!szName || !phDev) return SAR_INVALIDPARAMERR;
    if (!validName(szName)) return SAR_NAMELENERR;
    std::string dir = devicePath(szName);
    Conf conf;
    // A missing device configuration answers SAR_INVALIDPARAMERR, while a configured but absent
    // device answers SAR_DEVICE_REMOVED, so callers can tell an unknown name from an unplugged
    // token.
    if (!readConf(dir + "/" + kDeviceConf, &conf)) return SAR_INVALIDPARAMERR;
    if (!devicePresent(dir)) return SAR_DEVICE_REMOVED;
    // Each connect creates a new handle, even for a name that is already connected. Those handles
    // are independent, and closing one leaves the others open.
    auto dev = std::make_unique<DevObj>();
    dev->name = szName;
    dev->dir = dir;
    *phDev = add(std::move(dev));
    return SAR_OK;
}

ULONG SKF_DisConnectDev(DEVHANDLE hDev) {
    std::lock_guard<std::mutex> lock(g_mu);
    return closeHandle<DevObj>(hDev, Kind::Dev);
}

ULONG SKF_GetDevInfo(DEVHANDLE hDev, DEVINFO *pDevInfo) {
    std::lock_guard<std::mutex> lock(g_mu);
    DevObj *dev = find<DevObj>(hDev, Kind::Dev);
    if (!dev) return SAR_INVALIDHANDLEERR;
    if (!pDevInfo) return SAR_INVALIDPARAMERR;
    if (ULONG rv = checkPresent(dev)) return rv;
    memset(pDevInfo, 0, sizeof *pDevInfo);
    pDevInfo->Version = {1, 0};
    snprintf(pDevInfo->Manufacturer, sizeof pDevInfo->Manufacturer, "softskf");
    snprintf(pDevInfo->Issuer, sizeof pDevInfo->Issuer, "softskf");
    // snprintf truncates the name to the field size and always NUL-terminates it, so a long device
    // name is cut short in Label and SerialNumber.
    snprintf(pDevInfo->Label, sizeof pDevInfo->Label, "%s", dev->name.c_str());
    snprintf(pDevInfo->SerialNumber, sizeof pDevInfo->SerialNumber, "%s", dev->name.c_str());
    pDevInfo->HWVersion = {1, 0};
    pDevInfo->FirmwareVersion = {1, 0};
    pDevInfo->AlgAsymCap = SGD_RSA | SGD_SM2_1;
    pDevInfo->AlgHashCap = SGD_SM3 | SGD_SHA1 | SGD_SHA256;
    // Matches SKF_ECCSignData, which rejects inputs longer than 32 octets.
    pDevInfo->MaxECCBufferSize = 32;
    pDevInfo->MaxBufferSize = 0x7fffffff;
    return SAR_OK;
}

ULONG SKF_EnumApplication(DEVHANDLE hDev, LPSTR szAppName, ULONG *pulSize) {
    std::lock_guard<std::mutex> lock(g_mu);
    DevObj *dev = find<DevObj>(hDev, Kind::Dev);
    if (!dev) return SAR_INVALIDHANDLEERR;
    if (ULONG rv = checkPresent(dev)) return rv;
    return writeList(listChildren(dev->dir, kAppConf),
                     faultOf(dev->dir + "/" + kDeviceConf, "enum_apps"), szAppName, pulSize);
}

ULONG SKF_OpenApplication(DEVHANDLE hDev, LPSTR szAppName, HAPPLICATION *phApplication) {
    std::lock_guard<std::mutex> lock(g_mu);
    DevObj *dev = find<DevObj>(hDev, Kind::Dev);
    if (!dev) return SAR_INVALIDHANDLEERR;
    if (!szAppName || !phApplication) return SAR_INVALIDPARAMERR;
    if (ULONG rv = checkPresent(dev)) return rv;
    if (!validName(szAppName)) return SAR_APPLICATION_NAME_INVALID;
    std::string dir = dev->dir + "/" + szAppName;
    Conf conf;
    if (!readConf(dir + "/" + kAppConf, &conf)) return SAR_APPLICATION_NOT_EXISTS;
    auto app = std::make_unique<AppObj>(dev);
    app->name = szAppName;
    app->dir = dir;
    *phApplication = add(std::move(app));
    return SAR_OK;
}

ULONG SKF_CloseApplication(HAPPLICATION hApplication) {
    std::lock_guard<std::mutex> lock(g_mu);
    return closeHandle<AppObj>(hApplication, Kind::App);
}

ULONG SKF_VerifyPIN(HAPPLICATION hApplication, ULONG ulPINType, LPSTR szPIN,
                    ULONG *pulRetryCount) {
    std::lock_guard<std::mutex> lock(g_mu);
    AppObj *app = find<AppObj>(hApplication, Kind::App);
    if (!app) return SAR_INVALIDHANDLEERR;
    if (!szPIN) return SAR_INVALIDPARAMERR;
    if (ULONG rv = checkPresent(app)) return rv;
    if (ulPINType != USER_TYPE) return SAR_USER_TYPE_INVALID;
    if (strlen(szPIN) > static_cast<size_t>(kMaxPinLen)) return SAR_PIN_LEN_RANGE;
    int left = 0;
    bool ioError = false;
    PinCheck r = checkPin(app->dir, szPIN, &left, &ioError);
    // The remaining retry count is reported whatever the outcome, so a wrong PIN still tells the
    // caller how many tries are left.
    if (pulRetryCount) *pulRetryCount = static_cast<ULONG>(left);
    // Any result other than Ok logs the application out, so a failed verify also revokes an
    // earlier successful one.
    app->loggedIn = r == PinCheck::Ok;
    switch (r) {
    case PinCheck::Ok: return SAR_OK;
    case PinCheck::Wrong: return SAR_PIN_INCORRECT;
    case PinCheck::Locked: return SAR_PIN_LOCKED;
    // A PIN that reads as not set is reported as SAR_FILEERR when the store could not be read, so
    // a read error is not mistaken for an uninitialised PIN.
    case PinCheck::NotSet: return ioError ? SAR_FILEERR : SAR_USER_PIN_NOT_INITIALIZED;
    }
    return SAR_FAIL;
}

ULONG SKF_EnumContainer(HAPPLICATION hApplication, LPSTR szContainerName, ULONG *pulSize) {
    std::lock_guard<std::mutex> lock(g_mu);
    AppObj *app = find<AppObj>(hApplication, Kind::App);
    if (!app) return SAR_INVALIDHANDLEERR;
    if (ULONG rv = checkPresent(app)) return rv;
    return writeList(listChildren(app->dir, kContainerConf),
                     faultOf(app->dir + "/" + kAppConf, "enum_containers"), szContainerName,
                     pulSize);
}

ULONG SKF_OpenContainer(HAPPLICATION hApplication, LPSTR szContainerName,
                        HCONTAINER *phContainer) {
    std::lock_guard<std::mutex> lock(g_mu);
    AppObj *app = find<AppObj>(hApplication, Kind::App);
    if (!app) return SAR_INVALIDHANDLEERR;
    if (!szContainerName || !phContainer) return SAR_INVALIDPARAMERR;
    if (ULONG rv = checkPresent(app)) return rv;
    if (!validName(szContainerName)) return SAR_NAMELENERR;
    std::string dir = app->dir + "/" + szContainerName;
    Conf conf;
    if (!readConf(dir + "/" + kContainerConf, &conf)) return SAR_INVALIDPARAMERR;
    auto con = std::make_unique<ConObj>(app);
    con->name = szContainerName;
    con->dir = dir;
    std::string type = confGet(conf, "type");
    // Type "1" gives RSA and "2" gives ECC. Anything else gives 0, which signingContainer then
    // rejects with SAR_KEYUSAGEERR for both signing calls.
    con->type = type == "1" ? SKF_CONTAINER_RSA : type == "2" ? SKF_CONTAINER_ECC : 0;
    *phContainer = add(std::move(con));
    return SAR_OK;
}

ULONG SKF_CloseContainer(HCONTAINER hContainer) {
    std::lock_guard<std::mutex> lock(g_mu);
    return closeHandle<ConObj>(hContainer, Kind::Con);
}

ULONG SKF_GetContainerType(HCONTAINER hContainer, ULONG *pulContainerType) {
    std::lock_guard<std::mutex> lock(g_mu);
    ConObj *con = find<ConObj>(hContainer, Kind::Con);
    if (!con) return SAR_INVALIDHANDLEERR;
    if (!pulContainerType) return SAR_INVALIDPARAMERR;
    if (ULONG rv = checkPresent(con)) return rv;
    *pulContainerType = static_cast<ULONG>(con->type);
    return SAR_OK;
}

ULONG SKF_ExportCertificate(HCONTAINER hContainer, BOOL bSignFlag, BYTE *pbCert,
                            ULONG *pulCertLen) {
    std::lock_guard<std::mutex> lock(g_mu);
    ConObj *con = find<ConObj>(hContainer, Kind::Con);
    if (!con) return SAR_INVALIDHANDLEERR;
    if (!pulCertLen) return SAR_INVALIDPARAMERR;
    if (ULONG rv = checkPresent(con)) return rv;
    // The configured "export_cert" fault is checked before the certificate is loaded, so it fails
    // even for containers that have one.
    if (faultOf(con->dir + "/" + kContainerConf, "export_cert") == "fail") return SAR_FAIL;
    std::vector<unsigned char> der;
    // Only the signing certificate exists, so a request for the encryption certificate answers
    // SAR_CERTNOTFOUNTERR.
    if (!bSignFlag || !loadCert(con->dir, &der)) return SAR_CERTNOTFOUNTERR;
    if (ULONG rv = SAR_OK; answeredSizeOnly(der.size(), pbCert, pulCertLen, &rv)) return rv;
    memcpy(pbCert, der.data(), der.size());
    *pulCertLen = static_cast<ULONG>(der.size());
    return SAR_OK;
}

ULONG SKF_ExportPublicKey(HCONTAINER hContainer, BOOL bSignFlag, BYTE *pbBlob,
                          ULONG *pulBlobLen) {
    std::lock_guard<std::mutex> lock(g_mu);
    ConObj *con = find<ConObj>(hContainer, Kind::Con);
    if (!con) return SAR_INVALIDHANDLEERR;
    if (!pulBlobLen) return SAR_INVALIDPARAMERR;
    if (ULONG rv = checkPresent(con)) return rv;
    if (!bSignFlag) return SAR_KEYNOTFOUNTERR;  // signing keys only
    EVP_PKEY *key = containerKey(con);
    // The key is loaded before the size is answered, so even a size-only query fails with
    // SAR_KEYNOTFOUNTERR when the container has no usable key.
    if (!key) return SAR_KEYNOTFOUNTERR;
    size_t need = con->type == SKF_CONTAINER_RSA ? sizeof(RSAPUBLICKEYBLOB)
                                                 : sizeof(ECCPUBLICKEYBLOB);
    if (ULONG rv = SAR_OK; answeredSizeOnly(need, pbBlob, pulBlobLen, &rv)) return rv;
    BIGNUM *a = nullptr, *b = nullptr;
    bool ok = false;
    if (con->type == SKF_CONTAINER_RSA) {
        RSAPUBLICKEYBLOB blob{};
        blob.AlgID = SGD_RSA;
        blob.BitLen = static_cast<ULONG>(EVP_PKEY_get_bits(key));
        // BN_bn2binpad left-pads the modulus and exponent to their full field widths. It returns
        // -1 when a value does not fit, which ends the export with SAR_FAIL.
        ok = EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &a) == 1 &&
             EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_E, &b) == 1 &&
             BN_bn2binpad(a, blob.Modulus, sizeof blob.Modulus) > 0 &&
             BN_bn2binpad(b, blob.PublicExponent, sizeof blob.PublicExponent) > 0;
        // The blob is assembled locally and copied only on success, so the caller's buffer is
        // untouched when the export fails.
        if (ok) memcpy(pbBlob, &blob, sizeof blob);
    } else {
        ECCPUBLICKEYBLOB blob{};
        blob.BitLen = 256;
        ok = EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_EC_PUB_X, &a) == 1 &&
             EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_EC_PUB_Y, &b) == 1 &&
             BN_bn2binpad(a, blob.XCoordinate + 32, 32) == 32 &&
             BN_bn2binpad(b, blob.YCoordinate + 32, 32) == 32;
        if (ok) memcpy(pbBlob, &blob, sizeof blob);
    }
    BN_free(a);
    BN_free(b);
    if (!ok) return SAR_FAIL;
    *pulBlobLen = static_cast<ULONG>(need);
    return SAR_OK;
}

ULONG SKF_DigestInit(DEVHANDLE hDev, ULONG ulAlgID, ECCPUBLICKEYBLOB *pPubKey,
                     unsigned char *pucID, ULONG ulIDLen, HANDLE *phHash) {
    std::lock_guard<std::mutex> lock(g_mu);
    DevObj *dev = find<DevObj>(hDev, Kind::Dev);
    if (!dev) return SAR_INVALIDHANDLEERR;
    // An ID length without an ID pointer is rejected. A null ID with zero length is allowed and
    // simply skips the Z prefix.
    if (!phHash || (ulIDLen && !pucID)) return SAR_INVALIDPARAMERR;
    if (ULONG rv = checkPresent(dev)) return rv;
    const EVP_MD *md = ulAlgID == SGD_SM3      ? EVP_sm3()
                       : ulAlgID == SGD_SHA1   ? EVP_sha1()
                       : ulAlgID == SGD_SHA256 ? EVP_sha256()
                                               : nullptr;
    if (!md) return SAR_NOTSUPPORTYETERR;
    auto hash = std::make_unique<HashObj>(dev);
    // Until `add` runs, the object is owned by `hash`, so every early return frees it and no
    // handle is created.
    if (!hash->ctx || EVP_DigestInit_ex(hash->ctx, md, nullptr) != 1) return SAR_HASHERR;
    // Z is hashed in first only for SM3 with both a public key and a non-empty ID. For example,
    // SHA-256 ignores them and gives a plain digest.
    if (ulAlgID == SGD_SM3 && pPubKey && pucID && ulIDLen) {
        unsigned char z[32];
        // sm2Z fails for a blob whose BitLen is not 256 or an ID longer than 8191 octets, and both
        // are reported as bad parameters.
        if (!sm2Z(pPubKey, pucID, ulIDLen, z)) return SAR_INVALIDPARAMERR;
        if (EVP_DigestUpdate(hash->ctx, z, sizeof z) != 1) return SAR_HASHERR;
    }
    *phHash = add(std::move(hash));
    return SAR_OK;
}

ULONG SKF_Digest(HANDLE hHash, BYTE *pbData, ULONG ulDataLen, BYTE *pbHashData,
                 ULONG *pulHashLen) {
    std::lock_guard<std::mutex> lock(g_mu);
    HashObj *hash = find<HashObj>(hHash, Kind::Hash);
    if (!hash) return SAR_INVALIDHANDLEERR;
    if (!pulHashLen || (ulDataLen && !pbData)) return SAR_INVALIDPARAMERR;
    // This is the digest length of the chosen algorithm: 32 octets for SM3 or SHA-256, 20 for
    // SHA-1.
    ULONG size = static_cast<ULONG>(EVP_MD_CTX_get_size(hash->ctx));
    // A size-only answer returns before anything is hashed, so the handle stays open and can be
    // used again for the real call.
    if (ULONG rv = SAR_OK; answeredSizeOnly(size, pbHashData, pulHashLen, &rv)) return rv;
    unsigned int n = 0;
    bool ok = EVP_DigestUpdate(hash->ctx, pbData, ulDataLen) == 1 &&
              EVP_DigestFinal_ex(hash->ctx, pbHashData, &n) == 1;
    // A finished digest handle is spent: free it here, since callers that
    // only know SKF_Digest never close it.
    closeTree(hash);
    if (!ok) return SAR_HASHERR;
    *pulHashLen = n;
    return SAR_OK;
}

ULONG SKF_CloseHandle(HANDLE hHandle) {
    std::lock_guard<std::mutex> lock(g_mu);
    return closeHandle<HashObj>(hHandle, Kind::Hash);
}

#ifndef SOFTSKF_WITHOUT_RSASIGN
ULONG SKF_RSASignData(HCONTAINER hContainer, BYTE *pbData, ULONG ulDataLen, BYTE *pbSignature,
                      ULONG *pulSignLen) {
    std::lock_guard<std::mutex> lock(g_mu);
    if (!pbData || !ulDataLen || !pulSignLen) return SAR_INVALIDPARAMERR;
    ConObj *con = nullptr;
    EVP_PKEY *key = nullptr;
    if (ULONG rv = signingContainer(hContainer, SKF_CONTAINER_RSA, &con, &key)) return rv;
    // This is the modulus length in octets, for example 256 for a 2048-bit key. It is both the
    // signature size and the limit for raw input.
    size_t size = static_cast<size_t>(EVP_PKEY_get_size(key));
    if (ULONG rv = SAR_OK; answeredSizeOnly(size, pbSignature, pulSignLen, &rv)) return rv;
    const EVP_MD *md = digestForLength(ulDataLen);
    // Input of a digest length gets a DigestInfo. Any other length must leave the 11 octets PKCS#1
    // v1.5 padding needs. With a 256-octet key, 100 octets are signed as they are, while 250
    // octets answer SAR_INDATALENERR.
    if (!md && ulDataLen > size - 11) return SAR_INDATALENERR;
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr);
    // Setting a signature digest makes OpenSSL wrap the input in that digest's DigestInfo. Without
    // one, the octets are padded as they are.
    bool ok = ctx && EVP_PKEY_sign_init(ctx) == 1 &&
              EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
              (!md || EVP_PKEY_CTX_set_signature_md(ctx, md) == 1) &&
              EVP_PKEY_sign(ctx, pbSignature, &size, pbData, ulDataLen) == 1;
    EVP_PKEY_CTX_free(ctx);
    if (!ok) return SAR_FAIL;
    *pulSignLen = static_cast<ULONG>(size);
    return SAR_OK;
}
#endif

ULONG SKF_ECCSignData(HCONTAINER hContainer, BYTE *pbData, ULONG ulDataLen,
                      PECCSIGNATUREBLOB pSignature) {
    std::lock_guard<std::mutex> lock(g_mu);
    if (!pbData || !pSignature) return SAR_INVALIDPARAMERR;
    if (ulDataLen == 0 || ulDataLen > 32) return SAR_INDATALENERR;
    ConObj *con = nullptr;
    EVP_PKEY *key = nullptr;
    if (ULONG rv = signingContainer(hContainer, SKF_CONTAINER_ECC, &con, &key)) return rv;
    // 128 octets is room for the DER encoding of two 256-bit integers. `derLen` enters as that
    // capacity and leaves as the encoded length.
    unsigned char der[128];
    size_t derLen = sizeof der;
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr);
    // The input is passed to EVP_PKEY_sign as the value to be signed, so no Z or SM3 step happens
    // here. The caller supplies the digest.
    bool ok = ctx && EVP_PKEY_sign_init(ctx) == 1 &&
              EVP_PKEY_sign(ctx, der, &derLen, pbData, ulDataLen) == 1;
    EVP_PKEY_CTX_free(ctx);
    if (!ok) return SAR_FAIL;
    const unsigned char *p = der;
    ECDSA_SIG *sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(derLen));
    if (!sig) return SAR_FAIL;
    ECCSIGNATUREBLOB blob{};
    // r and s are written big-endian into the last 32 octets of their fields, leaving the leading
    // octets zero.
    ok = BN_bn2binpad(ECDSA_SIG_get0_r(sig), blob.r + 32, 32) == 32 &&
         BN_bn2binpad(ECDSA_SIG_get0_s(sig), blob.s + 32, 32) == 32;
    ECDSA_SIG_free(sig);
    if (!ok) return SAR_FAIL;
    // The blob is copied out only once both values have been converted, so a failure leaves
    // `pSignature` unchanged.
    memcpy(pSignature, &blob, sizeof blob);
    return SAR_OK;
}

// Not offered by this token.

ULONG SKF_EnumFiles(HAPPLICATION, LPSTR, ULONG *) { return SAR_NOTSUPPORTYETERR; }
// Each stub ignores all of its arguments, so none of them checks handles, null pointers or device
// presence before answering.
ULONG SKF_DeleteFile(HAPPLICATION, LPSTR) { return SAR_NOTSUPPORTYETERR; }
ULONG SKF_ReadFile(HAPPLICATION, LPSTR, ULONG, ULONG, BYTE *, ULONG *) {
    return SAR_NOTSUPPORTYETERR;
}
ULONG SKF_WriteFile(HAPPLICATION, LPSTR, ULONG, BYTE *, ULONG) { return SAR_NOTSUPPORTYETERR; }
ULONG SKF_CreateFile(HAPPLICATION, LPSTR, ULONG, ULONG, ULONG) { return SAR_NOTSUPPORTYETERR; }
ULONG SKF_GetFileInfo(HAPPLICATION, LPSTR, FILEATTRIBUTE *) { return SAR_NOTSUPPORTYETERR; }
ULONG SKF_ChangePIN(HAPPLICATION, ULONG, LPSTR, LPSTR, ULONG *) { return SAR_NOTSUPPORTYETERR; }
ULONG SKF_UnblockPIN(HAPPLICATION, LPSTR, LPSTR, ULONG *) { return SAR_NOTSUPPORTYETERR; }
ULONG SKF_ImportSessionKey(HCONTAINER, ULONG, BYTE *, ULONG, HANDLE *) {
    return SAR_NOTSUPPORTYETERR;
}
// The decryption calls answer the same way whatever handle they are given, since
// SKF_ImportSessionKey never hands one out.
ULONG SKF_DecryptInit(HANDLE, BLOCKCIPHERPARAM) { return SAR_NOTSUPPORTYETERR; }
ULONG SKF_Decrypt(HANDLE, BYTE *, ULONG, BYTE *, ULONG *) { return SAR_NOTSUPPORTYETERR; }
ULONG SKF_DecryptUpdate(HANDLE, BYTE *, ULONG, BYTE *, ULONG *) { return SAR_NOTSUPPORTYETERR; }
ULONG SKF_DecryptFinal(HANDLE, BYTE *, ULONG *) { return SAR_NOTSUPPORTYETERR; }
