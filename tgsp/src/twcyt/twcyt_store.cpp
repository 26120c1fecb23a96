// Finding signing certificates in system stores and key containers.
#include "plat_crypt.h"
#include "plat_lasterror.h"
#include "tcore_errors.h"
#include "tcore_log.h"
#include "twcyt_cert.h"
#include "twcyt_sign.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace cert = plat::cert;
namespace pc = plat::crypt;

// STORE_NAMES_MAX bounds the text of gStoreNames (the array adds one byte for the terminator).
// CONTAINER_NAME_BUF is the shortest container name that stops enumeration. KEY_CERT_BUF is the
// largest DER certificate accepted from a key.
enum { STORE_NAMES_MAX = 255, CONTAINER_NAME_BUF = 2048, KEY_CERT_BUF = 8192 };

// The store list: ":"-separated names, "MY" until the first reset.
static char gStoreNames[STORE_NAMES_MAX + 1] = "MY";

// findCerts accepts this value, as well as plat::PLAT_ERROR_NO_MORE_ITEMS, as the normal end of
// container enumeration.
static const uint32_t kNoMoreItemsHresult = 0x80070103;  // ERROR_NO_MORE_ITEMS as HRESULT

// Replaces any earlier list with a fixed two-store list. snprintf cuts it to STORE_NAMES_MAX
// characters and always terminates it. Always returns 0.
int twcyt_certstore_resetNames(void) {
    snprintf(gStoreNames, sizeof gStoreNames, "%s", "MY:CORVINA");
    return 0;
}

// Returns the live buffer, so a later reset changes what an earlier caller's pointer shows.
const char *twcyt_certstore_names(void) { return gStoreNames; }

// The list is created on the first hit only, so a search that finds nothing leaves the caller's
// pointer null. Once appended, each certificate is freed through twcyt_cert_freeItem with the
// list.
static void appendCert(tcore_list **list, twcyt_certctx *c) {
    if (!*list) *list = tcore_list_new(twcyt_cert_freeItem);
    tcore_list_append(*list, c);
}

// Returns how many certificates of one current-user store were appended: those whose key algorithm
// equals keyAlg (any when keyAlg <= 0) and that can sign. A store that cannot be opened gives 0,
// not an error. Unlike findCerts, entries already in *retCerts are not checked for duplicates.
int twcyt_certstore_findBySysStore(const char *strStoreName, int keyAlg, tcore_list **retCerts) {
    TCORE_CHECK_NULL(retCerts);
    TCORE_CHECK_STR(strStoreName);
    // Searching never creates a store: a missing one cannot be opened.
    cert::Store *store = cert::openSystemStore(cert::CurrentUser, strStoreName, cert::OPEN_EXISTING);
    if (!store) {
        TCORE_LOG_SYSERR("CertOpenSystemStore");
        TCORE_LOG("CertOpenSystemStore %s failed", strStoreName);
        return 0;
    }
    int found = 0;
    std::vector<std::string> broken;
    std::vector<twcyt_certctx *> all = cert::certificates(store, &broken);
    // A damaged entry is reported; the search goes on with the others.
    for (const std::string &key : broken)
        TCORE_LOG("CertEnumCertificatesInStore %s: entry %s is not a certificate, skipped", strStoreName, key.c_str());
    // Each enumerated certificate either passes to the list or is released here.
    for (twcyt_certctx *c : all) {
        if ((keyAlg <= 0 || keyAlg == twcyt_cert_keyAlg(c)) && twcyt_cert_canSign(c) == 1) {
            appendCert(retCerts, c);
            found++;
        } else {
            cert::release(c);
        }
    }
    cert::closeStore(store);
    return found;
}

// Searches each ":"-separated store of gStoreNames in order. For example, "A:B" searches "A", then
// "B". Only positive counts are summed, so failed or empty stores add nothing. An empty segment,
// as in "A::B", passes "" on, which TCORE_CHECK_STR rejects.
int twcyt_certstore_findAll(int keyAlg, tcore_list **retCerts) {
    TCORE_CHECK_NULL(retCerts);
    std::string names = gStoreNames;
    // An empty list falls back to "MY".
    if (names.empty()) return twcyt_certstore_findBySysStore("MY", keyAlg, retCerts);
    int total = 0;
    size_t start = 0;
    while (true) {
        size_t colon = names.find(':', start);
        std::string name = names.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
        int n = twcyt_certstore_findBySysStore(name.c_str(), keyAlg, retCerts);
        if (n > 0) total += n;
        if (colon == std::string::npos) break;
        start = colon + 1;
    }
    return total;
}

// For each installed provider whose name contains any of the ":"-separated patterns, collects the
// signing certificates (usage 1) of its containers. Providers whose name contains the prefix below
// are skipped. If the split yields no pattern or enumeration fails, the result is 0.
int twcyt_keycontainer_fuzzyFind(const char *patterns, int keyAlg, tcore_list **retCerts) {
    TCORE_CHECK_STR(patterns);
    TCORE_CHECK_NULL(retCerts);
    tcore_strlist *pats = nullptr, *csps = nullptr;
    int total = 0;
    if (tcore_strlist_split(patterns, ":", &pats) > 0 && twcyt_csp_enumProviders(&csps) >= 0) {
        for (int i = 0; i < tcore_strlist_count(csps); i++) {
            const char *csp = tcore_strlist_get(csps, i);
            if (strstr(csp, "Microsoft ")) continue;
            for (int j = 0; j < tcore_strlist_count(pats); j++) {
                if (!strstr(csp, tcore_strlist_get(pats, j))) continue;
                int n = twcyt_keycontainer_findCerts(csp, keyAlg, 1, retCerts);
                if (n > 0) total += n;
                // Stopping at the first matching pattern keeps a provider that matches several
                // patterns from being searched twice.
                break;  // each provider at most once
            }
        }
    }
    tcore_strlist_free(pats);
    tcore_strlist_free(csps);
    return total;
}

// The certificate of one container (signature key first), or null (logged).
static twcyt_certctx *containerCert(const char *cspName, const std::string &container) {
    // Opens the named container itself (not a verify-only handle) so that its key can be read.
    pc::Provider *prov = nullptr;
    if (!pc::acquireContext(&prov, container.c_str(), cspName, pc::PROV_RSA_FULL, 0)) {
        TCORE_LOG_SYSERR("CryptAcquireContext");
        return nullptr;
    }
    pc::Key *key = nullptr;
    // The exchange key is tried only when the signature key cannot be fetched (short-circuit).
    if (!pc::getUserKey(prov, pc::AT_SIGNATURE, &key) && !pc::getUserKey(prov, pc::AT_KEYEXCHANGE, &key)) {
        TCORE_LOG_SYSERR("CryptGetUserKey");
        pc::releaseContext(prov);
        return nullptr;
    }
    std::vector<uint8_t> der;
    bool ok = pc::keyCertificate(key, &der);
    // An oversized certificate counts as a failure with a more-data last error, so the log line
    // below reports it.
    if (ok && der.size() > KEY_CERT_BUF) {
        plat::setLastError(plat::PLAT_ERROR_MORE_DATA);
        ok = false;
    }
    // The key and the provider are released before the certificate is built. From here on, only
    // der holds the bytes.
    pc::destroyKey(key);
    pc::releaseContext(prov);
    if (!ok) {
        TCORE_LOG_SYSERR("CryptGetKeyParam");
        return nullptr;
    }
    twcyt_certctx *c = cert::create(der.data(), der.size());
    if (!c) TCORE_LOG("CertCreateCertificateContext failed");
    return c;
}

// Usage 0 accepts any certificate, 1 requires signing, and 2 requires encryption. Any other value
// matches nothing.
static bool usageFits(twcyt_certctx *c, int usage) {
    if (usage == 0) return true;
    if (usage == 1) return twcyt_cert_canSign(c) == 1;
    if (usage == 2) return twcyt_cert_canEncrypt(c) == 1;
    return false;
}

// Enumerates every container of cspName through a verify-context handle and reads each container's
// certificate. It drops certificates already in *retCerts or of another keyAlg or usage. It tags
// the rest with two user properties, provider name then container name, each with its terminating
// NUL. Returns the count, TWCYT_ERR_CSP_OPEN, or TWCYT_ERR_CONTAINER_ENUM.
int twcyt_keycontainer_findCerts(const char *cspName, int keyAlg, int usage, tcore_list **retCerts) {
    TCORE_CHECK_STR(cspName);
    TCORE_CHECK_NULL(retCerts);
    pc::Provider *csp = nullptr;
    if (!pc::acquireContext(&csp, nullptr, cspName, pc::PROV_RSA_FULL, pc::VERIFY_CONTEXT)) {
        TCORE_LOG_SYSERR("CryptAcquireContext");
        return TWCYT_ERR_CSP_OPEN;
    }
    int found = 0;
    std::string container;
    // first is true only on the first call, which starts the enumeration from the beginning.
    for (bool first = true;; first = false) {
        if (!pc::enumContainers(csp, first, &container)) break;
        // A name that is too long stops enumeration with a more-data error, which the check below
        // then reports as an enumeration failure.
        if (container.size() >= CONTAINER_NAME_BUF) {
            plat::setLastError(plat::PLAT_ERROR_MORE_DATA);
            break;
        }
        twcyt_certctx *c = containerCert(cspName, container);
        // An unreadable container is skipped, and enumeration continues.
        if (!c) continue;
        if (twcyt_certlist_find(*retCerts, c) || (keyAlg > 0 && keyAlg != twcyt_cert_keyAlg(c)) ||
            !usageFits(c, usage)) {
            cert::release(c);
            continue;
        }
        // If either property fails, the certificate is dropped, so the list never holds one
        // without both the provider and the container name.
        int rc = twcyt_cert_addUserProp(c, reinterpret_cast<const unsigned char *>(cspName),
                                        static_cast<int>(strlen(cspName)) + 1);
        if (rc >= 0)
            rc = twcyt_cert_addUserProp(c, reinterpret_cast<const unsigned char *>(container.c_str()),
                                        static_cast<int>(container.size()) + 1);
        if (rc < 0) {
            cert::release(c);
            continue;
        }
        appendCert(retCerts, c);
        found++;
    }
    // The error is captured before releasing the context, so the release cannot change what is
    // checked.
    uint32_t err = plat::lastError();
    pc::releaseContext(csp);
    // Any end other than "no more items" returns an error and discards the count. Certificates
    // already appended remain in *retCerts. The error is restored so the log line reports it.
    if (err != plat::PLAT_ERROR_NO_MORE_ITEMS && err != kNoMoreItemsHresult) {
        plat::setLastError(err);
        TCORE_LOG_SYSERR("CryptGetProvParam");
        return TWCYT_ERR_CONTAINER_ENUM;
    }
    return found;
}
