// What the Whisper helper's tests share: a folder holding the fake
// interpreter of tests/fakes/whisper, a recorder of the helper's lines, and
// spoken test sentences as 16 kHz samples.
#pragma once

#include "support/temp_dir.h"
#include "util/base64.h"
#include "util/json.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qv::testing {

inline const std::filesystem::path kFakeWhisper = std::filesystem::path(__FILE__).parent_path() / "../../fakes/whisper";
inline const std::filesystem::path kWhisperVenvMaker =
    std::filesystem::path(__FILE__).parent_path() / "../../fixtures/whisper-venv/make";

// Waits for a condition that another thread makes true; false on time-out.
inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// A folder whose "python3" is the fake interpreter, playing one scenario.
class FakeWhisperFolder {
public:
    explicit FakeWhisperFolder(std::string_view scenario = "ready") {
        write_program(m_dir.path() / "python3", read_text(kFakeWhisper));
        set_scenario(scenario);
    }
    void set_scenario(std::string_view scenario) { write_bytes(m_dir.path() / "scenario", scenario); }
    // Lets a "slow" helper finish loading, or a "late" one answer.
    void touch(std::string_view name) { write_bytes(m_dir.path() / std::string(name), ""); }
    const std::filesystem::path& path() const { return m_dir.path(); }
    std::filesystem::path python() const { return m_dir.path() / "python3"; }

    // How many helpers this interpreter has started.
    std::size_t starts() const { return lines_of("starts").size(); }
    // Every line the helpers read, in order.
    std::vector<std::string> heard() const { return lines_of("heard"); }

private:
    std::vector<std::string> lines_of(std::string_view name) const {
        std::vector<std::string> lines;
        std::string text = read_text(m_dir.path() / std::string(name));
        for (std::size_t at = 0; at < text.size();) {
            auto end = text.find('\n', at);
            if (end == std::string::npos) end = text.size();
            if (end > at) lines.push_back(text.substr(at, end - at));
            at = end + 1;
        }
        return lines;
    }

    TempDir m_dir;
};

// The lines a sink got, as compact JSON texts.
class LineRecorder {
public:
    std::function<void(json::value)> sink() {
        return [this](json::value value) {
            std::lock_guard guard(m_lock);
            m_lines.push_back(write_json(value));
        };
    }
    std::vector<std::string> lines() const {
        std::lock_guard guard(m_lock);
        return m_lines;
    }
    std::size_t count(std::string_view line) const {
        std::lock_guard guard(m_lock);
        return static_cast<std::size_t>(std::count(m_lines.begin(), m_lines.end(), line));
    }
    bool wait_for(std::string_view line, std::chrono::milliseconds limit = std::chrono::seconds(20)) const {
        return eventually([&] { return count(line) > 0; }, limit);
    }
    // The first line that `match` takes, waiting for it.
    std::optional<std::string> wait_for_match(const std::function<bool(const std::string&)>& match,
                                              std::chrono::milliseconds limit = std::chrono::seconds(30)) const {
        std::optional<std::string> found;
        eventually(
            [&] {
                for (const auto& line : lines())
                    if (match(line)) return (found = line), true;
                return false;
            },
            limit);
        return found;
    }

private:
    mutable std::mutex m_lock;
    std::vector<std::string> m_lines;
};

// Samples as the page sends them: Base64 of 16-bit little-endian.
inline std::string pcm_text(const std::vector<std::int16_t>& samples) {
    std::string bytes;
    for (std::int16_t sample : samples) {
        bytes.push_back(static_cast<char>(static_cast<std::uint16_t>(sample) & 0xFF));
        bytes.push_back(static_cast<char>(static_cast<std::uint16_t>(sample) >> 8));
    }
    return base64_encode(bytes);
}

// espeak-ng's reading of `sentence`, taken from its 22,050 Hz WAV to 16 kHz.
inline std::vector<std::int16_t> spoken_sentence(const std::filesystem::path& folder, const std::string& sentence) {
    const auto wav = folder / "spoken.wav";
    const std::string command = "espeak-ng -w '" + wav.string() + "' '" + sentence + "'";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    const std::string bytes = read_text(wav);
    std::vector<std::int16_t> samples;
    // A canonical 44-byte header: rate at 24, data from 44.
    if (bytes.size() < 44) return samples;
    const auto byte = [&](std::size_t at) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at])); };
    const double rate = byte(24) | byte(25) << 8 | byte(26) << 16 | byte(27) << 24;
    std::vector<double> source;
    for (std::size_t at = 44; at + 1 < bytes.size(); at += 2)
        source.push_back(static_cast<std::int16_t>(byte(at) | byte(at + 1) << 8));
    const auto count = static_cast<std::size_t>(source.size() * 16000.0 / rate);
    for (std::size_t i = 0; i < count; ++i) {
        const double at = i * rate / 16000.0;
        const auto left = static_cast<std::size_t>(at);
        const double right = left + 1 < source.size() ? source[left + 1] : source[left];
        samples.push_back(static_cast<std::int16_t>(source[left] + (right - source[left]) * (at - left)));
    }
    return samples;
}

inline std::vector<std::int16_t> silence(double seconds) {
    return std::vector<std::int16_t>(static_cast<std::size_t>(seconds * 16000), 0);
}

}  // namespace qv::testing
