// Data texts on which a stream reader that reads fields in place and the
// ordinary road it stands in for must agree: every `data:` text of the
// event-stream corpus, and the given events each with every byte damaged
// or dropped in turn.
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

namespace qv::testing {

inline std::vector<std::string> corpus_data_texts() {
    std::vector<std::string> texts;
    for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::path(QUORVANE_FUZZ_CORPUS) / "sse")) {
        std::ifstream in(entry.path(), std::ios::binary);
        const std::string stream{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        for (std::size_t at = 0; at < stream.size();) {
            std::size_t end = stream.find('\n', at);
            if (end == std::string::npos) end = stream.size();
            std::string_view line = std::string_view(stream).substr(at, end - at);
            if (line.starts_with("data:")) texts.emplace_back(line.substr(5));
            at = end + 1;
        }
    }
    return texts;
}

inline std::vector<std::string> damaged_texts(const std::vector<std::string>& events) {
    std::vector<std::string> texts;
    for (const auto& event : events) {
        texts.push_back(event);
        for (std::size_t at = 0; at < event.size(); ++at) {
            for (char c : {'"', '\\', '{', '}', '[', ']', ',', ':', '0', '-', 'x', 'n', ' ', '\x01', '\xff'}) {
                std::string damaged = event;
                damaged[at] = c;
                texts.push_back(std::move(damaged));
            }
            texts.push_back(event.substr(0, at) + event.substr(at + 1));
        }
    }
    return texts;
}

}  // namespace qv::testing
