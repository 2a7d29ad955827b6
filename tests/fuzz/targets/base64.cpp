// Base64 both ways: only the one canonical text decodes, and every byte
// string comes back from its text.
#include "fuzz/fuzz_target.h"
#include "util/base64.h"

using namespace qv;

QV_FUZZ_TARGET(base64) {
    if (auto decoded = base64_decode(bytes))
        fuzz::require(base64_encode(*decoded) == bytes, "a text that is not the canonical one decoded");
    auto back = base64_decode(base64_encode(bytes));
    fuzz::require(back && *back == bytes, "bytes did not come back from their text");
}
