// Discovery over the three key stores, set up as a user does it: registry
// order, filters, duplicate removal, the HS driver path, and what broken
// drivers, registry values and store entries do to it.
#include "engine_fixture.h"

#include "plat_registry.h"
#include "zeb_acx_provider.h"

#include <cstring>

namespace {

using engine_test::EngineTest;
using engine_test::Found;
using engine_test::quote;

const auto *const kSm2Curve = ::testing::AddGlobalTestEnvironment(new engine_test::Sm2Curve);

class DiscoveryTest : public EngineTest {};

// ---- provider lists --------------------------------------------------------

struct ProviderKind {
    const char *name;
    const char *key;
    const char *value;
    int (*names)(zeb_acx_provider_slots);
    int (*path)(const char *, char *);
    int (*all)(zeb_acx_provider_slots);
    int namesError;
    int pathError;
};

const ProviderKind kProviderKinds[] = {
    {"SKF", ZEB_ACX_SKF_PROVIDER_KEY, "SKFImagePath", zeb_acx_getSkfProviderNamesByWow, zeb_acx_getSkfProviderByWow,
     zeb_acx_getAllSkfProviders, ZEB_ACX_ERR_SKF_NAMES, ZEB_ACX_ERR_SKF_PATH},
    {"PKCS11", ZEB_ACX_P11_PROVIDER_KEY, "P11ImagePath", zeb_acx_getPkcs11ProviderNamesByWow,
     zeb_acx_getPkcs11ProviderByWow, zeb_acx_getAllPkcs11Providers, ZEB_ACX_ERR_P11_NAMES, ZEB_ACX_ERR_P11_PATH},
};

TEST_F(DiscoveryTest, ProviderListsTakeTheFirstSixteenNamesInRegistryOrder) {
    for (const ProviderKind &k : kProviderKinds) {
        SCOPED_TRACE(k.name);
        // 18 providers p00..p17 (registered in reverse, listed by name);
        // p03 has an empty path and p05 none, so they take no path slot.
        std::string sections;
        for (int i = 17; i >= 0; i--) {
            char name[8];
            snprintf(name, sizeof name, "p%02d", i);
            sections += std::string("[HKEY_LOCAL_MACHINE\\") + k.key + "\\" + name + "]\r\n";
            if (i == 3) sections += std::string("\"") + k.value + "\"=\"\"\r\n";
            else if (i != 5) sections += std::string("\"") + k.value + "\"=\"/drivers/" + name + ".so\"\r\n";
        }
        regImport(sections);

        zeb_acx_provider_slots names;
        ASSERT_EQ(k.names(names), ZEB_ACX_PROVIDER_MAX);
        for (int i = 0; i < ZEB_ACX_PROVIDER_MAX; i++) EXPECT_EQ(names[i], "p" + std::string(i < 10 ? "0" : "") + std::to_string(i));

        zeb_acx_provider_slots paths;
        ASSERT_EQ(k.all(paths), 14);
        std::vector<std::string> want;
        for (int i = 0; i < ZEB_ACX_PROVIDER_MAX; i++)
            if (i != 3 && i != 5) want.push_back("/drivers/" + std::string(names[i]) + ".so");
        for (int i = 0; i < 14; i++) EXPECT_EQ(paths[i], want[i]);
        EXPECT_EQ(paths[14][0], '\0');

        char out[ZEB_ACX_PROVIDER_SIZE];
        EXPECT_EQ(k.path("p07", out), 15);
        EXPECT_STREQ(out, "/drivers/p07.so");
        EXPECT_EQ(k.path("p05", out), k.pathError);
        EXPECT_EQ(k.path("", out), ZEB_ACX_ERR_ARG);
        EXPECT_EQ(k.path(nullptr, out), ZEB_ACX_ERR_ARG);
    }
}

TEST_F(DiscoveryTest, UnreadableProviderKeysAndPathsAreRefusedWithTheirCodes) {
    zeb_acx_provider_slots slots;
    EXPECT_EQ(zeb_acx_getSkfProviderNamesByWow(slots), ZEB_ACX_ERR_SKF_NAMES);
    EXPECT_EQ(zeb_acx_getAllSkfProviders(slots), ZEB_ACX_ERR_SKF_NAMES);
    EXPECT_EQ(zeb_acx_getPkcs11ProviderNamesByWow(slots), ZEB_ACX_ERR_P11_NAMES);
    EXPECT_EQ(zeb_acx_getAllPkcs11Providers(slots), ZEB_ACX_ERR_P11_NAMES);
    char out[ZEB_ACX_PROVIDER_SIZE];
    EXPECT_EQ(zeb_acx_getAll360SkfProvidersByWow(out), ZEB_ACX_ERR_HS_PATH);
    EXPECT_TRUE(logged("zeb_acx_getSkfProviderNamesByWow tcore_wreg_getKeys failed -1035 (-110021)")) << log();
    EXPECT_TRUE(logged("zeb_acx_getPkcs11ProviderNamesByWow tcore_wreg_getKeys failed -1033(-110021)")) << log();

    // A path of 256 characters does not fit its slot; a provider name that
    // makes the key path longer than 255 characters is refused, not cut.
    std::string longPath = "/" + std::string(255, 'd');
    std::string longName(230, 'n');
    regImport("[HKEY_LOCAL_MACHINE\\" ZEB_ACX_SKF_PROVIDER_KEY "\\wide]\r\n\"SKFImagePath\"=\"" + longPath +
              "\"\r\n[HKEY_LOCAL_MACHINE\\" ZEB_ACX_SKF_PROVIDER_KEY "\\" + longName +
              "]\r\n\"SKFImagePath\"=\"/drivers/ok.so\"\r\n");
    EXPECT_EQ(zeb_acx_getSkfProviderByWow("wide", out), ZEB_ACX_ERR_SKF_PATH);
    EXPECT_STREQ(out, "");
    EXPECT_EQ(zeb_acx_getSkfProviderByWow(longName.c_str(), out), ZEB_ACX_ERR_SKF_PATH);
    EXPECT_EQ(zeb_acx_getAllSkfProviders(slots), 0);
}

// ---- discovery ------------------------------------------------------------

TEST_F(DiscoveryTest, NothingAnywhereIsNotFound) {
    int rc = 0;
    EXPECT_TRUE(discover(nullptr, &rc).empty());
    EXPECT_EQ(rc, ZEB_ACX_ERR_NOT_FOUND);
    EXPECT_EQ(list_, nullptr);
    // An empty "MY" store and no "CORVINA" store: the same.
    importPfx("alice");
    tool("sealdesk_cert", "delete $(" + quote(engine_test::bin("sealdesk_cert")) +
                              " list | grep -E '^[0-9A-F]{40}$') --with-key");
    EXPECT_TRUE(discover("", &rc).empty());
    EXPECT_EQ(rc, ZEB_ACX_ERR_NOT_FOUND);
    EXPECT_TRUE(logged("find CSP certs failed -1004, find continue")) << log();
    EXPECT_TRUE(logged("zeb_acx_getAll360SkfProvidersByWow tcore_wreg_getValue failed -1036 (-110021)")) << log();
}

TEST_F(DiscoveryTest, OrderIsSkfThenHsThenStoreThenPkcs11) {
    // The registered SKF driver and the HS driver are two files of the same
    // software token, so the HS driver's certificates are all duplicates:
    // they stay as the registered driver's entries.
    skfToken({"dave", "erin"});
    std::string hsCopy = home() + "/hs-softskf.so";
    std::filesystem::copy_file(engine_test::skfDriver(), hsCopy);
    registerSkf("softskf", engine_test::skfDriver());
    registerHs(hsCopy);
    importPfx("alice");
    importPfx("carol");
    p11Tokens();
    registerPkcs11("SoftHSM2", SOFTHSM2_MODULE);

    int rc = 0;
    std::vector<Found> got = discover(nullptr, &rc);
    const std::vector<Found> want = {
        {"SKF", "SM2", "Dave SKF SM2"}, {"SKF", "RSA", "Erin SKF RSA"}, {"CSP", "RSA", "Alice Store"},
        {"CSP", "SM2", "Carol SM2"},    {"PKCS11", "RSA", "sign"},      {"PKCS11", "RSA", "two"},
        {"PKCS11", "RSA", "beta"},
    };
    engine_test::expectEntries(got, want);
    EXPECT_EQ(rc, static_cast<int>(want.size()));
    for (const Found &f : got) {
        const std::string path = f.kind == "SKF" ? engine_test::skfDriver() : f.kind == "PKCS11" ? SOFTHSM2_MODULE : "";
        EXPECT_EQ(f.path, path) << f;
    }

    // Without the registered driver the HS driver's entries come first.
    tool("sealdesk_reg", "delete-key 'HKLM\\" ZEB_ACX_SKF_PROVIDER_KEY "\\softskf'");
    got = discover(nullptr, &rc);
    engine_test::expectEntries(got, want);
    ASSERT_EQ(got.size(), want.size());
    EXPECT_EQ(got[0].path, hsCopy);
    EXPECT_EQ(got[1].path, hsCopy);
}

TEST_F(DiscoveryTest, FiltersChooseTheKeyStores) {
    skfToken({"dave", "erin"});
    registerSkf("softskf", engine_test::skfDriver());
    importPfx("alice");
    importPfx("carol");
    p11Tokens();
    registerPkcs11("SoftHSM2", SOFTHSM2_MODULE);

    struct Case {
        const char *filter;
        std::vector<Found> want;
    };
    const Case cases[] = {
        // "RSA" skips the SKF drivers entirely, even their RSA key.
        {"RSA",
         {{"CSP", "RSA", "Alice Store"}, {"PKCS11", "RSA", "sign"}, {"PKCS11", "RSA", "two"},
          {"PKCS11", "RSA", "beta"}}},
        // "SM2" skips the PKCS#11 drivers; the store is searched for both.
        {"SM2", {{"SKF", "SM2", "Dave SKF SM2"}, {"CSP", "SM2", "Carol SM2"}}},
        {"sm2", {{"SKF", "SM2", "Dave SKF SM2"}, {"CSP", "SM2", "Carol SM2"}}},
        // Another text searches only the store, where it matches no key.
        {"ALL", {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.filter);
        int rc = 0;
        engine_test::expectEntries(discover(c.filter, &rc), c.want);
        EXPECT_EQ(rc, c.want.empty() ? ZEB_ACX_ERR_NOT_FOUND : static_cast<int>(c.want.size()));
    }
    EXPECT_EQ(zeb_acx_filter_kid("ALL"), ZEB_ACX_ERR_FILTER);
    EXPECT_EQ(zeb_acx_filter_kid("rsa"), 201);
    EXPECT_EQ(zeb_acx_filter_kid(""), 0);
}

TEST_F(DiscoveryTest, ACertificateOnAnSkfKeyAndInTheStoreIsListedOnceAsSkf) {
    importPfx("twin");
    importPfx("alice");
    skfToken({"twin"});
    registerSkf("softskf", engine_test::skfDriver());
    int rc = 0;
    std::vector<Found> got = discover(nullptr, &rc);
    const std::vector<Found> want = {{"SKF", "RSA", "Twin"}, {"CSP", "RSA", "Alice Store"}};
    EXPECT_EQ(got, want);
    EXPECT_EQ(rc, 2);

    // The comparison behind it, entry by entry: the store's own entries.
    zeb_acx_signcert *skfTwin = entry("Twin");
    ASSERT_NE(skfTwin, nullptr);
    tcore_list *store = nullptr;
    ASSERT_EQ(zeb_acx_getCSPSignCert(nullptr, nullptr, &store), 2);
    std::swap(store, list_);
    zeb_acx_signcert *storeTwin = entry("Twin");
    zeb_acx_signcert *storeAlice = entry("Alice Store");
    std::swap(store, list_);
    EXPECT_EQ(zeb_acx_signcert_same(skfTwin, storeTwin), 0);
    EXPECT_EQ(zeb_acx_signcert_same(skfTwin, storeAlice), 1);
    EXPECT_EQ(zeb_acx_signcert_same(storeAlice, storeAlice), 0);
    zeb_acx_signcert bogus = *skfTwin;
    bogus.store = nullptr;
    EXPECT_EQ(zeb_acx_signcert_same(skfTwin, &bogus), ZEB_ACX_ERR_KIND);
    EXPECT_EQ(zeb_acx_signcert_same(skfTwin, nullptr), ZEB_ACX_ERR_ARG);
    tcore_list_free(store);
}

TEST_F(DiscoveryTest, DuplicateRemovalKeepsFirstOccurrencesInOrder) {
    // A list that holds each store certificate three times, interleaved,
    // plus an entry whose certificate cannot be made (different from all).
    importPfx("alice");
    importPfx("twin");
    importPfx("carol");
    tcore_list *list = nullptr;
    for (int round = 0; round < 3; round++) ASSERT_EQ(zeb_acx_getCSPSignCert(nullptr, nullptr, &list), 3);
    zeb_acx_signcert *first = static_cast<zeb_acx_signcert *>(tcore_list_get(list, 0));
    std::vector<std::string> order;
    for (int i = 0; i < 3; i++) {
        char cn[256] = {0};
        twcyt_certctx *c = zeb_acx_signcert_getCert(static_cast<zeb_acx_signcert *>(tcore_list_get(list, i)));
        twcyt_cert_getRdn("CN", c, cn);
        twcyt_cert_free(c);
        order.push_back(cn);
    }
    auto *broken = static_cast<zeb_acx_signcert *>(calloc(1, sizeof(zeb_acx_signcert)));
    broken->store = &zeb_acx_keystore_csp;
    tcore_list_append(list, broken);

    EXPECT_EQ(zeb_acx_signcert_dedupe(list), 4);
    EXPECT_EQ(tcore_list_get(list, 0), first);
    list_ = list;
    std::vector<Found> got = entries();
    ASSERT_EQ(got.size(), 4u);
    for (int i = 0; i < 3; i++) EXPECT_EQ(got[i].cn, order[i]);
    EXPECT_EQ(tcore_list_get(list, 3), broken);

    tcore_list *empty = tcore_list_new(nullptr);
    EXPECT_EQ(zeb_acx_signcert_dedupe(empty), ZEB_ACX_ERR_ARG);
    EXPECT_EQ(zeb_acx_signcert_dedupe(nullptr), ZEB_ACX_ERR_ARG);
    tcore_list_free(empty);
}

TEST_F(DiscoveryTest, TheHsDriverIsSkippedOnlyWhenItsPathIsTheSameText) {
    // With the token's device list failing, every search of a driver leaves
    // one log line: the number of lines is the number of searches.
    skfToken({"erin"});
    tool("softskf", "fault - enum_dev=fail");
    std::string driver = engine_test::skfDriver();
    registerSkf("softskf", driver);
    registerHs(driver);
    int rc = 0;
    discover(nullptr, &rc);
    EXPECT_EQ(loggedCount("find SKF certs with " + driver + " failed -1004, find continue"), 1u) << log();
    EXPECT_EQ(loggedCount("find 360 SKF certs with"), 0u) << log();

    // The same file under another spelling is another driver text: searched
    // twice, and the duplicates go by certificate comparison.
    std::string other = std::filesystem::path(driver).parent_path().string() + "/./libsoftskf.so";
    registerHs(other);
    discover(nullptr, &rc);
    EXPECT_EQ(loggedCount("find 360 SKF certs with " + other + " failed -1004, find continue"), 1u) << log();

    tool("softskf", "fault - enum_dev=");
    std::vector<Found> got = discover(nullptr, &rc);
    EXPECT_EQ(got, (std::vector<Found>{{"SKF", "RSA", "Erin SKF RSA"}}));
    EXPECT_EQ(got.at(0).path, driver);
}

// ---- collectors and bad input ----------------------------------------------

TEST_F(DiscoveryTest, CollectorsReportTheirCodes) {
    skfToken({"erin"});
    std::string notLib = home() + "/not-a-library.so";
    engine_test::writeFile(notLib, "this is text, not a shared object\n");
    struct Case {
        const char *what;
        int (*collect)(const std::string &path, const char *filter, tcore_list **list);
        std::string path;
        const char *filter;
        int want;
    };
    auto skf = [](const std::string &p, const char *f, tcore_list **l) { return zeb_acx_getSKFSignCert(p.c_str(), f, l); };
    auto p11 = [](const std::string &p, const char *f, tcore_list **l) { return zeb_acx_getP11SignCert(f, p.c_str(), l); };
    const Case cases[] = {
        {"SKF empty path", skf, "", nullptr, ZEB_ACX_ERR_ARG},
        {"SKF missing file", skf, home() + "/missing.so", nullptr, ZEB_ACX_ERR_DRIVER_LOAD},
        {"SKF text file", skf, notLib, nullptr, ZEB_ACX_ERR_DRIVER_LOAD},
        {"SKF library without SKF functions", skf, P11_SHIM_LIAR, nullptr, ZEB_ACX_ERR_DRIVER_LOAD},
        {"SKF path of 256 characters", skf, "/" + std::string(255, 'x'), nullptr, ZEB_ACX_ERR_ARG},
        {"PKCS11 empty path", p11, "", nullptr, ZEB_ACX_ERR_ARG},
        {"PKCS11 filter SM2", p11, SOFTHSM2_MODULE, "SM2", ZEB_ACX_ERR_KEY_ALG},
        {"PKCS11 missing file", p11, home() + "/missing.so", nullptr, ZEB_ACX_ERR_DRIVER_LOAD},
        {"PKCS11 text file", p11, notLib, nullptr, ZEB_ACX_ERR_DRIVER_LOAD},
        {"PKCS11 library without Cryptoki functions", p11, engine_test::skfDriver(), nullptr,
         ZEB_ACX_ERR_DRIVER_LOAD},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        tcore_list *list = nullptr;
        EXPECT_EQ(c.collect(c.path, c.filter, &list), c.want);
        EXPECT_EQ(list, nullptr);
    }
    EXPECT_TRUE(logged("zeb_acx_getSKFSignCert tutil_skf_load")) << log();
    EXPECT_TRUE(logged("zeb_acx_getP11SignCert tutil_pkcs11_load fail")) << log();

    tcore_list *list = nullptr;
    tool("softskf", "fault - enum_dev=fail");
    EXPECT_EQ(zeb_acx_getSKFSignCert(engine_test::skfDriver().c_str(), nullptr, &list), ZEB_ACX_ERR_NO_CERTS);
    EXPECT_TRUE(logged("zeb_acx_getSKFSignCert tutil_skf_findAllCerts fail -160141")) << log();
    tool("softskf", "fault - enum_dev=");
    EXPECT_EQ(zeb_acx_getSignCertsOfKind(nullptr, "skf", engine_test::skfDriver().c_str(), &list), 1);
    EXPECT_EQ(zeb_acx_getSignCertsOfKind(nullptr, "SM2", engine_test::skfDriver().c_str(), &list),
              ZEB_ACX_ERR_KIND);
    EXPECT_EQ(zeb_acx_getSignCertsOfKind(nullptr, "CSP", nullptr, &list), ZEB_ACX_ERR_NO_CERTS);
    EXPECT_EQ(zeb_acx_getCSPSignCert(nullptr, nullptr, nullptr), ZEB_ACX_ERR_ARG);
    EXPECT_EQ(zeb_acx_getAllSignCerts(nullptr, nullptr), ZEB_ACX_ERR_ARG);
    tcore_list_free(list);
}

TEST_F(DiscoveryTest, ProviderPatternsSearchKeyContainers) {
    // The SM2 key of carol lives in a container of the SM2 software
    // provider, whose name has no "Microsoft ".
    importPfx("carol");
    importPfx("alice");
    tcore_list *list = nullptr;
    EXPECT_EQ(zeb_acx_getSignCertsOfKind(nullptr, "CSP", "SM2 Soft", &list), 1);
    list_ = list;
    EXPECT_EQ(entries(), (std::vector<Found>{{"CSP", "SM2", "Carol SM2"}}));
    EXPECT_EQ(zeb_acx_getCSPSignCert("Nobody's Provider", nullptr, &list), ZEB_ACX_ERR_NO_CERTS);
}

TEST_F(DiscoveryTest, BrokenDriversValuesAndStoreEntriesAreSkipped) {
    importPfx("alice");
    skfToken({"dave"});
    p11Tokens();
    std::string notLib = home() + "/not-a-library.so";
    engine_test::writeFile(notLib, "\x7f" "ELF but not really");
    // SKF: a missing file, a text file, a library without SKF functions, a
    // driver whose device list claims more bytes than it gave, the token.
    registerSkf("a-missing", home() + "/missing.so");
    registerSkf("b-text", notLib);
    registerSkf("c-nofuncs", P11_SHIM_LIAR);
    registerSkf("d-softskf", engine_test::skfDriver());
    // PKCS#11: the same, plus a driver that claims huge certificates.
    registerPkcs11("a-missing", home() + "/missing.so");
    registerPkcs11("b-text", notLib);
    registerPkcs11("c-liar", P11_SHIM_LIAR);
    registerPkcs11("d-softhsm", SOFTHSM2_MODULE);
    // A store entry whose certificate blob is not a certificate.
    ASSERT_EQ(plat::reg::setValue(plat::reg::CurrentUser,
                                  "SOFTWARE\\Microsoft\\SystemCertificates\\MY\\Certificates\\"
                                  "0000000000000000000000000000000000000000",
                                  plat::reg::Value::binary("Blob", std::vector<uint8_t>{0x30, 0x82, 0xFF, 0xFF, 0x01})),
              0);

    const char *lies[] = {"value-huge", "value-grows", "slot-count", "value-unavailable"};
    for (const char *lie : lies) {
        SCOPED_TRACE(lie);
        setenv("P11_SHIM_LIE", lie, 1);
        tool("softskf", "fault - enum_dev=oversize");
        int rc = 0;
        std::vector<Found> got = discover(nullptr, &rc);
        // The oversize device list is refused by the adapter: no SKF entry.
        EXPECT_TRUE(std::find(got.begin(), got.end(), Found{"CSP", "RSA", "Alice Store"}) != got.end());
        EXPECT_TRUE(std::find(got.begin(), got.end(), Found{"PKCS11", "RSA", "beta"}) != got.end());
        tool("softskf", "fault - enum_dev=");
        got = discover(nullptr, &rc);
        EXPECT_EQ(got.at(0), (Found{"SKF", "SM2", "Dave SKF SM2"}));
        tutil_skf_unloadAll();
        tutil_pkcs11_unloadAll();
    }
    unsetenv("P11_SHIM_LIE");
    EXPECT_TRUE(logged("find SKF certs with " + home() + "/missing.so failed -1041, find continue")) << log();
    EXPECT_TRUE(logged("find SKF certs with " + notLib + " failed -1041, find continue")) << log();
    EXPECT_TRUE(logged("find PKCS11 certs with " + notLib + " failed -1041, find continue")) << log();
    EXPECT_TRUE(logged("CertEnumCertificatesInStore MY: entry 0000000000000000000000000000000000000000 is not a "
                       "certificate, skipped"))
        << log();
}

}  // namespace
