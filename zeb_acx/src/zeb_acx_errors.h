// Result codes of the signing engine.
//
// The engine and the request service above it share the bands -1xxx,
// -2xxx and -3xxx (docs/errors.md): a code means the same thing whichever
// of the two reports it, so each code is defined once, here or in
// zebctl_errors.h, and the request service names the engine's codes it
// reports itself through aliases. Codes of the library below pass upward
// unchanged.
#pragma once

#define ZEB_ACX_ERR_ARG            (-1001)  // missing or empty argument
#define ZEB_ACX_ERR_CANCELLED      (-1005)  // the user declined, or nobody could be asked
#define ZEB_ACX_ERR_B64_ENCODE     (-1010)  // base64 encoding of the digest failed
#define ZEB_ACX_ERR_FILE_READ      (-1013)  // the file cannot be read, or is empty
#define ZEB_ACX_ERR_CERT_LOAD      (-1016)  // the certificate text cannot be loaded
#define ZEB_ACX_ERR_SN_HEX         (-1031)  // the serial does not fit the out buffer
#define ZEB_ACX_ERR_LOG_PATH       (-1038)  // "SignLogPath" cannot be read
#define ZEB_ACX_ERR_P7_CONTENT     (-2003)  // the PKCS#7 content cannot be extracted
#define ZEB_ACX_ERR_P7_SIGNCERT    (-2004)  // the PKCS#7 signer certificate cannot be extracted
#define ZEB_ACX_ERR_RDN            (-2008)  // no such RDN, or it cannot be read
#define ZEB_ACX_ERR_DIGEST_CSP     (-2009)  // no provider can be opened for the digest
#define ZEB_ACX_ERR_CREATE_HASH    (-2010)  // the provider cannot create the hash object
#define ZEB_ACX_ERR_HASH_DATA      (-2011)  // the provider cannot hash (any other digest failure)
#define ZEB_ACX_ERR_HASH_VALUE     (-2012)  // the provider cannot deliver the digest value
#define ZEB_ACX_ERR_SUBJECT_DN     (-2031)  // the subject DN cannot be read
#define ZEB_ACX_ERR_SN_READ        (-2032)  // the serial number cannot be read
#define ZEB_ACX_ERR_DIGEST_NAME    (-2035)  // unrecognised digest name
#define ZEB_ACX_ERR_LOG_OBJECT     (-3009)  // the log cannot be opened at that name
#define ZEB_ACX_ERR_CERT_VALIDITY  (-3612)  // outside the validity period (with tolerance)
#define ZEB_ACX_ERR_CERT_USAGE     (-3613)  // keyUsage allows no signing
#define ZEB_ACX_ERR_NO_CERT        (-3614)  // no certificate: text does not load / no signer certificate
