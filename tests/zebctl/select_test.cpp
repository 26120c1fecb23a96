// The certificate lines the user chooses from, and the choice itself, with
// an interface that answers what the test says.
#include "zeb_acx_keystore.h"
#include "zeb_acx_ui.h"
#include "zebctl_errors.h"
#include "zebctl_select.h"
#include "zebctl_session.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

template <size_t N>
void set(char (&field)[N], const std::string &text) {
    ASSERT_LT(text.size(), N);
    memcpy(field, text.c_str(), text.size() + 1);
}

zeb_acx_certinfo record(const std::string &alg, const std::string &subjectCn, const std::string &issuerCn,
                        const std::string &subjectDn = "", const std::string &issuerDn = "") {
    zeb_acx_certinfo r{};
    r.store = &zeb_acx_keystore_csp;
    set(r.alg, alg);
    set(r.subjectCn, subjectCn);
    set(r.issuerCn, issuerCn);
    set(r.subjectDn, subjectDn);
    set(r.issuerDn, issuerDn);
    return r;
}

TEST(CertDialogLine, IndexAlgorithmAndNames) {
    // An issuer of 150 ASCII and 100 three-byte characters (450 bytes).
    std::string wide = std::string(150, 'i');
    for (int i = 0; i < 100; i++) wide += "名";
    std::string cutWide = std::string(150, 'i');
    for (int i = 0; i < 510 - 6 - 300 - 1 - 150; i++) cutWide += "名";  // characters counted, not bytes
    struct Case {
        int index;
        zeb_acx_certinfo rec;
        std::string want;
    } cases[] = {
        {0, record("RSA", "Alice", "Test CA"), "0:RSA:Alice:Test CA"},
        {1, record("SM2", "Alice", "Test CA", "CN=Alice", "CN=Test CA"), "1:SM2:Alice:Test CA"},
        {2, record("RSA", "", "Root", "O=No Name", "CN=Root"), "2:RSA::Root"},  // one CN is enough
        {3, record("RSA", "", "", "O=No Name, C=CN", "O=Root Org"), "3:RSA:O=No Name, C=CN:O=Root Org"},
        {127, record("SM2", std::string(300, 'a'), std::string(300, 'b')),
         "127:SM2:" + std::string(300, 'a') + ":" + std::string(510 - 8 - 300 - 1, 'b')},
        {4, record("SM2", std::string(300, 's'), wide), "4:SM2:" + std::string(300, 's') + ":" + cutWide},
    };
    for (const Case &c : cases) {
        std::string line = TiiCertDialogLine(c.index, c.rec);
        EXPECT_EQ(line, c.want);
    }
}

// Answers the certificate choice with a fixed index and keeps the lines.
class PickUi : public zeb_acx_ui {
public:
    int pick = 0;
    std::vector<std::string> shown;

protected:
    int askCertificate(const std::vector<std::string> &lines) override {
        shown = lines;
        return pick;
    }
    int askPin(int, char *) override { return ZEB_ACX_UI_CANCELLED; }
    void tellLocked() override {}
    int askFile(std::string &, const std::string &) override { return ZEB_ACX_UI_CANCELLED; }
    void tell(const char *) override {}
    int askSiteConsent(const std::string &, unsigned, bool) override { return ZEB_ACX_UI_CANCELLED; }
};

TEST(ChooseCandidate, OnlyReadableCandidatesAreOffered) {
    // Candidates without a certificate handle could not sign: an only one
    // is never selected, several are not listed. Nothing here has a handle.
    TiiSession s;
    PickUi ui;
    s.setUi(ui);
    TiiCandidates c(2);
    c[0] = record("RSA", "Alice", "CA");
    c[1] = record("RSA", "Bob", "CA");
    EXPECT_EQ(TiiChooseCandidate(s, c, 2), TII_ERR_SELECT_CANCELLED);
    EXPECT_TRUE(ui.shown.empty()) << "no question without a choice";
    EXPECT_EQ(s.selectedCert(), nullptr);
}

TEST(DnOidName, OnlyTheListedNamesExactly) {
    struct Case {
        const char *name;
        int accepted;
    } cases[] = {
        {"DN", 1}, {"CN", 1}, {"OU", 1}, {"O", 1}, {"U", 1}, {"C", 1},
        // Pieces and runs of the list, other letter case, blanks around.
        {"N", 0}, {"D", 0}, {"N C", 0}, {" ", 0}, {"DN CN", 0}, {"OU O", 0},
        {"cn", 0}, {"Cn", 0}, {" CN", 0}, {"CN ", 0}, {"", 0}, {"CNX", 0}, {nullptr, 0},
    };
    for (const Case &c : cases) EXPECT_EQ(TiiIsDnOidName(c.name), c.accepted) << (c.name ? c.name : "(null)");
}

}  // namespace
