// sealdesk_reg: the registry tool.
//
//   sealdesk_reg import FILE.reg                  import a Windows .reg file
//   sealdesk_reg show KEY                         print a key's values and subkeys
//   sealdesk_reg export KEY                       print a key and everything below as a .reg file
//   sealdesk_reg set KEY NAME [TYPE] DATA         write a value (TYPE: --string (default),
//                                                 --expand, --dword, --hex)
//   sealdesk_reg delete KEY NAME                  delete a value
//   sealdesk_reg delete-key KEY                   delete a key with everything below
//
// KEY is a full key name: HKEY_LOCAL_MACHINE\SOFTWARE\... or HKEY_CURRENT_USER\...
// (HKLM and HKCU for short). NAME "@" is the key's default value.
// Exit status: 0 done; 1 failed (or an import skipped bad lines); 2 usage.
#include "plat_registry.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

using namespace plat::reg;

namespace {

// Prints the usage text to `out`. Help asked for on stdout exits 0; every other use is a usage
// error and exits 2, matching the exit statuses in the header.
int usage(FILE *out = stderr) {
    fprintf(out,
            "usage: sealdesk_reg import FILE.reg\n"
            "       sealdesk_reg show KEY\n"
            "       sealdesk_reg export KEY\n"
            "       sealdesk_reg set KEY NAME [--string|--expand|--dword|--hex] DATA\n"
            "       sealdesk_reg delete KEY NAME\n"
            "       sealdesk_reg delete-key KEY\n"
            "KEY: HKEY_LOCAL_MACHINE\\... or HKEY_CURRENT_USER\\... (HKLM, HKCU); NAME @: default value\n");
    return out == stdout ? 0 : 2;
}

// Maps a registry status code to the text shown after the key name. Any code not listed, including
// ones added later, reads "failed".
const char *describe(int rc) {
    switch (rc) {
    case PLAT_REG_NO_KEY: return "no such key";
    case PLAT_REG_NO_VALUE: return "no such value";
    case PLAT_REG_IO: return "the registry files cannot be read or written";
    case PLAT_REG_BAD_FILE: return "not a .reg file";
    case PLAT_REG_BAD_ARG: return "invalid key or value name";
    default: return "failed";
    }
}

// Always returns 1, so callers can `return fail(...)` directly for a failed operation, as opposed
// to 2 for bad usage.
int fail(const std::string &what, int rc) {
    fprintf(stderr, "sealdesk_reg: %s: %s\n", what.c_str(), describe(rc));
    return 1;
}

// On a bad root the message is printed here, and callers return 2 because a malformed KEY is a
// usage error, not a failed operation.
bool parseKey(const std::string &key, Root *root, std::string *path) {
    if (splitKeyName(key, root, path)) return true;
    fprintf(stderr, "sealdesk_reg: %s: the key must start with HKEY_LOCAL_MACHINE or HKEY_CURRENT_USER\n",
            key.c_str());
    return false;
}

std::string fullName(Root root, const std::string &path) {
    // An empty path names the root key itself, so no trailing backslash is added.
    return path.empty() ? rootName(root) : std::string(rootName(root)) + "\\" + path;
}

void printValues(const std::vector<Value> &values) {
    for (const auto &v : values) printf("%s\n", formatValueLine(v).c_str());
}

int show(const std::string &key) {
    Root root;
    std::string path;
    if (!parseKey(key, &root, &path)) return 2;
    std::vector<Value> values;
    std::vector<std::string> subkeys;
    // Values are listed before subkeys. If either listing fails, nothing is printed except the
    // error, so partial output never appears.
    int rc = listValues(root, path, &values);
    if (rc == PLAT_REG_OK) rc = listSubkeys(root, path, &subkeys);
    if (rc != PLAT_REG_OK) return fail(key, rc);
    printf("[%s]\n", fullName(root, path).c_str());
    printValues(values);
    printf("\nSubkeys (%zu):\n", subkeys.size());
    for (const auto &s : subkeys) printf("  %s\n", s.c_str());
    return 0;
}

// Walks depth first, printing each key's header and values before descending into its subkeys. It
// stops at the first failing key, so the output printed up to that point stays on stdout.
int exportTree(Root root, const std::string &path) {
    std::vector<Value> values;
    std::vector<std::string> subkeys;
    int rc = listValues(root, path, &values);
    if (rc == PLAT_REG_OK) rc = listSubkeys(root, path, &subkeys);
    if (rc != PLAT_REG_OK) return fail(fullName(root, path), rc);
    printf("\n[%s]\n", fullName(root, path).c_str());
    printValues(values);
    for (const auto &s : subkeys) {
        // At the root the path is empty, so the subkey name is used alone to avoid a leading
        // backslash.
        int r = exportTree(root, path.empty() ? s : path + "\\" + s);
        if (r) return r;
    }
    return 0;
}

int exportKey(const std::string &key) {
    Root root;
    std::string path;
    if (!parseKey(key, &root, &path)) return 2;
    // The key is checked before the .reg header is printed, so a missing key produces only the
    // error and no partial file.
    if (!keyExists(root, path)) return fail(key, PLAT_REG_NO_KEY);
    printf("Windows Registry Editor Version 5.00\n");
    return exportTree(root, path);
}

// "@" maps to the empty name, which addresses the key's default value; any other text is used as
// given.
std::string valueName(const char *arg) { return strcmp(arg, "@") == 0 ? std::string() : std::string(arg); }

int set(int argc, char **argv) {
    // argv: KEY NAME [TYPE] DATA
    if (argc != 3 && argc != 4) return usage();
    Root root;
    std::string path;
    if (!parseKey(argv[0], &root, &path)) return 2;
    // With three arguments there is no TYPE, so --string is assumed, and DATA is always the last
    // argument in both forms.
    std::string type = argc == 4 ? argv[2] : "--string";
    const char *data = argv[argc - 1];
    Value v;
    if (type == "--string" || type == "--expand") {
        v = Value::text(valueName(argv[1]), data);
        // An expandable string is stored as text; only the type tag differs.
        if (type == "--expand") v.type = ExpandString;
    } else if (type == "--dword") {
        errno = 0;
        char *end = nullptr;
        // Base 0 accepts decimal, 0x hex and leading-zero octal: "0x10" and "16" both give 16, and
        // "010" gives 8.
        unsigned long long x = strtoull(data, &end, 0);
        // errno catches overflow and `*end` catches trailing characters. The leading '-' is
        // rejected because strtoull would otherwise turn "-1" into a huge unsigned value.
        if (errno || !*data || *end || x > 0xffffffffULL || data[0] == '-') {
            fprintf(stderr, "sealdesk_reg: %s: not a 32-bit number\n", data);
            return 2;
        }
        v = Value::dword(valueName(argv[1]), static_cast<uint32_t>(x));
    } else if (type == "--hex") {
        bool isDelete = false;
        std::string reason;
        // The hex bytes are wrapped in a .reg line with the placeholder name "x", so the .reg
        // parser checks them. For example, "01,02" becomes "x"=hex:01,02. The real name replaces
        // the placeholder afterwards.
        std::string line = "\"x\"=hex:" + std::string(data);
        if (!parseValueLine(line, &v, &isDelete, &reason)) {
            fprintf(stderr, "sealdesk_reg: %s: %s\n", data, reason.c_str());
            return 2;
        }
        v.name = valueName(argv[1]);
    } else {
        return usage();
    }
    int rc = setValue(root, path, v);
    return rc == PLAT_REG_OK ? 0 : fail(argv[0], rc);
}

int import(const char *file) {
    std::vector<std::string> errors;
    int n = importFile(file, &errors);
    // Skipped-line messages are printed even when the import fails as a whole.
    for (const auto &e : errors) fprintf(stderr, "%s\n", e.c_str());
    // A negative count is a status code and is passed to fail as such.
    if (n < 0) return fail(file, n);
    printf("%d value(s) imported from %s\n", n, file);
    // An import that skipped any line exits 1 even though the other values were written.
    if (!errors.empty()) {
        fprintf(stderr, "sealdesk_reg: %zu line(s) skipped\n", errors.size());
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 2) return usage();
    std::string cmd = argv[1];
    if (argc == 2 && (cmd == "--help" || cmd == "-h")) return usage(stdout);
    if (cmd == "import" && argc == 3) return import(argv[2]);
    if (cmd == "show" && argc == 3) return show(argv[2]);
    if (cmd == "export" && argc == 3) return exportKey(argv[2]);
    // set receives only the arguments after "set" and validates their count itself.
    if (cmd == "set") return set(argc - 2, argv + 2);
    if (cmd == "delete" && argc == 4) {
        Root root;
        std::string path;
        if (!parseKey(argv[2], &root, &path)) return 2;
        int rc = deleteValue(root, path, valueName(argv[3]));
        // The error names both the key and the value so the user can tell which one is missing.
        return rc == PLAT_REG_OK ? 0 : fail(std::string(argv[2]) + " " + argv[3], rc);
    }
    if (cmd == "delete-key" && argc == 3) {
        Root root;
        std::string path;
        if (!parseKey(argv[2], &root, &path)) return 2;
        int rc = deleteKey(root, path);
        return rc == PLAT_REG_OK ? 0 : fail(argv[2], rc);
    }
    // Any unknown command, or a known command with the wrong number of arguments, ends here with
    // status 2.
    return usage();
}
