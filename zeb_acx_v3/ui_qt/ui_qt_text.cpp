/*
 * Provides the desktop's texts in three languages and chooses the language from a Windows-style
 * locale id. Each text id selects one row of a fixed table, and the language selects the column.
 * Any language value other than the two Chinese ones falls back to English, and an unknown id
 * gives an empty string. Menus and dialogs choose their language differently when the Chinese
 * sublanguage is not one the code recognises: menus fall back to simplified, while dialogs keep
 * the language they had before.
 */
#include "ui_qt_text.h"

#include "plat_locale.h"

#include <iterator>

namespace {

// One row per text id, in the order of ui_qt_text_id; columns simplified,
// traditional, English.
const char *const kTexts[][3] = {
    /* UI_TEXT_MENU_EXIT */ {"退出", "退出", "exit"},
    /* UI_TEXT_MENU_CONFIGURE */ {"配置", "配置", "configure"},
    /* UI_TEXT_MENU_REPAIR */ {"FireFox修复", "FireFox修復", "FireFoxRepair"},
    /* UI_TEXT_MENU_SITES */ {"网站权限...", "網站權限...", "Sites..."},
    /* UI_TEXT_CFG_TITLE */ {"信息配置", "信息配置", "CONFIGURATION"},
    /* UI_TEXT_CFG_OK */ {"确定", "確定", "OK"},
    /* UI_TEXT_CFG_CANCEL */ {"取消", "取消", "CANCEL"},
    /* UI_TEXT_CFG_REPAIR */ {"修复", "修復", "RESTORE"},
    /* UI_TEXT_CFG_CHAIN_NEEDS_REPAIR */ {"修复证书链环境", "修復證書鏈環境", "RepairCertificateChain"},
    /* UI_TEXT_CFG_CHAIN_COMPLETE */ {"证书链完整，无需修复", "證書鏈完整，無需修復", "CertificateChain is intact,no repair"},
    /* UI_TEXT_CFG_CHAIN_REPAIRED */ {"证书链修复成功", "證書鏈修復成功", "CertificateChain Repaired successfully"},
    /* UI_TEXT_CFG_FIREFOX_NEEDS_REPAIR */ {"优化系统环境", "優化系統環境", "Optimizing System Environment"},
    /* UI_TEXT_CFG_FIREFOX_GOOD */ {"系统环境良好，无需优化", "系統環境良好，無需優化", "SystemConfigure is good,no optimization"},
    /* UI_TEXT_CFG_FIREFOX_REPAIRED */ {"系统环境修复成功", "系統環境修復成功", "Optimizing Success"},
    /* UI_TEXT_CFG_FIREFOX_NOT_FOUND */ {"没有找到firefox文件", "沒有找到firefox文件", "Firefox file not found"},
    /* UI_TEXT_CFG_DENIED */ {"当前登录用户权限不足!!!", "當前登錄用戶權限不足!!!", "Permission Denied!!!"},
    /* UI_TEXT_SEL_TITLE */ {"选择签名证书", "選擇簽名證書:", "Choose a certificate"},
    /* UI_TEXT_SEL_PROMPT */ {"请选择签名要使用的证书:", "請選擇簽名要使用的證書:", "Please select a certificate for sign:"},
    /* UI_TEXT_SEL_OK */ {"确定", "確定", "OK"},
    /* UI_TEXT_SEL_CANCEL */ {"取消", "取消", "CANCEL"},
    /* UI_TEXT_SEL_COL_NAME */ {"证书名称", "證書名稱", "CertificateName"},
    /* UI_TEXT_SEL_COL_ISSUER */ {"颁发者", "頒發者", "Issuer"},
    /* UI_TEXT_SEL_COL_ALG */ {"证书算法", "證書算法", "CertificateAlgorithm"},
    /* UI_TEXT_PWD_TITLE */ {"请输入USBKEY口令", "請輸入USBKEY口令", "Please input usbkey pin"},
    /* UI_TEXT_PWD_LABEL */ {"USBKEY口令：", "USBKEY口令：", "usbkey pin:"},
    /* UI_TEXT_PWD_OK */ {"确定", "確定", "OK"},
    /* UI_TEXT_PWD_CANCEL */ {"取消", "取消", "CANCEL"},
    /* UI_TEXT_PWD_EMPTY */ {"口令不能为空，请重新输入！", "口令不能為空，請重新輸入！", "Password cannot be empty, please re-enter!"},
    /* UI_TEXT_PWD_EMPTY_CAPTION */ {"错误", "錯誤", "error"},
    /* UI_TEXT_PWD_WRONG */ {"口令错误，您的剩余尝试次数为", "口令錯誤，您的剩餘嘗試次數為", "Password err,remaining attempts times is"},
    /* UI_TEXT_PWD_LOCKED */ {"尝试次数已用完，该设备已锁死", "嘗試次數已用完，該設備已鎖死", "Attempts times has been used up,Device locked"},
    /* UI_TEXT_SITE_TITLE */ {"网站请求权限", "網站請求權限", "A web site asks for permission"},
    /* UI_TEXT_SITE_ASKS */ {"此网站请求：", "此網站請求：", "This site asks to:"},
    /* UI_TEXT_SITE_CERTS */ {"使用您的证书进行签名", "使用您的憑證進行簽章", "use your certificates to sign"},
    /* UI_TEXT_SITE_FILES */ {"读取它指定的本机文件", "讀取它指定的本機檔案", "read a file it names on this computer"},
    /* UI_TEXT_SITE_NO_ADDRESS */ {"此网页没有自己的网址（本地文件或受限框架），只能允许本次。",
                                   "此網頁沒有自己的網址（本機檔案或受限框架），只能允許本次。",
                                   "This page has no address of its own (a local file or a sandboxed frame): "
                                   "it can only be allowed this time."},
    /* UI_TEXT_SITE_ALWAYS */ {"始终允许", "永遠允許", "Always allow"},
    /* UI_TEXT_SITE_ONCE */ {"仅本次允许", "僅本次允許", "Allow this time"},
    /* UI_TEXT_SITE_DENY */ {"拒绝", "拒絕", "Deny"},
    /* UI_TEXT_SITES_TITLE */ {"网站权限", "網站權限", "Sites"},
    /* UI_TEXT_SITES_PROMPT */ {"您已始终允许以下网站：", "您已永遠允許以下網站：", "Sites you always allow:"},
    /* UI_TEXT_SITES_COL_SITE */ {"网站", "網站", "Site"},
    /* UI_TEXT_SITES_COL_WHAT */ {"允许", "允許", "May"},
    /* UI_TEXT_SITES_WHAT_CERTS */ {"使用证书签名", "使用憑證簽章", "sign with your certificates"},
    /* UI_TEXT_SITES_WHAT_FILES */ {"读取文件", "讀取檔案", "read files"},
    /* UI_TEXT_SITES_NONE */ {"没有记住的网站。", "沒有記住的網站。", "No site is remembered."},
    /* UI_TEXT_SITES_FORGET */ {"移除", "移除", "Forget"},
    /* UI_TEXT_SITES_CLOSE */ {"关闭", "關閉", "Close"},
};

// The check fails the build when the row count differs from the number of ids. It cannot detect
// rows that are out of order.
static_assert(std::size(kTexts) == UI_TEXT_COUNT, "one row per text id");

// The primary-language part of the locale id that is treated as Chinese.
constexpr uint32_t kChinese = 0x04;

}  // namespace

int ui_qt_menuLang(uint32_t lcid) {
    // Any locale that is not Chinese gives English.
    if (plat::lcidPrimary(lcid) != kChinese) return UI_QT_LANG_ENGLISH;
    uint32_t sub = plat::lcidSub(lcid);
    // Sublanguages 1 and 3 give traditional. Every other Chinese sublanguage, including 2, gives
    // simplified.
    return sub == 1 || sub == 3 ? UI_QT_LANG_TRADITIONAL : UI_QT_LANG_SIMPLIFIED;
}

// Only sublanguages 1, 2 and 3 decide. Any other Chinese sublanguage returns `previous`, which is
// how each dialog's static language carries over from one showing to the next.
int ui_qt_dialogLang(uint32_t lcid, int previous) {
    if (plat::lcidPrimary(lcid) != kChinese) return UI_QT_LANG_ENGLISH;
    switch (plat::lcidSub(lcid)) {
    case 2: return UI_QT_LANG_SIMPLIFIED;
    case 1:
    case 3: return UI_QT_LANG_TRADITIONAL;
    default: return previous;
    }
}

const char *ui_qt_text(int lang, int id) {
    // An id outside the table returns an empty string instead of reading past the end of the
    // table.
    if (id < 0 || id >= UI_TEXT_COUNT) return "";
    if (lang != UI_QT_LANG_SIMPLIFIED && lang != UI_QT_LANG_TRADITIONAL) lang = UI_QT_LANG_ENGLISH;
    // lang is used directly as the column index. After the fallback on the line above, it can only
    // be one of the three language values.
    return kTexts[id][lang];
}

// The table's entries are UTF-8, so they are decoded as UTF-8.
QString ui_qt_qtext(int lang, int id) { return QString::fromUtf8(ui_qt_text(lang, id)); }
