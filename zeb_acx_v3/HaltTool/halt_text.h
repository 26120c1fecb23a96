// The stop tool's texts in simplified Chinese, traditional Chinese and
// English, and the choice of language from the locale.
#pragma once
#include <string>

struct halt_proc;

// Language indexes (the order of the desktop dialogs' tables).
#define HALT_LANG_SIMPLIFIED 0
#define HALT_LANG_TRADITIONAL 1
#define HALT_LANG_ENGLISH 2

// Language of a POSIX locale name such as "zh_TW.UTF-8" or "en_US@euro":
// zh_TW, zh_HK and zh_MO (and a "Hant" script) give traditional Chinese,
// any other Chinese ("zh", "zh_CN", "zh_SG", ...) simplified, anything
// else English (also "C", "POSIX", empty and null).
int halt_text_langFromLocale(const char *locale);

// Language of the messages locale: the first set and non-empty one of
// LC_ALL, LC_MESSAGES and LANG, as the C library chooses it.
int halt_text_langFromEnv(void);

enum halt_text_id {
    HALT_TEXT_PROMPT,         // line above the buttons
    HALT_TEXT_STOP,           // button "停止服务"
    HALT_TEXT_CANCEL,         // button "取消"
    HALT_TEXT_ABOUT_ITEM,     // "关于 HaltTool(&A)...", "&" marks the shortcut
    HALT_TEXT_ABOUT_TITLE,    // "关于 HaltTool"
    HALT_TEXT_ABOUT_VERSION,  // "HaltTool，1.0 版"
    HALT_TEXT_OK,             // the OK button of the About box and messages
    HALT_TEXT_CAPTION_INFO,   // caption of the success message, "信息"
    HALT_TEXT_CAPTION_ERROR,  // caption of a failure message
    HALT_TEXT_COUNT
};

// Text `id` in language `lang`, UTF-8, static. An unknown language gives
// English; an unknown id the empty string.
const char *halt_text_get(int lang, int id);

// The message that reports `code`, an outcome of halt_proc_stopFirst()
// (HALT_OK, HALT_ERR_...), in language `lang`; `found` (may be null) is the
// process found, whose id the failure messages name. An unknown code is
// reported as a failure to stop.
std::string halt_text_outcome(int lang, int code, const halt_proc *found);

// True when `code` is reported under the success caption (the server has
// ended, or there was none to stop), false for a failure.
bool halt_text_isInformation(int code);
