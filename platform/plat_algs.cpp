#include "plat_algs.h"

namespace plat::algs {

namespace {

struct Fetched {
    EVP_MD *md[DIGEST_COUNT] = {};
    Fetched() {
        static const char *const names[DIGEST_COUNT] = {"MD5", "SHA1", "SHA256", "SHA384", "SHA512", "SM3"};
        for (int i = 0; i < DIGEST_COUNT; i++) md[i] = EVP_MD_fetch(nullptr, names[i], nullptr);
    }
    ~Fetched() {
        for (EVP_MD *m : md) EVP_MD_free(m);
    }
    Fetched(const Fetched &) = delete;
    Fetched &operator=(const Fetched &) = delete;
};

}  // namespace

const EVP_MD *digest(Digest which) {
    // A function-local static: constructed once, by the first caller, while
    // any other caller waits (C++ guarantees it).
    static const Fetched fetched;
    if (which < 0 || which >= DIGEST_COUNT) return nullptr;
    return fetched.md[which];
}

}  // namespace plat::algs
