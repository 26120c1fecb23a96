// The driver module loader, on its own and under both token adapters. Its
// test libraries are the software SKF token's builds, so it is part of the
// SKF test program.
#include "skf_fixture.h"

#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "tcore_errors.h"
#include "tutil_module.h"
#include "tutil_pkcs11.h"

using namespace skf_test;
using sealdesk_test::writeFile;

namespace {

class ModuleTest : public SkfTest {
protected:
    void TearDown() override {
        tutil_pkcs11_unloadAll();
        tutil_module_unloadAll();
        SkfTest::TearDown();
    }

    // Loads `path` as a library only (no functions wanted).
    static int loadPlain(const std::string &path) {
        return tutil_module_load(path.c_str(), nullptr, 0, nullptr, 0, nullptr);
    }
};

TEST_F(ModuleTest, OnePathIsOneLibraryForEveryAdapterAndCaller) {
    standardToken();
    const std::string path = driverPath();
    const char *p = path.c_str();

    // Two providers registered with the same driver: one driver, one library.
    int driver = tutil_skf_load(p);
    ASSERT_GE(driver, TUTIL_SKF_FIRST_ID) << logText();
    EXPECT_EQ(tutil_skf_load(p), driver);
    EXPECT_EQ(tutil_module_count(), 1);
    EXPECT_EQ(tutil_module_references(p), 1);

    // Any other caller of the path shares that library.
    int shared = loadPlain(path);
    ASSERT_GT(shared, 0) << tutil_module_error();
    EXPECT_EQ(tutil_module_count(), 1);
    EXPECT_EQ(tutil_module_references(p), 2);
    EXPECT_STREQ(tutil_module_path(shared), p);
    auto keys = discover();
    ASSERT_EQ(keys.size(), 3u) << logText();
    EXPECT_EQ(keys[0]->module, tutil_module_handle(shared));

    // The other adapter refuses the library (it is no Cryptoki module): its
    // failure gives back its own reference and leaves the SKF driver working.
    EXPECT_EQ(tutil_pkcs11_load(p), TUTIL_P11_ERR_FUNC_MISSING);
    EXPECT_EQ(tutil_module_references(p), 2);
    tcore_list *again = nullptr;
    EXPECT_EQ(tutil_skf_findAllCerts(driver, &again), 3) << logText();
    tcore_list_free(again);

    // The library goes with its last holder, whichever lets go last.
    tutil_module_release(shared);
    EXPECT_EQ(tutil_module_references(p), 1);
    EXPECT_STREQ(tutil_module_path(shared), p);  // it lives on for the SKF driver
    tutil_skf_unloadAll();
    EXPECT_EQ(tutil_module_references(p), 0);
    EXPECT_EQ(tutil_module_count(), 0);
    EXPECT_EQ(tutil_module_path(shared), nullptr);
}

struct LoadFailure {
    const char *what;
    int (*load)(const char *);
    std::string path;
    int code;
    std::vector<std::string> logs;  // each must appear in one log line
};

// Every refused driver says which file it was (and which function it
// lacks), under the code of the adapter that asked, and holds nothing.
TEST_F(ModuleTest, RefusedDriversAreNamedInTheAdaptersWords) {
    const std::string missing = home() + "/absent/libdriver.so";
    const std::string text = home() + "/not-a-library.so";
    writeFile(text, "plain text, not a shared object\n");
    const std::string incomplete = bin("libsoftskf_norsasign.so");
    const std::string skf = driverPath();

    const LoadFailure cases[] = {
        {"SKF, missing file", tutil_skf_load, missing, TUTIL_SKF_ERR_LOAD,
         {"LoadLibrary", "dlopen " + missing + ": " + missing}},
        {"SKF, not a library", tutil_skf_load, text, TUTIL_SKF_ERR_LOAD,
         {"LoadLibrary", "dlopen " + text + ": " + text}},
        {"SKF, lacks a function", tutil_skf_load, incomplete, TUTIL_SKF_ERR_FUNC,
         {"get func (No.13) addr failed ", incomplete + " has no SKF_RSASignData"}},
        {"PKCS#11, missing file", tutil_pkcs11_load, missing, TCORE_ERR_LIB_PATH,
         {"[PKCS11] driver " + missing + " cannot be opened"}},
        {"PKCS#11, not a library", tutil_pkcs11_load, text, TUTIL_P11_ERR_LOAD,
         {"LoadLibrary", "[PKCS11] " + text}},
        {"PKCS#11, no Cryptoki functions", tutil_pkcs11_load, skf, TUTIL_P11_ERR_FUNC_MISSING,
         {"get func (No.1) addr failed ", "[PKCS11] " + skf + " does not export C_Initialize"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        logLines().clear();
        EXPECT_EQ(c.load(c.path.c_str()), c.code);
        for (const auto &line : c.logs) EXPECT_TRUE(logged(line)) << line << "\n" << logText();
        EXPECT_EQ(tutil_module_count(), 0);
    }
}

// What a caller's function block looks like: typed pointers at fixed places.
struct Probe {
    void *enumDev;
    void *other;
};

struct ResolveCase {
    const char *what;
    const char *otherName;
    int otherRequired;
    size_t otherOffset;
    int code;  // > 0: a module id is expected
};

TEST_F(ModuleTest, NameTablesResolveIntoTheCallersBlock) {
    const std::string path = driverPath();
    const ResolveCase cases[] = {
        {"both present", "SKF_VerifyPIN", 1, offsetof(Probe, other), 1},
        {"optional one missing", "SKF_NoSuchFunction", 0, offsetof(Probe, other), 1},
        {"required one missing", "SKF_NoSuchFunction", 1, offsetof(Probe, other), TUTIL_MODULE_ERR_FUNC},
        {"row outside the block", "SKF_VerifyPIN", 1, sizeof(Probe), TCORE_ERR_ARG},
        {"row across the block's end", "SKF_VerifyPIN", 1, sizeof(Probe) - 1, TCORE_ERR_ARG},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const tutil_module_func rows[] = {
            {"SKF_EnumDev", offsetof(Probe, enumDev), 1},
            {c.otherName, c.otherOffset, c.otherRequired},
        };
        Probe probe;
        memset(&probe, 0xAB, sizeof probe);
        int missing = -1;
        int id = tutil_module_load(path.c_str(), rows, 2, &probe, sizeof probe, &missing);
        if (c.code > 0) {
            ASSERT_GT(id, 0) << tutil_module_error();
            EXPECT_STREQ(tutil_module_error(), "");
            EXPECT_NE(probe.enumDev, nullptr);
            EXPECT_EQ(probe.other != nullptr, c.otherRequired == 1);
            EXPECT_EQ(missing, -1);
            tutil_module_release(id);
        } else {
            EXPECT_EQ(id, c.code);
            EXPECT_EQ(probe.enumDev, nullptr);  // nothing half-resolved is left behind
            EXPECT_EQ(probe.other, nullptr);
            EXPECT_NE(std::string(tutil_module_error()).find(path), std::string::npos)
                << tutil_module_error();
        }
        if (c.code == TUTIL_MODULE_ERR_FUNC) {
            EXPECT_EQ(missing, 1);
            EXPECT_EQ(std::string(tutil_module_error()), path + " does not export SKF_NoSuchFunction");
        }
        EXPECT_EQ(tutil_module_count(), 0);
    }

    const std::string absent = home() + "/libabsent.so";
    EXPECT_EQ(loadPlain(absent), TUTIL_MODULE_ERR_LOAD);
    EXPECT_NE(std::string(tutil_module_error()).find(absent), std::string::npos) << tutil_module_error();
    EXPECT_EQ(tutil_module_load(nullptr, nullptr, 0, nullptr, 0, nullptr), TCORE_ERR_ARG);
    EXPECT_EQ(loadPlain(""), TCORE_ERR_ARG);
    EXPECT_EQ(tutil_module_load(path.c_str(), nullptr, 1, nullptr, 0, nullptr), TCORE_ERR_ARG);
    EXPECT_EQ(tutil_module_count(), 0);
}

TEST_F(ModuleTest, UnloadAllEmptiesTheTableAndLoadingStartsAfresh) {
    standardToken();
    const std::string path = driverPath();
    const std::string other = bin("libsoftskf_norsasign.so");
    auto keys = discover();
    ASSERT_EQ(keys.size(), 3u) << logText();
    int oldDriver = driverId_;
    int plain = loadPlain(other);  // held by a caller that never lets go
    ASSERT_GT(plain, 0) << tutil_module_error();
    EXPECT_EQ(tutil_module_count(), 2);

    tutil_module_unloadAll();
    EXPECT_EQ(tutil_module_count(), 0);
    EXPECT_EQ(tutil_module_references(path.c_str()), 0);
    EXPECT_EQ(tutil_module_references(other.c_str()), 0);
    EXPECT_EQ(tutil_module_path(plain), nullptr);
    tutil_module_release(plain);  // a stale id is ignored

    // The adapter forgot its driver with the library: its records fail
    // cleanly instead of calling into unloaded code.
    unsigned char sig[TUTIL_SKF_RSA_SIG_MAX];
    const unsigned char data[] = "data";
    EXPECT_EQ(tutil_skf_sign(keys[0], data, 4, 103, sig), TUTIL_SKF_ERR_NO_DRIVER);
    EXPECT_EQ(tutil_skf_findAllCerts(oldDriver, &list_), TUTIL_SKF_ERR_NO_DRIVER);

    // Loading again works, under a new driver id and a new module id.
    keys = discover();
    EXPECT_NE(driverId_, oldDriver);
    ASSERT_EQ(keys.size(), 3u) << logText();
    EXPECT_EQ(tutil_module_count(), 1);
    int again = loadPlain(other);
    EXPECT_GT(again, plain);
    tutil_module_release(again);
}

}  // namespace
