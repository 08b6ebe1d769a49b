// libFuzzer entry: metadata extraction and the whole VPN and proxy rewrite.
#include "fuzz/fuzz_body.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    return qt::xrayconfig::fuzz::FuzzOneInput(data, size);
}
