#include "apps/command_fingerprint.h"

#include "apps/regular_file.h"
#include "util/hash.h"

#include <re2/re2.h>

#include <cstdint>
#include <filesystem>

namespace qv {

namespace {

// White space of every script, as the words of a command line end at it.
constexpr std::string_view kWordPattern = R"re("([^"]+)"|'([^']+)'|([^\s\pZ\x{0B}\x{85}"';()&|]+))re";

}  // namespace

std::vector<std::string> command_words(std::string_view run) {
    // Compiled for each call: a page's list asks for few fingerprints.
    const RE2 pattern{re2::StringPiece(kWordPattern.data(), kWordPattern.size())};
    std::vector<std::string> words;
    const re2::StringPiece text(run.data(), run.size());
    std::size_t at = 0;
    re2::StringPiece groups[4];
    // Every alternative takes at least one character, so each match moves on.
    while (at < text.size() && pattern.Match(text, at, text.size(), RE2::UNANCHORED, groups, 4)) {
        for (int i = 1; i <= 3; ++i)
            if (groups[i].data() != nullptr) {
                words.emplace_back(groups[i].data(), groups[i].size());
                break;
            }
        at = static_cast<std::size_t>(groups[0].data() - text.data()) + groups[0].size();
    }
    return words;
}

std::string command_fingerprint(std::string_view folder, std::string_view run) {
    Sha256Stream digest;
    digest.add(run);
    const std::filesystem::path base(folder);
    for (const auto& word : command_words(run)) {
        RegularFileRead read = read_regular_file(base / word);
        if (read.outcome != RegularFileRead::Outcome::Read) continue;
        char length[8];
        std::uint64_t n = read.bytes.size();
        for (char& byte : length) {
            byte = static_cast<char>(n & 0xFF);
            n >>= 8;
        }
        digest.add(word);
        digest.add(std::string_view(length, sizeof length));
        digest.add(read.bytes);
    }
    return digest.finish_hex();
}

}  // namespace qv
