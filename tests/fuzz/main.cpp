// The libFuzzer entry of a fuzz program: it holds exactly one target.
#include "fuzz/fuzz_target.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    for (const auto& target : qv::fuzz::targets())
        target.run(std::string_view(reinterpret_cast<const char*>(data), size));
    return 0;
}
