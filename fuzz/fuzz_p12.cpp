// libFuzzer target: the server credential loader. The input becomes the
// user's server.p12 (in a private temporary SEALDESK_HOME) and goes the way
// the server takes it at start: topl_p12_load, topl_p12_toCredential (MAC
// check, safes and bags walked, key and matching certificate taken out),
// the certificate's validity, and the TLS server context built from key
// and certificate. An RSA certificate handed out must belong to the key.
//
// The password is no secret, so whoever can write the file can also give
// it a correct MAC. When the first input byte is odd, the rest is parsed,
// given a fresh MAC under the password (one iteration) and written back,
// so the fuzzer's changes reach the safes instead of stopping at the MAC.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

#include <openssl/err.h>
#include <openssl/pkcs12.h>

#include "tnet_tls.h"
#include "topl_p12.h"
#include "topl_servercred.h"
#include "topl_sm2.h"
#include "topl_x509.h"

namespace {

std::string g_home;

void removeHome() {
    std::error_code ec;
    std::filesystem::remove_all(g_home, ec);
}

// The bytes with a new MAC, or the bytes as they are when they do not parse
// or cannot take one.
std::vector<unsigned char> remac(const unsigned char *p, size_t n) {
    std::vector<unsigned char> out(p, p + n);
    const unsigned char *q = p;
    PKCS12 *p12 = d2i_PKCS12(nullptr, &q, static_cast<long>(n));
    if (!p12) return out;
    if (PKCS12_set_mac(p12, TOPL_P12_PASSWORD, -1, nullptr, 0, 1, nullptr) == 1) {
        unsigned char *der = nullptr;
        int len = i2d_PKCS12(p12, &der);
        if (len > 0) out.assign(der, der + len);
        OPENSSL_free(der);
    }
    PKCS12_free(p12);
    return out;
}

bool writeFile(const std::string &path, const std::vector<unsigned char> &bytes) {
    FILE *f = fopen(path.c_str(), "wb");
    if (!f) return false;
    bool ok = fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    return fclose(f) == 0 && ok;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    const char *tmp = getenv("TMPDIR");
    std::string base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : tmp && *tmp ? tmp : "/tmp";
    std::string tmpl = base + "/fuzz_p12-XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data())) {
        perror("mkdtemp");
        abort();
    }
    g_home = buf.data();
    setenv("SEALDESK_HOME", g_home.c_str(), 1);
    atexit(removeHome);
    std::filesystem::create_directories(topl_servercred_dir());
    topl_sm2_init();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2 || size > (1u << 16)) return 0;
    std::vector<unsigned char> file =
        (data[0] & 1) ? remac(data + 1, size - 1) : std::vector<unsigned char>(data + 1, data + size);
    if (!writeFile(topl_servercred_p12Path(), file)) abort();

    PKCS12 *p12 = topl_p12_load();
    if (!p12) return 0;
    topl_keystore *cred = topl_p12_toCredential(p12);
    PKCS12_free(p12);
    if (cred) {
        if (cred->pCert) {
            struct tm from, to;
            topl_x509cert_getValidity(cred->pCert, &from, &to);
            topl_x509cert_checkValidity(cred->pCert, 0);
        }
        if (cred->pCert && cred->pKey) {
            // The certificate handed out is the key's own: OpenSSL's check
            // agrees for RSA (SM2 keys live on the library's own group).
            if (topl_x509cert_isRsa(cred->pCert) && X509_check_private_key(cred->pCert, cred->pKey) != 1) {
                fprintf(stderr, "fuzz_p12: the certificate does not belong to the key\n");
                abort();
            }
            const char *failure = nullptr;
            SSL_CTX_free(tnet_tlsctx_new(cred->pCert, cred->pKey, &failure));
        }
        topl_keystore_free(cred);
    }
    ERR_clear_error();
    return 0;
}
