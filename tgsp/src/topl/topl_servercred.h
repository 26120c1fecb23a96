// The server's TLS credential, made on this machine for this machine.
//
// No credential is built into the program: a key built in would be the same
// for every installation and anyone could read it out of the binary.
// Instead each user gets, in <user>/tls/ (folder 0700, files 0600):
//   server.p12     the server certificate and its private key, PKCS#12 with
//                  the password TOPL_P12_PASSWORD and a MAC (topl_p12.h);
//   root-ca.pem    the local root certificate that issued it, for trusting
//                  it by hand;
//   root-chain.txt the root chain in the tag format the trust repair reads:
//                  "<certChainCount>1</certChainCount><certChain0>" base64
//                  DER "</certChain0>" (no line breaks, no final newline);
//   root-chain.id  the chain's identity: the SHA-1 thumbprint of each chain
//                  certificate, 40 lower-case hex digits, joined by ":".
//
// The root (ECDSA P-256, CA, name constraints permitting only DNS localhost,
// IP 127.0.0.1/32 and ::1/128, 10 years) signs the server certificate
// (ECDSA P-256, localhost / 127.0.0.1 / ::1, serverAuth, 825 days) and its
// private key is freed (OpenSSL clears it) right after: it is never
// written anywhere, so nobody, this program included, can issue another
// certificate under a root the browsers have been told to trust.
#pragma once
#include <openssl/x509.h>

#include <string>

#define TOPL_SERVERCRED_FOLDER   "tls"
#define TOPL_SERVERCRED_P12      "server.p12"
#define TOPL_SERVERCRED_ROOT_PEM "root-ca.pem"
#define TOPL_SERVERCRED_CHAIN    "root-chain.txt"
#define TOPL_SERVERCRED_IDENTITY "root-chain.id"

#define TOPL_SERVERCRED_ROOT_DAYS   3650
#define TOPL_SERVERCRED_SERVER_DAYS 825  // the longest validity every browser accepts

// <user>/tls, or "" when there is no user folder (see plat_paths.h).
std::string topl_servercred_dir(void);
// <user>/tls/<name>, or "" when there is no user folder.
std::string topl_servercred_path(const char *name);
// <user>/tls/server.p12, or "".
std::string topl_servercred_p12Path(void);

// The root-chain text of the certificates (tag format above), or "" when
// one cannot be encoded.
std::string topl_servercred_chainText(X509 *const *certs, int count);
// The chain identity of the certificates (thumbprints joined by ":"), or "".
std::string topl_servercred_identity(X509 *const *certs, int count);

// Makes a new root and server certificate and stores the four files,
// replacing earlier ones (each file is written beside and renamed over the
// old, the PKCS#12 last). 0; -152120 no user folder or the tls folder cannot
// be made; -152121 key generation failed; -152122 a certificate could not
// be built; -152123 the PKCS#12 could not be built; -152124 a file cannot be
// written (read-only folder, disk full). A failure is logged.
int topl_servercred_make(void);

// 1 when the stored credential can serve: the PKCS#12 loads and passes its
// MAC check, holds a key and the certificate that matches it, the
// certificate is valid now, root-ca.pem holds the certificate that issued
// it, and the root-chain text and identity are those of that root. Else 0.
// An SM2 credential needs the SM2 curve built first (topl_sm2_init).
int topl_servercred_usable(void);

// At start: keeps a usable credential, else (missing, unreadable, expired,
// not yet valid, incomplete) makes a new one and logs where it is and that
// the browsers' trust in the new root must be repaired. Builds the SM2 curve
// first when it is not built. Returns 0 (kept), 1 (made), or the code of
// topl_servercred_make: the caller then serves plain HTTP.
int topl_servercred_ensure(void);
