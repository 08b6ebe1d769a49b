// libFuzzer entry: the service's readers of pipe commands, backup files,
// statistics answers, proxy requests, GUIDs and caller paths.
#include "fuzz/inputs_fuzz_body.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    return qt::fuzz::FuzzOneInput(data, size);
}
