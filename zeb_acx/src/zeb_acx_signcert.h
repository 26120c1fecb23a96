// Discovery: every certificate the user can sign with, over all key stores.
//
// One discovery entry (zeb_acx_signcert) names a certificate and where its
// key lives. Discovery builds a tcore_list of entries whose item-free
// function is zeb_acx_signcert_free; the list is created by the first
// collector that appends an entry, and whoever holds the list pointer frees
// it (tcore_list_free). Nothing is kept between calls.
//
// Key-store kinds are "CSP" (the software certificate store), "SKF" (SKF
// token drivers) and "PKCS11" (PKCS#11 token drivers); they are compared
// without regard to letter case. A filter is "RSA", "SM2" or empty / null
// (any key), also without regard to case.
//
// Order of zeb_acx_getAllSignCerts: SKF drivers in registry order, the HS
// driver, the store ("MY" then "CORVINA"), PKCS#11 drivers in registry
// order. Duplicates (same issuer and serial number) are removed, earlier
// entries winning: a certificate both on an SKF key and in "MY" stays as its
// SKF entry. A collector that fails is logged and discovery goes on.
//
// Server thread only: the adapters' driver tables and the store list are
// process-wide and not locked.
#pragma once
#include "twcyt_cert.h"
#include "zeb_acx_errors.h"

struct tcore_list;

#define ZEB_ACX_KIND_SIZE 16   // algorithm fields: at most 15 characters
#define ZEB_ACX_PATH_SIZE 256  // driver path field: at most 255 characters

struct zeb_acx_keystore;

// One discovery entry, owned by its list.
struct zeb_acx_signcert {
    const zeb_acx_keystore *store;      // the key store holding the key (zeb_acx_keystore.h)
    char path[ZEB_ACX_PATH_SIZE];       // driver path; empty for "CSP"
    char alg[ZEB_ACX_KIND_SIZE];        // "RSA", "SM2" or empty
    void *object;                       // CSP: twcyt_certctx (own reference); SKF: tutil_skf_key;
                                        // PKCS11: tutil_pkcs11_key (one reference held each)
};

// Key algorithm id of a filter: 201 "RSA", 210 "SM2", 0 empty or null;
// -110010 anything else (the store search then takes any key).
int zeb_acx_filter_kid(const char *filter);

// Every signing certificate of every key store (see the order above) in a
// new list stored through `list` (an earlier value is overwritten, not
// freed). Returns the number of entries after duplicate removal; -3011
// when no store yielded an entry (*list is null then); -1001 for a null
// list pointer.
int zeb_acx_getAllSignCerts(const char *filter, tcore_list **list);

// The collector of one kind: "CSP" with a provider-name pattern (null or
// empty: the stores), "SKF" and "PKCS11" with a driver path. Returns the
// entries appended or the collector's code; -3021 for any other kind.
int zeb_acx_getSignCertsOfKind(const char *filter, const char *kind, const char *where, tcore_list **list);

// Collectors. Each appends to *list and returns the number appended.
//   SKF: loads the driver and lists the certificates of every device; the
//   filter keeps SM2 keys for "SM2" and RSA keys for "RSA". -1001 null or
//   empty path or null list; -1041 the driver cannot be loaded; -1004 the
//   devices cannot be listed.
int zeb_acx_getSKFSignCert(const char *path, const char *filter, tcore_list **list);
//   PKCS#11: RSA signing certificates of every token (the tokens sign with
//   RSA keys only, so other keys are not listed). -1001 null or empty path
//   or null list; -2034 filter "SM2"; -1041; -1004 the slots cannot be listed.
int zeb_acx_getP11SignCert(const char *filter, const char *path, tcore_list **list);
//   Store: with a pattern, the certificates in the key containers of every
//   provider whose name contains one of its ":"-separated parts; without,
//   the stores "MY" and "CORVINA". The filter skips SM2 keys unless "SM2"
//   and RSA keys unless "RSA". -1001 null list; -1039 the search failed;
//   -1004 no certificate found.
int zeb_acx_getCSPSignCert(const char *pattern, const char *filter, tcore_list **list);

// 0 when both entries are the same certificate (issuer and serial number),
// 1 when not; -1001 a missing entry or a certificate that cannot be made;
// -3021 an entry without a key store.
int zeb_acx_signcert_same(const zeb_acx_signcert *a, const zeb_acx_signcert *b);

// Removes every entry that is the same certificate as an earlier one; the
// list frees it. Entries whose certificate cannot be made count as different
// from all. Returns the number of entries left; -1001 for a null or empty
// list.
int zeb_acx_signcert_dedupe(tcore_list *list);

// A new certificate context of the entry's certificate (the caller releases
// it with twcyt_cert_free), or null.
twcyt_certctx *zeb_acx_signcert_getCert(const zeb_acx_signcert *entry);

// Releases the entry's key-store object and frees the entry. Null is
// ignored. Signature fits tcore_list's item-free function.
void zeb_acx_signcert_free(void *entry);
