// The stop tool's name matcher, language choice and outcome texts.
#include "halt_match.h"
#include "halt_proc.h"
#include "halt_text.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

// expected is 1 for a match and 0 for none, compared directly with halt_match's int result.
struct MatchCase {
    const char *name;
    const char *pattern;
    int expected;
};

TEST(HaltMatch, Table) {
    // The backtracking rows need a star that can grow after a false start. For "abababc" against
    // "*abc", trying to end the star before the first "ab" fails at the next "a" against "c"; only
    // letting "*" take "abab" reaches the final "abc".
    const MatchCase cases[] = {
        // The server and its near misses under the real pattern.
        {"sealdesk_corvina", "sealdesk*", 1},
        {"Sealdesk_corvina", "sealdesk*", 0},  // letter case counts
        {"SEALDESK_CORVINA", "sealdesk*", 0},
        {"sealdesk", "sealdesk*", 1},  // "*" may be empty
        {"my_sealdesk", "sealdesk*", 0},
        {"sealdes", "sealdesk*", 0},
        {"sealdesk_corvina (deleted)", "sealdesk*", 1},
        // A fixed pattern is the whole name, not a prefix or a part.
        {"sealdesk_corvina", "sealdesk_corvina", 1},
        {"sealdesk_corvina.bak", "sealdesk_corvina", 0},
        {"sealdesk_corvin", "sealdesk_corvina", 0},
        // "?" is exactly one byte.
        {"sealdesk1", "sealdesk?", 1},
        {"sealdesk", "sealdesk?", 0},
        {"sealdesk12", "sealdesk?", 0},
        {"a", "?", 1},
        {"\xe4\xb8\xad", "?", 0},    // one UTF-8 character is three bytes
        {"\xe4\xb8\xad", "???", 1},
        {"sealdesk_corvina", "?ealdesk_corvin?", 1},
        // "*" anywhere, several of them, backtracking over false starts.
        {"sealdesk_corvina", "*corvina", 1},
        {"sealdesk_corvina", "*corvin", 0},
        {"sealdesk_corvina", "s*a", 1},
        {"sealdesk_corvina", "s*d*k*a", 1},
        {"sealdesk_corvina", "*k_c*", 1},
        {"aaab", "*ab", 1},
        {"abababc", "*abc", 1},
        {"ababab", "*abc", 0},
        {"mississippi", "m*iss*ppi", 1},
        {"mississippi", "m*iss*ppx", 0},
        {"abc", "a*?", 1},
        {"a", "a*?", 0},
        {"abc", "**c", 1},
        {"abc", "a**", 1},
        {"abc", "*?*?*?*", 1},
        {"ab", "*?*?*?*", 0},
        {"*", "*", 1},
        {"?", "?", 1},
        {"x", "\\?", 0},  // no escapes: "\\" is a plain byte
        // Empty strings.
        {"", "", 1},
        {"", "*", 1},
        {"", "**", 1},
        {"", "?", 0},
        {"", "sealdesk*", 0},
        {"sealdesk", "", 0},
    };
    // Each failure prints both strings, so the failing row can be found without an index.
    for (const auto &c : cases)
        EXPECT_EQ(halt_match(c.name, c.pattern), c.expected) << "name \"" << c.name << "\" pattern \"" << c.pattern << "\"";
}

// A null name or a null pattern gives 0, even against a pattern of "*".
TEST(HaltMatch, NullNeverMatches) {
    EXPECT_EQ(halt_match(nullptr, "*"), 0);
    EXPECT_EQ(halt_match("sealdesk", nullptr), 0);
}

// The rule the table fixes: the language code must be exactly "zh". Hant, TW, HK or MO mean
// Traditional, any other zh means Simplified, and everything else is English. For example,
// "zh-Hans-HK" is Simplified because the script tag outranks the territory.
TEST(HaltText, LanguageFromLocaleName) {
    const struct {
        const char *locale;
        int lang;
    } cases[] = {
        {"zh_CN.UTF-8", HALT_LANG_SIMPLIFIED},
        {"zh_SG.GBK", HALT_LANG_SIMPLIFIED},
        {"zh", HALT_LANG_SIMPLIFIED},
        {"zh.UTF-8", HALT_LANG_SIMPLIFIED},
        {"zh_MY", HALT_LANG_SIMPLIFIED},
        {"zh-Hans-HK", HALT_LANG_SIMPLIFIED},
        {"zh_TW.UTF-8", HALT_LANG_TRADITIONAL},
        {"zh_HK.UTF-8", HALT_LANG_TRADITIONAL},
        {"zh_MO", HALT_LANG_TRADITIONAL},
        {"zh_TW@stroke", HALT_LANG_TRADITIONAL},
        {"zh-Hant", HALT_LANG_TRADITIONAL},
        {"en_US.UTF-8", HALT_LANG_ENGLISH},
        {"de_DE@euro", HALT_LANG_ENGLISH},
        {"C", HALT_LANG_ENGLISH},
        {"POSIX", HALT_LANG_ENGLISH},
        {"C.UTF-8", HALT_LANG_ENGLISH},
        {"", HALT_LANG_ENGLISH},
        {"zhx_CN", HALT_LANG_ENGLISH},  // a language code that only starts with "zh"
        {"en_TW", HALT_LANG_ENGLISH},   // the territory alone makes no Chinese
    };
    for (const auto &c : cases) EXPECT_EQ(halt_text_langFromLocale(c.locale), c.lang) << c.locale;
    // A null locale falls back to English, as the empty string does.
    EXPECT_EQ(halt_text_langFromLocale(nullptr), HALT_LANG_ENGLISH);
}

// LC_ALL wins over LC_MESSAGES over LANG; an empty one does not count.
TEST(HaltText, LanguageFromEnvironmentOrder) {
    // Row two shows that "C" in LC_ALL beats two Chinese variables. Row three shows that an empty
    // LC_ALL is skipped, so LC_MESSAGES decides rather than LANG.
    const struct {
        const char *lcAll, *lcMessages, *lang;
        int expected;
    } cases[] = {
        {"zh_TW.UTF-8", "zh_CN.UTF-8", "en_US.UTF-8", HALT_LANG_TRADITIONAL},
        {"C", "zh_CN.UTF-8", "zh_CN.UTF-8", HALT_LANG_ENGLISH},
        {"", "zh_CN.UTF-8", "zh_TW.UTF-8", HALT_LANG_SIMPLIFIED},
        {nullptr, "", "zh_HK.UTF-8", HALT_LANG_TRADITIONAL},
        {nullptr, nullptr, "zh_CN.UTF-8", HALT_LANG_SIMPLIFIED},
        {nullptr, nullptr, nullptr, HALT_LANG_ENGLISH},
    };
    // A null value unsets the variable, which differs from setting it to the empty string; both
    // cases appear in the table.
    auto put = [](const char *var, const char *value) {
        if (value)
            setenv(var, value, 1);
        else
            unsetenv(var);
    };
    // Every row sets all three variables, so nothing leaks from the row before.
    for (const auto &c : cases) {
        put("LC_ALL", c.lcAll);
        put("LC_MESSAGES", c.lcMessages);
        put("LANG", c.lang);
        EXPECT_EQ(halt_text_langFromEnv(), c.expected)
            << (c.lcAll ? c.lcAll : "-") << " " << (c.lcMessages ? c.lcMessages : "-") << " " << (c.lang ? c.lang : "-");
    }
    // The variables are cleared at the end, so later tests in the same process start without a
    // locale.
    unsetenv("LC_ALL");
    unsetenv("LC_MESSAGES");
    unsetenv("LANG");
}

TEST(HaltText, OutcomeMessages) {
    // The pid 4242 does not otherwise appear in the message text, so finding "4242" shows the
    // failure message prints the pid.
    halt_proc p;
    p.pid = 4242;
    p.name = "sealdesk_corvina";
    // Success is the one text the tool has always shown, in every language.
    EXPECT_EQ(halt_text_outcome(HALT_LANG_SIMPLIFIED, HALT_OK, &p), "停止服务成功");
    EXPECT_EQ(halt_text_outcome(HALT_LANG_TRADITIONAL, HALT_OK, &p), "停止服務成功");
    EXPECT_EQ(halt_text_outcome(HALT_LANG_ENGLISH, HALT_OK, &p), "The signing server has been stopped.");
    EXPECT_EQ(halt_text_outcome(HALT_LANG_ENGLISH, HALT_ERR_NOT_FOUND, nullptr), "No running signing server was found.");
    EXPECT_EQ(halt_text_outcome(HALT_LANG_SIMPLIFIED, HALT_ERR_NOT_FOUND, nullptr), "没有找到正在运行的签名服务。");

    // Failures name the process; none of them reads as success.
    const int failures[] = {HALT_ERR_PERMISSION, HALT_ERR_STILL_RUNNING};
    // For each language, failure texts must contain the pid and must not contain the success
    // sentence, so a failure can never read as a stop.
    for (int lang : {HALT_LANG_SIMPLIFIED, HALT_LANG_TRADITIONAL, HALT_LANG_ENGLISH}) {
        std::string success = halt_text_outcome(lang, HALT_OK, &p);
        for (int code : failures) {
            std::string m = halt_text_outcome(lang, code, &p);
            EXPECT_NE(m.find("4242"), std::string::npos) << lang << " " << code << " " << m;
            EXPECT_EQ(m.find(success), std::string::npos) << m;
            EXPECT_FALSE(halt_text_isInformation(code));
        }
        // Not-found and scan errors are only checked against the success text; they need not name
        // the process.
        for (int code : {HALT_ERR_NOT_FOUND, HALT_ERR_SCAN})
            EXPECT_EQ(halt_text_outcome(lang, code, &p).find(success), std::string::npos);
        // Distinct messages for distinct outcomes.
        EXPECT_NE(halt_text_outcome(lang, HALT_ERR_PERMISSION, &p), halt_text_outcome(lang, HALT_ERR_STILL_RUNNING, &p));
    }
    // Without a process, the permission message shows "?" in place of the pid.
    EXPECT_NE(halt_text_outcome(HALT_LANG_ENGLISH, HALT_ERR_PERMISSION, nullptr).find("process ?"), std::string::npos);
    // Only success counts as information here; a scan error does not.
    EXPECT_TRUE(halt_text_isInformation(HALT_OK));
    EXPECT_FALSE(halt_text_isInformation(HALT_ERR_SCAN));
}

TEST(HaltText, TableTextsAndFallbacks) {
    EXPECT_STREQ(halt_text_get(HALT_LANG_SIMPLIFIED, HALT_TEXT_STOP), "停止服务");
    EXPECT_STREQ(halt_text_get(HALT_LANG_SIMPLIFIED, HALT_TEXT_CANCEL), "取消");
    EXPECT_STREQ(halt_text_get(HALT_LANG_SIMPLIFIED, HALT_TEXT_ABOUT_ITEM), "关于 HaltTool(&A)...");
    EXPECT_STREQ(halt_text_get(HALT_LANG_SIMPLIFIED, HALT_TEXT_ABOUT_TITLE), "关于 HaltTool");
    EXPECT_STREQ(halt_text_get(HALT_LANG_SIMPLIFIED, HALT_TEXT_ABOUT_VERSION), "HaltTool，1.0 版");
    EXPECT_STREQ(halt_text_get(HALT_LANG_SIMPLIFIED, HALT_TEXT_CAPTION_INFO), "信息");
    // Every text exists in every language, and the languages differ.
    for (int id = 0; id < HALT_TEXT_COUNT; id++)
        for (int lang : {HALT_LANG_SIMPLIFIED, HALT_LANG_TRADITIONAL, HALT_LANG_ENGLISH})
            EXPECT_STRNE(halt_text_get(lang, id), "") << lang << " " << id;
    // The Simplified and Traditional tables really differ.
    EXPECT_STRNE(halt_text_get(HALT_LANG_SIMPLIFIED, HALT_TEXT_STOP), halt_text_get(HALT_LANG_TRADITIONAL, HALT_TEXT_STOP));
    // A language out of range, such as 7 or -1, falls back to English. A text id out of range
    // returns an empty string, not null.
    EXPECT_STREQ(halt_text_get(7, HALT_TEXT_STOP), "Stop service");
    EXPECT_STREQ(halt_text_get(-1, HALT_TEXT_CANCEL), "Cancel");
    EXPECT_STREQ(halt_text_get(HALT_LANG_ENGLISH, HALT_TEXT_COUNT), "");
    EXPECT_STREQ(halt_text_get(HALT_LANG_ENGLISH, -1), "");
}

// An unset or empty HALT_PATTERN_ENV gives the default "sealdesk*"; any other value replaces it.
// The variable is unset at the end for later tests.
TEST(HaltProcPattern, DefaultAndTestOverride) {
    unsetenv(HALT_PATTERN_ENV);
    EXPECT_STREQ(halt_proc_pattern(), "sealdesk*");
    setenv(HALT_PATTERN_ENV, "", 1);
    EXPECT_STREQ(halt_proc_pattern(), "sealdesk*");
    setenv(HALT_PATTERN_ENV, "sealdesk_halttest_1_*", 1);
    EXPECT_STREQ(halt_proc_pattern(), "sealdesk_halttest_1_*");
    unsetenv(HALT_PATTERN_ENV);
}

}  // namespace
