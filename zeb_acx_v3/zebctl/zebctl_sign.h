// API methods that sign: data, files, file digests and digests a page
// computed, as a raw signature or a PKCS#7 SignedData (attached or
// detached). Results: signData (URL-safe base64 of the engine's base64
// signature) and signCert (the signing certificate).
//
// Every signing call uses the selected certificate once; the dispatcher
// ends it afterwards (zebctl_dispatch.h). Sign uses it when there is one;
// the digest methods run with none (their rows select) and choose by
// serial or provider. Without a selection the user chooses among the
// signing certificates (at once when there is only one). A key that needs
// a PIN asks the user for it through the session's interface, again after
// a wrong PIN with the tries left (zeb_acx_certinfo_askPin).
//
// Data, file contents and digests are signed whole, NUL bytes included.
//
// Fields (URL-safe base64 unless said otherwise; R required, else -1001):
//   Tii_Sign              algType R (RSA, SM2, ALL), oriData R
//   Tii_P7_Sign           isDetached R ("1": detached), oriData R, algType R
//   Tii_FileSign          filePath R (UTF-8)
//   Tii_FileHashSign      filePath R                 signs the file's digest (session digest)
//   Tii_FileHashSignEx    filePath R, algType (digest name; unknown: session digest)
//   Tii_P7_FileSign       filePath R, isDetached R (decimal, not 0: detached)
//   Tii_P7_FileHashSign   filePath R                 PKCS#7 attached over the file's digest
//   Tii_P7_FileHashSignEx filePath R, algType (digest name)
//   Tii_Sign_Hash         oriData R (base64 of the digest, encoded again), algType R (0-5), SN, provName
//   Tii_P7_Sign_Hash      as Tii_Sign_Hash, PKCS#7 detached
// Codes: -1001, -1003 a signature larger than its buffer, -1005 the user
// cancelled the choice or the PIN, -1008 path not convertible, -1011 not
// base64, -1013 unreadable or empty file, -1040 the token refused the PIN
// or is locked, -2034 key algorithm does not fit algType, -2035 unknown
// digest code, -3030 digest does not suit the certificate's key, and the
// engine's codes (zeb_acx_sign.h, zeb_acx_signcert.h).
#pragma once

class TiiSession;
struct tcore_list;

// Modes of Sign and SignHash.
#define TII_SIGN_RAW 0
#define TII_SIGN_P7_ATTACHED 1
#define TII_SIGN_P7_DETACHED 2

// Signs data[0..len) with the selected certificate or a chosen one. keyAlg
// "RSA" / "SM2" (any case) requires that key; null or other text does not
// test. Returns 0 with signData set and the certificate selected, or a
// negative code.
int Sign(TiiSession &s, const unsigned char *data, int len, const char *keyAlg, int mode);

// Signs a digest given as standard base64 text b64Digest[0..len) with digest
// id kid, chosen by serial (hexSn) among the certificates of the providers
// matching provName, or all; either may be null. Mode raw or detached.
int SignHash(TiiSession &s, const char *b64Digest, int len, const char *hexSn, int kid, const char *provName,
             int mode);

int Tii_Sign(TiiSession &s, tcore_list *fields);
int Tii_P7_Sign(TiiSession &s, tcore_list *fields);
int Tii_FileSign(TiiSession &s, tcore_list *fields);
int Tii_FileHashSign(TiiSession &s, tcore_list *fields);
int Tii_FileHashSignEx(TiiSession &s, tcore_list *fields);
int Tii_P7_FileSign(TiiSession &s, tcore_list *fields);
int Tii_P7_FileHashSign(TiiSession &s, tcore_list *fields);
int Tii_P7_FileHashSignEx(TiiSession &s, tcore_list *fields);
int Tii_Sign_Hash(TiiSession &s, tcore_list *fields);
int Tii_P7_Sign_Hash(TiiSession &s, tcore_list *fields);
