// Test fixture of the signing engine: key stores set up the way a user
// does it, in a fresh SEALDESK_HOME per test.
//
//   store      PKCS#12 files imported with sealdesk_cert import-pfx
//   SKF        devices of the software token made with softskf, the driver
//              registered by importing a .reg file with sealdesk_reg
//   PKCS#11    SoftHSM2 tokens (softhsm2-util, pkcs11-tool), registered the
//              same way under the PKCS#11 provider key
//
// Key material comes from the openssl command line, made once per test run.
// The engine log goes to engine.log in the test's home; every signature is
// checked with the openssl command line.
#pragma once
#include "sealdesk_certgen.h"
#include "sealdesk_test.h"

#include "tcore_base64.h"
#include "tcore_list.h"
#include "tcore_log.h"
#include "topl_sm2.h"
#include "tutil_pkcs11.h"
#include "tutil_skf.h"
#include "zeb_acx_certinfo.h"
#include "zeb_acx_log.h"
#include "zeb_acx_keystore.h"
#include "zeb_acx_signcert.h"

#include <algorithm>
#include <filesystem>
#include <string>
#include <tuple>
#include <vector>

namespace engine_test {

using sealdesk_test::readFile;
using sealdesk_test::run;
using sealdesk_test::writeFile;

inline std::string bin(const std::string &name) { return sealdesk_test::binDir() + "/" + name; }
inline std::string skfDriver() { return bin("libsoftskf.so"); }

inline std::string quote(const std::string &s) { return "'" + s + "'"; }

// A folder under the run's temporary root made once by `commands` (run in
// the folder's making place); parallel tests race harmlessly for it.
inline std::string cached(const std::string &name, const std::string &commands) {
    namespace fs = std::filesystem;
    fs::path dir = sealdesk_test::tmpRoot() / name;
    if (fs::exists(dir / "done")) return dir.string();
    sealdesk_test::TempDir tmp;
    std::string out;
    if (run("(cd " + quote(tmp.str()) + " && " + commands + " && touch done) 2>&1", &out) != 0) {
        ADD_FAILURE() << name << ": " << out;
        return "";
    }
    std::error_code ec;
    fs::rename(tmp.path(), dir, ec);
    if (ec && !fs::exists(dir / "done")) {
        ADD_FAILURE() << "cannot keep " << name << ": " << ec.message();
        return "";
    }
    return dir.string();
}

// Keys and certificates (all with keyUsage digitalSignature, nonRepudiation):
//   alice   RSA, /C=CN/O=Sealdesk Test/OU=Signing/CN=Alice Store, serial 0A1B
//   twin    RSA (alice's key), /CN=Twin/O=Sealdesk Test, serial 7777
//   carol   SM2, /CN=Carol SM2/O=Sealdesk Test, serial 9F0102 (DER 00 9F 01 02)
//   dave    SM2, /CN=Dave SKF SM2/O=Sealdesk Test
//   erin    RSA, /CN=Erin SKF RSA/O=Sealdesk Test
//   long    RSA (alice's key), /C=CN/O=Sealdesk Test/OU=L...(4 x 60)/CN=Long Subject:
//           a subject DN of more than 256 bytes
//   bigkey  RSA of 6160 bits (tests/zeb_acx/fixtures), /CN=Big Key
// Each as NAME.key, NAME.crt (PEM), NAME.der and NAME.p12 (password "pw").
inline std::string material() {
    std::string longOu = "/OU=" + std::string(60, 'L');
    std::string fixture = std::string(SEALDESK_ENGINE_FIXTURES) + "/rsa6160.key";
    std::string cmds =
        "printf '[req]\\ndistinguished_name=dn\\n[dn]\\n[ku]\\n"
        "keyUsage=critical,digitalSignature,nonRepudiation\\n' > cert.cnf && "
        "openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out alice.key 2>/dev/null && "
        "cp alice.key twin.key && cp alice.key long.key && "
        "openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out erin.key 2>/dev/null && "
        "openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:SM2 -out carol.key && "
        "openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:SM2 -out dave.key && "
        "cp " + quote(fixture) + " bigkey.key && "
        "mk() { n=$1; subj=$2; serial=$3; shift 3; "
        "  openssl req -x509 -new -key $n.key -subj \"$subj\" -set_serial $serial -days 30 "
        "    -config cert.cnf -extensions ku \"$@\" -out $n.crt && "
        "  openssl x509 -in $n.crt -outform DER -out $n.der && "
        "  openssl pkcs12 -export -inkey $n.key -in $n.crt -out $n.p12 -passout pass:pw; } && "
        "mk alice '/C=CN/O=Sealdesk Test/OU=Signing/CN=Alice Store' 0x0A1B && "
        "mk twin '/CN=Twin/O=Sealdesk Test' 0x7777 && "
        "mk carol '/CN=Carol SM2/O=Sealdesk Test' 0x9F0102 -sm3 -sigopt distid:1234567812345678 && "
        "mk dave '/CN=Dave SKF SM2/O=Sealdesk Test' 0x0D0D -sm3 -sigopt distid:1234567812345678 && "
        "mk erin '/CN=Erin SKF RSA/O=Sealdesk Test' 0x0E0E && "
        "mk long '/C=CN/O=Sealdesk Test" + longOu + longOu + longOu + longOu + "/CN=Long Subject' 0x0101 && "
        "mk bigkey '/CN=Big Key/O=Sealdesk Test' 0x0B16";
    return cached("engine-material", cmds);
}

// One discovery entry, as a test looks at it.
struct Found {
    Found(std::string k, std::string a, std::string c, std::string p = "")
        : kind(std::move(k)), alg(std::move(a)), cn(std::move(c)), path(std::move(p)) {}
    std::string kind;
    std::string alg;
    std::string cn;
    std::string path;  // not compared
    bool operator==(const Found &o) const { return kind == o.kind && alg == o.alg && cn == o.cn; }
};

inline std::ostream &operator<<(std::ostream &os, const Found &f) {
    return os << "{" << f.kind << " " << f.alg << " " << f.cn << "}";
}

// The store lists its certificates by thumbprint and a token its objects
// in an order of its own, and the material differs from run to run: only
// the order of the key stores is fixed. Same entries, same sequence of kinds.
inline void expectEntries(const std::vector<Found> &got, std::vector<Found> want) {
    auto kinds = [](const std::vector<Found> &v) {
        std::vector<std::string> k;
        for (const Found &f : v) k.push_back(f.kind);
        return k;
    };
    EXPECT_EQ(kinds(got), kinds(want));
    auto sorted = [](std::vector<Found> v) {
        std::sort(v.begin(), v.end(), [](const Found &a, const Found &b) {
            return std::tie(a.kind, a.alg, a.cn) < std::tie(b.kind, b.alg, b.cn);
        });
        return v;
    };
    EXPECT_EQ(sorted(got), sorted(want));
}

// The SM2 curve is built once per process, as the server does at start-up.
class Sm2Curve : public ::testing::Environment {
public:
    void SetUp() override { ASSERT_EQ(topl_sm2_init(), 0); }
};

class EngineTest : public sealdesk_test::HomeTest {
protected:
    void SetUp() override {
        HomeTest::SetUp();
        setenv("SOFTSKF_DIR", (home() + "/softskf").c_str(), 1);
        unsetenv("SOFTHSM2_CONF");
        mat_ = material();
        ASSERT_FALSE(mat_.empty());
        ASSERT_EQ(zeb_acx_log_init(logPath().c_str(), 0), 0);
    }

    void TearDown() override {
        tcore_list_free(list_);
        list_ = nullptr;
        tutil_skf_unloadAll();
        tutil_pkcs11_unloadAll();
        zeb_acx_log_close();
        tcore_log_sink = nullptr;
        HomeTest::TearDown();
    }

    std::string mat(const std::string &file) const { return mat_ + "/" + file; }
    std::string logPath() const { return home() + "/engine.log"; }
    std::string log() const { return readFile(logPath()); }
    bool logged(const std::string &text) const { return log().find(text) != std::string::npos; }
    size_t loggedCount(const std::string &text) const {
        std::string all = log();
        size_t n = 0;
        for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) n++;
        return n;
    }

    // Runs a program of build/bin; the test fails when it does.
    void tool(const std::string &name, const std::string &args) {
        std::string out;
        int rc = run(quote(bin(name)) + " " + args + " 2>&1", &out);
        ASSERT_EQ(rc, 0) << name << " " << args << ": " << out;
    }

    // PKCS#12 of the material into "MY" (or the options' store/provider).
    void importPfx(const std::string &name, const std::string &options = "") {
        tool("sealdesk_cert", "import-pfx " + quote(mat(name + ".p12")) + " --password pw " + options);
    }

    // Imports a .reg file with these sections.
    void regImport(const std::string &sections) {
        std::string file = home() + "/import.reg";
        writeFile(file, "Windows Registry Editor Version 5.00\r\n\r\n" + sections);
        tool("sealdesk_reg", "import " + quote(file));
    }

    static std::string regText(const std::string &path) {
        std::string escaped;
        for (char c : path) {
            if (c == '\\' || c == '"') escaped += '\\';
            escaped += c;
        }
        return "\"" + escaped + "\"";
    }

    void registerSkf(const std::string &name, const std::string &path) {
        regImport("[HKEY_LOCAL_MACHINE\\SOFTWARE\\TARN_II\\Cryptography\\SKF\\Provider\\" + name +
                  "]\r\n\"SKFImagePath\"=" + regText(path) + "\r\n");
    }
    void registerPkcs11(const std::string &name, const std::string &path) {
        regImport("[HKEY_LOCAL_MACHINE\\SOFTWARE\\TARN_II\\Cryptography\\PKCS11\\Provider\\" + name +
                  "]\r\n\"P11ImagePath\"=" + regText(path) + "\r\n");
    }
    void registerHs(const std::string &path) {
        regImport("[HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Cryptography\\Defaults\\Provider\\HS]\r\n"
                  "\"SKFImagePath\"=" + regText(path) + "\r\n");
    }

    // Software SKF device USBKEY1 / APP1 (PIN 12345678, 3 tries) with the
    // given material in containers named after it.
    void skfToken(const std::vector<std::string> &names) {
        tool("softskf", "create-device USBKEY1");
        tool("softskf", "create-app USBKEY1 APP1 --pin 12345678 --retries 3");
        for (const auto &n : names)
            tool("softskf", "import USBKEY1 APP1 " + n + " --key " + quote(mat(n + ".key")) + " --cert " +
                                quote(mat(n + ".crt")));
    }

    // The SoftHSM2 tokens of the PKCS#11 tests (tests/tutil/make_tokens.sh:
    // "alpha", PIN 1234, with RSA certificate "sign" under CKA_ID 01 among
    // others; "beta", PIN 4321) in home/p11.
    void p11Tokens() {
        std::string dir = home() + "/p11";
        std::filesystem::create_directories(dir);
        std::string out, cache = (sealdesk_test::tmpRoot() / "p11-tokens").string();
        // Made with the build machine's tools and module (the same as the
        // target's except in a cross build).
        int rc = run(quote(P11_MAKE_TOKENS) + " " + quote(dir) + " " + quote(SOFTHSM2_TOOL_MODULE) + " " +
                         quote(cache) + " 2>&1",
                     &out);
        ASSERT_EQ(rc, 0) << out;
        setenv("SOFTHSM2_CONF", (dir + "/softhsm2.conf").c_str(), 1);
    }

    // One more token "big" (PIN 2468) with the 6160-bit key and its
    // certificate under CKA_ID 0B, in the tokens of p11Tokens.
    void p11BigToken() {
        std::string module = quote(SOFTHSM2_TOOL_MODULE);  // pkcs11-tool's, see p11Tokens()
        std::string out;
        std::string cmds =
            "softhsm2-util --init-token --free --label big --so-pin 5555 --pin 2468 >/dev/null && "
            "openssl pkey -in " + quote(mat("bigkey.key")) + " -outform DER -out " + quote(home() + "/big.key.der") +
            " && pkcs11-tool --module " + module + " --token-label big --login --pin 2468 --write-object " +
            quote(home() + "/big.key.der") + " --type privkey --id 0B >/dev/null && "
            "pkcs11-tool --module " + module + " --token-label big --login --pin 2468 --write-object " +
            quote(mat("bigkey.der")) + " --type cert --id 0B >/dev/null";
        ASSERT_EQ(run("(" + cmds + ") 2>&1", &out), 0) << out;
    }

    // Discovery with a filter; the entries in list order.
    std::vector<Found> discover(const char *filter, int *rc = nullptr) {
        tcore_list_free(list_);
        list_ = nullptr;
        int n = zeb_acx_getAllSignCerts(filter, &list_);
        if (rc) *rc = n;
        return entries();
    }

    std::vector<Found> entries() const {
        std::vector<Found> v;
        for (int i = 0; i < tcore_list_count(list_); i++) {
            auto *e = static_cast<zeb_acx_signcert *>(tcore_list_get(list_, i));
            char cn[256] = {0};
            twcyt_certctx *c = zeb_acx_signcert_getCert(e);
            if (c) twcyt_cert_getRdn("CN", c, cn);
            twcyt_cert_free(c);
            v.push_back({e->store->kind, e->alg, cn, e->path});
        }
        return v;
    }

    // The entry of the last discovery whose certificate has this CN.
    zeb_acx_signcert *entry(const std::string &cn) const {
        std::vector<Found> v = entries();
        for (size_t i = 0; i < v.size(); i++)
            if (v[i].cn == cn) return static_cast<zeb_acx_signcert *>(tcore_list_get(list_, static_cast<int>(i)));
        ADD_FAILURE() << "no entry " << cn;
        return nullptr;
    }

    std::string mat_;
    tcore_list *list_ = nullptr;
};

// Bytes of a base64 text.
inline std::vector<unsigned char> unbase64(const std::string &text) {
    std::vector<unsigned char> out(text.size() + 4);
    int n = tcore_base64_decode(out.data(), text.c_str(), static_cast<int>(text.size()), static_cast<int>(out.size()));
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return out;
}

}  // namespace engine_test
