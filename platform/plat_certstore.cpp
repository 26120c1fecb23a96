/*
 * Keeps certificate contexts, their properties, printable names and registry-backed certificate
 * stores. A context is reference-counted: it holds the certificate's DER, one reference to an X509
 * shared through a bounded parse cache, and a property map, and a context loaded from a store also
 * remembers its registry key so that setProperty writes through. A store is only a location, a
 * "Certificates" key under the system stores key, with one subkey per certificate named by its
 * SHA-1 thumbprint, holding a binary "Blob" and binary "PropXXXX" values. Entries are read through
 * a file cache keyed by the values file's identity, and provider handles cached by plat_crypt are
 * released when the last reference to the context goes.
 */
#include "plat_certstore.h"

#include "plat_certstore_internal.h"
#include "plat_filecache.h"
#include "plat_lasterror.h"
#include "plat_registry.h"

#include <openssl/asn1.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/sha.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <unistd.h>
#include <unordered_map>

namespace plat::cert {

// create starts refs at 1, duplicate adds one and release frees everything when the count reaches
// zero. props never holds PROP_SHA1_HASH: that value is computed from der on every read.
struct Context {
    std::atomic<int> refs{1};
    std::vector<uint8_t> der;
    // One reference owned by this context, either taken from the parse cache or left over from
    // d2i_X509; release frees it.
    X509 *x509 = nullptr;
    std::map<uint32_t, std::vector<uint8_t>> props;
    // Set for a context read from (or added to) a system store: where the
    // certificate's key lives, so property changes reach the store.
    bool inStore = false;
    reg::Root storeRoot = reg::CurrentUser;
    std::string storeKey;  // "...\Certificates\<thumbprint>"
    // Provider handles cached by the private-key acquisition (plat_crypt).
    std::vector<void *> cached;
    // Called by release on every entry of cached, the null markers pushed by retireCachedHandle
    // included.
    void (*releaseCached)(void *) = nullptr;
};

// Opens nothing: closeStore only deletes the struct, and readOnly is checked by addContext and
// removeByThumbprint before any write.
struct Store {
    reg::Root root = reg::CurrentUser;
    std::string certsKey;  // "SOFTWARE\...\<STORE>\Certificates"
    bool readOnly = false;
};

static const char *const kStoresKey = "SOFTWARE\\Microsoft\\SystemCertificates";

// ---- contexts ----------------------------------------------------------

// Certificates parsed before, by their DER. OpenSSL 3 decodes a
// certificate's public key through its decoder framework, which costs many
// times the rest of the parse; the same bytes always give the same
// certificate, so contexts of one certificate share one parsed X509 (a
// reference each; nothing here changes it). Bounded: the least recently
// used goes first. Thread-safe.
class ParsedCerts {
public:
    // A new reference to the X509 parsed from these bytes before, or null.
    X509 *find(const std::string &der) {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = index_.find(der);
        if (it == index_.end()) return nullptr;
        // splice moves the hit to the front, so the back of order_ is always the least recently
        // used; list iterators held in index_ stay valid through it.
        order_.splice(order_.begin(), order_, it->second);
        // The caller gets its own reference, so an eviction afterwards cannot free an X509 that a
        // context still uses.
        X509_up_ref(it->second->second);
        return it->second->second;
    }
    void put(const std::string &der, X509 *x) {
        X509 *dropped = nullptr;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Another thread may have parsed the same bytes meanwhile; the first stored copy stays
            // and the caller keeps sole ownership of its own x.
            if (index_.count(der)) return;
            // At 256 entries the back entry goes; contexts that hold references to it keep it
            // alive.
            if (order_.size() >= kKept) {
                dropped = order_.back().second;
                index_.erase(order_.back().first);
                order_.pop_back();
            }
            // The cache's own reference, independent of the one the caller keeps.
            X509_up_ref(x);
            order_.emplace_front(der, x);
            index_[der] = order_.begin();
        }
        // Freed outside the lock; X509_free of null does nothing.
        X509_free(dropped);
    }
    // Initialising the library here registers OpenSSL's exit handler before this object finishes
    // construction, so that handler runs after this destructor and the X509_free calls find the
    // library intact.
    ParsedCerts() { OPENSSL_init_crypto(0, nullptr); }  // cleaned up after this
    ~ParsedCerts() {
        for (auto &e : order_) X509_free(e.second);
    }

private:
    static constexpr size_t kKept = 256;
    std::mutex mutex_;
    std::list<std::pair<std::string, X509 *>> order_;
    // Keyed by the full DER bytes, so only byte-identical certificates share a parse.
    std::unordered_map<std::string, decltype(order_)::iterator> index_;
};

// Function-local static: built on first use, and the first use may come from any thread.
static ParsedCerts &parsedCerts() {
    static ParsedCerts certs;
    return certs;
}

Context *create(const uint8_t *der, size_t len) {
    // The upper bound keeps len within the long that d2i_X509 takes.
    if (!der || len == 0 || len > 0x7FFFFFFF) {
        setLastError(PLAT_E_ASN1_BAD);
        return nullptr;
    }
    std::string bytes(reinterpret_cast<const char *>(der), len);
    X509 *x = parsedCerts().find(bytes);
    if (!x) {
        const unsigned char *p = der;
        x = d2i_X509(nullptr, &p, static_cast<long>(len));
        // d2i_X509 advances p past what it decoded; stopping short of der + len means extra bytes,
        // and the whole input is refused.
        if (!x || p != der + len) {  // trailing bytes are not one certificate
            X509_free(x);
            setLastError(PLAT_E_ASN1_BAD);
            return nullptr;
        }
        // The cache takes its own reference; ctx keeps the one d2i_X509 returned.
        parsedCerts().put(bytes, x);
    }
    auto *ctx = new Context;
    ctx->der.assign(der, der + len);
    ctx->x509 = x;
    return ctx;
}

Context *duplicate(Context *ctx) {
    if (ctx) ctx->refs.fetch_add(1);
    return ctx;
}

// Declared ahead because setProperty calls it.
void retireCachedHandle(Context *ctx);

void release(Context *ctx) {
    // fetch_sub returns the count before the decrement, so only the call that takes it from 1 to 0
    // frees the context.
    if (!ctx || ctx->refs.fetch_sub(1) != 1) return;
    if (ctx->releaseCached)
        for (void *h : ctx->cached) ctx->releaseCached(h);
    X509_free(ctx->x509);
    delete ctx;
}

const std::vector<uint8_t> &der(const Context *ctx) { return ctx->der; }
const X509 *x509(const Context *ctx) { return ctx->x509; }

static std::vector<uint8_t> encodeName(const X509_NAME *name) {
    const unsigned char *bytes = nullptr;
    size_t len = 0;
    // get0 hands back OpenSSL's cached encoding, so it is copied; an empty vector means no name or
    // an encoding failure.
    if (!name || X509_NAME_get0_der(const_cast<X509_NAME *>(name), &bytes, &len) != 1) return {};
    return std::vector<uint8_t>(bytes, bytes + len);
}

std::vector<uint8_t> subjectName(const Context *ctx) {
    return encodeName(X509_get_subject_name(ctx->x509));
}

std::vector<uint8_t> issuerName(const Context *ctx) {
    return encodeName(X509_get_issuer_name(ctx->x509));
}

// Content octets of the serial INTEGER as encoded (big-endian).
static std::vector<uint8_t> serialContent(const Context *ctx) {
    // Example: serial 0x80 encodes as 02 02 00 80, n is 4, the short length octet gives pos 2 and
    // the content is 00 80, sign octet kept. A long length such as 0x81 gives lenBytes 2 and pos
    // 3.
    const ASN1_INTEGER *sn = X509_get0_serialNumber(ctx->x509);
    unsigned char *enc = nullptr;
    int n = sn ? i2d_ASN1_INTEGER(sn, &enc) : -1;
    std::vector<uint8_t> out;
    // Two or fewer octets leave no content.
    if (n > 2) {
        // Skip tag and length octets (short or long form).
        size_t pos = 1;
        size_t lenBytes = (enc[1] & 0x80) ? 1 + (enc[1] & 0x7F) : 1;
        pos += lenBytes;
        if (pos <= static_cast<size_t>(n)) out.assign(enc + pos, enc + n);
    }
    OPENSSL_free(enc);
    return out;
}

std::vector<uint8_t> serialLittleEndian(const Context *ctx) {
    std::vector<uint8_t> s = serialContent(ctx);
    // Reversal of the content octets: 00 80 becomes 80 00.
    std::reverse(s.begin(), s.end());
    return s;
}

std::vector<uint8_t> sha1(const Context *ctx) {
    std::vector<uint8_t> md(SHA_DIGEST_LENGTH);
    // Hash of the exact DER held, so it equals the store key name through thumbprint.
    SHA1(ctx->der.data(), ctx->der.size(), md.data());
    return md;
}

// Two digits per byte, high nibble first: 0x3A gives "3A".
static std::string hexUpper(const std::vector<uint8_t> &bytes) {
    static const char digits[] = "0123456789ABCDEF";
    std::string s;
    for (uint8_t b : bytes) {
        s += digits[b >> 4];
        s += digits[b & 15];
    }
    return s;
}

// Always 40 upper-case hex digits, the subkey name addContext writes and the length
// removeByThumbprint requires.
std::string thumbprint(const Context *ctx) { return hexUpper(sha1(ctx)); }

std::string publicKeyAlgorithm(const Context *ctx) {
    X509_PUBKEY *pk = X509_get_X509_PUBKEY(ctx->x509);
    ASN1_OBJECT *alg = nullptr;
    if (!pk || X509_PUBKEY_get0_param(&alg, nullptr, nullptr, nullptr, pk) != 1 || !alg) return "";
    char buf[128];
    // With the last argument 1, OBJ_obj2txt gives the dotted numeric form; a result at or above
    // the buffer size means it was cut short, so an empty string is returned.
    int n = OBJ_obj2txt(buf, sizeof buf, alg, 1);
    if (n <= 0 || n >= static_cast<int>(sizeof buf)) return "";
    return buf;
}

bool sameIssuerAndSerial(const Context *a, const Context *b) {
    if (!a || !b) return false;
    if (a == b) return true;
    // Issuers are compared by their DER bytes and serials by their encoded content, so the same
    // number with a different encoding does not match.
    return issuerName(a) == issuerName(b) && serialContent(a) == serialContent(b);
}

bool validity(const Context *ctx, struct tm *notBefore, struct tm *notAfter) {
    struct tm nb {}, na {};
    // Both times are converted before either output is written, so on failure neither caller
    // struct is touched.
    if (ASN1_TIME_to_tm(X509_get0_notBefore(ctx->x509), &nb) != 1 ||
        ASN1_TIME_to_tm(X509_get0_notAfter(ctx->x509), &na) != 1) {
        setLastError(PLAT_E_ASN1_BAD);
        return false;
    }
    if (notBefore) *notBefore = nb;
    if (notAfter) *notAfter = na;
    return true;
}

int checkTime(const Context *ctx, time_t now) {
    // Both ends belong to the period: notAfter itself is still valid.
    // ASN1_TIME_cmp_time_t: -1 / 0 / 1 for before / equal / after `now`, -2 error.
    int before = ASN1_TIME_cmp_time_t(X509_get0_notBefore(ctx->x509), now);
    // An unreadable notBefore reports 1, the same as expired, not -1.
    if (before == -2) return 1;
    if (before > 0) return -1;
    int after = ASN1_TIME_cmp_time_t(X509_get0_notAfter(ctx->x509), now);
    // Example: notAfter equal to now gives 0 from the comparison and the certificate counts as
    // valid; a notAfter one second earlier gives -1 and the result is 1.
    if (after == -2 || after < 0) return 1;
    return 0;
}

bool intendedKeyUsage(const Context *ctx, uint8_t *out, size_t outLen) {
    // Zeroed first so bytes beyond the extension's data read as unset bits.
    if (out) memset(out, 0, outLen);
    int crit = 0;
    auto *bits = static_cast<ASN1_BIT_STRING *>(
        X509_get_ext_d2i(ctx->x509, NID_key_usage, &crit, nullptr));
    if (!bits) {
        // -1: no extension; -2: more than one (malformed); else a decode error.
        setLastError(crit == -1 ? PLAT_ERROR_SUCCESS : PLAT_E_ASN1_BAD);
        return false;
    }
    const unsigned char *data = ASN1_STRING_get0_data(bits);
    size_t n = static_cast<size_t>(ASN1_STRING_length(bits));
    // Copies at most outLen bytes; the unused-bits count of the BIT STRING is not returned.
    if (out) memcpy(out, data, std::min(n, outLen));
    ASN1_BIT_STRING_free(bits);
    return true;
}

// ---- properties --------------------------------------------------------

static std::string propValueName(uint32_t id) {
    char name[16];
    // Only the low 16 bits name the value: id 2 gives "Prop0002", which parsePropName reads back
    // as 2.
    snprintf(name, sizeof name, "Prop%04X", id & 0xFFFF);
    return name;
}

static uint32_t regErrorToLast(int rc) {
    if (rc == reg::PLAT_REG_NO_KEY || rc == reg::PLAT_REG_NO_VALUE) return PLAT_E_NOT_FOUND;
    // Relies on errno as left by the registry call, which is why every caller sets errno to 0
    // first; a stale value would otherwise turn into access denied.
    if (errno == EACCES || errno == EPERM || errno == EROFS) return PLAT_ERROR_ACCESS_DENIED;
    return PLAT_E_WRITE;
}

bool getProperty(const Context *ctx, uint32_t id, std::vector<uint8_t> *out) {
    if (!ctx) {
        setLastError(PLAT_ERROR_INVALID_PARAMETER);
        return false;
    }
    // Computed on demand and always present; a null out just tests whether a property exists.
    if (id == PROP_SHA1_HASH) {
        if (out) *out = sha1(ctx);
        return true;
    }
    auto it = ctx->props.find(id);
    if (it == ctx->props.end()) {
        setLastError(PLAT_E_NOT_FOUND);
        return false;
    }
    if (out) *out = it->second;
    return true;
}

bool setProperty(Context *ctx, uint32_t id, const uint8_t *data, size_t len) {
    // Null data means delete the property.
    if (!ctx || id == 0 || id == PROP_SHA1_HASH || id > PROP_LAST) {
        setLastError(PLAT_ERROR_INVALID_PARAMETER);
        return false;
    }
    // A certificate deleted from its store meanwhile keeps the change in memory.
    if (ctx->inStore && reg::keyExists(ctx->storeRoot, ctx->storeKey)) {
        errno = 0;
        int rc = data ? reg::setValue(ctx->storeRoot, ctx->storeKey,
                                      reg::Value::binary(propValueName(id),
                                                         std::vector<uint8_t>(data, data + len)))
                      : reg::deleteValue(ctx->storeRoot, ctx->storeKey, propValueName(id));
        // Deleting a value that is already absent counts as success.
        if (rc != reg::PLAT_REG_OK && !(rc == reg::PLAT_REG_NO_VALUE && !data)) {
            // On a write path "not found" is reported as a write failure.
            setLastError(regErrorToLast(rc) == PLAT_E_NOT_FOUND ? PLAT_E_WRITE : regErrorToLast(rc));
            return false;
        }
    }
    if (data)
        ctx->props[id].assign(data, data + len);
    else
        ctx->props.erase(id);
    // New key-provider information: the next acquisition opens the new key.
    if (id == PROP_KEY_PROV_INFO) retireCachedHandle(ctx);
    return true;
}

std::vector<uint32_t> propertyIds(const Context *ctx) {
    std::vector<uint32_t> ids;
    // Ascending by id, since props is an ordered map; the SHA-1 hash never appears.
    for (const auto &p : ctx->props) ids.push_back(p.first);
    return ids;
}

static void putU32(std::vector<uint8_t> *v, uint32_t x) {
    // Little-endian: 0x01020304 is pushed as 04 03 02 01.
    for (int i = 0; i < 4; i++) v->push_back(static_cast<uint8_t>(x >> (8 * i)));
}

static bool getU32(const uint8_t *data, size_t len, size_t *pos, uint32_t *x) {
    // The first test keeps len - *pos from wrapping when pos is already past the end.
    if (*pos > len || len - *pos < 4) return false;
    *x = 0;
    for (int i = 0; i < 4; i++) *x |= static_cast<uint32_t>(data[*pos + i]) << (8 * i);
    *pos += 4;
    return true;
}

static bool getText(const uint8_t *data, size_t len, size_t *pos, std::string *s) {
    uint32_t n = 0;
    // The length is checked against the bytes left, so a huge count is refused rather than read.
    if (!getU32(data, len, pos, &n) || n > len - *pos) return false;
    s->assign(reinterpret_cast<const char *>(data + *pos), n);
    *pos += n;
    return true;
}

// Layout: "KPI1", provType, flags, keySpec, container (u32 length + bytes),
// provider (u32 length + bytes); integers little-endian.
std::vector<uint8_t> encodeKeyProvInfo(const KeyProvInfo &info) {
    // Example: empty container and provider give 4 + 12 + 4 + 4 = 24 bytes. String lengths are
    // cast to 32 bits.
    std::vector<uint8_t> v = {'K', 'P', 'I', '1'};
    putU32(&v, info.provType);
    putU32(&v, info.flags);
    putU32(&v, info.keySpec);
    putU32(&v, static_cast<uint32_t>(info.container.size()));
    v.insert(v.end(), info.container.begin(), info.container.end());
    putU32(&v, static_cast<uint32_t>(info.provider.size()));
    v.insert(v.end(), info.provider.begin(), info.provider.end());
    return v;
}

bool decodeKeyProvInfo(const uint8_t *data, size_t len, KeyProvInfo *info) {
    // Trailing bytes after the provider fail the decode, and info is written only when every field
    // was read.
    if (!data || !info || len < 4 || memcmp(data, "KPI1", 4) != 0) return false;
    size_t pos = 4;
    KeyProvInfo k;
    if (!getU32(data, len, &pos, &k.provType) || !getU32(data, len, &pos, &k.flags) ||
        !getU32(data, len, &pos, &k.keySpec) || !getText(data, len, &pos, &k.container) ||
        !getText(data, len, &pos, &k.provider) || pos != len)
        return false;
    *info = k;
    return true;
}

// ---- names -------------------------------------------------------------

static const char *shortKey(const ASN1_OBJECT *obj) {
    static const struct {
        int nid;
        const char *key;
    } table[] = {
        {NID_commonName, "CN"},         {NID_organizationalUnitName, "OU"},
        {NID_organizationName, "O"},    {NID_localityName, "L"},
        {NID_stateOrProvinceName, "S"}, {NID_countryName, "C"},
        {NID_pkcs9_emailAddress, "E"},  {NID_streetAddress, "STREET"},
        {NID_title, "T"},               {NID_givenName, "G"},
        {NID_initials, "I"},            {NID_surname, "SN"},
        {NID_domainComponent, "DC"},    {NID_serialNumber, "SERIALNUMBER"},
    };
    int nid = OBJ_obj2nid(obj);
    for (const auto &row : table)
        if (row.nid == nid && nid != NID_undef) return row.key;
    return nullptr;
}

static bool isStringType(int type) {
    switch (type) {
    case V_ASN1_UTF8STRING: case V_ASN1_PRINTABLESTRING: case V_ASN1_T61STRING:
    case V_ASN1_IA5STRING: case V_ASN1_BMPSTRING: case V_ASN1_UNIVERSALSTRING:
    case V_ASN1_VISIBLESTRING: case V_ASN1_NUMERICSTRING: case V_ASN1_GENERALSTRING:
    case V_ASN1_VIDEOTEXSTRING: case V_ASN1_GRAPHICSTRING:
        return true;
    default:
        return false;
    }
}

static bool needsQuotes(const std::string &v) {
    if (v.empty()) return false;
    // Example: "Acme, Inc" holds a comma and is quoted; a value with a leading or trailing space
    // or tab is quoted too.
    if (v.front() == ' ' || v.back() == ' ' || v.front() == '\t' || v.back() == '\t') return true;
    return v.find_first_of(",+=\"\r\n<>#;") != std::string::npos;
}

// "#" and the hex of a value's encoding (tag, length octets, contents).
// For SEQUENCE, SET and non-universal tags the data already is the whole
// encoding.
static std::string hexForm(int type, const unsigned char *data, int length) {
    size_t len = static_cast<size_t>(std::max(length, 0));
    std::vector<uint8_t> enc;
    // Only universal tags 0 to 30 other than SEQUENCE and SET get a tag and length prefix.
    // Example: UTF8String "abc" gives 0C 03 61 62 63, so "#0C03616263"; a length of 300 gives
    // length octets 82 01 2C.
    if (type != V_ASN1_SEQUENCE && type != V_ASN1_SET && type >= 0 && type < 31) {
        enc.push_back(static_cast<uint8_t>(type));
        if (len < 0x80) {
            enc.push_back(static_cast<uint8_t>(len));
        } else {
            std::vector<uint8_t> octets;
            // Builds the minimal big-endian length: 300 gives 01 2C.
            for (size_t n = len; n; n >>= 8) octets.insert(octets.begin(), static_cast<uint8_t>(n));
            enc.push_back(static_cast<uint8_t>(0x80 | octets.size()));
            enc.insert(enc.end(), octets.begin(), octets.end());
        }
    }
    if (data) enc.insert(enc.end(), data, data + len);
    std::string out = "#";
    out += hexUpper(enc);
    return out;
}

static bool entryText(const X509_NAME_ENTRY *e, std::string *out) {
    const ASN1_OBJECT *obj = X509_NAME_ENTRY_get_object(e);
    const ASN1_STRING *val = X509_NAME_ENTRY_get_data(e);
    std::string key;
    if (const char *k = shortKey(obj)) {
        key = k;
    } else {
        char buf[128];
        // Attributes missing from the short-key table are written as "OID." and the dotted form,
        // for example OID.1.2.3=...; an OID too long for the buffer fails the entry.
        int n = OBJ_obj2txt(buf, sizeof buf, obj, 1);
        if (n <= 0 || n >= static_cast<int>(sizeof buf)) return false;
        key = std::string("OID.") + buf;
    }
    int type = ASN1_STRING_type(val);
    std::string value;
    if (isStringType(type)) {
        unsigned char *utf8 = nullptr;
        int n = ASN1_STRING_to_UTF8(&utf8, val);
        // A string that cannot be converted to UTF-8 fails the whole name.
        if (n < 0) return false;
        value.assign(reinterpret_cast<char *>(utf8), static_cast<size_t>(n));
        OPENSSL_free(utf8);
        // Everyone reads the text up to its first NUL: a value "Alice\0..."
        // would show, and match, as "Alice". Such a value is written in its
        // encoded form instead, which cannot be mistaken for another.
        if (value.find('\0') != std::string::npos) {
            *out = key + "=" + hexForm(type, ASN1_STRING_get0_data(val), ASN1_STRING_length(val));
            return true;
        }
    } else if (type == V_ASN1_BIT_STRING) {
        // Kept without its unused-bits octet: let OpenSSL encode it.
        unsigned char *der = nullptr;
        // The DER encoding includes the tag, length and unused-bits octet, so the value is written
        // with the same leading # as hexForm.
        int n = i2d_ASN1_BIT_STRING(const_cast<ASN1_STRING *>(val), &der);
        if (n <= 0) return false;
        *out = key + "=#" + hexUpper(std::vector<uint8_t>(der, der + n));
        OPENSSL_free(der);
        return true;
    } else {
        *out = key + "=" + hexForm(type, ASN1_STRING_get0_data(val), ASN1_STRING_length(val));
        return true;
    }
    if (needsQuotes(value)) {
        std::string q = "\"";
        for (char c : value) {
            // Embedded quotes are doubled: a"b becomes "a""b".
            if (c == '"') q += '"';
            q += c;
        }
        value = q + "\"";
    }
    *out = key + "=" + value;
    return true;
}

bool nameToString(const uint8_t *encoded, size_t len, std::string *text) {
    // The upper bound keeps len within the long that d2i_X509_NAME takes.
    if (!encoded || !text || len == 0 || len > 0x7FFFFFFF) {
        setLastError(PLAT_E_ASN1_BAD);
        return false;
    }
    const unsigned char *p = encoded;
    X509_NAME *name = d2i_X509_NAME(nullptr, &p, static_cast<long>(len));
    // As in create, bytes left after one name reject the input.
    if (!name || p != encoded + len) {
        X509_NAME_free(name);
        setLastError(PLAT_E_ASN1_BAD);
        return false;
    }
    std::string s;
    // X509_NAME_ENTRY_set gives each entry's RDN index; entries sharing one are joined with " + ",
    // others with ", ", in encoding order: CN=a + OU=b, O=c.
    int lastSet = -1;
    bool ok = true;
    for (int i = 0; i < X509_NAME_entry_count(name); i++) {
        const X509_NAME_ENTRY *e = X509_NAME_get_entry(name, i);
        std::string item;
        // One entry that cannot be rendered fails the whole name and leaves text untouched.
        if (!entryText(e, &item)) {
            ok = false;
            break;
        }
        int set = X509_NAME_ENTRY_set(e);
        if (i > 0) s += (set == lastSet) ? " + " : ", ";
        lastSet = set;
        s += item;
    }
    X509_NAME_free(name);
    if (!ok) {
        setLastError(PLAT_E_ASN1_BAD);
        return false;
    }
    *text = s;
    return true;
}

// ---- stores ------------------------------------------------------------

static bool validStoreName(const std::string &name) {
    // The name becomes one component of a registry key path, so separators and dot names are
    // refused.
    return !name.empty() && name.find_first_of("\\/") == std::string::npos && name != "." &&
           name != "..";
}

Store *openSystemStore(Location where, const std::string &name, unsigned flags) {
    if (!validStoreName(name)) {
        setLastError(PLAT_ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    reg::Root root = where == LocalMachine ? reg::LocalMachine : reg::CurrentUser;
    std::string certsKey = std::string(kStoresKey) + "\\" + name + "\\Certificates";
    // Without OPEN_EXISTING a missing store key is created, whether or not OPEN_READONLY is also
    // set.
    if (!reg::keyExists(root, certsKey)) {
        if (flags & OPEN_EXISTING) {
            setLastError(PLAT_E_NOT_FOUND);
            return nullptr;
        }
        errno = 0;
        int rc = reg::createKey(root, certsKey);
        if (rc != reg::PLAT_REG_OK) {
            setLastError(regErrorToLast(rc) == PLAT_E_NOT_FOUND ? PLAT_E_WRITE : regErrorToLast(rc));
            return nullptr;
        }
    }
    auto *store = new Store;
    store->root = root;
    store->certsKey = certsKey;
    store->readOnly = (flags & OPEN_READONLY) != 0;
    return store;
}

void closeStore(Store *store) { delete store; }

static bool parsePropName(const std::string &name, uint32_t *id) {
    // "Prop" is matched case-insensitively and the four hex digits in either case: "prop00ff"
    // gives 255.
    if (name.size() != 8 || strncasecmp(name.c_str(), "Prop", 4) != 0) return false;
    uint32_t v = 0;
    for (size_t i = 4; i < 8; i++) {
        char c = name[i];
        int d = (c >= '0' && c <= '9') ? c - '0'
                : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                                         : -1;
        if (d < 0) return false;
        v = v * 16 + static_cast<uint32_t>(d);
    }
    *id = v;
    // Zero and the SHA-1 id are refused; that value is never taken from a file.
    return v != 0 && v != PROP_SHA1_HASH;
}

// A store entry as read from its key's values file: the certificate's DER
// (empty when the entry has no binary "Blob") and its properties.
struct EntryFile {
    std::vector<uint8_t> der;
    std::map<uint32_t, std::vector<uint8_t>> props;
};

// Entries read before, kept while their values file stays the same
// (plat_filecache.h): a search reads every entry of the store at every
// call, and reading one means parsing a page of hex text.
static FileCache<EntryFile> &entryFiles() {
    // Holds up to 256 parsed entries.
    static FileCache<EntryFile> files(256);
    return files;
}

static std::shared_ptr<const EntryFile> parseEntryFile(int fd, off_t size, const std::string &path) {
    std::string text(static_cast<size_t>(size), '\0');
    size_t got = 0;
    while (got < text.size()) {
        // Interrupted reads are retried; a file that ends early just gives less text.
        ssize_t n = read(fd, text.data() + got, text.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return nullptr;
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    text.resize(got);
    std::vector<reg::Value> values;
    reg::parseValues(text, path, &values);
    auto entry = std::make_shared<EntryFile>();
    // Names are compared case-insensitively; a name is recorded before its type is checked, so a
    // non-binary first line still hides a later binary one.
    std::vector<std::string> seen;  // the first line of a name counts, as in the registry
    for (const auto &v : values) {
        bool dup = std::any_of(seen.begin(), seen.end(),
                               [&](const std::string &n) { return strcasecmp(n.c_str(), v.name.c_str()) == 0; });
        if (dup) continue;
        seen.push_back(v.name);
        uint32_t id = 0;
        if (v.type != reg::Binary) continue;
        // "Blob" supplies the DER; other binary values count only when their names parse as
        // property ids.
        if (strcasecmp(v.name.c_str(), "Blob") == 0) entry->der = v.data;
        else if (parsePropName(v.name, &id)) entry->props[id] = v.data;
    }
    return entry;
}

// The values of the store entry under `key`, or null when they cannot be read.
static std::shared_ptr<const EntryFile> readEntry(reg::Root root, const std::string &key) {
    std::string dir = reg::keyDir(root, key);
    if (dir.empty()) return nullptr;
    std::string path = dir + "/values.reg";
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    FileId id;
    std::shared_ptr<const EntryFile> entry;
    // The entry is parsed from the same descriptor whose identity keys the cache, so the cached
    // text matches that identity; when the identity cannot be read, nothing is returned.
    if (fileIdOf(fd, &id)) {
        entry = entryFiles().find(path, id);
        if (!entry) {
            entry = parseEntryFile(fd, id.size, path);
            if (entry) entryFiles().put(path, id, entry);
        }
    }
    close(fd);
    return entry;
}

// Context for the certificate stored under `key`, or null when its Blob is
// missing or does not parse.
static Context *loadEntry(reg::Root root, const std::string &key) {
    std::shared_ptr<const EntryFile> entry = readEntry(root, key);
    if (!entry || entry->der.empty()) return nullptr;
    Context *ctx = create(entry->der.data(), entry->der.size());
    if (!ctx) return nullptr;
    // A copy: the cached entry is shared and const.
    ctx->props = entry->props;
    ctx->inStore = true;
    ctx->storeRoot = root;
    ctx->storeKey = key;
    return ctx;
}

// Each returned context belongs to the caller and needs a release; subkeys whose entries do not
// load are reported by name in skipped.
std::vector<Context *> certificates(Store *store, std::vector<std::string> *skipped) {
    std::vector<Context *> out;
    if (!store) return out;
    std::vector<std::string> keys;
    // A store key that cannot be listed gives an empty result, not an error.
    if (reg::listSubkeys(store->root, store->certsKey, &keys) != reg::PLAT_REG_OK) return out;
    for (const auto &k : keys) {
        if (Context *ctx = loadEntry(store->root, store->certsKey + "\\" + k))
            out.push_back(ctx);
        else if (skipped)
            skipped->push_back(k);
    }
    return out;
}

static bool writeEntry(Store *store, const std::string &key, const Context *ctx) {
    errno = 0;
    // Start from an empty key so no property of an older entry survives.
    int rc = reg::deleteKey(store->root, key);
    if (rc != reg::PLAT_REG_OK && rc != reg::PLAT_REG_NO_KEY) {
        setLastError(regErrorToLast(rc) == PLAT_E_NOT_FOUND ? PLAT_E_WRITE : regErrorToLast(rc));
        return false;
    }
    rc = reg::setValue(store->root, key, reg::Value::binary("Blob", ctx->der));
    for (auto it = ctx->props.begin(); rc == reg::PLAT_REG_OK && it != ctx->props.end(); ++it)
        rc = reg::setValue(store->root, key, reg::Value::binary(propValueName(it->first), it->second));
    if (rc != reg::PLAT_REG_OK) {
        setLastError(regErrorToLast(rc) == PLAT_E_NOT_FOUND ? PLAT_E_WRITE : regErrorToLast(rc));
        // On any failed value the key is deleted, so a failed write leaves no entry at that key.
        reg::deleteKey(store->root, key);
        return false;
    }
    return true;
}

bool addContext(Store *store, const Context *ctx, AddMode mode, Context **added) {
    if (added) *added = nullptr;
    if (!store || !ctx) {
        setLastError(PLAT_ERROR_INVALID_PARAMETER);
        return false;
    }
    std::string key = store->certsKey + "\\" + thumbprint(ctx);
    bool present = false;
    if (reg::keyExists(store->root, key)) {
        Context *old = loadEntry(store->root, key);
        // Only an entry that loads counts as present; ADD_NEW over a broken entry rewrites it.
        present = old != nullptr;  // a broken entry is overwritten
        release(old);
    }
    if (present && mode == ADD_NEW) {
        setLastError(PLAT_E_EXISTS);
        return false;
    }
    // With ADD_USE_EXISTING and an entry already present nothing is written, so this succeeds even
    // on a read-only store.
    if (!(present && mode == ADD_USE_EXISTING)) {
        if (store->readOnly) {
            setLastError(PLAT_ERROR_ACCESS_DENIED);
            return false;
        }
        if (!writeEntry(store, key, ctx)) return false;
    }
    // Loaded back from the store, so the returned context carries the store's properties and key,
    // and is separate from ctx.
    if (added) *added = loadEntry(store->root, key);
    return true;
}

bool addEncoded(Store *store, const uint8_t *der, size_t len, AddMode mode, Context **added) {
    if (added) *added = nullptr;
    Context *ctx = create(der, len);
    if (!ctx) return false;
    bool ok = addContext(store, ctx, mode, added);
    // The temporary context goes; added, if asked for, was loaded separately and belongs to the
    // caller.
    release(ctx);
    return ok;
}

bool removeByThumbprint(Store *store, const std::string &thumb) {
    // 40 hex digits in either case, the length of the hex of a SHA-1.
    if (!store || thumb.size() != 40 || thumb.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
        setLastError(PLAT_ERROR_INVALID_PARAMETER);
        return false;
    }
    std::string key = store->certsKey + "\\" + thumb;
    // A missing key is reported before the read-only check.
    if (!reg::keyExists(store->root, key)) {
        setLastError(PLAT_E_NOT_FOUND);
        return false;
    }
    if (store->readOnly) {
        setLastError(PLAT_ERROR_ACCESS_DENIED);
        return false;
    }
    errno = 0;
    int rc = reg::deleteKey(store->root, key);
    if (rc != reg::PLAT_REG_OK) {
        setLastError(regErrorToLast(rc) == PLAT_E_NOT_FOUND ? PLAT_E_WRITE : regErrorToLast(rc));
        return false;
    }
    return true;
}

// ---- for plat_crypt ----------------------------------------------------

void cacheHandle(Context *ctx, void *handle, void (*releaseFn)(void *)) {
    ctx->cached.push_back(handle);
    // One release function serves all entries; each call replaces the previous one.
    ctx->releaseCached = releaseFn;
}

// The latest handle, or null after retireCachedHandle has pushed its marker.
void *cachedHandle(const Context *ctx) { return ctx->cached.empty() ? nullptr : ctx->cached.back(); }

void retireCachedHandle(Context *ctx) {
    // The handle may still be borrowed by a caller; it is released with the
    // context. A null entry marks "no current handle".
    if (!ctx->cached.empty() && ctx->cached.back()) ctx->cached.push_back(nullptr);
}

}  // namespace plat::cert
