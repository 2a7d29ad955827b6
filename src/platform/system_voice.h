// The system's own voice: espeak-ng, run once per line, writes the line's
// speech as a 16-bit mono WAV file at 22,050 samples a second.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace qv {

// Runs espeak-ng (found through PATH) for the text and waits for it, at
// most `limit`: past it the voice's process group is killed. Fails with the
// system's text when it cannot start, "This computer did not make the
// speech", or kSystemVoiceTooLong. espeak-ng ends well even when it could
// not write the file: reading the file tells.
[[nodiscard]] std::expected<void, std::string> write_system_voice_wav(std::string_view text,
                                                                      const std::filesystem::path& file,
                                                                      std::chrono::steady_clock::duration limit);

inline constexpr std::string_view kSystemVoiceTooLong = "This computer's voice took too long, so it was stopped";

}  // namespace qv
