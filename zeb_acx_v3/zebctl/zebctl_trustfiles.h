// Where the server credential keeps what the trust repairs read.
//
// The credential is made per user in <user>/tls/ (plat_paths.h); next to
// the PKCS#12 file it leaves the local root certificate and two small text
// files describing it:
//   root-chain.txt  the root chain: "<certChainCount>N</certChainCount>"
//                   then "<certChain0>" base64 DER "</certChain0>", ... ;
//   root-chain.id   the chain's identity: the SHA-1 thumbprint of each
//                   chain certificate, 40 lower-case hex digits, joined by ":".
// The names are the credential module's own (topl_servercred.h); they are
// repeated here, identically, so that the trust functions do not depend on
// how the credential is made. Identical macro definitions may meet.
#pragma once

#ifndef TOPL_SERVERCRED_FOLDER
#define TOPL_SERVERCRED_FOLDER   "tls"
#endif
#ifndef TOPL_SERVERCRED_ROOT_PEM
#define TOPL_SERVERCRED_ROOT_PEM "root-ca.pem"
#endif
#ifndef TOPL_SERVERCRED_CHAIN
#define TOPL_SERVERCRED_CHAIN    "root-chain.txt"
#endif
#ifndef TOPL_SERVERCRED_IDENTITY
#define TOPL_SERVERCRED_IDENTITY "root-chain.id"
#endif
