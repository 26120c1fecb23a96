/*
 * Keeps a registry-like tree of keys and values on disk. Each key is a folder under rootDir(root),
 * and its subkeys are subfolders found without regard to ASCII case. Its values are lines in .reg
 * syntax in a values.reg file in that folder. Reads go openValues → resolve/resolveOrCreate →
 * loadValues → parseLines → logicalLines → parseValueLine. Writes edit the resulting Line list and
 * storeValues rewrites the whole file, keeping unparsed lines as they were written. importText
 * applies a Windows .reg export through the same calls, and warnings go to a handler shared by the
 * whole file, g_warn.
 */
#include "plat_registry.h"

#include "plat_paths.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace plat::reg {

namespace {

// Values live in this file beside the key's subkey folders; splitPath refuses a key of this name,
// and storeValues writes a hidden temporary next to it.
const char kValuesFile[] = "values.reg";

// ---------------------------------------------------------------- text helpers

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Only ASCII A–Z fold, so bytes of UTF-8 letters outside ASCII must match exactly: "Ä" and "ä"
// differ.
bool equalNoCase(const std::string &a, const std::string &b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

// A strict order for std::sort: folded bytes compare as unsigned, then the shorter name goes
// first, e.g. "ab" before "AbC", and "Key" before "key" by the raw bytes.
bool lessNoCase(const std::string &a, const std::string &b) {
    size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
        auto x = static_cast<unsigned char>(lower(a[i]));
        auto y = static_cast<unsigned char>(lower(b[i]));
        if (x != y) return x < y;
    }
    if (a.size() != b.size()) return a.size() < b.size();
    return a < b;  // same letters: a stable order for names differing in case only
}

// Blanks are space, tab, CR and LF; an all-blank string gives an empty one.
std::string trim(const std::string &s) {
    size_t b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return std::string();
    size_t e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}

// A string shorter than the prefix is false rather than compared.
bool startsWithNoCase(const std::string &s, const char *prefix) {
    size_t n = strlen(prefix);
    return s.size() >= n && equalNoCase(s.substr(0, n), prefix);
}

// UTF-8 -> UTF-16LE bytes. Invalid sequences become U+FFFD.
std::vector<uint8_t> utf8ToUtf16le(const std::string &s) {
    std::vector<uint8_t> out;
    auto put = [&](uint32_t u) {
        out.push_back(static_cast<uint8_t>(u & 0xff));
        out.push_back(static_cast<uint8_t>(u >> 8));
    };
    size_t i = 0;
    while (i < s.size()) {
        auto c = static_cast<unsigned char>(s[i]);
        uint32_t cp = 0xFFFD;
        size_t len = 1;
        if (c < 0x80) {
            cp = c;
        } else {
            // Lead bytes C2–DF open two bytes, E0–EF three, F0–F4 four; C0, C1, F5–FF and stray
            // continuation bytes get 0 and become U+FFFD.
            size_t need = (c >= 0xC2 && c <= 0xDF) ? 2 : (c >= 0xE0 && c <= 0xEF) ? 3 : (c >= 0xF0 && c <= 0xF4) ? 4 : 0;
            if (need && i + need <= s.size()) {
                // Keeps the payload bits of the lead byte: mask 0x1F for two bytes, 0x0F for
                // three, 0x07 for four.
                uint32_t v = c & (0xFF >> (need + 1));
                bool ok = true;
                for (size_t k = 1; k < need; ++k) {
                    auto t = static_cast<unsigned char>(s[i + k]);
                    if ((t & 0xC0) != 0x80) { ok = false; break; }
                    v = (v << 6) | (t & 0x3F);
                }
                // Rejects overlong forms; two-byte ones are already minimal because their lead
                // byte is at least C2.
                bool minimal = (need == 2) || (need == 3 && v >= 0x800) || (need == 4 && v >= 0x10000);
                // On any failure len stays 1, so only the lead byte is replaced and the following
                // bytes are read again as fresh sequences.
                if (ok && minimal && v <= 0x10FFFF && !(v >= 0xD800 && v <= 0xDFFF)) {
                    cp = v;
                    len = need;
                }
            }
        }
        // Above the BMP a surrogate pair is written: U+1F600 gives 0xF600, so D83D and DE00,
        // stored as 3D D8 00 DE.
        if (cp >= 0x10000) {
            cp -= 0x10000;
            put(0xD800 + (cp >> 10));
            put(0xDC00 + (cp & 0x3FF));
        } else {
            put(cp);
        }
        i += len;
    }
    return out;
}

// UTF-16LE bytes -> UTF-8. Unpaired surrogates become U+FFFD; an odd last
// byte is dropped.
std::string utf16leToUtf8(const uint8_t *p, size_t n) {
    std::string out;
    auto put = [&](uint32_t cp) {
        if (cp < 0x80) {
            out.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    };
    // Integer division drops an odd last byte.
    size_t units = n / 2;
    for (size_t i = 0; i < units; ++i) {
        uint32_t u = p[2 * i] | (p[2 * i + 1] << 8);
        // A high surrogate joins only a following low one: D83D DE00 gives 0x10000 + (0x3D << 10)
        // + 0x200 = U+1F600.
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units) {
            uint32_t v = p[2 * i + 2] | (p[2 * i + 3] << 8);
            if (v >= 0xDC00 && v <= 0xDFFF) {
                put(0x10000 + ((u - 0xD800) << 10) + (v - 0xDC00));
                ++i;
                continue;
            }
        }
        // A lone surrogate of either kind becomes U+FFFD; the unit after an unpaired high one is
        // read again on its own.
        put((u >= 0xD800 && u <= 0xDFFF) ? 0xFFFD : u);
    }
    return out;
}

// Values of these types hold UTF-8 in Value::data and become UTF-16LE only in windowsData and hex
// lines.
bool isTextType(uint32_t type) { return type == String || type == ExpandString || type == MultiString; }

// ---------------------------------------------------------------- warnings

void defaultWarning(const std::string &message) {
    // Lives for the whole process, so each distinct message reaches stderr once; a handler set by
    // setWarningHandler gets every repeat.
    static std::set<std::string> seen;
    if (!seen.insert(message).second) return;
    fprintf(stderr, "registry: %s\n", message.c_str());
}

// Null selects defaultWarning.
WarningHandler g_warn = nullptr;

void warn(const std::string &message) {
    if (g_warn) g_warn(message);
    else defaultWarning(message);
}

// ---------------------------------------------------------------- key paths

// Splits a key path into names. False for an invalid name.
bool splitPath(const std::string &path, std::vector<std::string> *names) {
    // Empty parts are dropped, so "A\B", "\A\\B\" and "A\B\" all give {A, B}, and an empty path
    // gives no names, meaning the root itself.
    names->clear();
    std::string cur;
    auto flush = [&]() -> bool {
        if (cur.empty()) return true;  // leading, trailing or doubled "\"
        // "values.reg" would clash with the key's own values file.
        if (cur == "." || cur == ".." || cur.find('/') != std::string::npos || equalNoCase(cur, kValuesFile))
            return false;
        // One store for both views: SOFTWARE\Wow6432Node is SOFTWARE.
        if (names->size() == 1 && equalNoCase((*names)[0], "SOFTWARE") && equalNoCase(cur, "Wow6432Node")) {
            cur.clear();
            return true;
        }
        names->push_back(cur);
        cur.clear();
        return true;
    };
    for (char c : path) {
        // An embedded NUL would cut the name short at the C file calls, so the path is refused.
        if (c == '\0') return false;
        if (c == '\\') {
            if (!flush()) return false;
        } else {
            cur.push_back(c);
        }
    }
    return flush();
}

// Name of the entry of dir that matches name without regard to case
// (an exact match first); empty when there is none.
std::string findEntry(const std::string &dir, const std::string &name, bool wantDir) {
    struct stat st;
    std::string exact = dir + "/" + name;
    // An exact name of the wanted kind skips the directory scan.
    if (stat(exact.c_str(), &st) == 0 && (S_ISDIR(st.st_mode) == wantDir)) return name;
    DIR *d = opendir(dir.c_str());
    if (!d) return std::string();
    std::string found;
    while (struct dirent *e = readdir(d)) {
        std::string n = e->d_name;
        if (n == "." || n == ".." || !equalNoCase(n, name)) continue;
        if (stat((dir + "/" + n).c_str(), &st) == 0 && S_ISDIR(st.st_mode) == wantDir) {
            // With several case variants ("FOO" and "Foo") the byte-smallest wins, so the choice
            // does not depend on readdir order.
            if (found.empty() || n < found) found = n;
        }
    }
    closedir(d);
    return found;
}

// Resolves an existing key to its folder. Returns PLAT_REG_OK,
// PLAT_REG_NO_KEY or PLAT_REG_BAD_ARG.
int resolve(Root root, const std::string &path, std::string *dir) {
    std::vector<std::string> names;
    // Each step uses the spelling found on disk, so the returned folder may differ in case from
    // the path.
    if (!splitPath(path, &names)) return PLAT_REG_BAD_ARG;
    std::string cur = rootDir(root);
    // Without a base folder no key exists. A path with no names resolves to the root folder
    // without checking that it exists on disk.
    if (cur.empty()) return PLAT_REG_NO_KEY;
    for (const auto &n : names) {
        std::string entry = findEntry(cur, n, true);
        if (entry.empty()) return PLAT_REG_NO_KEY;
        cur += "/" + entry;
    }
    *dir = cur;
    return PLAT_REG_OK;
}

// Resolves a key, creating the missing parts.
int resolveOrCreate(Root root, const std::string &path, std::string *dir) {
    std::vector<std::string> names;
    if (!splitPath(path, &names)) return PLAT_REG_BAD_ARG;
    std::string cur = rootDir(root);
    // Unlike resolve, a missing base folder here is an I/O failure.
    if (cur.empty() || !makeDirs(cur)) return PLAT_REG_IO;
    for (const auto &n : names) {
        std::string entry = findEntry(cur, n, true);
        if (entry.empty()) {
            entry = n;
            struct stat st;
            // New parts take the caller's spelling with mode 0700; if the folder appeared between
            // findEntry and mkdir, EEXIST on a directory counts as success.
            if (mkdir((cur + "/" + entry).c_str(), 0700) != 0 &&
                !(errno == EEXIST && stat((cur + "/" + entry).c_str(), &st) == 0 && S_ISDIR(st.st_mode)))
                return PLAT_REG_IO;
        }
        cur += "/" + entry;
    }
    *dir = cur;
    return PLAT_REG_OK;
}

// ---------------------------------------------------------------- value syntax

bool hexDigit(char c, int *v) {
    if (c >= '0' && c <= '9') *v = c - '0';
    else if (c >= 'a' && c <= 'f') *v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') *v = c - 'A' + 10;
    else return false;
    return true;
}

// Reads a quoted string with \\ and \" escapes starting at s[*pos] == '"'.
bool readQuoted(const std::string &s, size_t *pos, std::string *out) {
    if (*pos >= s.size() || s[*pos] != '"') return false;
    out->clear();
    for (size_t i = *pos + 1; i < s.size(); ++i) {
        char c = s[i];
        if (c == '\\' && i + 1 < s.size() && (s[i + 1] == '\\' || s[i + 1] == '"')) {
            out->push_back(s[++i]);
        } else if (c == '"') {
            *pos = i + 1;
            return true;
        } else {
            out->push_back(c);
        }
    }
    return false;
}

std::string quote(const std::string &s) {
    std::string q = "\"";
    for (char c : s) {
        if (c == '\\' || c == '"') q.push_back('\\');
        q.push_back(c);
    }
    q.push_back('"');
    return q;
}

bool parseHexBytes(const std::string &text, std::vector<uint8_t> *out, std::string *reason) {
    out->clear();
    std::string t = trim(text);
    // Blank data is a valid empty value, e.g. hex: with nothing after it.
    if (t.empty()) return true;
    size_t i = 0;
    while (i < t.size()) {
        while (i < t.size() && (t[i] == ' ' || t[i] == '\t')) ++i;
        int hi, lo;
        // Each byte is exactly two digits, so "1,2" fails at its first byte; " 01, ab,ff," gives
        // 01 AB FF.
        if (i + 1 >= t.size() || !hexDigit(t[i], &hi) || !hexDigit(t[i + 1], &lo)) {
            *reason = "bad hex byte";
            return false;
        }
        out->push_back(static_cast<uint8_t>(hi * 16 + lo));
        i += 2;
        while (i < t.size() && (t[i] == ' ' || t[i] == '\t')) ++i;
        if (i == t.size()) break;
        if (t[i] != ',') {
            *reason = "bad hex byte";
            return false;
        }
        ++i;
        // One trailing comma followed only by blanks ends the list instead of asking for another
        // byte.
        if (trim(t.substr(i)).empty()) break;  // a trailing comma
    }
    return true;
}

// Data for a value whose .reg form holds bytes of the given type.
void fromRegBytes(uint32_t type, std::vector<uint8_t> bytes, Value *v) {
    v->type = type;
    // Text bytes are UTF-16LE. String and ExpandString stop at the first NUL, dropping the
    // terminator Windows stores, so 41 00 00 00 gives "A". MultiString keeps every NUL, separators
    // and terminators alike.
    if (isTextType(type)) {
        std::string text = utf16leToUtf8(bytes.data(), bytes.size());
        if (type != MultiString) {
            size_t nul = text.find('\0');
            if (nul != std::string::npos) text.resize(nul);
        }
        v->data.assign(text.begin(), text.end());
    } else {
        v->data = std::move(bytes);
    }
}

// Lowercase pairs with commas and no spaces or continuations, so one value is always one physical
// line.
std::string hexList(const std::vector<uint8_t> &bytes) {
    static const char kHex[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < bytes.size(); ++i) {
        if (i) s.push_back(',');
        s.push_back(kHex[bytes[i] >> 4]);
        s.push_back(kHex[bytes[i] & 15]);
    }
    return s;
}

// ---------------------------------------------------------------- values.reg

struct Line {
    // Parsed lines are reformatted from value on every store; blank, comment and unparsed lines
    // are written back from raw.
    bool parsed = false;
    Value value;
    std::string raw;  // the original text of an unparsed line (kept on rewrite)
    // Empty lines an unparsed line needs behind it before another line may
    // follow: one whose hex data still continued ("\" at its end) when the
    // file ended would otherwise take in the next line written after it.
    int openEnd = 0;
};

// Physical lines -> logical lines: hex data continues over lines ending in "\".
struct LogicalLine {
    std::string text;
    int number;    // first physical line
    // Keeps every physical line so an unparsed continued value is written back exactly as it was.
    std::string raw;  // physical lines joined with "\n"
    int openEnd = 0;  // continuations the end of the file left open
};

bool isHexContinuation(const std::string &text) {
    std::string t = trim(text);
    if (t.empty() || t.back() != '\\') return false;
    size_t eq = std::string::npos;
    size_t pos = 0;
    std::string name;
    if (t[0] == '@') eq = 1;
    else if (readQuoted(t, &pos, &name)) eq = pos;
    if (eq == std::string::npos) return false;
    while (eq < t.size() && (t[eq] == ' ' || t[eq] == '\t')) ++eq;
    if (eq >= t.size() || t[eq] != '=') return false;
    std::string data = trim(t.substr(eq + 1));
    return startsWithNoCase(data, "hex");
}

std::vector<LogicalLine> logicalLines(const std::string &content) {
    std::vector<LogicalLine> out;
    std::istringstream in(content);
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        ++number;
        // Drops the CR of CRLF files, since readWhole reads bytes unchanged.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        LogicalLine l{line, number, line};
        // The joined text keeps testing, so hex data may run over any number of lines.
        while (isHexContinuation(l.text) && std::getline(in, line)) {
            ++number;
            if (!line.empty() && line.back() == '\r') line.pop_back();
            std::string t = trim(l.text);
            t.pop_back();
            l.text = t + trim(line);
            l.raw += "\n" + line;
        }
        // Continuations the end of the file leaves open read as if empty
        // lines followed (each ends one), so a line reads the same whether
        // the file ends there or a write adds lines after it.
        while (isHexContinuation(l.text)) {
            std::string t = trim(l.text);
            t.pop_back();
            l.text = t;
            ++l.openEnd;
        }
        out.push_back(std::move(l));
    }
    return out;
}

bool readWhole(const std::string &path, std::string *out) {
    // Binary mode keeps CR bytes and a UTF-16 file's bytes for the callers to handle.
    std::ifstream f(path, std::ios::binary);
    if (!f) return false;
    std::ostringstream ss;
    ss << f.rdbuf();
    *out = ss.str();
    return !f.bad();
}

// The lines of a values.reg text; `path` names the file in the reports.
void parseLines(const std::string &content, const std::string &path, std::vector<Line> *lines) {
    lines->clear();
    for (auto &l : logicalLines(content)) {
        Line line;
        std::string t = trim(l.text);
        // Blank and ';' lines are kept raw so a rewrite keeps them in place.
        if (t.empty() || t[0] == ';') {
            line.raw = l.raw;
            lines->push_back(std::move(line));
            continue;
        }
        bool isDelete = false;
        std::string reason;
        // A "name"=- line deletes only in an import; here it is reported and kept raw like any
        // other bad line.
        if (parseValueLine(t, &line.value, &isDelete, &reason) && !isDelete) {
            line.parsed = true;
        } else {
            warn(path + ":" + std::to_string(l.number) + ": " + (isDelete ? "value deletion in a values file" : reason));
            line.raw = l.raw;
            line.openEnd = l.openEnd;
        }
        lines->push_back(std::move(line));
    }
}

// Reads a key's values.reg. A missing file is an empty key.
int loadValues(const std::string &dir, std::vector<Line> *lines) {
    lines->clear();
    std::string path = dir + "/" + kValuesFile;
    std::string content;
    // A key with no values has no file, which is not an error; an existing but unreadable file is.
    if (access(path.c_str(), F_OK) != 0) return PLAT_REG_OK;
    if (!readWhole(path, &content)) return PLAT_REG_IO;
    parseLines(content, path, lines);
    return PLAT_REG_OK;
}

// Writes the lines to a temporary file in dir that then replaces values.reg.
int storeValues(const std::string &dir, const std::vector<Line> &lines) {
    std::string out;
    for (size_t i = 0; i < lines.size(); ++i) {
        const Line &l = lines[i];
        // Parsed lines come from formatValueLine, so values written by setValue always use its
        // canonical forms.
        out += l.parsed ? formatValueLine(l.value) : l.raw;
        out += "\n";
        // A kept line stays as it stands, and the lines after it stay apart.
        if (!l.parsed && i + 1 < lines.size()) out.append(static_cast<size_t>(l.openEnd), '\n');
    }
    // The temporary lives in the same folder so rename replaces values.reg in one step, and a
    // reader sees the old or the new file whole.
    std::string tmpl = dir + "/.values.reg.XXXXXX";
    std::vector<char> name(tmpl.begin(), tmpl.end());
    name.push_back('\0');
    int fd = mkstemp(name.data());
    if (fd < 0) return PLAT_REG_IO;
    size_t off = 0;
    while (off < out.size()) {
        // Short writes continue at off and EINTR retries; an error or a zero-byte write stops with
        // off short, which fails the store.
        ssize_t n = write(fd, out.data() + off, out.size() - off);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        off += static_cast<size_t>(n);
    }
    bool ok = off == out.size() && fsync(fd) == 0;
    // close runs even after a failed write, so the descriptor is always released.
    ok = close(fd) == 0 && ok;
    // On any failure the temporary is removed and the old values.reg stays as it was.
    if (!ok || rename(name.data(), (dir + "/" + kValuesFile).c_str()) != 0) {
        unlink(name.data());
        return PLAT_REG_IO;
    }
    return PLAT_REG_OK;
}

// Finds key `path` (creating it first when `create`) and reads its values.
// `dir` gets the key's folder, for storeValues. Returns the code of
// resolve/resolveOrCreate or loadValues.
int openValues(Root root, const std::string &path, bool create, std::string *dir,
               std::vector<Line> *lines) {
    // Without create a missing key is PLAT_REG_NO_KEY; with it the key's folders exist before its
    // values are read.
    int rc = create ? resolveOrCreate(root, path, dir) : resolve(root, path, dir);
    if (rc != PLAT_REG_OK) return rc;
    return loadValues(*dir, lines);
}

}  // namespace

// ---------------------------------------------------------------- Value

Value Value::text(std::string name, const std::string &s) {
    Value v;
    v.name = std::move(name);
    v.type = String;
    // The UTF-8 bytes are stored without a terminator; windowsData adds the NUL when needed.
    v.data.assign(s.begin(), s.end());
    return v;
}

Value Value::dword(std::string name, uint32_t x) {
    Value v;
    v.name = std::move(name);
    v.type = Dword;
    // Little-endian: 0x12345678 is stored as 78 56 34 12, the order asDword reads back.
    v.data = {static_cast<uint8_t>(x), static_cast<uint8_t>(x >> 8), static_cast<uint8_t>(x >> 16),
              static_cast<uint8_t>(x >> 24)};
    return v;
}

Value Value::binary(std::string name, std::vector<uint8_t> bytes) {
    Value v;
    v.name = std::move(name);
    v.type = Binary;
    v.data = std::move(bytes);
    return v;
}

std::string Value::asText() const {
    std::string s(data.begin(), data.end());
    size_t nul = s.find('\0');
    // Reading stops at the first NUL, so a MultiString "a\0b\0" reads as "a".
    if (nul != std::string::npos) s.resize(nul);
    return s;
}

uint32_t Value::asDword() const {
    // Data of any other length, e.g. a three-byte Dword, reads as 0.
    if (data.size() != 4) return 0;
    return data[0] | (data[1] << 8) | (data[2] << 16) | (static_cast<uint32_t>(data[3]) << 24);
}

std::vector<uint8_t> Value::windowsData() const {
    if (!isTextType(type)) return data;
    std::vector<uint8_t> w = utf8ToUtf16le(std::string(data.begin(), data.end()));
    // A MultiString that already ends in a NUL unit gets no second one, so bytes from a hex line
    // convert back unchanged. String "A" gives 41 00 00 00, and an empty MultiString gives 00 00.
    if (type != MultiString || w.size() < 2 || w[w.size() - 1] != 0 || w[w.size() - 2] != 0) {
        w.push_back(0);
        w.push_back(0);
    }
    return w;
}

// ---------------------------------------------------------------- syntax

bool parseValueLine(const std::string &line, Value *out, bool *isDelete, std::string *reason) {
    *isDelete = false;
    std::string t = trim(line);
    Value v;
    size_t pos = 0;
    // "@" names the default value, whose name is empty; a quoted empty name is refused so only one
    // spelling means it.
    if (!t.empty() && t[0] == '@') {
        pos = 1;
    } else if (!readQuoted(t, &pos, &v.name)) {
        *reason = "expected \"name\"= or @=";
        return false;
    } else if (v.name.empty()) {
        *reason = "empty value name (use @ for the default value)";
        return false;
    }
    while (pos < t.size() && (t[pos] == ' ' || t[pos] == '\t')) ++pos;
    if (pos >= t.size() || t[pos] != '=') {
        *reason = "missing \"=\" after the value name";
        return false;
    }
    std::string data = trim(t.substr(pos + 1));
    // A deletion fills in only the name; parseLines rejects it and importText deletes with it.
    if (data == "-") {
        *out = v;
        *isDelete = true;
        return true;
    }
    if (!data.empty() && data[0] == '"') {
        size_t p = 0;
        std::string s;
        // Nothing may follow the closing quote, so "a"="x" y is refused.
        if (!readQuoted(data, &p, &s) || !trim(data.substr(p)).empty()) {
            *reason = "bad string value";
            return false;
        }
        v.type = String;
        v.data.assign(s.begin(), s.end());
    } else if (startsWithNoCase(data, "dword:")) {
        std::string h = data.substr(6);
        // One to eight hex digits without 0x, case-insensitive: dword:ff gives 255. Nine digits
        // are refused before they could overflow 32 bits.
        if (h.empty() || h.size() > 8) {
            *reason = "bad dword value";
            return false;
        }
        uint32_t x = 0;
        for (char c : h) {
            int d;
            if (!hexDigit(c, &d)) {
                *reason = "bad dword value";
                return false;
            }
            x = x * 16 + static_cast<uint32_t>(d);
        }
        v = Value::dword(v.name, x);
    } else if (startsWithNoCase(data, "hex")) {
        uint32_t type = Binary;
        size_t colon;
        if (data.size() > 3 && data[3] == '(') {
            size_t close = data.find(')');
            // close == 4 is an empty "hex()", and close > 12 means more than eight digits; hex(2):
            // gives type 2, and plain "hex:" means Binary.
            if (close == std::string::npos || close == 4 || close > 12) {
                *reason = "bad hex(type)";
                return false;
            }
            type = 0;
            for (size_t i = 4; i < close; ++i) {
                int d;
                if (!hexDigit(data[i], &d)) {
                    *reason = "bad hex(type)";
                    return false;
                }
                type = type * 16 + static_cast<uint32_t>(d);
            }
            colon = close + 1;
        } else {
            colon = 3;
        }
        if (colon >= data.size() || data[colon] != ':') {
            *reason = "missing \":\" after hex";
            return false;
        }
        std::vector<uint8_t> bytes;
        if (!parseHexBytes(data.substr(colon + 1), &bytes, reason)) return false;
        std::string name = v.name;
        fromRegBytes(type, std::move(bytes), &v);
        v.name = name;
    } else {
        *reason = "unknown value type";
        return false;
    }
    *out = std::move(v);
    return true;
}

std::string formatValueLine(const Value &v) {
    std::string line = v.name.empty() ? "@" : quote(v.name);
    line += "=";
    if (v.type == String) {
        std::string s = v.asText();
        // Plain means no NUL inside the data (asText kept every byte) and no CR or LF, which a
        // quoted one-line string cannot hold.
        bool plain = s.size() == v.data.size() &&
                     std::none_of(s.begin(), s.end(), [](char c) { return c == '\n' || c == '\r'; });
        if (plain) return line + quote(s);
    }
    // Value::dword("n", 255) gives "n"=dword:000000ff; Dword data of another length falls through
    // to hex(type) so its bytes survive.
    if (v.type == Dword && v.data.size() == 4) {
        char buf[16];
        snprintf(buf, sizeof buf, "dword:%08x", v.asDword());
        return line + buf;
    }
    std::vector<uint8_t> bytes = v.data;
    // Text types write UTF-16LE with its terminator, the bytes fromRegBytes reads back.
    if (isTextType(v.type)) bytes = v.windowsData();
    if (v.type == Binary) return line + "hex:" + hexList(bytes);
    char type[24];
    snprintf(type, sizeof type, "hex(%x):", v.type);
    return line + type + hexList(bytes);
}

// Every root other than LocalMachine is named as the current user.
const char *rootName(Root root) { return root == LocalMachine ? "HKEY_LOCAL_MACHINE" : "HKEY_CURRENT_USER"; }

// The part before the first "\" must be a long or short root name in any case: "HKCU\Software\X"
// gives CurrentUser and "Software\X". With no "\" the path is empty, meaning the root, and other
// roots are refused.
bool splitKeyName(const std::string &fullName, Root *root, std::string *path) {
    std::string t = trim(fullName);
    size_t slash = t.find('\\');
    std::string head = t.substr(0, slash);
    if (equalNoCase(head, "HKEY_LOCAL_MACHINE") || equalNoCase(head, "HKLM")) *root = LocalMachine;
    else if (equalNoCase(head, "HKEY_CURRENT_USER") || equalNoCase(head, "HKCU")) *root = CurrentUser;
    else return false;
    *path = slash == std::string::npos ? std::string() : t.substr(slash + 1);
    return true;
}

// ---------------------------------------------------------------- store

void setWarningHandler(WarningHandler handler) { g_warn = handler; }

std::string rootDir(Root root) {
    // Empty when the platform has no base folder, which resolve turns into PLAT_REG_NO_KEY and
    // resolveOrCreate into PLAT_REG_IO.
    std::string base = root == LocalMachine ? machineDir() : userDir();
    return base.empty() ? std::string() : base + "/registry";
}

std::string keyDir(Root root, const std::string &path) {
    std::string dir;
    // Empty both for a missing key and for an invalid path.
    return resolve(root, path, &dir) == PLAT_REG_OK ? dir : std::string();
}

// An empty path counts as existing whenever the root has a base folder, even before that folder is
// made.
bool keyExists(Root root, const std::string &path) { return !keyDir(root, path).empty(); }

int createKey(Root root, const std::string &path) {
    std::string dir;
    // An existing key, in any case, is reused with its stored spelling and gives PLAT_REG_OK.
    return resolveOrCreate(root, path, &dir);
}

int deleteKey(Root root, const std::string &path) {
    std::vector<std::string> names;
    if (!splitPath(path, &names)) return PLAT_REG_BAD_ARG;
    if (names.empty()) return PLAT_REG_BAD_ARG;  // a root cannot go
    std::string dir;
    int rc = resolve(root, path, &dir);
    if (rc != PLAT_REG_OK) return rc;
    std::error_code ec;
    // Removes the key's folder with its values.reg and every subkey; the error_code form reports
    // failure as PLAT_REG_IO instead of throwing.
    std::filesystem::remove_all(dir, ec);
    return ec ? PLAT_REG_IO : PLAT_REG_OK;
}

int getValue(Root root, const std::string &path, const std::string &name, Value *out) {
    std::string dir;
    std::vector<Line> lines;
    if (int rc = openValues(root, path, false, &dir, &lines); rc != PLAT_REG_OK) return rc;
    // Names match without regard to ASCII case, the first parsed line wins, and out may be null to
    // test only for existence.
    for (auto &l : lines) {
        if (l.parsed && equalNoCase(l.value.name, name)) {
            if (out) *out = l.value;
            return PLAT_REG_OK;
        }
    }
    return PLAT_REG_NO_VALUE;
}

int setValue(Root root, const std::string &path, const Value &value) {
    std::string dir;
    std::vector<Line> lines;
    if (int rc = openValues(root, path, true, &dir, &lines); rc != PLAT_REG_OK) return rc;
    bool replaced = false;
    // Example: with "Color" on two lines, setting "color" rewrites the first line's data and
    // removes the second.
    for (auto it = lines.begin(); it != lines.end();) {
        if (it->parsed && equalNoCase(it->value.name, value.name)) {
            if (replaced) {  // a duplicate further down would shadow nothing; drop it
                it = lines.erase(it);
                continue;
            }
            std::string keepName = it->value.name;
            it->value = value;
            // The stored spelling of the name stays, so a lookup in another case does not rename
            // the value.
            it->value.name = keepName;
            replaced = true;
        }
        ++it;
    }
    // A new name is appended after every existing line.
    if (!replaced) {
        Line l;
        l.parsed = true;
        l.value = value;
        lines.push_back(std::move(l));
    }
    return storeValues(dir, lines);
}

int deleteValue(Root root, const std::string &path, const std::string &name) {
    std::string dir;
    std::vector<Line> lines;
    if (int rc = openValues(root, path, false, &dir, &lines); rc != PLAT_REG_OK) return rc;
    size_t before = lines.size();
    // Removes every parsed line of that name; bad lines are never removed, even if they mention
    // it.
    lines.erase(std::remove_if(lines.begin(), lines.end(),
                               [&](const Line &l) { return l.parsed && equalNoCase(l.value.name, name); }),
                lines.end());
    // When nothing matched, the file is left untouched.
    if (lines.size() == before) return PLAT_REG_NO_VALUE;
    return storeValues(dir, lines);
}

int listSubkeys(Root root, const std::string &path, std::vector<std::string> *out) {
    out->clear();
    std::string dir;
    int rc = resolve(root, path, &dir);
    if (rc != PLAT_REG_OK) return rc;
    DIR *d = opendir(dir.c_str());
    if (!d) return errno == ENOENT ? PLAT_REG_OK : PLAT_REG_IO;  // an untouched root is empty
    while (struct dirent *e = readdir(d)) {
        std::string n = e->d_name;
        if (n == "." || n == "..") continue;
        struct stat st;
        // Only directories count, so values.reg and its temporaries never show up as subkeys;
        // names keep their on-disk spelling.
        if (stat((dir + "/" + n).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) out->push_back(n);
    }
    closedir(d);
    // Sorting with lessNoCase gives an order that does not depend on readdir.
    std::sort(out->begin(), out->end(), lessNoCase);
    return PLAT_REG_OK;
}

int listValues(Root root, const std::string &path, std::vector<Value> *out) {
    out->clear();
    std::string dir;
    std::vector<Line> lines;
    if (int rc = openValues(root, path, false, &dir, &lines); rc != PLAT_REG_OK) return rc;
    // Values come in file order, without bad lines or later duplicates.
    for (auto &l : lines) {
        if (!l.parsed) continue;
        bool dup = std::any_of(out->begin(), out->end(),
                               [&](const Value &v) { return equalNoCase(v.name, l.value.name); });
        if (!dup) out->push_back(l.value);  // the first line of a name wins, as in getValue
    }
    return PLAT_REG_OK;
}

// Reads values.reg text as loadValues would, with warnings naming fileName; unlike listValues,
// duplicate names are all kept.
void parseValues(const std::string &content, const std::string &fileName, std::vector<Value> *out) {
    out->clear();
    std::vector<Line> lines;
    parseLines(content, fileName, &lines);
    for (auto &l : lines)
        if (l.parsed) out->push_back(std::move(l.value));
}

int importFile(const std::string &regFile, std::vector<std::string> *errors) {
    std::string content;
    // Only a read failure is reported here; everything else comes from importText.
    if (!readWhole(regFile, &content)) return PLAT_REG_IO;
    return importText(content, regFile, errors);
}

int importText(std::string content, const std::string &regFile, std::vector<std::string> *errors) {
    auto report = [&](int line, const std::string &why) {
        if (errors) errors->push_back(regFile + ":" + std::to_string(line) + ": " + why);
    };
    // A FF FE mark means UTF-16LE and is decoded; a UTF-8 mark is dropped, and any other content
    // is taken as UTF-8.
    if (content.size() >= 2 && static_cast<uint8_t>(content[0]) == 0xFF && static_cast<uint8_t>(content[1]) == 0xFE) {
        content = utf16leToUtf8(reinterpret_cast<const uint8_t *>(content.data()) + 2, content.size() - 2);
    } else if (content.size() >= 3 && content.compare(0, 3, "\xEF\xBB\xBF") == 0) {
        content.erase(0, 3);
    }
    std::vector<LogicalLine> lines = logicalLines(content);
    size_t i = 0;
    while (i < lines.size() && trim(lines[i].text).empty()) ++i;
    // Blank lines may come first, but the first other line must be this header exactly after
    // trimming, or nothing is applied.
    if (i == lines.size() || trim(lines[i].text) != "Windows Registry Editor Version 5.00") {
        report(i < lines.size() ? lines[i].number : 1, "missing header \"Windows Registry Editor Version 5.00\"");
        return PLAT_REG_BAD_FILE;
    }
    // Counts only value writes and deletions that succeed; the result is that count, or
    // PLAT_REG_BAD_FILE for a missing header.
    int changes = 0;
    bool haveKey = false;
    Root root = LocalMachine;
    std::string path;
    for (++i; i < lines.size(); ++i) {
        const LogicalLine &l = lines[i];
        std::string t = trim(l.text);
        if (t.empty() || t[0] == ';') continue;
        if (t[0] == '[') {
            // Cleared before any check, so values after a bad section line are reported instead of
            // landing in the previous key.
            haveKey = false;
            if (t.back() != ']') {
                report(l.number, "bad key line");
                continue;
            }
            std::string name = t.substr(1, t.size() - 2);
            // "[-HKCU\X]" deletes the key; a key that is already missing is not an error.
            bool del = !name.empty() && name[0] == '-';
            if (del) name.erase(0, 1);
            if (!splitKeyName(name, &root, &path)) {
                report(l.number, "unsupported root key: " + name);
                continue;
            }
            if (del) {
                int rc = deleteKey(root, path);
                if (rc != PLAT_REG_OK && rc != PLAT_REG_NO_KEY) report(l.number, "cannot delete key " + name);
                continue;
            }
            // Every section creates its key, even one with no values.
            int rc = createKey(root, path);
            if (rc != PLAT_REG_OK) {
                report(l.number, "cannot create key " + name);
                continue;
            }
            haveKey = true;
            continue;
        }
        Value v;
        bool isDelete = false;
        std::string reason;
        if (!parseValueLine(t, &v, &isDelete, &reason)) {
            report(l.number, reason);
            continue;
        }
        // Values before the first section, or after one that failed, have nowhere to go.
        if (!haveKey) {
            report(l.number, "value outside a usable key section");
            continue;
        }
        // Each value line reads and rewrites its key's values.reg; deleting an absent value is not
        // reported.
        int rc = isDelete ? deleteValue(root, path, v.name) : setValue(root, path, v);
        if (rc == PLAT_REG_OK) ++changes;
        else if (!(isDelete && rc == PLAT_REG_NO_VALUE)) report(l.number, "cannot write the value");
    }
    return changes;
}

}  // namespace plat::reg
