// sealdesk_corvina --trust-status and --trust-repair in a fake home: what
// they print and the exit codes that tell whether everything is trusted.
#include "trust_e2e.h"

#include "sealdesk_trust.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <sys/stat.h>

namespace {

namespace fs = std::filesystem;
using namespace sealdesk_test;

// Uses the HomeTest fake home; profile() is a single Firefox profile directory, p.default, that
// the tests create and inspect by hand.
class TrustCli : public HomeTest {
protected:
    // As root, one case runs the program as "nobody" on the fixture's files.
    TrustCli() : HomeTest(kOtherAccounts) {}
    // TMPDIR and XDG_DATA_HOME are cleared so that no value from the outer environment steers the
    // program away from the fake home. The repair test expects Chromium's database at
    // home()/.local/share/pki/nssdb.
    void SetUp() override {
        HomeTest::SetUp();
        unsetenv("TMPDIR");
        unsetenv("XDG_DATA_HOME");
    }
    std::string profile() const { return home() + "/.mozilla/firefox/p.default"; }
    // prefs.js holds one unrelated preference. Its exact text is compared later to prove that a
    // refused repair left it untouched, and status reports the missing trust preference for this
    // profile.
    void firefoxProfile() {
        fs::create_directories(profile());
        writeFile(profile() + "/prefs.js", "user_pref(\"browser.startup.page\", 3);\n");
    }
};

// Both commands are run back to back. Each must exit 2 and name the missing credential, and
// neither may create the legacy ~/.pki database or edit prefs.js.
TEST_F(TrustCli, WithoutACredentialThereIsNothingToTrust) {
    firefoxProfile();
    for (const char *option : {"--trust-status", "--trust-repair"}) {
        Ran r = runCorvina({option});
        EXPECT_EQ(r.code, 2) << option << "\n" << r.out;
        EXPECT_NE(r.out.find("No server credential"), std::string::npos) << r.out;
    }
    EXPECT_FALSE(fs::exists(home() + "/.pki")) << "a repair without a credential changes nothing";
    EXPECT_EQ(readFile(profile() + "/prefs.js"), "user_pref(\"browser.startup.page\", 3);\n");
}

// Checks the whole cycle: status exits 1 while anything is untrusted, repair exits 0 after fixing
// the machine store, prefs.js and both NSS databases, and a second status then exits 0.
TEST_F(TrustCli, StatusRepairStatus) {
    RootCa root = makeRootCa();
    writeCredential({root.der});
    firefoxProfile();

    Ran before = runCorvina({"--trust-status"});
    EXPECT_EQ(before.code, 1) << before.out;
    EXPECT_NE(before.out.find("Root chain (machine root store"), std::string::npos) << before.out;
    EXPECT_NE(before.out.find("NOT trusted: a certificate of the root chain is missing"), std::string::npos);
    EXPECT_NE(before.out.find("p.default: preference missing"), std::string::npos) << before.out;
    EXPECT_NE(before.out.find("--trust-repair"), std::string::npos);

    Ran repair = runCorvina({"--trust-repair"});
    EXPECT_EQ(repair.code, 0) << repair.out;
    // Each expected line must appear somewhere in the repair output; the order is not checked.
    for (const std::string &done :
         {std::string("Root chain: added to the machine root store"),
          std::string("p.default: preference line appended to prefs.js"),
          "Chromium certificate database " + home() + "/.local/share/pki/nssdb: root added, trusted for TLS servers",
          std::string("Firefox profile certificate database ") + profile() + ": root added, trusted for TLS servers"})
        EXPECT_NE(repair.out.find(done), std::string::npos) << done << "\n" << repair.out;

    Ran after = runCorvina({"--trust-status"});
    EXPECT_EQ(after.code, 0) << after.out;
    EXPECT_NE(after.out.find("): trusted (every certificate"), std::string::npos) << after.out;
    EXPECT_NE(after.out.find("NSS certificate databases): trusted"), std::string::npos) << after.out;
    // The nickname is the fixed prefix plus the first 8 characters of the root's thumbprint. "C,,"
    // is certutil's trust string for a CA trusted to issue TLS server certificates and nothing
    // else.
    std::string nick = "sealdesk local root " + thumbprint(root.der).substr(0, 8);
    EXPECT_EQ(listedTrust(certutilList(home() + "/.local/share/pki/nssdb"), nick), "C,,");
    EXPECT_FALSE(fs::exists(home() + "/.pki")) << "only Chromium's current database is made";
    EXPECT_EQ(listedTrust(certutilList(profile()), nick), "C,,");
}

// With a credential but no browser profile, repair still exits 0 and says it found no browser.
TEST_F(TrustCli, NoBrowserAndTheChainInPlaceIsTrusted) {
    RootCa root = makeRootCa();
    writeCredential({root.der});
    Ran repair = runCorvina({"--trust-repair"});
    EXPECT_EQ(repair.code, 0) << repair.out;
    EXPECT_NE(repair.out.find("no Firefox or Chromium found"), std::string::npos) << repair.out;
    EXPECT_FALSE(fs::exists(home() + "/.pki"));
}

// Root and non-root runs reach the same state by different routes: the machine folder is
// unwritable while the user's files and profile stay writable.
TEST_F(TrustCli, AUserWithoutRightsToTheMachineFolderRepairsOnlyTheBrowsers) {
    if (std::string why = nobodyCannotReachHome(); !why.empty()) GTEST_SKIP() << why;
    RootCa root = makeRootCa();
    writeCredential({root.der});
    firefoxProfile();
    std::string machine = home() + "/machine";
    fs::create_directories(machine);
    bool asNobody = geteuid() == 0;
    // As root, the program runs as nobody. Ownership of home, user/ and .mozilla moves to 65534,
    // but machine/ keeps root as owner.
    if (asNobody) {
        // The user's files are nobody's, the machine folder stays root's.
        ASSERT_EQ(system(("chmod -R go+rX '" + home() + "' && chown -R 65534:65534 '" + home() + "/user' '" +
                          home() + "/.mozilla' && chown 65534:65534 '" + home() + "'")
                             .c_str()),
                  0);
    } else {
        // Without root, removing write permission from machine/ stands in for the missing rights.
        ASSERT_EQ(chmod(machine.c_str(), 0555), 0);
    }
    Ran repair = runCorvina({"--trust-repair"}, asNobody);
    // Write permission is restored right after the run, whatever the expectations below find.
    if (!asNobody) chmod(machine.c_str(), 0755);
    // Exit 1 reports a partial repair: the root chain is refused, yet the Firefox preference and
    // the NSS databases are still fixed.
    EXPECT_EQ(repair.code, 1) << repair.out;
    EXPECT_NE(repair.out.find("Root chain: FORBIDDEN"), std::string::npos) << repair.out;
    EXPECT_NE(repair.out.find("p.default: preference line appended"), std::string::npos) << repair.out;
    EXPECT_NE(repair.out.find("NSS certificate databases): trusted"), std::string::npos) << repair.out;
}

}  // namespace
