// OpenSSL algorithms fetched once per process.
//
// OpenSSL 3 looks an algorithm up in its provider tables (under locks)
// every time a context is initialised with one of the built-in constant
// methods (EVP_sha256() and the like). The digests here are fetched once,
// on first use, from the default library context, and then shared by all
// threads; the first use may come from any thread (the initialisation is
// thread-safe). They stay valid until the process exits, when they are
// released.
#pragma once
#include <openssl/evp.h>

namespace plat::algs {

enum Digest { MD5, SHA1, SHA256, SHA384, SHA512, SM3, DIGEST_COUNT };

// The fetched digest, or null when the library offers none of that name
// (an OpenSSL configured without it). Borrowed: never freed by the caller.
const EVP_MD *digest(Digest which);

}  // namespace plat::algs
