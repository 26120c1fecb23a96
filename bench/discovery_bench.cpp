// Certificate discovery with duplicate removal against only reading the
// store: 1,000 signing certificates in "MY" and 50 on the software SKF
// token, 25 of those also in "MY" (so 1,025 entries remain of 1,050).
//
//   BM_ReadStore        the 1,000 certificates read from "MY"
//   BM_Discovery        zeb_acx_getAllSignCerts: SKF driver, HS path, both
//                       stores, PKCS#11 providers, duplicate removal
//   BM_DedupePairwise   reference: the same list deduplicated by comparing
//                       each entry with every earlier one, each comparison
//                       making both certificates anew (one run only)
//
// Everything lives in a temporary SEALDESK_HOME / SOFTSKF_DIR made at
// start-up and removed at the end. The ratio discovery / read (wall time)
// is printed last.
#include "plat_certstore.h"
#include "plat_registry.h"
#include "tcore_list.h"
#include "tutil_skf.h"
#include "zeb_acx_provider.h"
#include "zeb_acx_signcert.h"

#include <benchmark/benchmark.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace {

const int kStoreCerts = 1000;
const int kTokenCerts = 50;
const int kShared = 25;  // token certificates also in "MY"

std::string g_home;

// Self-signed certificate with keyUsage digitalSignature, serial n.
X509 *makeCert(EVP_PKEY *key, int n, const std::string &cn) {
    X509 *x = X509_new();
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), 0x10000 + n);
    X509_gmtime_adj(X509_getm_notBefore(x), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x), 30L * 24 * 3600);
    X509_NAME *name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8, reinterpret_cast<const unsigned char *>("Bench"), -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char *>(cn.c_str()), -1,
                               -1, 0);
    X509_set_issuer_name(x, name);
    X509_set_pubkey(x, key);
    X509V3_CTX ctx;
    X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
    X509_EXTENSION *ku = X509V3_EXT_conf_nid(nullptr, &ctx, NID_key_usage, "digitalSignature");
    X509_add_ext(x, ku, -1);
    X509_EXTENSION_free(ku);
    X509_sign(x, key, EVP_sha256());
    return x;
}

std::vector<uint8_t> derOf(X509 *x) {
    unsigned char *p = nullptr;
    int n = i2d_X509(x, &p);
    std::vector<uint8_t> v(p, p + (n > 0 ? n : 0));
    OPENSSL_free(p);
    return v;
}

void writePem(const std::string &path, X509 *x, EVP_PKEY *key) {
    FILE *f = fopen(path.c_str(), "w");
    if (!f) return;
    if (x) PEM_write_X509(f, x);
    if (key) PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
    fclose(f);
}

bool sh(const std::string &cmd) { return system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

// The stores: certificates straight into "MY" (the tool would take most of
// a minute for 1,000), the token filled with its own tool, the driver in the
// registry.
bool setUp() {
    char tmpl[] = "/tmp/sealdesk-bench-XXXXXX";
    if (!mkdtemp(tmpl)) return false;
    g_home = tmpl;
    setenv("SEALDESK_HOME", g_home.c_str(), 1);
    setenv("SOFTSKF_DIR", (g_home + "/softskf").c_str(), 1);

    EVP_PKEY *key = EVP_RSA_gen(2048);
    plat::cert::Store *my = plat::cert::openSystemStore(plat::cert::CurrentUser, "MY", 0);
    if (!key || !my) return false;
    const std::string tool = std::string("'") + SOFTSKF_TOOL + "'";
    // Ten containers per application: the adapter reads a container list
    // of 256 bytes.
    bool ok = sh(tool + " create-device BENCH");
    for (int a = 0; ok && a < kTokenCerts / 10; a++) ok = sh(tool + " create-app BENCH A" + std::to_string(a) + " --pin 1234");
    writePem(g_home + "/key.pem", nullptr, key);
    for (int i = 0; ok && i < kStoreCerts + kTokenCerts - kShared; i++) {
        X509 *x = makeCert(key, i, "Bench " + std::to_string(i));
        if (i < kStoreCerts) {
            std::vector<uint8_t> der = derOf(x);
            ok = plat::cert::addEncoded(my, der.data(), der.size(), plat::cert::ADD_NEW, nullptr);
        }
        if (ok && i >= kStoreCerts - kShared) {
            std::string pem = g_home + "/c.pem";
            writePem(pem, x, nullptr);
            int t = i - (kStoreCerts - kShared);
            ok = sh(tool + " import BENCH A" + std::to_string(t / 10) + " C" + std::to_string(t % 10) + " --key '" +
                    g_home + "/key.pem' --cert '" + pem + "'");
        }
        X509_free(x);
    }
    plat::cert::closeStore(my);
    EVP_PKEY_free(key);
    return ok && plat::reg::setValue(plat::reg::LocalMachine, ZEB_ACX_SKF_PROVIDER_KEY "\\bench",
                                     plat::reg::Value::text("SKFImagePath", SOFTSKF_DRIVER)) == 0;
}

void BM_ReadStore(benchmark::State &st) {
    for (auto _ : st) {
        tcore_list *list = nullptr;
        int n = twcyt_certstore_findBySysStore("MY", 0, &list);
        tcore_list_free(list);
        if (n != kStoreCerts) {
            st.SkipWithError("wrong count");
            break;
        }
    }
    st.counters["certificates"] = kStoreCerts;
}

void BM_Discovery(benchmark::State &st) {
    for (auto _ : st) {
        tcore_list *list = nullptr;
        int n = zeb_acx_getAllSignCerts(nullptr, &list);
        tcore_list_free(list);
        if (n != kStoreCerts + kTokenCerts - kShared) {
            st.SkipWithError(("wrong count " + std::to_string(n)).c_str());
            break;
        }
    }
    st.counters["entries"] = kStoreCerts + kTokenCerts - kShared;
}

// Every entry against every earlier one, certificates made per comparison.
int pairwiseDedupe(tcore_list *list) {
    for (int k = 1; k < tcore_list_count(list);) {
        auto *e = static_cast<zeb_acx_signcert *>(tcore_list_get(list, k));
        bool same = false;
        for (int j = 0; j < k && !same; j++)
            same = zeb_acx_signcert_same(static_cast<zeb_acx_signcert *>(tcore_list_get(list, j)), e) == 0;
        if (same)
            tcore_list_remove(e, list);
        else
            k++;
    }
    return tcore_list_count(list);
}

void BM_DedupePairwise(benchmark::State &st) {
    for (auto _ : st) {
        tcore_list *list = nullptr;
        zeb_acx_getSKFSignCert(SOFTSKF_DRIVER, nullptr, &list);
        zeb_acx_getCSPSignCert(nullptr, nullptr, &list);
        auto start = std::chrono::steady_clock::now();
        int n = pairwiseDedupe(list);
        st.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        tcore_list_free(list);
        if (n != kStoreCerts + kTokenCerts - kShared) {
            st.SkipWithError("wrong count");
            break;
        }
    }
}

BENCHMARK(BM_ReadStore)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);
BENCHMARK(BM_Discovery)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);
BENCHMARK(BM_DedupePairwise)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

// Console output as usual, and wall and CPU time per run kept for the ratio.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    std::map<std::string, std::pair<double, double>> times;
    void ReportRuns(const std::vector<Run> &runs) override {
        for (const auto &r : runs)
            if (!r.error_occurred) times[r.run_name.function_name] = {r.GetAdjustedRealTime(), r.GetAdjustedCPUTime()};
        ConsoleReporter::ReportRuns(runs);
    }
};

}  // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    if (!setUp()) {
        fprintf(stderr, "cannot set up the stores in %s\n", g_home.c_str());
        return 1;
    }
    RatioReporter rep;
    benchmark::RunSpecifiedBenchmarks(&rep);
    auto read = rep.times.find("BM_ReadStore"), all = rep.times.find("BM_Discovery");
    if (read != rep.times.end() && all != rep.times.end() && read->second.first > 0 && read->second.second > 0) {
        printf("\ndiscovery / read store, wall time: %.1f ms / %.1f ms = %.2f (target <= 2.00)\n", all->second.first,
               read->second.first, all->second.first / read->second.first);
        printf("discovery / read store, CPU time:  %.1f ms / %.1f ms = %.2f\n", all->second.second,
               read->second.second, all->second.second / read->second.second);
    }
    tutil_skf_unloadAll();
    benchmark::Shutdown();
    std::error_code ec;
    std::filesystem::remove_all(g_home, ec);
    return 0;
}
