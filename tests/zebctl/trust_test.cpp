// The browsers' trust in the server: the tag readers, the root chain in the
// machine root store, and the Firefox preference and NSS databases of a
// fake home, checked with the real certutil.
#include "zebctl_nssdb.h"
#include "zebctl_trust.h"

#include "plat_paths.h"
#include "plat_registry.h"

#include "sealdesk_trust.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using namespace sealdesk_test;

namespace {

const std::string kPref = TII_FIREFOX_PREF_LINE;
const char kRootCerts[] = "SOFTWARE\\Microsoft\\SystemCertificates\\ROOT\\Certificates";

struct Free {
    void operator()(char *p) const { free(p); }
};

// ---- tags ------------------------------------------------------------------

TEST(TrustXml, GetTextAndGetInt) {
    struct Case {
        const char *text;
        const char *name;
        int len;              // TiiXmlGetText
        const char *content;  // when len >= 0
        int value;            // TiiXmlGetInt
    };
    const Case cases[] = {
        {"<certChainCount>1</certChainCount><certChain0>QUJD</certChain0>", "certChain0", 4, "QUJD", 0},
        {"<certChainCount>12</certChainCount>", "certChainCount", 2, "12", 12},
        {"<n> -7x</n>", "n", 4, " -7x", -7},             // read as atoi reads
        {"<n></n>", "n", -1, nullptr, -1},                // empty: no content
        {"<n>1</n><n>2</n>", "n", 1, "1", 1},             // the first element
        {"<n><n>3</n>", "n", 4, "<n>3", 0},               // first opening, first closing
        {"<nn>5</nn><n>6</n>", "n", 1, "6", 6},           // "<nn>" is another element
        {"</n>x<n>", "n", -1, nullptr, -1},               // closing before the content
        {"<n>", "n", -1, nullptr, -1},
        {"<n>1</n", "n", -1, nullptr, -1},
        {"no tags at all", "n", -1, nullptr, -1},
        {"<n>99999999999</n>", "n", 11, "99999999999", INT_MAX},  // clamped, not undefined
        {"<n>-99999999999</n>", "n", 12, "-99999999999", INT_MIN},
    };
    for (const auto &c : cases) {
        char *out = reinterpret_cast<char *>(1);
        int len = TiiXmlGetText(c.text, c.name, &out);
        std::unique_ptr<char, Free> hold(len >= 0 ? out : nullptr);
        EXPECT_EQ(len, c.len) << c.text;
        if (c.len >= 0 && len >= 0) {
            EXPECT_EQ(std::string(out), c.content) << c.text;
        }
        if (len < 0) {
            EXPECT_EQ(out, nullptr) << c.text;
        }
        EXPECT_EQ(TiiXmlGetInt(c.text, c.name), c.value) << c.text;
    }
    char *out = nullptr;
    EXPECT_EQ(TiiXmlGetText(nullptr, "n", &out), -1);
    EXPECT_EQ(TiiXmlGetText("<n>1</n>", nullptr, &out), -1);
    EXPECT_EQ(TiiXmlGetText("<n>1</n>", "n", nullptr), -1);
    EXPECT_EQ(TiiXmlGetInt(nullptr, "n"), -1);
}

// ---- the tool runner -------------------------------------------------------------

TEST(TrustRun, RunsProgramsWithoutShellTerminalOrEndlessWait) {
    TempDir dir;
    std::string marker = dir.str() + "/marker";
    struct Case {
        std::vector<std::string> argv;
        int rc;
        std::string output;
    };
    const Case cases[] = {
        {{"sh", "-c", "echo out; echo err >&2; exit 3"}, 3, "out\nerr\n"},
        // Arguments reach the program as they are: nothing interprets them.
        {{"printf", "%s", "a; touch '" + marker + "' $(touch '" + marker + "')"}, 0,
         "a; touch '" + marker + "' $(touch '" + marker + "')"},
        {{"cat"}, 0, ""},                                   // input is /dev/null: no wait
        {{"sh", "-c", "true </dev/tty || exit 9"}, 9, ""},   // no terminal to prompt on
        {{"no-such-program-sealdesk"}, -1, ""},
        {{dir.str()}, -1, ""},                               // a folder is not a program
    };
    for (const auto &c : cases) {
        std::string out;
        int rc = TiiRunProgram(c.argv, &out, 10000);
        EXPECT_EQ(rc, c.rc) << c.argv[0] << " " << out;
        if (c.rc != 9) {  // 9: the shell's message varies
            EXPECT_EQ(out, c.output) << c.argv[0];
        }
    }
    EXPECT_FALSE(fs::exists(marker));
    EXPECT_EQ(TiiRunProgram({}, nullptr, 1000), -1);

    // A program that does not end is killed at the time bound.
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(TiiRunProgram({"sleep", "30"}, nullptr, 300), -2);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));

    // Much output: the first part is kept and the program is not blocked.
    std::string out;
    EXPECT_EQ(TiiRunProgram({"head", "-c", "1000000", "/dev/zero"}, &out, 10000), 0);
    EXPECT_EQ(out.size(), static_cast<size_t>(TII_RUN_OUTPUT_MAX));
}

// ---- fixture ---------------------------------------------------------------

class Trust : public HomeTest {
protected:
    Trust() : HomeTest(kOtherAccounts) {}
    void SetUp() override {
        HomeTest::SetUp();
        unsetenv("TMPDIR");
        unsetenv("XDG_DATA_HOME");
        root_ = makeRootCa();
    }

    std::string firefox() const { return home() + "/.mozilla/firefox"; }
    // Chromium's current database; the legacy one is ~/.pki/nssdb.
    std::string nssdb() const { return home() + "/.local/share/pki/nssdb"; }

    // A profile folder; prefs.js with `prefs` unless null.
    std::string profile(const std::string &name, const char *prefs, const std::string &base = "") {
        std::string dir = (base.empty() ? firefox() : base) + "/" + name;
        fs::create_directories(dir);
        if (prefs) writeFile(dir + "/prefs.js", prefs);
        return dir;
    }

    static int prefCount(const std::string &profileDir) {
        std::string text = readFile(profileDir + "/prefs.js");
        int n = 0;
        for (size_t pos = text.find(kPref); pos != std::string::npos; pos = text.find(kPref, pos + 1)) n++;
        return n;
    }

    // The root's nickname: the program's name and the start of its thumbprint.
    std::string nick() const { return "sealdesk local root " + thumbprint(root_.der).substr(0, 8); }

    // The database lists the root under that nickname, trusted to issue
    // server certificates.
    bool dbTrusts(const std::string &dir) const { return listedTrust(certutilList(dir), nick()) == "C,,"; }

    void credential() { writeCredential({root_.der}); }

    std::vector<std::string> machineRootKeys() {
        std::vector<std::string> keys;
        plat::reg::listSubkeys(plat::reg::LocalMachine, kRootCerts, &keys);
        return keys;
    }

    // As root, lets everyone read the test's tree (for unprivileged()).
    void openTree() {
        if (geteuid() == 0) {
            ASSERT_EQ(system(("chmod -R go+rX '" + home() + "'").c_str()), 0);
        }
    }

    // Runs fn as a user without rights to the files the test made: as
    // itself when not root (the test takes the rights away with chmod),
    // else as "nobody" in a child process (the test skips first when
    // nobodyCannotReachHome() says why it cannot; call openTree() first).
    // Returns fn's result.
    int unprivileged(const std::function<int()> &fn) {
        if (geteuid() != 0) return fn();
        int fds[2];
        if (pipe(fds) != 0) return INT_MIN;
        pid_t pid = fork();
        if (pid == 0) {
            close(fds[0]);
            if (!becomeNobody()) _exit(3);
            int r = fn();
            if (write(fds[1], &r, sizeof r) != sizeof r) _exit(5);
            _exit(0);
        }
        close(fds[1]);
        int r = INT_MIN;
        ssize_t n = read(fds[0], &r, sizeof r);
        close(fds[0]);
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child acting as nobody failed";
        EXPECT_EQ(n, static_cast<ssize_t>(sizeof r));
        return r;
    }

    RootCa root_;
};

// ---- row 1: the machine root store --------------------------------------------

TEST_F(Trust, RootChainInstallFillsTheMachineStoreTheCheckReads) {
    RootCa second = makeRootCa("second CA");
    writeCredential({root_.der, second.der});
    EXPECT_EQ(TiiRootChainCheck(), TII_CHAIN_MISSING);

    EXPECT_EQ(TiiRootChainInstall(), TII_CHAIN_OK);
    EXPECT_EQ(TiiRootChainCheck(), TII_CHAIN_OK);
    // Named by upper-case thumbprints, as the store names its keys; the
    // identity's lower-case ones find them.
    std::vector<std::string> keys = machineRootKeys();
    std::vector<std::string> expect{thumbprint(root_.der), thumbprint(second.der)};
    for (auto &e : expect)
        for (auto &ch : e) ch = static_cast<char>(toupper(ch));
    std::sort(expect.begin(), expect.end());
    EXPECT_EQ(keys, expect);
    EXPECT_EQ(TiiRootChainInstall(), TII_CHAIN_OK);  // already there: still added
    EXPECT_EQ(machineRootKeys().size(), 2u);

    // Every thumbprint of the identity is required.
    ASSERT_EQ(plat::reg::deleteKey(plat::reg::LocalMachine, std::string(kRootCerts) + "\\" + expect[1]), 0);
    EXPECT_EQ(TiiRootChainCheck(), TII_CHAIN_MISSING);
}

TEST_F(Trust, RootChainInstallRefusesUnusableChainText) {
    std::string good = base64(root_.der);
    std::string big = base64(Der(5000, 0x30));
    struct Case {
        const char *what;
        std::string text;
        size_t stored;  // certificates in the store afterwards
    };
    const Case cases[] = {
        {"empty file", "", 0},
        {"no count", "<certChain0>" + good + "</certChain0>", 0},
        {"count 0", "<certChainCount>0</certChainCount><certChain0>" + good + "</certChain0>", 0},
        {"count not a number", "<certChainCount>one</certChainCount><certChain0>" + good + "</certChain0>", 0},
        {"element missing", "<certChainCount>1</certChainCount><certChain1>" + good + "</certChain1>", 0},
        {"element empty", "<certChainCount>1</certChainCount><certChain0></certChain0>", 0},
        {"not base64", "<certChainCount>1</certChainCount><certChain0>!!!!</certChain0>", 0},
        {"cut base64", "<certChainCount>1</certChainCount><certChain0>" + good.substr(1) + "</certChain0>", 0},
        {"not a certificate", "<certChainCount>1</certChainCount><certChain0>MAMCAQE=</certChain0>", 0},
        {"over 4096 bytes", "<certChainCount>1</certChainCount><certChain0>" + big + "</certChain0>", 0},
        // The certificates before the bad element stay added.
        {"second missing", "<certChainCount>2</certChainCount><certChain0>" + good + "</certChain0>", 1},
    };
    fs::create_directories(credentialDir());
    for (const auto &c : cases) {
        plat::reg::deleteKey(plat::reg::LocalMachine, kRootCerts);
        writeFile(credentialDir() / "root-chain.txt", c.text);
        EXPECT_EQ(TiiRootChainInstall(), TII_CHAIN_MISSING) << c.what;
        EXPECT_EQ(machineRootKeys().size(), c.stored) << c.what;
    }
    fs::remove(credentialDir() / "root-chain.txt");
    EXPECT_EQ(TiiRootChainInstall(), TII_CHAIN_MISSING) << "no chain file";
}

TEST_F(Trust, RootChainCheckWantsAWellFormedIdentity) {
    credential();
    ASSERT_EQ(TiiRootChainInstall(), TII_CHAIN_OK);
    std::string t = thumbprint(root_.der);
    struct Case {
        std::string identity;
        int expect;
    };
    const Case cases[] = {
        {t, TII_CHAIN_OK},
        {t + "\n", TII_CHAIN_OK},  // a final line feed from an editor
        {"", TII_CHAIN_MISSING},
        {t.substr(1), TII_CHAIN_MISSING},
        {t + ":", TII_CHAIN_MISSING},
        {t + ":" + std::string(40, 'g'), TII_CHAIN_MISSING},
        {t + ":" + thumbprint(makeRootCa().der), TII_CHAIN_MISSING},  // the second is not there
        {"..\\..\\" + t.substr(6), TII_CHAIN_MISSING},
    };
    for (const auto &c : cases) {
        writeFile(credentialDir() / "root-chain.id", c.identity);
        EXPECT_EQ(TiiRootChainCheck(), c.expect) << c.identity;
    }
    fs::remove(credentialDir() / "root-chain.id");
    EXPECT_EQ(TiiRootChainCheck(), TII_CHAIN_MISSING);
}

TEST_F(Trust, RootChainWithoutRightsToTheMachineFolderIsAccessDenied) {
    if (std::string why = nobodyCannotReachHome(); !why.empty()) GTEST_SKIP() << why;
    credential();
    ASSERT_TRUE(plat::makeDirs(plat::reg::rootDir(plat::reg::LocalMachine)));
    std::string machine = plat::machineDir();
    std::string registry = plat::reg::rootDir(plat::reg::LocalMachine);

    // Readable, not writable: the check can tell "missing", the install is denied.
    openTree();
    if (geteuid() != 0) {
        ASSERT_EQ(system(("chmod -R a-w '" + machine + "'").c_str()), 0);
    }
    EXPECT_EQ(unprivileged([] { return TiiRootChainInstall(); }), TII_CHAIN_DENIED);
    EXPECT_EQ(unprivileged([] { return TiiRootChainCheck(); }), TII_CHAIN_MISSING);

    // Not even readable: the check is denied too.
    ASSERT_EQ(chmod(registry.c_str(), 0700), 0);
    if (geteuid() != 0) {
        ASSERT_EQ(chmod(registry.c_str(), 0), 0);
    }
    EXPECT_EQ(unprivileged([] { return TiiRootChainCheck(); }), TII_CHAIN_DENIED);
    EXPECT_EQ(unprivileged([] { return TiiRootChainInstall(); }), TII_CHAIN_DENIED);
    ASSERT_EQ(system(("chmod -R u+rwX '" + machine + "'").c_str()), 0);

    // With the rights it works, and the check then finds the chain.
    EXPECT_EQ(TiiRootChainInstall(), TII_CHAIN_OK);
    EXPECT_EQ(TiiRootChainCheck(), TII_CHAIN_OK);
}

// ---- row 2: the browsers -----------------------------------------------------------

TEST_F(Trust, NoBrowserIsNotFound) {
    credential();
    EXPECT_EQ(TiiFileConfigCheck(), TII_BROWSERS_NOT_FOUND);
    EXPECT_EQ(TiiFileConfigRepair(), TII_BROWSERS_NOT_FOUND);
    EXPECT_FALSE(fs::exists(home() + "/.pki")) << "nothing is made for a browser that is not there";
    EXPECT_FALSE(fs::exists(home() + "/.local"));

    fs::create_directories(home() + "/.mozilla");
    writeFile(firefox(), "a file, not a folder");
    EXPECT_EQ(TiiFileConfigCheck(), TII_BROWSERS_NOT_FOUND);

    fs::remove(firefox());
    profile("p.default", "");
    std::string saved = home();
    unsetenv("HOME");
    EXPECT_EQ(TiiFileConfigCheck(), TII_BROWSERS_NOT_FOUND);
    EXPECT_EQ(TiiFileConfigRepair(), TII_BROWSERS_NOT_FOUND);
    setenv("HOME", saved.c_str(), 1);
}

TEST_F(Trust, TwoProfilesWithoutAndWithThePreferenceAreBothRepaired) {
    credential();
    std::string a = profile("a.first", "user_pref(\"browser.startup.page\", 3);\n");
    std::string b = profile("b.second", ("user_pref(\"x\", 1);\r\n" + kPref + "\r\n").c_str());
    std::vector<std::string> report;
    EXPECT_EQ(TiiFileConfigCheckReport(&report), TII_BROWSERS_MISSING);
    ASSERT_FALSE(report.empty());
    EXPECT_NE(report[0].find("a.first: preference missing"), std::string::npos) << report[0];

    EXPECT_EQ(TiiFileConfigRepair(), TII_BROWSERS_NOT_FOUND);  // nothing failed
    EXPECT_EQ(prefCount(a), 1);
    EXPECT_EQ(prefCount(b), 2);  // appended even though it was there
    EXPECT_NE(readFile(a + "/prefs.js").find("\n" + kPref + "\n"), std::string::npos);
    for (const auto &db : {nssdb(), a, b}) EXPECT_TRUE(dbTrusts(db)) << db << "\n" << certutilList(db);
    EXPECT_EQ(TiiFileConfigCheck(), TII_BROWSERS_OK);

    EXPECT_EQ(TiiFileConfigRepair(), TII_BROWSERS_NOT_FOUND);
    EXPECT_EQ(prefCount(a), 2);
    std::string listing = certutilList(nssdb());
    EXPECT_EQ(listing.find("sealdesk local root"), listing.rfind("sealdesk local root")) << "added once: " << listing;
}

TEST_F(Trust, TheFirstProfileWithPrefsDecidesThePreference) {
    credential();
    std::string a = profile("A.first", "");
    std::string b = profile("b.second", "");
    ASSERT_EQ(TiiFileConfigRepair(), TII_BROWSERS_NOT_FOUND);  // databases in place
    writeFile(b + "/prefs.js", "user_pref(\"x\", 1);\n");      // the second lacks it: not looked at
    struct Case {
        std::string prefs;
        int expect;
    };
    const Case cases[] = {
        {kPref + "\n", TII_BROWSERS_OK},
        {"user_pref(\"x\", 1);\r\n" + kPref + "\r\n", TII_BROWSERS_OK},  // CR LF line ends
        {kPref, TII_BROWSERS_OK},                                         // no final line feed
        {kPref + " \n", TII_BROWSERS_MISSING},                            // one space more
        {" " + kPref + "\n", TII_BROWSERS_MISSING},
        {"user_pref(\"security.enterprise_roots.enabled\", false);\n", TII_BROWSERS_MISSING},
        {"USER_PREF(\"security.enterprise_roots.enabled\", true);\n", TII_BROWSERS_MISSING},
        {kPref + "\r\r\n", TII_BROWSERS_MISSING},
        {"", TII_BROWSERS_MISSING},
    };
    for (const auto &c : cases) {
        writeFile(a + "/prefs.js", c.prefs);
        EXPECT_EQ(TiiFileConfigCheck(), c.expect) << c.prefs;
    }
}

TEST_F(Trust, AProfileWithoutPrefsIsPassedOver) {
    credential();
    std::string empty = profile("a.empty", nullptr);
    std::string real = profile("b.real", "user_pref(\"x\", 1);\n");
    std::vector<std::string> report;
    EXPECT_EQ(TiiFileConfigCheckReport(&report), TII_BROWSERS_MISSING);
    EXPECT_NE(report.at(0).find("b.real: preference missing"), std::string::npos) << report[0];

    EXPECT_EQ(TiiFileConfigRepair(), TII_BROWSERS_NOT_FOUND);
    EXPECT_TRUE(fs::is_empty(empty)) << "no prefs.js and no database made in a folder that is no profile";
    EXPECT_EQ(prefCount(real), 1);
    EXPECT_TRUE(dbTrusts(real));
    EXPECT_EQ(TiiFileConfigCheck(), TII_BROWSERS_OK);
}

TEST_F(Trust, EveryNssDatabaseOfTheUserIsFound) {
    credential();
    const std::string current = ".local/share/pki/nssdb";
    const std::string snap = "snap/chromium/current";
    const std::string flatpak = ".var/app/org.chromium.Chromium";
    struct Case {
        const char *what;
        std::vector<std::string> makeDirs;  // relative to HOME
        std::string prefsIn;                // a profile folder with prefs.js, or ""
        std::vector<std::string> dbs;       // expected trusting databases after the repair
        std::vector<std::string> absent;    // folders that must not be made
    };
    const Case cases[] = {
        {"snap Firefox only", {}, "snap/firefox/common/.mozilla/firefox/x.default",
         {current, "snap/firefox/common/.mozilla/firefox/x.default"}, {".pki"}},
        {"Flatpak Firefox only", {}, ".var/app/org.mozilla.firefox/.mozilla/firefox/x.default",
         {current, ".var/app/org.mozilla.firefox/.mozilla/firefox/x.default"}, {".pki"}},
        {"Chromium profile folder only", {".config/chromium/Default"}, "", {current}, {".pki"}},
        {"Chrome profile folder only", {".config/google-chrome"}, "", {current}, {".pki"}},
        {"empty current Chromium database folder", {current}, "", {current}, {".pki"}},
        // Chromium reads the legacy folder whenever it exists, even empty.
        {"empty legacy Chromium database folder", {".pki/nssdb"}, "", {".pki/nssdb"}, {".local/share/pki"}},
        {"snap Chromium", {snap}, "", {current, snap + "/" + current}, {".pki", snap + "/.pki"}},
        {"snap Chromium with a legacy database folder", {snap + "/.pki/nssdb"}, "", {current, snap + "/.pki/nssdb"},
         {".pki", snap + "/.local"}},
        {"Flatpak Chromium", {flatpak + "/config/chromium"}, "", {current, flatpak + "/data/pki/nssdb"},
         {".pki", flatpak + "/.pki"}},
        {"Flatpak Chromium with a legacy database folder", {flatpak + "/.pki/nssdb"}, "",
         {current, flatpak + "/.pki/nssdb"}, {".pki", flatpak + "/data"}},
    };
    for (const auto &c : cases) {
        for (const char *d : {".pki", ".local", ".config", "snap", ".mozilla", ".var"}) fs::remove_all(home() + "/" + d);
        for (const auto &d : c.makeDirs) fs::create_directories(home() + "/" + d);
        if (!c.prefsIn.empty()) {
            fs::create_directories(home() + "/" + c.prefsIn);
            writeFile(home() + "/" + c.prefsIn + "/prefs.js", "");
        }
        std::vector<std::string> report;
        EXPECT_EQ(TiiFileConfigCheckReport(&report), TII_BROWSERS_MISSING) << c.what;
        EXPECT_EQ(TiiFileConfigRepair(), TII_BROWSERS_NOT_FOUND) << c.what;
        for (const auto &db : c.dbs) EXPECT_TRUE(dbTrusts(home() + "/" + db)) << c.what << ": " << db;
        for (const auto &d : c.absent) EXPECT_FALSE(fs::exists(home() + "/" + d)) << c.what << ": " << d;
        report.clear();
        EXPECT_EQ(TiiFileConfigCheckReport(&report), TII_BROWSERS_OK) << c.what;
        // The status names every database it checked, and only those.
        std::string all;
        for (const auto &line : report) all += line + "\n";
        for (const auto &db : c.dbs)
            EXPECT_NE(all.find("certificate database " + home() + "/" + db + ": root trusted"), std::string::npos)
                << c.what << "\n" << all;
        size_t listed = 0;
        for (size_t pos = all.find("certificate database "); pos != std::string::npos;
             pos = all.find("certificate database ", pos + 1))
            listed++;
        EXPECT_EQ(listed, c.dbs.size()) << c.what << "\n" << all;
    }
}

// XDG_DATA_HOME moves Chromium's current database; the legacy one stays
// the one read while it exists.
TEST_F(Trust, ChromiumsCurrentDatabaseFollowsXdgDataHome) {
    credential();
    fs::create_directories(home() + "/.config/chromium");
    std::string data = home() + "/elsewhere";
    setenv("XDG_DATA_HOME", data.c_str(), 1);
    EXPECT_EQ(TiiFileConfigRepair(), TII_BROWSERS_NOT_FOUND);
    EXPECT_TRUE(dbTrusts(data + "/pki/nssdb"));
    EXPECT_FALSE(fs::exists(nssdb()));
    EXPECT_FALSE(fs::exists(home() + "/.pki"));

    setenv("XDG_DATA_HOME", "relative/ignored", 1);  // not absolute: ~/.local/share, as the XDG rules say
    EXPECT_EQ(TiiFileConfigRepair(), TII_BROWSERS_NOT_FOUND);
    EXPECT_TRUE(dbTrusts(nssdb()));
    unsetenv("XDG_DATA_HOME");
}

TEST_F(Trust, TheRootItselfMustBeTrustedWhateverItsNickname) {
    credential();
    profile("p.default", kPref.c_str());
    ASSERT_EQ(TiiFileConfigRepair(), TII_BROWSERS_NOT_FOUND);
    ASSERT_EQ(TiiFileConfigCheck(), TII_BROWSERS_OK);

    // A new credential: a new root with the same name. The old one does not count.
    RootCa renewed = makeRootCa();
    writeCredential({renewed.der});
    EXPECT_EQ(TiiFileConfigCheck(), TII_BROWSERS_MISSING);
    EXPECT_EQ(TiiFileConfigRepair(), TII_BROWSERS_NOT_FOUND);
    EXPECT_EQ(TiiFileConfigCheck(), TII_BROWSERS_OK);

    // The root imported by hand under another nickname, without trust: the
    // database keeps that nickname, the repair still makes it trusted.
    RootCa byHand = makeRootCa("imported by hand");
    writeCredential({byHand.der});
    writeFile(home() + "/byhand.pem", toPem(byHand.der));
    ASSERT_EQ(run("certutil -A -d 'sql:" + nssdb() + "' -n 'my import' -t ',,' -i '" + home() + "/byhand.pem'"), 0);
    EXPECT_EQ(TiiFileConfigCheck(), TII_BROWSERS_MISSING);
    EXPECT_EQ(TiiFileConfigRepair(), TII_BROWSERS_NOT_FOUND);
    EXPECT_EQ(TiiFileConfigCheck(), TII_BROWSERS_OK);
    EXPECT_EQ(listedTrust(certutilList(nssdb()), "my import"), "C,,");
}

TEST_F(Trust, TheRepairSaysWhenFirefoxIsRunningWithAProfile) {
    credential();
    std::string running = profile("a.running", "");
    std::string stale = profile("b.stale", "");
    pid_t gone = fork();
    if (gone == 0) _exit(0);
    ASSERT_GT(gone, 0);
    waitpid(gone, nullptr, 0);
    // Firefox's lock: a symbolic link to "<host>:+<pid>"; a crash leaves a stale one.
    ASSERT_EQ(symlink(("127.0.1.1:+" + std::to_string(getpid())).c_str(), (running + "/lock").c_str()), 0);
    ASSERT_EQ(symlink(("127.0.1.1:+" + std::to_string(gone)).c_str(), (stale + "/lock").c_str()), 0);

    std::vector<std::string> report;
    EXPECT_EQ(TiiFileConfigRepairReport(&report), TII_BROWSERS_NOT_FOUND);
    std::string all;
    for (const auto &line : report) all += line + "\n";
    EXPECT_NE(all.find("a.running: Firefox is running with it"), std::string::npos) << all;
    EXPECT_EQ(all.find("b.stale: Firefox is running"), std::string::npos) << all;
    EXPECT_EQ(prefCount(running), 1);  // written all the same: the database part works beside Firefox
    EXPECT_TRUE(dbTrusts(running));
}

TEST_F(Trust, WithoutAUsableChainTheDatabasesCannotBeTrusted) {
    profile("p.default", kPref.c_str());
    std::vector<std::string> report;
    EXPECT_EQ(TiiFileConfigCheckReport(&report), TII_BROWSERS_MISSING);
    EXPECT_EQ(TiiFileConfigRepair(), TII_BROWSERS_NOT_FOUND);  // the preference is written all the same
    EXPECT_EQ(prefCount(firefox() + "/p.default"), 2);
    EXPECT_FALSE(fs::exists(nssdb()));
}

TEST_F(Trust, UnwritablePrefsOrDatabaseIsDenied) {
    if (std::string why = nobodyCannotReachHome(); !why.empty()) GTEST_SKIP() << why;
    credential();
    std::string p = profile("p.default", "");
    ASSERT_EQ(TiiFileConfigRepair(), TII_BROWSERS_NOT_FOUND);
    ASSERT_EQ(TiiFileConfigCheck(), TII_BROWSERS_OK);

    // prefs.js without the line, and not writable.
    writeFile(p + "/prefs.js", "user_pref(\"x\", 1);\n");
    openTree();
    if (geteuid() != 0) {
        ASSERT_EQ(chmod((p + "/prefs.js").c_str(), 0444), 0);
    }
    EXPECT_EQ(unprivileged([] { return TiiFileConfigCheck(); }), TII_BROWSERS_DENIED);
    EXPECT_EQ(unprivileged([] { return TiiFileConfigRepair(); }), TII_BROWSERS_DENIED);
    EXPECT_EQ(prefCount(p), 0);
    ASSERT_EQ(chmod((p + "/prefs.js").c_str(), 0644), 0);
    writeFile(p + "/prefs.js", kPref + "\n");

    // The Chromium database without the root, in a folder that cannot be written.
    fs::remove_all(nssdb());
    fs::create_directories(nssdb());
    ASSERT_EQ(run("certutil -N -d 'sql:" + nssdb() + "' --empty-password"), 0);
    openTree();
    if (geteuid() != 0) {
        ASSERT_EQ(system(("chmod a-w '" + nssdb() + "' '" + nssdb() + "'/*").c_str()), 0);
    }
    EXPECT_EQ(unprivileged([] { return TiiFileConfigCheck(); }), TII_BROWSERS_DENIED);
    EXPECT_EQ(unprivileged([] { return TiiFileConfigRepair(); }), TII_BROWSERS_DENIED);
    EXPECT_EQ(listedTrust(certutilList(nssdb()), nick()), "");

    // Something else that can be repaired outweighs it: the repair is worth running.
    std::string q = profile("q.other", "");
    if (geteuid() == 0) {
        ASSERT_EQ(system(("chown -R 65534:65534 '" + q + "'").c_str()), 0);
    }
    openTree();
    EXPECT_EQ(unprivileged([] { return TiiFileConfigCheck(); }), TII_BROWSERS_MISSING);
    ASSERT_EQ(system(("chmod -R u+w '" + home() + "'").c_str()), 0);
    EXPECT_EQ(TiiFileConfigRepair(), TII_BROWSERS_NOT_FOUND);
    EXPECT_EQ(TiiFileConfigCheck(), TII_BROWSERS_OK);
}

TEST_F(Trust, RootLeavesAnotherUsersHomeAlone) {
    if (geteuid() != 0) GTEST_SKIP() << "only root can act on another user's home";
    credential();
    std::string p = profile("p.default", "");
    ASSERT_EQ(chown(home().c_str(), 65534, 65534), 0);
    std::vector<std::string> report;
    EXPECT_EQ(TiiFileConfigRepairReport(&report), TII_BROWSERS_DENIED);
    EXPECT_EQ(prefCount(p), 0);
    EXPECT_FALSE(fs::exists(nssdb()));
    EXPECT_FALSE(fs::exists(home() + "/.pki"));
    EXPECT_FALSE(fs::exists(p + "/cert9.db"));
}

// A process that keeps the database open, as a running browser does.
class NssHolder {
public:
    NssHolder(const std::string &db, const std::string &certFile) {
        int in[2], out[2];
        if (pipe(in) != 0 || pipe(out) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            close(in[1]);
            close(out[0]);
            std::string bin = binDir() + "/nss_hold";
            execl(bin.c_str(), bin.c_str(), db.c_str(), certFile.c_str(), static_cast<char *>(nullptr));
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        toChild_ = in[1];
        fromChild_ = fdopen(out[0], "r");
    }
    ~NssHolder() {
        if (toChild_ >= 0) close(toChild_);
        if (fromChild_) fclose(fromChild_);
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    std::string line() {
        char buf[64];
        if (!fromChild_ || !fgets(buf, sizeof buf, fromChild_)) return "(none)";
        std::string s = buf;
        if (!s.empty() && s.back() == '\n') s.pop_back();
        return s;
    }
    std::string ask() {
        if (write(toChild_, "?\n", 2) != 2) return "(none)";
        return line();
    }

private:
    pid_t pid_ = -1;
    int toChild_ = -1;
    FILE *fromChild_ = nullptr;
};

TEST_F(Trust, ADatabaseHeldOpenByARunningBrowserIsRepairedBesideIt) {
    if (!fs::exists(binDir() + "/nss_hold")) GTEST_SKIP() << "nss_hold not built (NSS development files missing)";
    credential();
    std::string p = profile("p.default", kPref.c_str());
    ASSERT_EQ(run("certutil -N -d 'sql:" + p + "' --empty-password"), 0);
    writeFile(home() + "/root.der", std::string(root_.der.begin(), root_.der.end()));

    NssHolder browser(p, home() + "/root.der");
    ASSERT_EQ(browser.line(), "ready");
    EXPECT_EQ(browser.ask(), "absent");
    EXPECT_EQ(TiiFileConfigCheck(), TII_BROWSERS_MISSING);
    EXPECT_EQ(TiiFileConfigRepair(), TII_BROWSERS_NOT_FOUND);
    EXPECT_EQ(TiiFileConfigCheck(), TII_BROWSERS_OK);
    EXPECT_TRUE(dbTrusts(p));
    // The open handle sees the new root at once.
    EXPECT_EQ(browser.ask(), "trusted");
}

}  // namespace
