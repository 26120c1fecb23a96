// A hostile PKCS#7 SignedData: a real signer certificate and a SignerInfo
// whose signed attributes are `count` tiny attributes (SEQUENCE { OID
// 2.5.4.3, SET {} }, 9 octets each). A 4 MiB request carries about 345,000
// of them; a reader that finds each attribute by walking from the first
// one needs count * count / 2 steps. The signature is junk: the message is
// for measuring how long a reader takes to refuse it.
#pragma once
#include <cstdint>
#include <vector>

namespace sealdesk_test {

inline void derAppend(std::vector<uint8_t> &out, uint8_t tag, const std::vector<uint8_t> &content) {
    out.push_back(tag);
    size_t n = content.size();
    if (n < 0x80) {
        out.push_back(static_cast<uint8_t>(n));
    } else {
        uint8_t octets[4];
        int k = 0;
        for (size_t v = n; v; v >>= 8) octets[k++] = static_cast<uint8_t>(v & 0xff);
        out.push_back(static_cast<uint8_t>(0x80 | k));
        for (int i = k - 1; i >= 0; i--) out.push_back(octets[i]);
    }
    out.insert(out.end(), content.begin(), content.end());
}

inline std::vector<uint8_t> der(uint8_t tag, const std::vector<uint8_t> &content) {
    std::vector<uint8_t> out;
    derAppend(out, tag, content);
    return out;
}

inline std::vector<uint8_t> cat(std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> out;
    for (const auto &p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Attached SignedData over "hello" with `count` empty signed attributes;
// `certDer` is the signer certificate, `serial` its serial number's content
// octets (the issuer is taken as an empty Name: only the serial is matched).
inline std::vector<uint8_t> manyAttributesP7(const std::vector<uint8_t> &certDer, const std::vector<uint8_t> &serial,
                                             size_t count) {
    const std::vector<uint8_t> oidSignedData = {0x06, 0x09, 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x07, 0x02};
    const std::vector<uint8_t> oidData = {0x06, 0x09, 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x07, 0x01};
    const std::vector<uint8_t> sha256 = der(0x30, {0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01,
                                                   0x05, 0x00});
    const std::vector<uint8_t> rsa = der(0x30, {0x06, 0x09, 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x01, 0x01, 0x05,
                                                0x00});
    const std::vector<uint8_t> attr = {0x30, 0x07, 0x06, 0x03, 0x55, 0x04, 0x03, 0x31, 0x00};
    std::vector<uint8_t> attrs;
    attrs.reserve(attr.size() * count);
    for (size_t i = 0; i < count; i++) attrs.insert(attrs.end(), attr.begin(), attr.end());

    std::vector<uint8_t> signerInfo = der(
        0x30, cat({der(0x02, {0x01}), der(0x30, cat({der(0x30, {}), der(0x02, serial)})), sha256, der(0xA0, attrs),
                   rsa, der(0x04, std::vector<uint8_t>(256, 0x5a))}));
    std::vector<uint8_t> content = der(0x30, cat({oidData, der(0xA0, der(0x04, {'h', 'e', 'l', 'l', 'o'}))}));
    std::vector<uint8_t> signedData = der(0x30, cat({der(0x02, {0x01}), der(0x31, sha256), content, der(0xA0, certDer),
                                                     der(0x31, signerInfo)}));
    return der(0x30, cat({oidSignedData, der(0xA0, signedData)}));
}

}  // namespace sealdesk_test
