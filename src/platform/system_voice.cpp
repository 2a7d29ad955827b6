#include "platform/system_voice.h"

#include "platform/proc.h"
#include "util/linux_words.h"

namespace qv {

std::expected<void, std::string> write_system_voice_wav(std::string_view text, const std::filesystem::path& file,
                                                        std::chrono::steady_clock::duration limit) {
    // "--" keeps a line that begins with a hyphen from being read as an option.
    auto ran = run_launcher("espeak-ng", {"-w", file.string(), "--", std::string(text)}, limit);
    if (!ran) return std::unexpected(std::move(ran.error()));
    if (ran->outcome == ShellOutcome::TimedOut) return std::unexpected(std::string(kSystemVoiceTooLong));
    if (ran->exit_code != 0) return std::unexpected(std::string(linux_words::kNoSpeechMade));
    return {};
}

}  // namespace qv
