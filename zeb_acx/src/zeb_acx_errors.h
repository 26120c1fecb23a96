// Result codes of the signing engine (-1xxx, -2xxx, -3xxx).
//
// Every engine function returns 0, a length, a count or an index on success
// and a negative code on failure. Codes of the general library (-10002
// missing argument or certificate handle, -10003 short buffer, -110xxx,
// -150xxx, -160xxx, -260xxx) pass through where a function says so.
//
// The engine and the request service above it share these bands
// (docs/errors.md): a code means the same thing whichever of the two
// reports it, so each value is defined once, and the request service names
// the engine's codes it reports itself through aliases.
//
// Three values carry one meaning in the hashing functions and another in
// the signing functions (-2009, -2010, -2011), and -2035 names both an
// unknown digest id and an unknown digest name: each meaning has its name,
// the second defined as the first.
#pragma once

// ---- arguments, buffers, encoding --------------------------------------
#define ZEB_ACX_ERR_ARG          (-1001)  // missing argument, empty path, or no selected certificate
#define ZEB_ACX_ERR_CANCELLED    (-1005)  // the user declined, or nobody could be asked
#define ZEB_ACX_ERR_OUT_SMALL    (-1003)  // result larger than its out buffer (or more than 128 records)
#define ZEB_ACX_ERR_B64_ENCODE   (-1010)  // base64 encoding failed
#define ZEB_ACX_ERR_FILE_READ    (-1013)  // the file cannot be read, or is empty
#define ZEB_ACX_ERR_CERT_LOAD    (-1016)  // the certificate text cannot be loaded
#define ZEB_ACX_ERR_SN_HEX       (-1031)  // the serial does not fit the out buffer

// ---- discovery ---------------------------------------------------------
#define ZEB_ACX_ERR_NO_CERTS     (-1004)  // a collector found no certificate, or its search failed
#define ZEB_ACX_ERR_P11_PATH     (-1032)  // a PKCS#11 provider's driver path cannot be read
#define ZEB_ACX_ERR_P11_NAMES    (-1033)  // the PKCS#11 provider names cannot be read
#define ZEB_ACX_ERR_SKF_PATH     (-1034)  // an SKF provider's driver path cannot be read
#define ZEB_ACX_ERR_SKF_NAMES    (-1035)  // the SKF provider names cannot be read
#define ZEB_ACX_ERR_HS_PATH      (-1036)  // the HS driver path cannot be read (logged only)
#define ZEB_ACX_ERR_CSP_SEARCH   (-1039)  // the certificate-store search failed
#define ZEB_ACX_ERR_PIN          (-1040)  // the token refused the PIN (wrong or locked)
#define ZEB_ACX_ERR_DRIVER_LOAD  (-1041)  // a token driver cannot be loaded
#define ZEB_ACX_ERR_KEY_ALG      (-2034)  // the certificate's key does not fit the entry, or SM2 asked of PKCS#11
#define ZEB_ACX_ERR_RDN_COUNT    (-3004)  // RDN key and value lists of different length
#define ZEB_ACX_ERR_NOT_FOUND    (-3011)  // nothing found, or nothing matched
#define ZEB_ACX_ERR_TOKEN_CERT   (-3013)  // a token's certificate cannot be parsed
#define ZEB_ACX_ERR_KIND         (-3021)  // key-store kind other than "CSP", "SKF", "PKCS11"
#define ZEB_ACX_ERR_NO_CN        (-3032)  // no usable CN in a DN
#define ZEB_ACX_ERR_FILTER       (-110010) // a filter other than "RSA", "SM2" or empty (core band)

// ---- signing -----------------------------------------------------------
#define ZEB_ACX_ERR_SIGN         (-1007)  // the key store failed to sign
#define ZEB_ACX_ERR_P7_ENCODE    (-2001)  // PKCS#7 encoding failed
#define ZEB_ACX_ERR_KEY_BIND     ZEB_ACX_ERR_DIGEST_CSP   // -2009 the store cannot bind the certificate's private key
#define ZEB_ACX_ERR_NO_KEY       ZEB_ACX_ERR_CREATE_HASH  // -2010 the store's signing context holds no key
#define ZEB_ACX_ERR_SIGN_CSP     ZEB_ACX_ERR_HASH_DATA    // -2011 the store cannot hash the data, or another signing failure
#define ZEB_ACX_ERR_NOT_YET_VALID (-2025) // the certificate is not yet valid
#define ZEB_ACX_ERR_EXPIRED      (-2026)  // the certificate has expired
#define ZEB_ACX_ERR_DIGEST_ID    ZEB_ACX_ERR_DIGEST_NAME  // -2035 digest id not one of 101-105, 110
#define ZEB_ACX_ERR_DIGEST_LEN   (-3031)  // the digest's length does not fit its digest id

// ---- hashing -----------------------------------------------------------
#define ZEB_ACX_ERR_DIGEST_CSP   (-2009)  // no provider can be opened for the digest
#define ZEB_ACX_ERR_CREATE_HASH  (-2010)  // the provider cannot create the hash object
#define ZEB_ACX_ERR_HASH_DATA    (-2011)  // the provider cannot hash (any other digest failure)
#define ZEB_ACX_ERR_HASH_VALUE   (-2012)  // the provider cannot deliver the digest value
#define ZEB_ACX_ERR_DIGEST_NAME  (-2035)  // unrecognised digest name

// ---- verification and certificate attributes ---------------------------
#define ZEB_ACX_ERR_P7_CONTENT    (-2003)  // the PKCS#7 content cannot be extracted
#define ZEB_ACX_ERR_P7_SIGNCERT   (-2004)  // the PKCS#7 signer certificate cannot be extracted
#define ZEB_ACX_ERR_RDN           (-2008)  // no such RDN, or it cannot be read
#define ZEB_ACX_ERR_SUBJECT_DN    (-2031)  // the subject DN cannot be read
#define ZEB_ACX_ERR_SN_READ       (-2032)  // the serial number cannot be read
#define ZEB_ACX_ERR_CERT_VALIDITY (-3612)  // outside the validity period (with tolerance)
#define ZEB_ACX_ERR_CERT_USAGE    (-3613)  // keyUsage allows no signing
#define ZEB_ACX_ERR_NO_CERT       (-3614)  // no certificate: text does not load / no signer certificate

// ---- log ---------------------------------------------------------------
#define ZEB_ACX_ERR_LOG_PATH     (-1038)  // "SignLogPath" cannot be read
#define ZEB_ACX_ERR_LOG_OBJECT   (-3009)  // the log cannot be opened at that name
