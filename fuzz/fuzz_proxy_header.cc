// Fuzzes the PROXY header parser: the input is the start of a connection from a trusted
// balancer, in a buffer of its own size so that an over-read shows. Checks the promises the
// reader rests on: an incomplete header asks for more than it has, a complete one lies
// inside the input and is judged alike without what follows, and no prefix of it is taken
// for a whole header.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "proxy/header.h"

namespace {

bool same(const proxy::Endpoint& a, const proxy::Endpoint& b) {
    return a.address.family == b.address.family && a.address.bytes == b.address.bytes &&
           a.port == b.port;
}

proxy::HeaderScan scan(const std::vector<unsigned char>& bytes, std::size_t size) {
    return proxy::scan_header({bytes.data(), size});
}

void check(bool condition) {
    if (!condition)
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<unsigned char> bytes(data, data + size);
    proxy::HeaderScan whole = scan(bytes, size);
    switch (whole.status) {
    case proxy::ScanStatus::INCOMPLETE:
        check(whole.length > size && whole.length <= proxy::MAX_HEADER_LENGTH);
        break;
    case proxy::ScanStatus::INVALID:
        check(whole.problem != nullptr && std::strlen(whole.problem) > 0);
        break;
    case proxy::ScanStatus::COMPLETE: {
        check(whole.length >= proxy::MIN_HEADER_LENGTH && whole.length <= size);
        std::vector<unsigned char> header(bytes.begin(), bytes.begin() + whole.length);
        proxy::HeaderScan alone = scan(header, header.size());
        check(alone.status == proxy::ScanStatus::COMPLETE && alone.length == whole.length &&
              alone.relayed == whole.relayed && same(alone.source, whole.source) &&
              same(alone.destination, whole.destination));
        for (std::size_t cut = 0; cut < whole.length; ++cut) {
            std::vector<unsigned char> prefix(bytes.begin(), bytes.begin() + cut);
            proxy::HeaderScan part = scan(prefix, cut);
            check(part.status == proxy::ScanStatus::INCOMPLETE && part.length > cut &&
                  part.length <= whole.length);
        }
        if (whole.relayed)
            check(proxy::format_address(whole.source.address).text[0] != '\0' &&
                  proxy::format_address(whole.destination.address).text[0] != '\0');
        break;
    }
    }
    return 0;
}
