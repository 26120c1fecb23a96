// Site permissions: which origins are sites, how the Origin header is
// found, and every way a request from a site is decided (the user's
// answers, what is remembered where and for how long, the administrator's
// lists), through the dispatcher as the server runs it.
#include "sealdesk_test.h"
#include "sealdesk_urlb64.h"

#include "plat_registry.h"
#include "tcore_datanode.h"
#include "tcore_kvlist.h"
#include "tcore_list.h"
#include "zeb_acx_log.h"
#include "zeb_acx_ui.h"
#include "zebctl_answer.h"
#include "zebctl_dispatch.h"
#include "zebctl_errors.h"
#include "zebctl_request.h"
#include "zebctl_session.h"
#include "zebctl_site.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace reg = plat::reg;
using sealdesk_test::urlB64;

// Permission bits that a site question carries in `what`; methods needing both are expected with
// kCerts | kFiles, and the remembered value for a site is compared against the same masks.
const unsigned kCerts = ZEB_ACX_UI_SITE_CERTS;
const unsigned kFiles = ZEB_ACX_UI_SITE_FILES;

// Only lowercase "null" is opaque ("NULL" is malformed). A default port is dropped only for its
// own scheme (443 stays on http), leading zeros in a port go, and a port of 0 or above 65535, a
// path, user info, a joined header, control or non-ASCII bytes and an overlong value all make it
// malformed.
TEST(SiteNormalize, OriginsAndWhatIsNotOne) {
    struct Case {
        std::string origin;
        int kind;
        std::string site;
    } cases[] = {
        {"https://shop.example", TII_SITE_NAMED, "https://shop.example"},
        {"HTTPS://Shop.EXAMPLE", TII_SITE_NAMED, "https://shop.example"},
        {"https://shop.example:443", TII_SITE_NAMED, "https://shop.example"},  // the default port
        {"http://shop.example:80", TII_SITE_NAMED, "http://shop.example"},
        {"http://shop.example:443", TII_SITE_NAMED, "http://shop.example:443"},  // not http's default
        {"https://shop.example:08443", TII_SITE_NAMED, "https://shop.example:8443"},
        {"http://127.0.0.1:8080", TII_SITE_NAMED, "http://127.0.0.1:8080"},
        {"http://[::1]:3000", TII_SITE_NAMED, "http://[::1]:3000"},
        {"chrome-extension://abcdefgh", TII_SITE_NAMED, "chrome-extension://abcdefgh"},
        {"null", TII_SITE_OPAQUE, "null"},
        {"NULL", TII_SITE_MALFORMED, ""},
        {"", TII_SITE_MALFORMED, ""},
        {"https://", TII_SITE_MALFORMED, ""},
        {"shop.example", TII_SITE_MALFORMED, ""},
        {"https://shop.example/", TII_SITE_MALFORMED, ""},
        {"https://shop.example/path", TII_SITE_MALFORMED, ""},
        {"https://shop.example:", TII_SITE_MALFORMED, ""},
        {"https://shop.example:0", TII_SITE_MALFORMED, ""},
        {"https://shop.example:65536", TII_SITE_MALFORMED, ""},
        {"https://shop.example:123456", TII_SITE_MALFORMED, ""},
        {"https://user@shop.example", TII_SITE_MALFORMED, ""},
        {"https://shop.example, https://evil.example", TII_SITE_MALFORMED, ""},  // two headers joined
        {"https://shop example", TII_SITE_MALFORMED, ""},
        {"https://shop.example\r\nX-A: b", TII_SITE_MALFORMED, ""},
        {std::string("https://shop.example\0.evil", 26), TII_SITE_MALFORMED, ""},
        {"https://[::1", TII_SITE_MALFORMED, ""},
        {"https://[]", TII_SITE_MALFORMED, ""},
        {"https://sh\xC3\xB6p.example", TII_SITE_MALFORMED, ""},  // browsers send the punycode form
        {"1https://shop.example", TII_SITE_MALFORMED, ""},
        {"https://" + std::string(TII_SITE_MAX_ORIGIN, 'a'), TII_SITE_MALFORMED, ""},
    };
    for (const Case &c : cases) {
        // Starts non-empty so the check proves the output is written on every kind, set to "" for
        // malformed ones.
        std::string site = "stale";
        // Failure messages go through TiiSiteDisplay so cases holding CR, LF, NUL or raw high
        // bytes print as one readable line.
        EXPECT_EQ(TiiSiteNormalize(c.origin, &site), c.kind) << TiiSiteDisplay(c.origin);
        EXPECT_EQ(site, c.site) << TiiSiteDisplay(c.origin);
    }
    std::string longest = "https://" + std::string(TII_SITE_MAX_ORIGIN - 8, 'a'), site;
    EXPECT_EQ(TiiSiteNormalize(longest, &site), TII_SITE_NAMED);
}

// Control, NUL and high bytes become uppercase \xHH, a backslash is doubled and a quote or
// printable text such as "[2J" after the escaped ESC is kept as it is.
TEST(SiteDisplay, AnyBytesBecomeOneSafeLine) {
    EXPECT_EQ(TiiSiteDisplay("https://shop.example"), "https://shop.example");
    EXPECT_EQ(TiiSiteDisplay(std::string("a\r\n\0\x1b[2J\\\"\xff", 11)), "a\\x0D\\x0A\\x00\\x1B[2J\\\\\"\\xFF");
    // Not an origin: shortened in the middle, its end kept.
    std::string shown = TiiSiteDisplay(std::string(100000, 'x') + "END");
    // 100003 bytes are shown as 200 characters: the first 98, "...", then the last 99 (96 x's and
    // "END").
    EXPECT_EQ(shown, std::string(98, 'x') + "..." + std::string(96, 'x') + "END");
    // An escape that would cross the limit is left out whole.
    shown = TiiSiteDisplay(std::string(199, 'x') + "\x01yz");
    // The raw text is 202 bytes and escaped would be 205 characters, so it is shortened; the
    // 99-character tail is 93 x's plus the six characters of "\x01yz".
    EXPECT_EQ(shown, std::string(98, 'x') + "..." + std::string(93, 'x') + "\\x01yz");
    // 196 x's and one four-character escape make exactly 200 characters, which fit and are shown
    // without "...".
    EXPECT_EQ(TiiSiteDisplay(std::string(196, 'x') + "\x01"), std::string(196, 'x') + "\\x01");
}

// A look-alike host puts the name it imitates first: what is shown keeps
// the registrable domain and the port whole and cuts the labels before it.
TEST(SiteDisplay, ALongHostKeepsItsRegistrableDomain) {
    // For each origin the display must stay within 200 characters, begin with `start`, end with
    // `end` and contain the "..." of a cut.
    struct Case {
        std::string origin, start, end;
    };
    // 300 bytes of padding force every host here past the 200-character display limit.
    const std::string pad(300, 'x');
    const Case cases[] = {
        {"https://www.bank-of-example.com.secure-signing-portal." + pad + ".evil.example",
         "https://www.bank-of-example.com.secure-sign", "xxx.evil.example"},
        {"https://a." + pad + ".shop.example.co.uk:8443", "https://a.xxx", "xxx.shop.example.co.uk:8443"},
        {"http://" + std::string(150, 'x') + "." + std::string(150, 'x') + ".localhost", "http://xxx", "xxx.localhost"},
        // A label too long to leave room: the end of the text still shows.
        {"https://a." + std::string(400, 'y') + ".example", "https://a.yyy", "yyy.example"},
    };
    // The start and end are only prefixes and suffixes, so the test does not pin how many padding
    // characters survive on each side of the cut.
    for (const Case &c : cases) {
        std::string shown = TiiSiteDisplay(c.origin);
        EXPECT_LE(shown.size(), 200u) << shown;
        EXPECT_TRUE(shown.starts_with(c.start)) << shown;
        EXPECT_TRUE(shown.ends_with(c.end)) << shown;
        EXPECT_NE(shown.find("..."), std::string::npos) << shown;
    }

    struct Domain {
        std::string origin, domain;
    };
    // The domain is lowercased and loses its port; multi-label suffixes such as co.uk and
    // github.io keep one label before them, localhost and IP literals stand alone, and opaque or
    // malformed origins give an empty string.
    const Domain domains[] = {
        {"https://a.b.evil.example:8443", "evil.example"},
        {"https://WWW.Example.CO.UK", "example.co.uk"},
        {"https://user.github.io", "user.github.io"},
        {"http://localhost:8080", "localhost"},
        {"http://127.0.0.1", "127.0.0.1"},
        {"https://[::1]:8000", "[::1]"},
        {"null", ""},
        {"not an origin", ""},
    };
    for (const Domain &d : domains) EXPECT_EQ(TiiSiteRegistrableDomain(d.origin), d.domain) << d.origin;
}

// The head of `request` as the request reader parses it.
TiiRequestHead headOf(const std::string &request) {
    // The whole raw request is fed in one call; the head is `complete` only once the blank line
    // ending the headers has been seen.
    TiiRequestHead h;
    TiiRequestHeadFeed(&h, request.data(), static_cast<int>(request.size()));
    return h;
}

// The raw request with these header lines and a small body: its Origin,
// *rc 1 when it has one.
std::string originOf(const std::string &headers, int *rc) {
    // The extra CRLF ends the header block, and the body carries its own "Origin: ..." text so a
    // case can show the reader never searches past the headers.
    TiiRequestHead h = headOf("POST / HTTP/1.1\r\n" + headers + "\r\nmethod=Tii_Sign&Origin: https://body.example&");
    *rc = h.hasOrigin;
    return h.origin;
}

// The header name matches in any case and exactly, spaces and tabs around the value are trimmed,
// and repeated Origin headers are joined with ", ", which normalising then rejects as malformed.
TEST(RequestOrigin, FoundAmongTheHeadersOnly) {
    struct Case {
        std::string headers;
        int rc;
        std::string origin;
    } cases[] = {
        {"Host: x\r\nOrigin: https://shop.example\r\n", 1, "https://shop.example"},
        {"origin:https://shop.example\r\n", 1, "https://shop.example"},
        {"ORIGIN: \t https://shop.example \t\r\n", 1, "https://shop.example"},
        {"Origin: null\r\n", 1, "null"},
        {"Origin:\r\n", 1, ""},
        {"Origin: https://a.example\r\nOrigin: https://b.example\r\n", 1, "https://a.example, https://b.example"},
        {"Host: x\r\n", 0, ""},  // the Origin in the body does not count
        {"X-Origin: https://shop.example\r\nOrigins: https://shop.example\r\n", 0, ""},
        {"Origin : https://shop.example\r\n", 0, ""},  // no blank before the colon
        {"", 0, ""},
    };
    for (const Case &c : cases) {
        // Preset to a value neither 0 nor 1 so a run that never writes *rc fails the check.
        int rc = -99;
        EXPECT_EQ(originOf(c.headers, &rc), c.origin) << c.headers;
        EXPECT_EQ(rc, c.rc) << c.headers;
    }
    // No end of the headers yet: not a request to answer.
    EXPECT_EQ(headOf("POST / HTTP/1.1\r\nOrigin: https://shop.example\r\n").complete, 0);
}

// Answers site questions as the test says and records them.
class SiteUi : public zeb_acx_ui {
public:
    // Each site question pops the front answer; when the list is empty the question counts as
    // cancelled.
    std::vector<int> answers;  // taken in order; none left: cancelled
    std::vector<std::string> asked;
    std::vector<unsigned> whats;
    std::vector<bool> mayRemember;

protected:
    // Every other prompt cancels, so a method that unexpectedly asks for a certificate, PIN or
    // file fails instead of waiting on input.
    int askCertificate(const std::vector<std::string> &) override { return ZEB_ACX_UI_CANCELLED; }
    int askPin(int, char *) override { return ZEB_ACX_UI_CANCELLED; }
    void tellLocked() override {}
    int askFile(std::string &, const std::string &) override { return ZEB_ACX_UI_CANCELLED; }
    void tell(const char *) override {}
    // Records the site as passed to the prompt, the permission mask asked for and whether
    // remembering was offered, in call order.
    int askSiteConsent(const std::string &site, unsigned what, bool remember) override {
        asked.push_back(site);
        whats.push_back(what);
        mayRemember.push_back(remember);
        if (answers.empty()) return ZEB_ACX_UI_CANCELLED;
        int a = answers.front();
        answers.erase(answers.begin());
        return a;
    }
};

// Each test gets a fresh session wired to the recording UI and a three-byte file for the hashing
// method to read.
class Sites : public sealdesk_test::HomeTest {
protected:
    void SetUp() override {
        HomeTest::SetUp();
        newSession();
        file_ = home() + "/data.txt";
        sealdesk_test::writeFile(file_, "abc");
    }
    void TearDown() override {
        // The log is closed here because one test opens it; the request fields and answer node are
        // released before the session and the home directory go.
        zeb_acx_log_close();
        tcore_kvlist_clear(fields_);
        tcore_list_free(fields_);
        tcore_datanode_free(json_);
        session_.reset();
        HomeTest::TearDown();
    }
    // A session as a new server process has: nothing denied yet.
    void newSession() {
        // A new session drops denials kept in memory, standing for a restarted process, while
        // answers remembered for always still apply.
        session_ = std::make_unique<TiiSession>();
        session_->setUi(ui_);
    }
    // Answers a request from `origin` (none when empty) as the server does.
    std::string call(const std::string &body, const std::string &origin) {
        std::string request = "POST / HTTP/1.1\r\n";
        if (!origin.empty()) request += "Origin: " + origin + "\r\n";
        request += "\r\n" + body;
        tcore_datanode *req = tcore_datanode_new();
        tcore_datanode_append(req, request.data(), static_cast<int>(request.size()));
        TiiRequestHead head = headOf(request);
        // Each body used here must parse without error, else the answer checked below would not
        // come from the dispatcher.
        EXPECT_EQ(ParseReqContent_Ex(req, head, fields_), 0);
        if (head.hasOrigin) session_->setOrigin(head.origin);
        TiiBuildAnswerBody(*session_, json_, fields_, 0);
        int len = tcore_datanode_length(json_);
        std::string out(static_cast<size_t>(len), '\0');
        tcore_datanode_copyOut(json_, out.data(), len);
        TiiConnectionCleanup(*session_, json_, nullptr, fields_);
        tcore_datanode_free(req);
        return out;
    }
    // A method that reads a file: its answer tells whether it ran.
    std::string hashFile(const std::string &origin) {
        // The path goes url-safe base64 encoded, and this method needs only the files permission.
        return call("method=Tii_CreatHashEx&filePath=" + urlB64(file_) + "&algType=SHA256&", origin);
    }
    // Writes a text value under the administrator's key in the local machine hive; a failed write
    // stops the test.
    static void admin(const char *name, const std::string &list) {
        ASSERT_EQ(reg::setValue(reg::LocalMachine, TII_SITE_ADMIN_KEY, reg::Value::text(name, list)), 0);
    }

    SiteUi ui_;
    std::unique_ptr<TiiSession> session_;
    std::string file_;
    // The list frees each item it holds with free when cleared.
    tcore_list *fields_ = tcore_list_new(free);
    tcore_datanode *json_ = tcore_datanode_new();
};

// The whole answer body of a refused request; GetLastError later reports the same code.
const char kRefused[] = R"({"err":"-4010"})";
const char kShop[] = "https://shop.example";

// Only a hash method that actually ran puts "hashData" in its answer.
bool ran(const std::string &answer) { return answer.find("\"hashData\"") != std::string::npos; }

TEST_F(Sites, RequestsWithoutAnOriginAreServedAsBefore) {
    EXPECT_TRUE(ran(hashFile("")));
    EXPECT_TRUE(ui_.asked.empty());
    // With no origin in the session the check passes at once, even for both permissions, without
    // asking.
    EXPECT_EQ(TiiSiteConsent(*session_, kCerts | kFiles, "Tii_FileSign"), 0) << "no origin in the session";
}

TEST_F(Sites, KeylessMethodsNeverAsk) {
    // None of these touches a key or a file, so a request from a site runs them without any
    // question.
    for (const char *body : {"method=Tii_GetVersion&", "method=Tii_GetUUID&", "method=Tii_ListCSP&",
                             "method=Tii_CreateHashData&oriData=YWJj&", "method=Tii_GetLastError&",
                             "method=Tii_GetCertSubject&certData=AAAA&", "method=Tii_Verify&oriData=YWJj&"}) {
        call(body, kShop);
    }
    EXPECT_TRUE(ui_.asked.empty());
}

TEST_F(Sites, EveryMethodThatUsesAKeyOrAFileNeedsPermission) {
    // The permission each method needs; every other method needs none.
    struct Need {
        const char *method;
        unsigned what;
    } needs[] = {
        {"Tii_SelectCertByDn", kCerts}, {"Tii_SelectCertBySn", kCerts}, {"Tii_SelectCertByRdn", kCerts},
        {"Tii_SelectCertByCspProvider", kCerts}, {"Tii_Sign", kCerts}, {"Tii_P7_Sign", kCerts},
        {"Tii_Sign_Hash", kCerts}, {"Tii_P7_Sign_Hash", kCerts}, {"Tii_CreatHash", kFiles},
        {"Tii_CreatHashEx", kFiles}, {"Tii_FileSign", kCerts | kFiles}, {"Tii_FileHashSign", kCerts | kFiles},
        {"Tii_FileHashSignEx", kCerts | kFiles}, {"Tii_P7_FileSign", kCerts | kFiles},
        {"Tii_P7_FileHashSign", kCerts | kFiles}, {"Tii_P7_FileHashSignEx", kCerts | kFiles},
        {"Tii_GetFilePath", kFiles},
    };
    // Walks every row of the dispatcher's method table, so a method added without an entry in
    // `needs` is expected to ask nothing.
    for (const TiiMethodRow &row : g_tiiMethods) {
        unsigned want = 0;
        for (const Need &n : needs)
            if (std::string(n.method) == row.name) want = n.what;
        ui_.asked.clear();
        ui_.whats.clear();
        // Sent with no parameters and no answers queued, the exact refused answer shows consent is
        // checked before arguments are.
        std::string answer = call(std::string("method=") + row.name + "&", kShop);
        if (!want) {
            EXPECT_TRUE(ui_.asked.empty()) << row.name;
            continue;
        }
        EXPECT_EQ(answer, kRefused) << row.name << ": the question was cancelled";
        ASSERT_EQ(ui_.whats.size(), 1u) << row.name;
        EXPECT_EQ(ui_.whats[0], want) << row.name;
        // A refusal also sets the session's last error, which GetLastError reports.
        EXPECT_EQ(session_->lastError(), TII_ERR_SITE_REFUSED) << row.name;
    }
}

TEST_F(Sites, DenyHoldsWhileTheProcessRunsAndIsNotRemembered) {
    ui_.answers = {ZEB_ACX_UI_SITE_DENY};
    EXPECT_EQ(hashFile(kShop), kRefused);
    EXPECT_EQ(hashFile(kShop), kRefused);
    // The denial is held in the session, so the second request is refused without a question.
    EXPECT_EQ(ui_.asked.size(), 1u) << "denied earlier: not asked again";
    EXPECT_TRUE(TiiSitesRemembered().empty());
    // The refused request left its code as errCode while GetLastError itself reports err 0.
    EXPECT_EQ(call("method=Tii_GetLastError&", kShop), R"({"errCode":"-4010","err":"0"})");

    newSession();  // the program started again
    ui_.answers = {ZEB_ACX_UI_SITE_ONCE};
    EXPECT_TRUE(ran(hashFile(kShop)));
    EXPECT_EQ(ui_.asked.size(), 2u);
}

TEST_F(Sites, ThisTimeAllowsOneRequest) {
    ui_.answers = {ZEB_ACX_UI_SITE_ONCE, ZEB_ACX_UI_SITE_ONCE};
    EXPECT_TRUE(ran(hashFile(kShop)));
    EXPECT_TRUE(ran(hashFile(kShop)));
    EXPECT_EQ(ui_.asked.size(), 2u);
    // Both queued answers are used up, so the third question is cancelled and the request refused.
    EXPECT_EQ(hashFile(kShop), kRefused) << "asked a third time, no answer: refused";
    EXPECT_TRUE(TiiSitesRemembered().empty());
}

// The answer is kept under the normalised site with the bits that were asked for, and survives a
// new session.
TEST_F(Sites, AlwaysIsRememberedForWhatWasAskedUntilForgotten) {
    ui_.answers = {ZEB_ACX_UI_SITE_ALWAYS};
    EXPECT_TRUE(ran(hashFile(kShop)));
    EXPECT_TRUE(ran(hashFile("https://SHOP.example:443")));  // the same site, written otherwise
    newSession();
    EXPECT_TRUE(ran(hashFile(kShop)));
    EXPECT_EQ(ui_.asked.size(), 1u);
    ASSERT_EQ(TiiSitesRemembered().size(), 1u);
    EXPECT_EQ(TiiSitesRemembered()[0].site, kShop);
    EXPECT_EQ(TiiSitesRemembered()[0].what, kFiles);

    // Files only: the certificates are asked for, and then both are kept.
    ui_.answers = {ZEB_ACX_UI_SITE_ALWAYS};
    // After a call the session holds no origin, so this check passes without a question.
    EXPECT_EQ(TiiSiteConsent(*session_, kCerts, "Tii_Sign"), 0) << "no origin";
    session_->setOrigin(kShop);
    // Only certificates are missing, so only they are asked for; afterwards the site holds both
    // bits and FileSign needs no question.
    EXPECT_EQ(TiiSiteConsent(*session_, kCerts, "Tii_Sign"), 0);
    EXPECT_EQ(TiiSiteConsent(*session_, kCerts | kFiles, "Tii_FileSign"), 0);
    session_->clearOrigin();
    EXPECT_EQ(ui_.asked.size(), 2u);
    EXPECT_EQ(ui_.whats[1], kCerts);
    EXPECT_EQ(TiiSiteRememberedFor(kShop), kCerts | kFiles);

    // Forgetting normalises its argument: 1 when an entry was removed, 0 when none was kept, and
    // TII_SITE_MALFORMED for "null", which is never stored.
    EXPECT_EQ(TiiSiteForget("https://shop.example:443"), 1);
    EXPECT_EQ(TiiSiteForget(kShop), 0);
    EXPECT_EQ(TiiSiteForget("null"), TII_SITE_MALFORMED);
    // The question is back, and with no answers queued it is cancelled.
    EXPECT_EQ(hashFile(kShop), kRefused) << "asked again, no answer";
    EXPECT_EQ(ui_.asked.size(), 3u);
}

TEST_F(Sites, SchemeAndPortMakeOtherSites) {
    ui_.answers = {ZEB_ACX_UI_SITE_ALWAYS};
    EXPECT_TRUE(ran(hashFile(kShop)));
    // Matching is on the exact normalised site, so another scheme, port or a subdomain is asked
    // about on its own.
    for (const char *other : {"http://shop.example", "https://shop.example:8443", "https://www.shop.example"})
        EXPECT_EQ(hashFile(other), kRefused) << other;
    EXPECT_EQ(ui_.asked,
              (std::vector<std::string>{kShop, "http://shop.example", "https://shop.example:8443",
                                        "https://www.shop.example"}));
}

TEST_F(Sites, HostileOriginsAreRefusedUnaskedAndLoggedEscaped) {
    std::string logPath = home() + "/sites.log";
    ASSERT_EQ(zeb_acx_log_init(logPath.c_str(), 1024), 0);
    // The two answers are left for the "null" requests below; no malformed origin may consume one.
    ui_.answers = {ZEB_ACX_UI_SITE_ALWAYS, ZEB_ACX_UI_SITE_ALWAYS};
    for (const std::string &origin : {std::string(100000, 'a'), std::string("https://a.example\x1b[2J\x7f"),
                                      std::string("https://a.example, https://shop.example"),
                                      std::string("javascript:alert(1)"), std::string("https://a.example/\xff")})
        EXPECT_EQ(hashFile(origin), kRefused);
    EXPECT_TRUE(ui_.asked.empty());
    std::string log = sealdesk_test::readFile(logPath);
    // The log line names the site through the same escaping as the display, with the reason "not
    // an origin".
    EXPECT_NE(log.find("site https://a.example\\x1B[2J\\x7F: files for Tii_CreatHashEx refused (not an origin)"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find('\x1b'), std::string::npos);
    // The 100000-byte origin appears in the log cut to 98 characters, "..." and the last 99.
    EXPECT_NE(log.find("site " + std::string(98, 'a') + "..." + std::string(99, 'a') + ": files"), std::string::npos);

    // "null" stands for many pages: asked every time, never remembered.
    EXPECT_TRUE(ran(hashFile("null")));
    EXPECT_TRUE(ran(hashFile("null")));
    EXPECT_EQ(ui_.asked, (std::vector<std::string>{"null", "null"}));
    // Remembering is never offered for "null", and even an "always" answer leaves nothing stored.
    EXPECT_EQ(ui_.mayRemember, (std::vector<bool>{false, false}));
    EXPECT_TRUE(TiiSitesRemembered().empty());
}

TEST_F(Sites, TheAdministratorsListsDecideFirst) {
    // Entries in the text value may be split by semicolons, spaces or commas; "bogus" is skipped
    // and reported.
    admin(TII_SITE_ALLOWED_VALUE, "https://intranet.example; http://127.0.0.1:8080,bogus");
    reg::Value blocked;
    blocked.name = TII_SITE_BLOCKED_VALUE;
    blocked.type = reg::MultiString;
    for (char c : std::string("https://evil.example\0https://other.example:444\0\0", 48))
        blocked.data.push_back(static_cast<uint8_t>(c));
    ASSERT_EQ(reg::setValue(reg::LocalMachine, TII_SITE_ADMIN_KEY, blocked), 0);
    // Remembered by the user so the test shows the blocked list overrides a stored "always".
    ASSERT_EQ(TiiSiteRemember("https://evil.example", kCerts | kFiles), 0);

    EXPECT_TRUE(ran(hashFile("https://intranet.example")));
    EXPECT_TRUE(ran(hashFile("http://127.0.0.1:8080")));
    EXPECT_EQ(hashFile("https://evil.example"), kRefused) << "blocked although the user allowed it";
    EXPECT_EQ(hashFile("https://other.example:444"), kRefused);
    EXPECT_TRUE(ui_.asked.empty());
    // Allowed entries match the exact port, so this one falls through to the user's question.
    EXPECT_EQ(hashFile("https://intranet.example:8443"), kRefused) << "another port: asked, no answer";
    EXPECT_EQ(ui_.asked.size(), 1u);

    std::vector<std::string> problems;
    // Re-reads both administrator values and reports each skipped entry as a line naming the
    // value.
    TiiSitePolicy p = TiiSiteAdminPolicy(&problems);
    EXPECT_EQ(p.allowed.sites, (std::vector<std::string>{"https://intranet.example", "http://127.0.0.1:8080"}));
    EXPECT_EQ(p.blocked.sites, (std::vector<std::string>{"https://evil.example", "https://other.example:444"}));
    EXPECT_EQ(problems, (std::vector<std::string>{"AllowedOrigins: \"bogus\" is not an origin: skipped"}));
}

TEST_F(Sites, AStarStandsForEverySiteOnlyAsTheWholeValue) {
    // Surrounding blanks are trimmed, so this counts as the whole value "*": every named or opaque
    // site is allowed, but a malformed one is still refused.
    admin(TII_SITE_ALLOWED_VALUE, " * ");
    EXPECT_TRUE(ran(hashFile(kShop)));
    EXPECT_TRUE(ran(hashFile("null")));
    EXPECT_EQ(hashFile("not an origin"), kRefused);
    EXPECT_TRUE(ui_.asked.empty()) << "nobody is asked";

    // Both lists now say "*", and the blocked list is checked first.
    admin(TII_SITE_BLOCKED_VALUE, "*");
    EXPECT_EQ(hashFile(kShop), kRefused) << "blocking wins";
    EXPECT_EQ(hashFile("null"), kRefused);

    // An empty value clears the blocked list so only the allowed value below matters.
    admin(TII_SITE_BLOCKED_VALUE, "");
    admin(TII_SITE_ALLOWED_VALUE, "* https://shop.example");
    std::vector<std::string> problems;
    TiiSitePolicy p = TiiSiteAdminPolicy(&problems);
    EXPECT_FALSE(p.allowed.all);
    EXPECT_EQ(p.allowed.sites, std::vector<std::string>{kShop});
    // The lone "*" among other entries is reported as a problem and dropped, while the valid
    // origin is kept.
    EXPECT_EQ(problems.size(), 1u);
    EXPECT_EQ(hashFile("https://elsewhere.example"), kRefused) << "asked: \"*\" among others counts for nothing";
    EXPECT_EQ(ui_.asked.size(), 1u);
}

TEST_F(Sites, ACancelledQuestionRefusesThisRequestOnly) {
    // A cancel refuses without storing a denial, so the next request asks again.
    ui_.answers = {ZEB_ACX_UI_CANCELLED, ZEB_ACX_UI_SITE_ONCE};
    EXPECT_EQ(hashFile(kShop), kRefused);
    EXPECT_TRUE(ran(hashFile(kShop)));
    EXPECT_EQ(ui_.asked.size(), 2u);
}

// Runs a command function with its output in files; returns the exit code.
int command(const std::function<int(FILE *, FILE *)> &fn, std::string *out, std::string *err) {
    // Both streams are temporary files, read back in full after the function returns and then
    // closed.
    FILE *o = tmpfile(), *e = tmpfile();
    int rc = fn(o, e);
    // For each file: rewind, replace the string's contents with what was written, then close it.
    for (auto [f, s] : {std::pair{o, out}, std::pair{e, err}}) {
        rewind(f);
        s->clear();
        char buf[512];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, f)) > 0) s->append(buf, n);
        fclose(f);
    }
    return rc;
}

TEST_F(Sites, CommandLineListsAndForgets) {
    std::string out, err;
    // With nothing remembered the user section prints "(none)" under the registry path it reads.
    EXPECT_EQ(command([](FILE *o, FILE *) { return TiiSitesCommand(o); }, &out, &err), 0);
    EXPECT_NE(out.find("Sites you allowed always (HKEY_CURRENT_USER\\SOFTWARE\\TARN_II\\Sites):\n  (none)\n"),
              std::string::npos)
        << out;

    ASSERT_EQ(TiiSiteRemember(kShop, kCerts), 0);
    ASSERT_EQ(TiiSiteRemember("http://127.0.0.1:8080", kCerts | kFiles), 0);
    admin(TII_SITE_BLOCKED_VALUE, "https://evil.example nonsense");
    EXPECT_EQ(command([](FILE *o, FILE *) { return TiiSitesCommand(o); }, &out, &err), 0);
    // Masks print as "certificates" or "certificates+files", and administrator problems follow as
    // notes.
    EXPECT_EQ(out,
              "Sites you allowed always (HKEY_CURRENT_USER\\SOFTWARE\\TARN_II\\Sites):\n"
              "  https://shop.example  certificates\n"
              "  http://127.0.0.1:8080  certificates+files\n"
              "Set by the administrator (HKEY_LOCAL_MACHINE\\SOFTWARE\\TARN_II\\Sites):\n"
              "  allowed: (none)\n"
              "  blocked: https://evil.example\n"
              "  note: BlockedOrigins: \"nonsense\" is not an origin: skipped\n");

    // Each use makes a command closure over the origin so the shared runner can call it.
    auto forget = [](const char *origin) {
        return [origin](FILE *o, FILE *e) { return TiiForgetSiteCommand(origin, o, e); };
    };
    // Exit code 0 when forgotten, 1 when the site was not remembered, and 2 with an escaped
    // message on the error stream when the argument is not an origin.
    EXPECT_EQ(command(forget("HTTPS://shop.example:443"), &out, &err), 0);
    EXPECT_EQ(out, "https://shop.example forgotten: it will be asked again\n");
    EXPECT_EQ(command(forget(kShop), &out, &err), 1);
    EXPECT_EQ(out, "https://shop.example was not remembered\n");
    EXPECT_EQ(command(forget("shop\x1b"), &out, &err), 2);
    EXPECT_EQ(err, "\"shop\\x1B\" is not a site's origin (scheme://host[:port])\n");
    EXPECT_EQ(TiiSitesRemembered().size(), 1u);
}

}  // namespace
