// Signing with the selected certificate, whatever key store holds its key.
//
// Four operations, each giving base64 text: a raw signature of data
// (zeb_acx_sign) or of a ready digest (zeb_acx_signHash), and a PKCS#7
// SignedData of data, attached or detached (zeb_acx_p7sign), or of a digest,
// always detached (zeb_acx_p7signHash).
//
// `selected` is the request service's selected record
// (zeb_acx_certinfo_select); for a token key its PIN is stored beforehand
// (zeb_acx_certinfo_askPin). Every operation leaves the record as it was:
// whoever holds the selection decides how long it lasts.
//
// The certificate's validity is checked before any key store is touched.
// Digest ids: 101 MD5, 102 SHA-1, 103 SHA-256, 104 SHA-512, 105 SHA-384,
// 110 SM3. An SM2 certificate always signs with SM3 (110). Signatures are
// RSA PKCS#1 v1.5 (big-endian, with DigestInfo) or SM2 as DER SEQUENCE
// { r, s } over SM3 with the default user ID, from every key store.
//
// PKCS#7 of data with an SM2 certificate uses the SM2 content types (the
// OpenSSL-based encoder) when HKEY_LOCAL_MACHINE SOFTWARE\Tarn_P7Format
// "useQ7" reads "1"; every other message comes from the library's own
// encoder with the PKCS#7 content types.
//
// Data of length 0 or less is taken up to its first NUL. Every call logs a
// start and an end line (with the subject DN and the result) after the
// argument checks; failures are logged once where they happen. Codes:
//   -1001  no selected record, missing data, digest or out, or empty data
//   -1003  the result does not fit its out buffer (or outSize < 0)
//   -1007  the key store failed to sign (tokens: wrong PIN, absent, ...)
//   -1010  base64 encoding failed
//   -2001  PKCS#7 encoding failed
//   -2009  the store cannot bind the certificate's private key
//   -2010  the store's signing context holds no key
//   -2011  the store cannot hash, or another store failure
//   -2025  the certificate is not yet valid
//   -2026  the certificate has expired
//   -2035  digest id not one of the six (digest operations)
//   -3021  the record has no key store
//   -3031  the digest's length is not its id's digest size
//   -10002 the record has no certificate handle
//   -260xxx a failure of moving the key to the AES provider (store keys
//          with SHA-256/384/512), passed through
#pragma once
#include "twcyt_cert.h"
#include "zeb_acx_certinfo.h"
#include "zeb_acx_errors.h"

#define ZEB_ACX_SIGN_OUT_SIZE 1024      // out of zeb_acx_sign and zeb_acx_signHash
#define ZEB_ACX_P7HASH_OUT_SIZE 8192    // out of zeb_acx_p7signHash

#define ZEB_ACX_P7FORMAT_KEY u"SOFTWARE\\Tarn_P7Format"  // the "useQ7" switch's key (UTF-16)

// Raw signature of data[0..len) with digest hashAlg (the session's digest;
// SM3 for SM2 certificates). out (ZEB_ACX_SIGN_OUT_SIZE bytes) may be null:
// the key store signs and the length the base64 text would have is
// returned. Returns the base64 length; out ends in a NUL unless the text
// fills all 1024 bytes (a signature of 768 bytes); a codes above.
int zeb_acx_sign(zeb_acx_certinfo *selected, int hashAlg, const unsigned char *data, int len, char *out);

// Raw signature of a ready digest of id kid (SM3 for SM2 certificates),
// into out (ZEB_ACX_SIGN_OUT_SIZE bytes, required). Same results.
int zeb_acx_signHash(zeb_acx_certinfo *selected, int kid, const unsigned char *digest, int len, char *out);

// PKCS#7 SignedData of data[0..len), attached (detached 0) or detached
// (any other value), base64 of its DER into out (outSize bytes; ends in a
// NUL when outSize exceeds the text). Returns the base64 length.
int zeb_acx_p7sign(zeb_acx_certinfo *selected, int hashAlg, const unsigned char *data, int len, int detached,
                   char *out, int outSize);

// Detached PKCS#7 SignedData over a ready digest of id kid, base64 into out
// (ZEB_ACX_P7HASH_OUT_SIZE bytes). Returns the base64 length.
int zeb_acx_p7signHash(zeb_acx_certinfo *selected, char *out, int kid, const unsigned char *digest, int len);

// 1 when the selected record's certificate has an RSA key
// (1.2.840.113549.1.1.1); 0 otherwise, also without a record or handle.
int zeb_acx_selected_isRsa(const zeb_acx_certinfo *selected);

// 1 when an SM2 certificate meets a digest other than SM3 (110), or an RSA
// certificate meets SM3; 0 otherwise (also for a null certificate).
int zeb_acx_cert_digestMismatch(twcyt_certctx *cert, int kid);

// 1 when the "useQ7" switch is on (the value reads as the text "1" within
// 8 bytes), else 0. Read from the registry at every call.
int zeb_acx_useQ7(void);
