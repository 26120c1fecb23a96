/*
 * Holds the stop tool's interface texts and outcome messages in tables, one row per language. It
 * chooses the language from a locale name or from the messages environment variables, and turns a
 * halt_proc outcome code into a message. Every lookup first clamps the language to one of the
 * three known rows. Outcome codes map to message ids, and a "{pid}" in the chosen message is
 * filled in from the process found.
 */
#include "halt_text.h"

#include "halt_proc.h"

#include <cstdlib>
#include <cstring>

namespace {

// Rows follow HALT_LANG_SIMPLIFIED, HALT_LANG_TRADITIONAL and HALT_LANG_ENGLISH in that order, and
// columns follow halt_text_id, so a new id needs an entry in every row.
const char *const kTexts[3][HALT_TEXT_COUNT] = {
    {
        "点击“停止服务”结束正在运行的签名服务。",
        "停止服务",
        "取消",
        "关于 HaltTool(&A)...",
        "关于 HaltTool",
        "HaltTool，1.0 版",
        "确定",
        "信息",
        "错误",
    },
    {
        "按一下「停止服務」結束正在執行的簽名服務。",
        "停止服務",
        "取消",
        "關於 HaltTool(&A)...",
        "關於 HaltTool",
        "HaltTool，1.0 版",
        "確定",
        "資訊",
        "錯誤",
    },
    {
        "Click \"Stop service\" to end the running signing server.",
        "Stop service",
        "Cancel",
        "&About HaltTool...",
        "About HaltTool",
        "HaltTool, version 1.0",
        "OK",
        "Information",
        "Error",
    },
};

// Outcome messages; "{pid}" stands for the process id.
enum { MSG_STOPPED, MSG_NOT_FOUND, MSG_SCAN, MSG_PERMISSION, MSG_STILL_RUNNING, MSG_COUNT };

// Columns follow the MSG_ enum; only the permission and still-running messages carry "{pid}".
const char *const kMessages[3][MSG_COUNT] = {
    {
        "停止服务成功",
        "没有找到正在运行的签名服务。",
        "无法读取进程列表，签名服务没有停止。",
        "无法停止签名服务（进程 {pid}）：没有权限。",
        "无法停止签名服务（进程 {pid}）：强制结束后仍在运行。",
    },
    {
        "停止服務成功",
        "找不到正在執行的簽名服務。",
        "無法讀取處理程序清單，簽名服務沒有停止。",
        "無法停止簽名服務（處理程序 {pid}）：沒有權限。",
        "無法停止簽名服務（處理程序 {pid}）：強制結束後仍在執行。",
    },
    {
        "The signing server has been stopped.",
        "No running signing server was found.",
        "The process list could not be read; no signing server was stopped.",
        "The signing server (process {pid}) could not be stopped: permission denied.",
        "The signing server (process {pid}) could not be stopped: it is still running after being killed.",
    },
};

// Any other value, negative or too large, becomes English, so the row index always stays within
// 0..2.
int clampLang(int lang) {
    return lang == HALT_LANG_SIMPLIFIED || lang == HALT_LANG_TRADITIONAL ? lang : HALT_LANG_ENGLISH;
}

// Length of the leading part of `s` up to any of `stops`.
size_t spanUntil(const char *s, const char *stops) { return strcspn(s, stops); }

// Matches only when the part is exactly `word`: for "zhx" with n=3, the lengths differ from "zh",
// so it fails.
bool equalsPart(const char *s, size_t n, const char *word) {
    return strlen(word) == n && strncmp(s, word, n) == 0;
}

}  // namespace

int halt_text_langFromLocale(const char *locale) {
    if (!locale) return HALT_LANG_ENGLISH;
    // language[_territory][.codeset][@modifier]; "-" too, as some desktops
    // write BCP 47 tags ("zh-Hant-TW").
    size_t n = spanUntil(locale, "_-.@");
    if (!equalsPart(locale, n, "zh")) return HALT_LANG_ENGLISH;

    // Every further "_" or "-" part up to the codeset: a script or a territory.
    const char *p = locale + n;
    // For "zh_Hant_CN" the loop stops at "Hant" and gives traditional. For "zh_CN.UTF-8" it skips
    // "CN", stops at "." and falls through to simplified.
    while (*p == '_' || *p == '-') {
        p++;
        size_t len = spanUntil(p, "_-.@");
        if (equalsPart(p, len, "TW") || equalsPart(p, len, "HK") || equalsPart(p, len, "MO") ||
            equalsPart(p, len, "Hant"))
            return HALT_LANG_TRADITIONAL;
        if (equalsPart(p, len, "Hans")) return HALT_LANG_SIMPLIFIED;
        p += len;
    }
    return HALT_LANG_SIMPLIFIED;
}

int halt_text_langFromEnv(void) {
    // The first non-empty variable decides, even when it names a non-Chinese locale; an empty
    // LC_ALL is skipped.
    for (const char *var : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char *v = getenv(var);
        if (v && *v) return halt_text_langFromLocale(v);
    }
    return HALT_LANG_ENGLISH;
}

const char *halt_text_get(int lang, int id) {
    if (id < 0 || id >= HALT_TEXT_COUNT) return "";
    return kTexts[clampLang(lang)][id];
}

std::string halt_text_outcome(int lang, int code, const halt_proc *found) {
    int msg;
    switch (code) {
    case HALT_OK: msg = MSG_STOPPED; break;
    case HALT_ERR_NOT_FOUND: msg = MSG_NOT_FOUND; break;
    case HALT_ERR_SCAN: msg = MSG_SCAN; break;
    case HALT_ERR_PERMISSION: msg = MSG_PERMISSION; break;
    // Any code other than the four named ones, HALT_ERR_STILL_RUNNING included, lands here.
    default: msg = MSG_STILL_RUNNING; break;
    }
    std::string text = kMessages[clampLang(lang)][msg];
    // Only the first "{pid}" is replaced; without a found process of positive id it becomes "?".
    size_t at = text.find("{pid}");
    if (at != std::string::npos)
        text.replace(at, 5, found && found->pid > 0 ? std::to_string(found->pid) : std::string("?"));
    return text;
}

bool halt_text_isInformation(int code) { return code == HALT_OK || code == HALT_ERR_NOT_FOUND; }
