/*
 * Drives the request dispatcher the way the server does: each test body is wrapped in a bare POST
 * request, parsed into a field list by ParseReqContent_Ex, answered by TiiBuildAnswerBody into a
 * JSON buffer and handed back as a string. The fixture keeps one session, one field list and one
 * JSON buffer for the whole test, so the last error, the provider error, the digest algorithm and
 * the selected certificate carry over from one call to the next. Tests cover fixed answers, how
 * errors are kept and cleared, when a certificate selection is released, the method table,
 * logging, and the session's bounded text fields.
 */
#include "sealdesk_test.h"
#include "sealdesk_urlb64.h"

#include "plat_lasterror.h"

#include "tcore_base64.h"
#include "tcore_datanode.h"
#include "tcore_kvlist.h"
#include "tcore_list.h"
#include "zeb_acx_log.h"
#include "zebctl_answer.h"
#include "zebctl_dispatch.h"
#include "zebctl_errors.h"
#include "zebctl_request.h"
#include "zebctl_session.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

namespace {

using sealdesk_test::urlB64;

// Builds on HomeTest, which supplies home(). Every call() in a test goes through session_, the way
// one server process serves request after request.
class Dispatch : public sealdesk_test::HomeTest {
protected:
    // The log is closed first, because the SetLog tests open one under home(). The field list is
    // emptied before it is freed, and HomeTest's own teardown runs last, after everything that may
    // still write under home().
    void TearDown() override {
        zeb_acx_log_close();
        tcore_kvlist_clear(fields_);
        tcore_list_free(fields_);
        tcore_datanode_free(json_);
        HomeTest::TearDown();
    }
    // Answers a request body ("name=value&..."), the way the server does.
    std::string call(const std::string &body) {
        // Both buffers are reset first, so no field or answer text from the previous call can
        // reach this one.
        tcore_kvlist_clear(fields_);
        tcore_datanode_reset(json_);
        tcore_datanode *req = tcore_datanode_new();
        // An empty header block is enough here: only the part after the blank line carries the
        // name=value fields.
        std::string request = "POST / HTTP/1.1\r\n\r\n" + body;
        tcore_datanode_append(req, request.data(), static_cast<int>(request.size()));
        // A parse failure is recorded but does not stop the call, so the dispatcher still runs on
        // whatever fields were read.
        EXPECT_EQ(ParseReqContent_Ex(req, fields_), 0);
        tcore_datanode_free(req);
        // The return code is kept apart from the JSON text so that tests can compare it with the
        // error constants. logSteps_ is passed through so that a test can ask for each answer step
        // to be logged.
        lastRc_ = TiiBuildAnswerBody(session_, json_, fields_, logSteps_);
        // The answer is copied out by its length rather than as a C string, so the comparison sees
        // exactly the bytes that were written.
        int len = tcore_datanode_length(json_);
        std::string out(static_cast<size_t>(len), '\0');
        tcore_datanode_copyOut(json_, out.data(), len);
        // Ends the per-request results, as the server does after each connection. The certificate
        // selection survives this step, as SelectionIsReleasedOnceByItsOwnFunction shows.
        session_.releaseRequestResults();
        return out;
    }
    // One session per test, shared by every call, so state set by one request is seen by the next.
    TiiSession session_;
    // Created with free as its element destructor.
    tcore_list *fields_ = tcore_list_new(free);
    tcore_datanode *json_ = tcore_datanode_new();
    // Return code of the latest TiiBuildAnswerBody call.
    int lastRc_ = 0;
    // Nonzero asks the dispatcher to log each step of building the answer (see
    // AnswerStepsAreLoggedOnRequest).
    int logSteps_ = 0;
};

// Method names match whatever their case. Only the exact field name "method" picks a method, and a
// repeated method field keeps its first value. An unknown, empty or missing name, or a known name
// with extra characters, answers -2036.
TEST_F(Dispatch, FixedAnswers) {
    struct Case {
        const char *body;
        const char *answer;
    } cases[] = {
        {"method=Tii_GetVersion&", R"({"version":"4.0.0","err":"0"})"},
        {"method=tii_getversion&", R"({"version":"4.0.0","err":"0"})"},
        {"method=TII_GETVERSION&", R"({"version":"4.0.0","err":"0"})"},
        {"method=Tii_GetUUID&", R"({"UUID":"35EF7549-2477-46ec-9770-A50C9D94FC8C","err":"0"})"},
        {"method=Tii_Foo&", R"({"err":"-2036"})"},
        {"method=&", R"({"err":"-2036"})"},
        {"", R"({"err":"-2036"})"},
        {"Method=Tii_GetVersion&", R"({"err":"-2036"})"},  // field names are case-sensitive
        {"method=Tii_GetVersion&method=Tii_Foo&", R"({"version":"4.0.0","err":"0"})"},
        {"method=Tii_GetVersionX&", R"({"err":"-2036"})"},
        {"method=Tii_Init&", R"({"err":"0"})"},
        {"method=Tii_Clean&", R"({"err":"0"})"},
        {"method=Tii_UnSetLog&", R"({"err":"0"})"},
    };
    // The body is attached to each failure so that the failing case is named.
    for (const auto &c : cases) EXPECT_EQ(call(c.body), c.answer) << c.body;
}

// Tii_GetLastError reports the stored code under errCode, with its own err at 0, and then resets
// it, so the second read sees 0.
TEST_F(Dispatch, LastErrorIsReportedOnceThenCleared) {
    EXPECT_EQ(call("method=Tii_Foo&"), R"({"err":"-2036"})");
    EXPECT_EQ(lastRc_, TII_ERR_NO_METHOD);
    EXPECT_EQ(call("method=Tii_GetLastError&"), R"({"errCode":"-2036","err":"0"})");
    EXPECT_EQ(call("method=Tii_GetLastError&"), R"({"errCode":"0","err":"0"})");
}

// algType=9 fails with TII_ERR_ALG. The provider-error query that follows answers with err -2035
// and leaves the session's last error at TII_ERR_ALG.
TEST_F(Dispatch, CspLastErrorLeavesTheLastError) {
    call("method=Tii_SetAlgType&algType=9&");
    std::string answer = call("method=Tii_GetCspLastError&");
    // rfind from position 0 succeeds only at 0, so this checks that the answer begins with the
    // cspErrcode item; the code inside it is not compared.
    EXPECT_EQ(answer.rfind(R"({"cspErrcode":")", 0), 0u) << answer;
    EXPECT_NE(answer.find(R"(","err":"-2035"})"), std::string::npos) << answer;
    EXPECT_EQ(session_.lastError(), TII_ERR_ALG);
}

// Tii_GetCspLastError answers the provider's code from the moment the
// provider failed: neither the system errors left by later requests (the
// socket loop's EAGAIN) nor a later failure that no provider had a hand in
// replace it.
TEST_F(Dispatch, ProviderErrorIsKeptFromTheFailingCall) {
    // Before any provider has failed, the kept code is 0.
    EXPECT_EQ(call("method=Tii_GetCspLastError&"), R"({"cspErrcode":"0","err":"0"})");
    // A failure of the engine's own is no provider's, whatever an earlier,
    // unrelated platform call left behind.
    plat::setLastError(plat::PLAT_NTE_BAD_KEYSET);
    // A missing file fails inside the engine with -1013. The platform error set just before must
    // not be taken up as a provider code.
    EXPECT_EQ(call("method=Tii_CreatHash&filePath=" + urlB64(home() + "/missing") + "&"), R"({"err":"-1013"})");
    // err repeats the last error (-1013) while cspErrcode stays 0.
    EXPECT_EQ(call("method=Tii_GetCspLastError&"), R"({"cspErrcode":"0","err":"-1013"})");

    // A file where the providers keep their key containers: the digest
    // provider cannot be opened.
    std::filesystem::create_directories(home() + "/user");
    // A plain file stands where user/crypto is expected to be a folder. Opening the digest
    // provider therefore fails with -2009, and the platform write error is kept as the provider
    // code.
    sealdesk_test::writeFile(home() + "/user/crypto", "not a folder");
    EXPECT_EQ(call("method=Tii_CreateHashData&oriData=" + urlB64("abc") + "&"), R"({"err":"-2009"})");
    // The expected code as the answer prints it: the platform constant read as a signed 32-bit
    // value, the same value that session_.cspError holds.
    const std::string provider = std::to_string(static_cast<int32_t>(plat::PLAT_E_WRITE));

    errno = EAGAIN;  // what reading the next request leaves behind
    // A request that succeeds while errno is left set does not touch the kept provider code.
    EXPECT_EQ(call("method=Tii_GetVersion&"), R"({"version":"4.0.0","err":"0"})");
    // A second failure inside the engine does not touch it either.
    EXPECT_EQ(call("method=Tii_CreatHash&filePath=" + urlB64(home() + "/missing") + "&"), R"({"err":"-1013"})");
    // The SM3 digest needs no provider at all.
    std::string sm3 = call("method=Tii_CreateHashDataEx&oriData=" + urlB64("abc") + "&algType=5&");
    EXPECT_NE(sm3.find(R"("err":"0")"), std::string::npos) << sm3;
    // Three requests later, the answer still carries the code from the failing provider call, and
    // err is back to 0 after the successful digest.
    EXPECT_EQ(call("method=Tii_GetCspLastError&"), R"({"cspErrcode":")" + provider + R"(","err":"0"})");
    EXPECT_EQ(session_.cspError, static_cast<int32_t>(plat::PLAT_E_WRITE));
}

// The selected certificate is freed exactly once, by the function its
// selector named, whichever way the selection ends.
TEST_F(Dispatch, SelectionIsReleasedOnceByItsOwnFunction) {
    // Two distinct addresses are enough to tell selections apart; the release callback only
    // compares and records them.
    alignas(8) char slots[2];
    auto *a = reinterpret_cast<zeb_acx_certinfo *>(&slots[0]);  // never looked into
    auto *b = reinterpret_cast<zeb_acx_certinfo *>(&slots[1]);
    std::vector<zeb_acx_certinfo *> freed;
    // Records each release in order, so the vectors below show both which certificate was freed
    // and how many times.
    auto release = [&freed](zeb_acx_certinfo *c) { freed.push_back(c); };

    session_.select(a, release);
    EXPECT_EQ(session_.selectedCert(), a);
    session_.select(b, release);  // a new selection ends the old one
    EXPECT_EQ(freed, std::vector<zeb_acx_certinfo *>{a});
    session_.releaseRequestResults();  // after a connection: the selection stays
    EXPECT_EQ(session_.selectedCert(), b);
    // Tii_Clean releases the current selection and leaves none.
    call("method=Tii_Clean&");
    EXPECT_EQ(freed, (std::vector<zeb_acx_certinfo *>{a, b}));
    EXPECT_EQ(session_.selectedCert(), nullptr);

    session_.select(a, release);
    // The first Tii_Init releases a. The second finds nothing selected, so a appears only once
    // more in the list.
    call("method=Tii_Init&");
    call("method=Tii_Init&");
    session_.select(b, release);
    session_.select(nullptr, release);  // only ends the selection
    EXPECT_EQ(freed, (std::vector<zeb_acx_certinfo *>{a, b, a, b}));
    {
        // A session that goes out of scope releases its selection, which gives the fifth entry.
        TiiSession other;
        other.select(a, release);
    }
    EXPECT_EQ(freed, (std::vector<zeb_acx_certinfo *>{a, b, a, b, a}));
}

// The dispatcher ends the selection: before a selecting method, after a
// failed one, and after every signing call whatever its outcome; other
// methods leave it alone.
TEST_F(Dispatch, TheRowSaysWhenTheSelectionEnds) {
    // One slot is enough, because each case selects it again.
    alignas(8) char slots[1];
    auto *a = reinterpret_cast<zeb_acx_certinfo *>(&slots[0]);  // never looked into
    int freed = 0;
    auto release = [&freed](zeb_acx_certinfo *) { freed++; };
    struct Case {
        const char *body;
        bool ends;
    } cases[] = {
        {"method=Tii_GetVersion&", false},
        {"method=Tii_SetAlgType&algType=1&", false},
        {"method=Tii_SetAlgType&algType=9&", false},  // a failure of another kind of method
        {"method=Tii_CreateHashData&oriData=YWJj&", false},
        {"method=Tii_SelectCertBySn&", true},      // a selection attempt, failed
        {"method=Tii_SelectCertByDn&oidName=N&oidval=&algType=ALL&", true},
        {"method=Tii_SelectCertByCspProvider&", true},
        {"method=Tii_Sign&", true},                // a signing call, failed before signing
        {"method=Tii_P7_Sign&oriData=YWJj&algType=ALL&", true},
        {"method=Tii_FileHashSign&", true},
        {"method=Tii_Sign_Hash&", true},
    };
    // Each case starts from a fresh selection and a zero count. The closing select(nullptr) also
    // calls release for cases that keep the selection, but freed is reset at the top of the next
    // pass.
    for (const Case &c : cases) {
        freed = 0;
        session_.select(a, release);
        call(c.body);
        // A case that ends the selection must both call release exactly once and leave the session
        // with nothing selected.
        EXPECT_EQ(freed, c.ends ? 1 : 0) << c.body;
        EXPECT_EQ(session_.selectedCert() == nullptr, c.ends) << c.body;
        session_.select(nullptr, release);
    }
}

// Each case starts from digest 101, so a refused value shows as 101 left in place. Values 0 to 5
// each map to a fixed digest code. Any other number, including one too large to fit, gives
// TII_ERR_ALG, while an empty or missing algType gives TII_ERR_ARG. For example, " 3abc" reads as
// 3, so the digest becomes 105.
TEST_F(Dispatch, SetAlgType) {
    struct Case {
        const char *body;
        int err;
        int alg;  // digest algorithm afterwards (starts at MD5 each time)
    } cases[] = {
        {"algType=0&", 0, 102}, {"algType=1&", 0, 103}, {"algType=2&", 0, 101},
        {"algType=3&", 0, 105}, {"algType=4&", 0, 104}, {"algType=5&", 0, 110},
        {"algType=x&", 0, 102},           // no digits reads as 0
        {"algType= 3abc&", 0, 105},       // leading digits, as atoi reads them
        {"algType=6&", TII_ERR_ALG, 101}, {"algType=7&", TII_ERR_ALG, 101},
        {"algType=-1&", TII_ERR_ALG, 101},
        {"algType=99999999999999999999&", TII_ERR_ALG, 101},
        {"algType=&", TII_ERR_ARG, 101},  {"", TII_ERR_ARG, 101},
    };
    for (const auto &c : cases) {
        // Reset before each case so that a refused case can be told from an accepted one.
        session_.hashAlg = 101;
        std::string answer = call(std::string("method=Tii_SetAlgType&") + c.body);
        EXPECT_EQ(answer, "{\"err\":\"" + std::to_string(c.err) + "\"}") << c.body;
        EXPECT_EQ(session_.hashAlg, c.alg) << c.body;
    }
}

// Clean and Init both drop the signing results and certificate texts but leave filePath. Init also
// sets the digest back to 102, while Clean keeps it.
TEST_F(Dispatch, InitAndCleanClearResults) {
    // Puts a non-empty value into every result field. The strdup buffers are handed to the
    // session, which sets them back to null on Clean or Init.
    auto fill = [this] {
        session_.hashAlg = 110;
        session_.signData = strdup("sig");
        session_.signDataLen = 3;
        session_.cspList = strdup("csp");
        TiiSessionSetText(session_.signCert, sizeof session_.signCert, "cert");
        session_.signCertLen = 4;
        TiiSessionSetText(session_.certDn, sizeof session_.certDn, "CN=x");
        TiiSessionSetText(session_.validTo, sizeof session_.validTo, "2030");
        TiiSessionSetText(session_.filePath, sizeof session_.filePath, "/tmp/f");
    };
    fill();
    call("method=Tii_Clean&");
    EXPECT_EQ(session_.hashAlg, 110);  // Clean keeps the digest
    EXPECT_EQ(session_.signData, nullptr);
    EXPECT_EQ(session_.signDataLen, 0);
    EXPECT_EQ(session_.cspList, nullptr);
    EXPECT_STREQ(session_.signCert, "");
    EXPECT_EQ(session_.signCertLen, 0);
    EXPECT_STREQ(session_.certDn, "");
    EXPECT_STREQ(session_.validTo, "");
    EXPECT_STREQ(session_.filePath, "/tmp/f");  // filePath is not cleared

    fill();
    call("method=Tii_Init&");
    EXPECT_EQ(session_.hashAlg, 102);
    EXPECT_EQ(session_.signData, nullptr);
    EXPECT_STREQ(session_.certDn, "");
    EXPECT_STREQ(session_.filePath, "/tmp/f");
}

// Every row must be named Tii_... and no two names may repeat. A row without a run function must
// answer as unknown. A few fixed positions pin the table order, and lookup ignores case:
// "tii_p7_sign_hash" finds row 24.
TEST_F(Dispatch, TableHasFortyRowsAndUnprovidedOnesSayUnknown) {
    std::set<std::string> names;
    for (const TiiMethodRow &row : g_tiiMethods) {
        EXPECT_EQ(std::string(row.name).rfind("Tii_", 0), 0u);
        names.insert(row.name);
        if (row.run) continue;
        // No success may be faked for a method this build lacks.
        EXPECT_EQ(call(std::string("method=") + row.name + "&"), R"({"err":"-2036"})") << row.name;
    }
    // The set reaches TII_METHOD_COUNT only if the table has that many rows and no name repeats.
    EXPECT_EQ(names.size(), static_cast<size_t>(TII_METHOD_COUNT));
    EXPECT_STREQ(g_tiiMethods[0].name, "Tii_Init");
    EXPECT_STREQ(g_tiiMethods[13].name, "Tii_Sign");
    EXPECT_STREQ(g_tiiMethods[31].name, "Tii_GetLastError");
    EXPECT_STREQ(g_tiiMethods[38].name, "Tii_GetVersion");
    EXPECT_STREQ(g_tiiMethods[39].name, "Tii_GetFilePath");
    EXPECT_EQ(TiiFindMethod("tii_p7_sign_hash"), &g_tiiMethods[24]);
    // A null name finds nothing.
    EXPECT_EQ(TiiFindMethod(nullptr), nullptr);
}

TEST_F(Dispatch, SetLogWritesIntoTheLogFolderAndUnSetLogStops) {
    // Only the last name of the path counts: the log stays in <user>/log/.
    std::string askedFor = home() + "/logs dir/server log.txt";
    std::string logPath = home() + "/user/log/server log.txt";
    EXPECT_EQ(call("method=Tii_SetLog&filePath=" + urlB64(askedFor) + "&fileSize=1&"),
              R"({"err":"0"})");
    EXPECT_FALSE(std::filesystem::exists(home() + "/logs dir"));
    // Any request now writes an [INF] line and the CreateResponse start, method and end markers
    // into the log.
    call("method=Tii_GetVersion&");
    std::string log = sealdesk_test::readFile(logPath);
    EXPECT_NE(log.find("[INF]"), std::string::npos) << log;
    EXPECT_NE(log.find("] ----------CreateResponse start-------------\n\n"), std::string::npos) << log;
    EXPECT_NE(log.find("----------CreateResponse method=Tii_GetVersion-------------"), std::string::npos);
    EXPECT_NE(log.find("----------CreateResponse end-------------"), std::string::npos);

    // Once logging is switched off, a further request must not make the file grow, so its size is
    // compared before and after.
    EXPECT_EQ(call("method=Tii_UnSetLog&"), R"({"err":"0"})");
    size_t before = sealdesk_test::readFile(logPath).size();
    call("method=Tii_Init&");
    EXPECT_EQ(sealdesk_test::readFile(logPath).size(), before);

    // Reopen: method start and end markers land in the file.
    call("method=Tii_SetLog&filePath=" + urlB64(askedFor) + "&fileSize=5&");
    // With the log reopened, each method's own start and end lines appear as well.
    call("method=Tii_Init&");
    log = sealdesk_test::readFile(logPath);
    EXPECT_NE(log.find("------------Tii_Init start-------------------\n"), std::string::npos);
    EXPECT_NE(log.find("------------Tii_Init end-------------------\n"), std::string::npos);
}

// With logSteps_ set, each step of building the answer is logged. Every search resumes from the
// previous match, so the steps must appear in the listed order.
TEST_F(Dispatch, AnswerStepsAreLoggedOnRequest) {
    std::string logPath = home() + "/user/log/steps.log";
    call("method=Tii_SetLog&filePath=" + urlB64("steps.log") + "&fileSize=1&");
    logSteps_ = 1;
    call("method=Tii_Foo&");
    std::string log = sealdesk_test::readFile(logPath);
    const char *steps[] = {"] appendString jsondata:1,\n", "] ----------CreateResponse start",
                           "] CreateResponse:-2036,\n", "] err:0,\n", "] err,\n"};
    size_t at = 0;
    for (const char *step : steps) {
        size_t next = log.find(step, at);
        ASSERT_NE(next, std::string::npos) << step << "\n" << log;
        at = next;
    }
}

// A missing or empty filePath or fileSize gives TII_ERR_ARG. A filePath that is not valid URL-safe
// Base64 gives TII_ERR_URLB64_DECODE, and one that decodes to bytes which cannot be converted as
// text gives TII_ERR_TEXT_CONVERT.
TEST_F(Dispatch, SetLogRefusesBadFields) {
    struct Case {
        std::string fields;
        int err;
    } cases[] = {
        {"fileSize=1&", TII_ERR_ARG},
        {"filePath=" + urlB64("/x") + "&", TII_ERR_ARG},
        {"filePath=&fileSize=1&", TII_ERR_ARG},
        {"filePath=" + urlB64("/x") + "&fileSize=&", TII_ERR_ARG},
        {"filePath=***&fileSize=1&", TII_ERR_URLB64_DECODE},
        {"filePath=QUJ&fileSize=1&", TII_ERR_URLB64_DECODE},
        {"filePath=" + urlB64("/tmp/\xff\xfe.log") + "&fileSize=1&", TII_ERR_TEXT_CONVERT},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(call("method=Tii_SetLog&" + c.fields), "{\"err\":\"" + std::to_string(c.err) + "\"}")
            << c.fields;
    }
}

// TiiSessionSetText copies only when the text and its terminator fit. Seven characters fit in 8
// bytes and return 7. Eight characters return -10003 and leave the field empty. A null field or a
// null text gives TII_ERR_ARG.
TEST(Session, FixedFieldsRefuseWhatDoesNotFit) {
    char field[8];
    // Filled with 'x' so that a missing terminator would show up in the string comparison.
    memset(field, 'x', sizeof field);
    EXPECT_EQ(TiiSessionSetText(field, sizeof field, "1234567"), 7);
    EXPECT_STREQ(field, "1234567");
    EXPECT_EQ(TiiSessionSetText(field, sizeof field, "12345678"), -10003);
    EXPECT_STREQ(field, "");
    EXPECT_EQ(TiiSessionSetText(nullptr, 8, "a"), TII_ERR_ARG);
    EXPECT_EQ(TiiSessionSetText(field, sizeof field, nullptr), TII_ERR_ARG);
}

}  // namespace
