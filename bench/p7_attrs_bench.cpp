// The worst PKCS#7 a 4 MiB request can carry for Tii_P7_Verify: a signer
// certificate and as many tiny signed attributes as fit (about 345,000 of
// 9 octets; the request carries the message in URL-safe base64). Prints
// how long the engine takes to answer it, for a range of counts, so that a
// reader that walks the attributes more than once per attribute shows as
// a time that grows with the square of the count. The request service
// answers nothing else meanwhile, so the 4 MiB row must stay under 1 s.
//   bench_p7_attrs [COUNT ...]
#include "sealdesk_certgen.h"
#include "sealdesk_hostile_p7.h"

#include "tcore_base64.h"
#include "topl_sm2.h"
#include "zeb_acx_verify.h"

#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// Request bytes besides the message: the head and the other fields.
const size_t kRequestMax = 4u << 20;
const size_t kOverhead = 512;

std::string base64(const std::vector<uint8_t> &bytes) {
    std::string out((bytes.size() + 2) / 3 * 4 + 1, '\0');
    int n = tcore_base64_encode(out.data(), reinterpret_cast<const char *>(bytes.data()), static_cast<int>(bytes.size()),
                                static_cast<int>(out.size()));
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return out;
}

}  // namespace

int main(int argc, char **argv) {
    topl_sm2_init();
    sealdesk_test::Pkey key = sealdesk_test::ecKey("P-256");
    sealdesk_test::CertFields certFields;
    std::vector<uint8_t> cert = sealdesk_test::makeCert(key.get(), certFields);

    // Most attributes that fit a 4 MiB request: 12 base64 characters each.
    size_t worst = (kRequestMax - kOverhead - base64(sealdesk_test::manyAttributesP7(cert, certFields.serial, 0)).size()) / 12;
    std::vector<size_t> counts = {1000, 16000, 64000, worst};
    if (argc > 1) {
        counts.clear();
        for (int i = 1; i < argc; i++) counts.push_back(strtoul(argv[i], nullptr, 10));
    }
    const unsigned char hello[] = {'h', 'e', 'l', 'l', 'o'};
    // Wall time, and the processor time of this process: on a machine
    // other work shares, the second is the one to compare.
    printf("%10s %12s %10s %10s %10s\n", "attributes", "request", "answer", "seconds", "cpu s");
    for (size_t count : counts) {
        std::string text = base64(sealdesk_test::manyAttributesP7(cert, certFields.serial, count));
        auto start = std::chrono::steady_clock::now();
        std::clock_t cpuStart = std::clock();
        int rc = zeb_acx_p7verify(text.data(), static_cast<int>(text.size()), hello, sizeof hello);
        double cpu = static_cast<double>(std::clock() - cpuStart) / CLOCKS_PER_SEC;
        double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        printf("%10zu %12zu %10d %10.3f %10.3f\n", count, text.size() + kOverhead, rc, seconds, cpu);
    }
    return 0;
}
