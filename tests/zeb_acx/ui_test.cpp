// The user-interface interface holds every implementation to its contract:
// whatever an implementation answers, callers get an index within the
// list, a terminated PIN of 1 to 63 bytes, a path, or a cancel.
#include "zeb_acx_log.h"
#include "zeb_acx_ui.h"

#include "sealdesk_test.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Answers what the test sets and counts the questions.
class FakeUi : public zeb_acx_ui {
public:
    // What askCertificate returns, taken as the index the implementation chose.
    int certAnswer = 0;
    std::string pinText;  // bytes written into the buffer (no NUL added when it fills it)
    int pinAnswer = 0;
    std::string fileText;
    int fileAnswer = 0;
    // pinAsks counts askPin calls and lockedTold counts tellLocked calls, so a test can tell a
    // locked key from a PIN question.
    int pinAsks = 0, lockedTold = 0;
    std::vector<std::string> told;
    // 99 is a value that no case passes, so a mismatch shows that askPin was never reached.
    int lastTries = 99;
    // By default a site question is cancelled.
    int siteAnswer = ZEB_ACX_UI_CANCELLED;
    std::vector<std::string> sitesAsked;
    // Starts true so that a case with mayRemember false proves the flag was passed through.
    bool lastMayRemember = true;

protected:
    // The base's public methods (chooseCertificate, enterPin, chooseFile, showMessage, askSite)
    // reach these hooks; each hook answers with whatever the test set.
    int askCertificate(const std::vector<std::string> &) override { return certAnswer; }
    int askPin(int remainingTries, char *pin) override {
        pinAsks++;
        lastTries = remainingTries;
        // Copies at most ZEB_ACX_UI_PIN_SIZE bytes and adds no NUL. The "123456" case can come
        // back as exactly "123456" only if enterPin leaves zeros after the text rather than the
        // caller's 'z' fill.
        memcpy(pin, pinText.data(), std::min(pinText.size(), static_cast<size_t>(ZEB_ACX_UI_PIN_SIZE)));
        return pinAnswer;
    }
    void tellLocked() override { lockedTold++; }
    int askFile(std::string &path, const std::string &) override {
        path = fileText;
        return fileAnswer;
    }
    void tell(const char *text) override { told.emplace_back(text); }
    int askSiteConsent(const std::string &site, unsigned, bool mayRemember) override {
        sitesAsked.push_back(site);
        lastMayRemember = mayRemember;
        return siteAnswer;
    }
};

// Checks every byte, so a cancel that clears only the first byte still fails.
bool allZero(const char (&pin)[ZEB_ACX_UI_PIN_SIZE]) {
    for (char c : pin)
        if (c) return false;
    return true;
}

// Any index outside 0 to size-1, including negative and cancel values, becomes a cancel; an empty
// list cancels even answer 0.
TEST(Ui, CertificateChoiceStaysWithinTheList) {
    const std::vector<std::string> two = {"0:RSA:Alice:Test CA", "1:SM2:Alice:Test CA"};
    struct Case {
        int answer;
        std::vector<std::string> lines;
        int expected;
    } cases[] = {
        {0, two, 0},
        {1, two, 1},
        {2, two, ZEB_ACX_UI_CANCELLED},  // past the end
        {-7, two, ZEB_ACX_UI_CANCELLED},
        {ZEB_ACX_UI_CANCELLED, two, ZEB_ACX_UI_CANCELLED},
        {0, {}, ZEB_ACX_UI_CANCELLED},  // nothing to choose from
    };
    for (const Case &c : cases) {
        FakeUi ui;
        ui.certAnswer = c.answer;
        EXPECT_EQ(ui.chooseCertificate(c.lines), c.expected) << c.answer << " of " << c.lines.size();
    }
}

// Besides a plain cancel, the base rejects an empty PIN, a buffer with no terminator, and a
// returned length that differs from the text's length. In each of these cases the whole buffer is
// cleared.
TEST(Ui, PinEntryGivesATerminatedPinOrNothing) {
    struct Case {
        const char *what;
        int tries;
        std::string written;
        int answer;
        int expected;  // the PIN's length, or cancelled (buffer all zeros)
    } cases[] = {
        {"first question", ZEB_ACX_UI_FIRST_TRY, "123456", 6, 6},
        {"after a wrong PIN", 2, "654321", 6, 6},
        {"longest PIN", -1, std::string(63, '7'), 63, 63},
        {"cancelled", -1, "", ZEB_ACX_UI_CANCELLED, ZEB_ACX_UI_CANCELLED},
        {"cancelled after typing", -1, "12", ZEB_ACX_UI_CANCELLED, ZEB_ACX_UI_CANCELLED},
        {"empty PIN", -1, "", 0, ZEB_ACX_UI_CANCELLED},
        {"no NUL", -1, std::string(64, '9'), 64, ZEB_ACX_UI_CANCELLED},
        {"length misreported", -1, "1234", 6, ZEB_ACX_UI_CANCELLED},
    };
    for (const Case &c : cases) {
        FakeUi ui;
        ui.pinText = c.written;
        ui.pinAnswer = c.answer;
        char pin[ZEB_ACX_UI_PIN_SIZE];
        memset(pin, 'z', sizeof pin);  // what the caller's buffer held before
        EXPECT_EQ(ui.enterPin(c.tries, pin), c.expected) << c.what;
        // The remaining-tries count reaches askPin unchanged, including ZEB_ACX_UI_FIRST_TRY and
        // -1.
        EXPECT_EQ(ui.lastTries, c.tries) << c.what;
        if (c.expected > 0) EXPECT_EQ(std::string(pin), c.written) << c.what;
        else EXPECT_TRUE(allZero(pin)) << c.what;
    }
}

// With zero tries left, enterPin never asks; it tells the user once and clears the caller's buffer
// even though "leftover" was in it.
TEST(Ui, LockedKeyIsToldAndTakesNoPin) {
    FakeUi ui;
    ui.pinText = "123456";
    ui.pinAnswer = 6;
    char pin[ZEB_ACX_UI_PIN_SIZE] = "leftover";
    EXPECT_EQ(ui.enterPin(0, pin), ZEB_ACX_UI_CANCELLED);
    EXPECT_EQ(ui.pinAsks, 0);
    EXPECT_EQ(ui.lockedTold, 1);
    EXPECT_TRUE(allZero(pin));
}

// A success with an empty path counts as a cancel, and a cancel clears the path typed so far. In
// both cases the caller's "stale" path becomes empty.
TEST(Ui, FileChoiceAndMessages) {
    struct Case {
        std::string written;
        int answer;
        int expected;
        std::string path;
    } cases[] = {
        {"/home/u/a b.txt", 0, 0, "/home/u/a b.txt"},
        {"", 0, ZEB_ACX_UI_CANCELLED, ""},
        {"/half/typed", ZEB_ACX_UI_CANCELLED, ZEB_ACX_UI_CANCELLED, ""},
    };
    for (const Case &c : cases) {
        FakeUi ui;
        ui.fileText = c.written;
        ui.fileAnswer = c.answer;
        std::string path = "stale";
        EXPECT_EQ(ui.chooseFile(path), c.expected) << c.written;
        EXPECT_EQ(path, c.path) << c.written;
    }
    FakeUi ui;
    ui.showMessage("The PIN is wrong.");
    // A null message is dropped before it reaches tell, so only one message is recorded.
    ui.showMessage(nullptr);
    EXPECT_EQ(ui.told, std::vector<std::string>{"The PIN is wrong."});
}

// Only ALWAYS, ONCE and DENY pass, and ALWAYS is lowered to ONCE when remembering was not offered;
// 7 and -3 are cancelled like any unknown value.
TEST(Ui, SiteAnswersAreOnlyThoseOffered) {
    struct Case {
        int answer;
        bool mayRemember;
        int expected;
    } cases[] = {
        {ZEB_ACX_UI_SITE_ALWAYS, true, ZEB_ACX_UI_SITE_ALWAYS},
        {ZEB_ACX_UI_SITE_ALWAYS, false, ZEB_ACX_UI_SITE_ONCE},  // "always" was not offered
        {ZEB_ACX_UI_SITE_ONCE, true, ZEB_ACX_UI_SITE_ONCE},
        {ZEB_ACX_UI_SITE_DENY, false, ZEB_ACX_UI_SITE_DENY},
        {ZEB_ACX_UI_CANCELLED, true, ZEB_ACX_UI_CANCELLED},
        {7, true, ZEB_ACX_UI_CANCELLED},
        {-3, true, ZEB_ACX_UI_CANCELLED},
    };
    for (const Case &c : cases) {
        FakeUi ui;
        ui.siteAnswer = c.answer;
        EXPECT_EQ(ui.askSite("https://a.example", ZEB_ACX_UI_SITE_CERTS, c.mayRemember), c.expected)
            << c.answer << " " << c.mayRemember;
        EXPECT_EQ(ui.lastMayRemember, c.mayRemember);
    }
    FakeUi ui;
    ui.siteAnswer = ZEB_ACX_UI_SITE_ONCE;
    // A kinds mask of 0, or of 8, is cancelled before askSiteConsent is called.
    EXPECT_EQ(ui.askSite("https://a.example", 0, true), ZEB_ACX_UI_CANCELLED);
    EXPECT_EQ(ui.askSite("https://a.example", 8, true), ZEB_ACX_UI_CANCELLED);
    EXPECT_TRUE(ui.sitesAsked.empty()) << "nothing to ask about";
}

// Closes the log opened by the test before the home fixture's own teardown runs.
class NoUi : public sealdesk_test::HomeTest {
protected:
    void TearDown() override {
        zeb_acx_log_close();
        HomeTest::TearDown();
    }
};

TEST_F(NoUi, CancelsEverythingAndReportsMessages) {
    std::string logPath = home() + "/ui.log";
    // Opens the log inside the test's home so its contents can be read back afterwards.
    ASSERT_EQ(zeb_acx_log_init(logPath.c_str(), 1024), 0);
    // zeb_acx_ui_none hands back a shared interface that cancels every question with the same
    // clearing of outputs as other implementations.
    zeb_acx_ui &ui = zeb_acx_ui_none();
    EXPECT_EQ(ui.chooseCertificate({"0:RSA:Alice:Test CA"}), ZEB_ACX_UI_CANCELLED);
    char pin[ZEB_ACX_UI_PIN_SIZE] = "leftover";
    EXPECT_EQ(ui.enterPin(ZEB_ACX_UI_FIRST_TRY, pin), ZEB_ACX_UI_CANCELLED);
    EXPECT_TRUE(allZero(pin));
    std::string path = "stale";
    EXPECT_EQ(ui.chooseFile(path), ZEB_ACX_UI_CANCELLED);
    EXPECT_EQ(path, "");
    EXPECT_EQ(ui.askSite("https://a.example", ZEB_ACX_UI_SITE_CERTS, true), ZEB_ACX_UI_CANCELLED);

    // stderr is captured only around the message and the locked notice, so nothing written earlier
    // affects the comparison.
    testing::internal::CaptureStderr();
    ui.showMessage("Signing failed.");
    EXPECT_EQ(ui.enterPin(0, pin), ZEB_ACX_UI_CANCELLED);
    std::string err = testing::internal::GetCapturedStderr();
    // The message and the locked-key notice each appear on stderr on their own line, in call
    // order.
    EXPECT_EQ(err, "Signing failed.\nThe key is locked.\n");
    std::string log = sealdesk_test::readFile(logPath);
    EXPECT_NE(log.find("[ERR]"), std::string::npos) << log;
    EXPECT_NE(log.find("Signing failed."), std::string::npos) << log;
    // Cancelled PIN entry and site permission are written only to the log, not to stderr.
    EXPECT_NE(log.find("no user interface: PIN entry cancelled"), std::string::npos) << log;
    EXPECT_NE(log.find("permission for site https://a.example cancelled"), std::string::npos) << log;
}

}  // namespace
