// libFuzzer target: the registry's values.reg parser and the .reg import,
// both of which read files a user (or a hostile download) may hand over.
//
// The first input byte picks what the rest is:
//   0  the text of a key's values.reg: parsed from memory, every value
//      written back in .reg syntax and parsed again, then stored as a real
//      key's file and rewritten through setValue
//   1  a .reg file (UTF-8, or UTF-16LE after a byte-order mark) imported
//      into the registry, which is then walked and read back
//   2  as 1, the bytes widened to UTF-16LE behind a byte-order mark
// The registry lives in a private temporary SEALDESK_HOME that is emptied
// after every input.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "plat_registry.h"

namespace reg = plat::reg;

namespace {

std::string g_home;

[[noreturn]] void fail(const char *what, const std::string &detail = std::string()) {
    fprintf(stderr, "fuzz_registry: %s %s\n", what, detail.c_str());
    abort();
}

// Malformed lines are expected by the thousand: count, don't print.
size_t g_warnings = 0;
void countWarning(const std::string &) { g_warnings++; }

void removeHome() {
    std::error_code ec;
    std::filesystem::remove_all(g_home, ec);
}

void emptyHome() {
    std::error_code ec;
    std::filesystem::remove_all(g_home + "/machine", ec);
    std::filesystem::remove_all(g_home + "/user", ec);
}

bool sameValue(const reg::Value &a, const reg::Value &b) {
    return a.name == b.name && a.type == b.type && a.data == b.data;
}

std::string describe(const reg::Value &v) { return reg::formatValueLine(v); }

// The value after one trip through its .reg line.
reg::Value reparsed(const reg::Value &v) {
    std::string line = reg::formatValueLine(v);
    reg::Value out;
    bool isDelete = true;
    std::string reason;
    if (!reg::parseValueLine(line, &out, &isDelete, &reason) || isDelete)
        fail("a formatted value does not parse", line + " (" + reason + ")");
    return out;
}

bool equalNoCase(const std::string &a, const std::string &b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); i++)
        if (tolower(static_cast<unsigned char>(a[i])) != tolower(static_cast<unsigned char>(b[i]))) return false;
    return true;
}

void valuesFile(const std::string &content) {
    std::vector<reg::Value> values;
    reg::parseValues(content, "fuzz/values.reg", &values);

    // Writing a value and reading it back settles after one trip, and the
    // types that carry their bytes unchanged come back exactly.
    std::vector<reg::Value> settled;
    for (const auto &v : values) {
        reg::Value once = reparsed(v);
        reg::Value twice = reparsed(once);
        if (!sameValue(once, twice)) fail("a value changes on every write", describe(once) + " / " + describe(twice));
        if ((v.type == reg::Binary || v.type == reg::Dword) && !sameValue(v, once))
            fail("a value changes when written", describe(v) + " / " + describe(once));
        settled.push_back(once);
    }

    // The same text as a real key's file: one more value is written, and
    // what the key then holds is what it held before (as written back) plus
    // the new value; lines that did not parse are kept and still do not.
    const std::string probe = "fuzz-probe-value";
    for (const auto &v : values)
        if (equalNoCase(v.name, probe)) return;
    const std::string path = "SOFTWARE\\Fuzz";
    if (reg::createKey(reg::CurrentUser, path) != reg::PLAT_REG_OK) fail("cannot create the key");
    std::string dir = reg::keyDir(reg::CurrentUser, path);
    {
        std::ofstream f(dir + "/values.reg", std::ios::binary);
        f << content;
    }
    std::vector<reg::Value> before;
    if (reg::listValues(reg::CurrentUser, path, &before) != reg::PLAT_REG_OK) fail("listValues");
    size_t warningsBefore = g_warnings;
    reg::getValue(reg::CurrentUser, path, "x", nullptr);
    size_t badLines = g_warnings - warningsBefore;

    if (reg::setValue(reg::CurrentUser, path, reg::Value::dword(probe, 7)) != reg::PLAT_REG_OK) fail("setValue");
    std::vector<reg::Value> after;
    warningsBefore = g_warnings;
    if (reg::listValues(reg::CurrentUser, path, &after) != reg::PLAT_REG_OK) fail("listValues after a write");
    if (g_warnings - warningsBefore != badLines) fail("a write changed the malformed lines");
    if (after.size() != before.size() + 1) fail("a write lost or added values");
    for (size_t i = 0; i < before.size(); i++) {
        reg::Value want = reparsed(before[i]);
        if (!sameValue(after[i], want)) fail("a write changed another value", describe(before[i]) + " / " + describe(after[i]));
    }
    if (after.back().name != probe || after.back().asDword() != 7) fail("the written value is not there");
    reg::Value got;
    if (reg::getValue(reg::CurrentUser, path, probe, &got) != reg::PLAT_REG_OK) fail("getValue");
}

// Every key below `path` (bounded), its values read.
void walk(reg::Root root, const std::string &path, int depth, int *budget) {
    if (depth > 16 || --*budget < 0) return;
    std::vector<reg::Value> values;
    reg::listValues(root, path, &values);
    std::vector<std::string> subkeys;
    if (reg::listSubkeys(root, path, &subkeys) != reg::PLAT_REG_OK) return;
    for (const auto &s : subkeys) walk(root, path.empty() ? s : path + "\\" + s, depth + 1, budget);
}

void importText(const std::string &content) {
    std::vector<std::string> errors;
    int n = reg::importText(content, "fuzz.reg", &errors);
    if (n < 0 && n != reg::PLAT_REG_BAD_FILE) fail("import failed", std::to_string(n));
    // Nothing may land outside the registry folders.
    for (const auto &e : std::filesystem::directory_iterator(g_home)) {
        std::string name = e.path().filename().string();
        if (name != "machine" && name != "user") fail("import wrote outside the registry", name);
    }
    int budget = 256;
    walk(reg::LocalMachine, "", 0, &budget);
    walk(reg::CurrentUser, "", 0, &budget);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    // Every write ends in fsync: a memory file system keeps that cheap.
    const char *tmp = getenv("TMPDIR");
    std::string base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : tmp && *tmp ? tmp : "/tmp";
    std::string tmpl = base + "/fuzz_registry-XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data())) {
        perror("mkdtemp");
        abort();
    }
    g_home = buf.data();
    setenv("SEALDESK_HOME", g_home.c_str(), 1);
    reg::setWarningHandler(countWarning);
    atexit(removeHome);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // Keys and files are real: keep one input's work small.
    if (size < 1 || size > 16384) return 0;
    std::string body(reinterpret_cast<const char *>(data) + 1, size - 1);
    switch (data[0] % 3) {
    case 0:
        valuesFile(body);
        break;
    case 1:
        importText(body);
        break;
    case 2: {
        std::string wide = "\xFF\xFE";
        for (char c : body) {
            wide.push_back(c);
            wide.push_back('\0');
        }
        importText(wide);
        break;
    }
    }
    emptyHome();
    return 0;
}
