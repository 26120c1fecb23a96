// Trust test helpers: a local root CA and a server certificate it issues
// (made with OpenSSL), the credential's root-chain files in <user>/tls/,
// and NSS database listings through certutil.
#pragma once
#include "sealdesk_certgen.h"
#include "sealdesk_test.h"

#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace sealdesk_test {

using Der = std::vector<uint8_t>;

struct X509Free {
    void operator()(X509 *x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

inline X509Ptr x509FromDer(const Der &der) {
    const unsigned char *p = der.data();
    return X509Ptr(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

inline Der x509ToDer(X509 *x) {
    unsigned char *der = nullptr;
    int n = i2d_X509(x, &der);
    if (n <= 0) throw std::runtime_error("i2d_X509 failed");
    Der out(der, der + n);
    OPENSSL_free(der);
    return out;
}

inline void addExt(X509 *x, X509 *issuer, int nid, const char *value) {
    X509V3_CTX ctx;
    X509V3_set_ctx(&ctx, issuer, x, nullptr, nullptr, 0);
    X509_EXTENSION *ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (!ext) throw std::runtime_error("bad extension value");
    X509_add_ext(x, ext, -1);
    X509_EXTENSION_free(ext);
}

// A certificate for `key` named O=<org>, CN=<cn>, issued by `issuer` with
// `issuerKey` (issuer null: self-signed). CA or TLS server (localhost,
// 127.0.0.1).
inline Der issueCert(EVP_PKEY *key, const std::string &cn, X509 *issuer, EVP_PKEY *issuerKey, bool ca,
                     const std::string &org = "sealdesk test") {
    X509Ptr x(X509_new());
    X509_set_version(x.get(), 2);
    unsigned char serial[16];
    RAND_bytes(serial, sizeof serial);
    serial[0] &= 0x7f;
    BIGNUM *bn = BN_bin2bn(serial, sizeof serial, nullptr);
    BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(x.get()));
    BN_free(bn);
    X509_gmtime_adj(X509_getm_notBefore(x.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x.get()), 30L * 24 * 3600);
    X509_NAME *name = X509_NAME_new();
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8, reinterpret_cast<const unsigned char *>(org.c_str()), -1,
                               -1, 0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char *>(cn.c_str()), -1,
                               -1, 0);
    X509_set_subject_name(x.get(), name);
    X509_set_issuer_name(x.get(), issuer ? X509_get_subject_name(issuer) : name);
    X509_NAME_free(name);
    X509_set_pubkey(x.get(), key);
    X509 *iss = issuer ? issuer : x.get();
    if (ca) {
        addExt(x.get(), iss, NID_basic_constraints, "critical,CA:TRUE");
        addExt(x.get(), iss, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        addExt(x.get(), iss, NID_basic_constraints, "critical,CA:FALSE");
        addExt(x.get(), iss, NID_key_usage, "critical,digitalSignature");
        addExt(x.get(), iss, NID_ext_key_usage, "serverAuth");
        addExt(x.get(), iss, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1");
    }
    addExt(x.get(), iss, NID_subject_key_identifier, "hash");
    if (X509_sign(x.get(), issuerKey ? issuerKey : key, EVP_sha256()) <= 0) throw std::runtime_error("X509_sign failed");
    return x509ToDer(x.get());
}

// A self-signed root CA on a new P-256 key.
struct RootCa {
    Pkey key;
    Der der;
};
inline RootCa makeRootCa(const std::string &cn = "sealdesk local root CA") {
    RootCa r{ecKey("P-256"), {}};
    r.der = issueCert(r.key.get(), cn, nullptr, nullptr, true);
    return r;
}

inline std::string base64(const Der &der) {
    std::string out(4 * ((der.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(out.data()), der.data(), static_cast<int>(der.size()));
    out.resize(static_cast<size_t>(n));
    return out;
}

// SHA-1 thumbprint, 40 lower-case hex digits.
inline std::string thumbprint(const Der &der) {
    unsigned char md[20];
    unsigned int n = 0;
    EVP_Digest(der.data(), der.size(), md, &n, EVP_sha1(), nullptr);
    static const char hex[] = "0123456789abcdef";
    std::string s;
    for (unsigned i = 0; i < n; i++) {
        s += hex[md[i] >> 4];
        s += hex[md[i] & 15];
    }
    return s;
}

inline std::string chainText(const std::vector<Der> &certs) {
    std::string t = "<certChainCount>" + std::to_string(certs.size()) + "</certChainCount>";
    for (size_t i = 0; i < certs.size(); i++)
        t += "<certChain" + std::to_string(i) + ">" + base64(certs[i]) + "</certChain" + std::to_string(i) + ">";
    return t;
}

inline std::string chainIdentity(const std::vector<Der> &certs) {
    std::string id;
    for (const auto &c : certs) id += (id.empty() ? "" : ":") + thumbprint(c);
    return id;
}

// <user>/tls under SEALDESK_HOME, as the server credential leaves it.
inline std::filesystem::path credentialDir() {
    const char *h = getenv("SEALDESK_HOME");
    return std::filesystem::path(h ? h : "") / "user" / "tls";
}

// Writes the chain files of the credential (and root-ca.pem for the first).
inline void writeCredential(const std::vector<Der> &certs) {
    auto dir = credentialDir();
    std::filesystem::create_directories(dir);
    writeFile(dir / "root-chain.txt", chainText(certs));
    writeFile(dir / "root-chain.id", chainIdentity(certs));
    if (!certs.empty()) writeFile(dir / "root-ca.pem", toPem(certs[0]));
}

// "certutil -L" of an NSS database folder: one line per certificate,
// "<nickname>   <trust>"; empty when it cannot be listed.
inline std::string certutilList(const std::string &dbDir) {
    std::string out;
    if (run("certutil -L -d 'sql:" + dbDir + "' 2>&1", &out) != 0) return std::string();
    return out;
}

// The trust flags listed for `nickname` ("C,,"), or "" when it is not there.
inline std::string listedTrust(const std::string &listing, const std::string &nickname) {
    size_t pos = 0;
    while (pos < listing.size()) {
        size_t end = listing.find('\n', pos);
        if (end == std::string::npos) end = listing.size();
        std::string line = listing.substr(pos, end - pos);
        pos = end + 1;
        if (line.compare(0, nickname.size(), nickname) != 0) continue;
        std::string rest = line.substr(nickname.size());
        size_t a = rest.find_first_not_of(' ');
        if (a == 0 || a == std::string::npos) continue;  // a longer nickname, or nothing
        size_t b = rest.find_last_not_of(' ');
        return rest.substr(a, b - a + 1);
    }
    return std::string();
}

inline bool haveProgram(const std::string &name) {
    return run("command -v '" + name + "' >/dev/null 2>&1") == 0;
}

}  // namespace sealdesk_test
