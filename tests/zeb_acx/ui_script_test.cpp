// The scripted user interface: answers taken in order from the file, every
// question in the transcript beside it, PINs never written there.
#include "zeb_acx_ui_script.h"

#include "sealdesk_test.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Fixture giving each test its own temporary directory; the answers file lives there, and the
// script writes its transcript beside it under the same name plus ".transcript".
class UiScript : public ::testing::Test {
protected:
    // Members are built before SetUp runs, so dir_ already exists when the answers path is derived
    // from it.
    void SetUp() override { answers_ = dir_.str() + "/answers"; }
    // Reads the transcript as it stands when called, so the tests call it only after their last
    // question.
    std::string transcript() const { return sealdesk_test::readFile(answers_ + ".transcript"); }
    sealdesk_test::TempDir dir_;
    std::string answers_;
};

TEST_F(UiScript, AnswersInOrderAndTranscribesEveryQuestion) {
    // 200 bytes is longer than the PIN buffer can hold, so the answer must come back cut to 63
    // bytes.
    const std::string longPin(200, '9');
    // The file mixes a comment line, a blank line and a CRLF ending. The results show that the
    // comment and blank lines are skipped and that "\r" is not part of the PIN, since "secret-1"
    // comes back with length 8. The answers taken are: select 1, pin secret-1, the long pin,
    // select 5, an empty pin, select x, cancel.
    sealdesk_test::writeFile(answers_, "# a comment\nselect 1\n\npin secret-1\r\npin " + longPin +
                                           "\nselect 5\npin\nselect x\ncancel\n");
    zeb_acx_ui_script ui(answers_);
    EXPECT_EQ(ui.transcriptPath(), answers_ + ".transcript");
    const std::vector<std::string> lines{"0:RSA:Alice:Test CA", "1:SM2:Alice:Test CA"};
    char pin[ZEB_ACX_UI_PIN_SIZE];

    // "select 1" against a two-line list gives index 1.
    EXPECT_EQ(ui.chooseCertificate(lines), 1);
    EXPECT_EQ(ui.enterPin(-1, pin), 8);
    EXPECT_STREQ(pin, "secret-1");
    EXPECT_EQ(ui.enterPin(3, pin), 63) << "cut as the dialog cuts it";
    EXPECT_EQ(std::string(pin), longPin.substr(0, 63));
    // "select 5" names no line of a two-line list; the transcript records "answer cancel" in place
    // of the line read.
    EXPECT_EQ(ui.chooseCertificate(lines), ZEB_ACX_UI_CANCELLED) << "index outside the list";
    EXPECT_EQ(ui.enterPin(2, pin), ZEB_ACX_UI_CANCELLED) << "an empty PIN";
    EXPECT_EQ(ui.chooseCertificate(lines), ZEB_ACX_UI_CANCELLED) << "not a number";
    EXPECT_EQ(ui.enterPin(1, pin), ZEB_ACX_UI_CANCELLED) << "cancel";
    // Every line has now been used, so the question finds no answer and cancels.
    EXPECT_EQ(ui.enterPin(-1, pin), ZEB_ACX_UI_CANCELLED) << "no answer left";
    // With no tries left, no answer is read; the transcript shows "locked" and no answer line.
    EXPECT_EQ(ui.enterPin(0, pin), ZEB_ACX_UI_CANCELLED) << "locked";

    // Each certificate question gives the list size and each line indented by two spaces. PIN
    // answers appear only as "answer pin", so "secret-1" and the long PIN never reach the file.
    EXPECT_EQ(transcript(),
              "chooseCertificate 2\n  0:RSA:Alice:Test CA\n  1:SM2:Alice:Test CA\nanswer select 1\n"
              "enterPin -1\nanswer pin\n"
              "enterPin 3\nanswer pin\n"
              "chooseCertificate 2\n  0:RSA:Alice:Test CA\n  1:SM2:Alice:Test CA\nanswer cancel\n"
              "enterPin 2\nanswer cancel\n"
              "chooseCertificate 2\n  0:RSA:Alice:Test CA\n  1:SM2:Alice:Test CA\nanswer cancel\n"
              "enterPin 1\nanswer cancel\n"
              "enterPin -1\nanswer cancel\n"
              "enterPin 0\nlocked\n");
}

TEST_F(UiScript, SiteQuestions) {
    // "site maybe" is not a site answer and "select 0" answers another kind of question. Each
    // still uses up its line, so the last question gets the final "site always".
    sealdesk_test::writeFile(answers_, "site always\nsite once\nsite deny\nsite maybe\nselect 0\nsite always\n");
    zeb_acx_ui_script ui(answers_);
    // Both kinds together are written as "certificates+files" in the transcript.
    const unsigned both = ZEB_ACX_UI_SITE_CERTS | ZEB_ACX_UI_SITE_FILES;
    EXPECT_EQ(ui.askSite("https://a.example", ZEB_ACX_UI_SITE_CERTS, true), ZEB_ACX_UI_SITE_ALWAYS);
    EXPECT_EQ(ui.askSite("https://a.example:8443", ZEB_ACX_UI_SITE_FILES, true), ZEB_ACX_UI_SITE_ONCE);
    EXPECT_EQ(ui.askSite("http://b.example", both, true), ZEB_ACX_UI_SITE_DENY);
    EXPECT_EQ(ui.askSite("http://b.example", both, true), ZEB_ACX_UI_CANCELLED) << "not an answer";
    EXPECT_EQ(ui.askSite("http://b.example", both, true), ZEB_ACX_UI_CANCELLED) << "answer of another question";
    // "always" was not offered, so the "site always" line becomes ONCE; the transcript marks the
    // question "(once only)" but still shows the line that was read.
    EXPECT_EQ(ui.askSite("null", ZEB_ACX_UI_SITE_CERTS, false), ZEB_ACX_UI_SITE_ONCE) << "always not offered";
    EXPECT_EQ(transcript(),
              "askSite certificates https://a.example\nanswer site always\n"
              "askSite files https://a.example:8443\nanswer site once\n"
              "askSite certificates+files http://b.example\nanswer site deny\n"
              "askSite certificates+files http://b.example\nanswer cancel\n"
              "askSite certificates+files http://b.example\nanswer cancel\n"
              "askSite certificates null (once only)\nanswer site always\n");
}

TEST_F(UiScript, AnswersAppendedLaterAreTakenAndAMissingFileCancels) {
    // No answers file exists yet.
    zeb_acx_ui_script ui(answers_);
    char pin[ZEB_ACX_UI_PIN_SIZE];
    // A missing file cancels the question without using up an answer.
    EXPECT_EQ(ui.enterPin(-1, pin), ZEB_ACX_UI_CANCELLED);
    // The file is written only after the script was built, so the script must read it when a
    // question is asked.
    sealdesk_test::writeFile(answers_, "pin 1234\n");
    // The first answer was never taken: the question before found none.
    EXPECT_EQ(ui.enterPin(-1, pin), 4);
    // The only line has been taken, so this question cancels.
    EXPECT_EQ(ui.chooseCertificate({"0:RSA:A:B"}), ZEB_ACX_UI_CANCELLED);
    // The PIN answered must not appear anywhere in the transcript.
    EXPECT_EQ(transcript().find("1234"), std::string::npos);
}

}  // namespace
