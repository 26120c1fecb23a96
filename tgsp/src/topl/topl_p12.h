// PKCS#12 credentials: reading the file, the MAC check with the stored
// password, and taking out the private key and the certificate that
// belongs to it.
//
// The server's own credential lives in a file of the user's folder (see
// topl_servercred.h); topl_p12_load reads it. Every caller loads and frees
// its own copy: nothing is cached.
#pragma once
#include "topl_x509.h"

#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

// Password of the server credential: the MAC key and the key of encrypted
// safes and shrouded key bags.
#define TOPL_P12_PASSWORD "975310"

// Larger files are refused unread: a credential is a few kilobytes.
#define TOPL_P12_MAX_BYTES (256 * 1024)

// DER bytes -> new PKCS#12 object, or null (not DER PKCS#12, len <= 0).
PKCS12 *topl_p12_fromDer(const unsigned char *der, int len);

// The file at `path` read as DER PKCS#12; null when it is missing,
// unreadable, larger than TOPL_P12_MAX_BYTES or not PKCS#12.
PKCS12 *topl_p12_loadFile(const char *path);

// The server credential file (topl_servercred_p12Path); null as loadFile.
PKCS12 *topl_p12_load(void);

// Takes the private key and its certificate out of `p12` with the password
// TOPL_P12_PASSWORD:
//   1. the MAC must verify (a file without MAC is refused);
//   2. plain and encrypted data safes are walked in order (other safe types
//      are skipped), nested safe-contents bags too;
//   3. the first key (plain key bag or shrouded key bag) is taken: an EC key
//      on the SM2 curve through topl_sm2key_fromPkcs8 (the SM2 curve must be
//      built), every other key through OpenSSL's generic conversion;
//   4. the certificates are tried from the last found to the first; the
//      first that matches the key is the certificate (EC certificates by the
//      SM2 key-pair test, which compares the points on the key's own curve;
//      others by OpenSSL's certificate/private-key check).
// Returns 0; *key and *cert receive new objects the caller owns (*cert
// stays null when no certificate matches or no key was found). -10002 for a
// null p12 or output; -152103 when the MAC check or the parsing fails;
// -10001 when the certificate stack cannot be created. On failure both
// outputs are null.
int topl_p12_parse(PKCS12 *p12, EVP_PKEY **key, X509 **cert);

// New key-store record holding the parsed key and certificate (the
// certificate prepared with topl_x509cert_init when there is one), or null
// when topl_p12_parse fails (logged "topl_p12_parse failed %d"). The caller
// frees it with topl_keystore_free; p12 stays the caller's.
topl_keystore *topl_p12_toCredential(PKCS12 *p12);
