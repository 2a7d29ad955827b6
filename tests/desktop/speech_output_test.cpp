// Speech output on real speakers: the program's speech worker plays a line
// made by espeak-ng through PortAudio and ALSA's pulse plugin into the
// test's own PulseAudio, and what reaches the speakers is recorded from the
// sink's monitor with parec.
#include "platform/audio_devices.h"
#include "platform/linux/portaudio_devices.h"
#include "support/fake_audio_devices.h"
#include "support/private_pulse.h"
#include "support/temp_dir.h"
#include "voice/sound_playback.h"
#include "voice/speech_queue.h"

#include <gtest/gtest.h>

#include <fcntl.h>

namespace qv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::PrivatePulse;
using testing::ScopedEnv;
using testing::TempDir;

// Checks that a spoken line is neither cut short nor stretched on its way to the speakers, by
// comparing lengths and not samples. The expected length comes from a WAV file that espeak-ng
// writes directly, the heard one from the recording. Both pass through sounding_ms, which ignores
// silence at either end, so the recording may start early and stop late. The order counts: the
// server answers and the environment names it before the devices are made, and the recording runs
// before the line is queued.
constexpr auto kLineLimit = std::chrono::seconds(30);
// Must equal the --rate given to parec, or the heard length is scaled wrongly.
constexpr std::uint32_t kRecordRate = 16000;

// The condition is tested before the clock, so one that already holds succeeds even with a limit
// of zero.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// Milliseconds from the first to the last sample louder than the quiet floor.
std::uint64_t sounding_ms(const std::vector<std::int16_t>& samples, std::uint32_t rate) {
    const auto loud = [](std::int16_t x) { return x > 300 || x < -300; };
    const auto first = std::find_if(samples.begin(), samples.end(), loud);
    // Without a loud sample the length is 0; past this point the search from the back is sure to
    // find one.
    if (first == samples.end()) return 0;
    const auto last = std::find_if(samples.rbegin(), samples.rend(), loud);
    // base() points one past the last loud sample, so both ends count: loud samples at 100 and
    // 1699 give 1600, which is 100 ms at 16000 Hz.
    const auto count = static_cast<std::uint64_t>(std::distance(first, last.base()));
    return count * 1000 / rate;
}

// parec writing raw 16 kHz mono of the sink's monitor into a file, until it is dropped.
class MonitorRecording {
public:
    MonitorRecording(const PrivatePulse& pulse, const fs::path& file) : m_file(file) {
        m_pid = ::fork();
        // The child leads a process group of its own, which stop kills as a whole. If parec cannot
        // be run it leaves through _exit, so it never goes on to run the test a second time.
        if (m_pid == 0) {
            ::setpgid(0, 0);
            const int out = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(out, 1);
            ::setenv("PULSE_SERVER", pulse.server().c_str(), 1);
            ::execlp("parec", "parec", "--device=speech.monitor", "--raw", "--format=s16le", "--rate=16000",
                     "--channels=1", "--latency-msec=20", static_cast<char*>(nullptr));
            ::_exit(127);
        }
    }
    ~MonitorRecording() { stop(); }

    std::uintmax_t bytes() const {
        std::error_code ignored;
        // A file that does not exist yet counts as 0 bytes and does not throw, so this can be
        // polled right after the fork.
        const auto size = fs::file_size(m_file, ignored);
        return ignored ? 0 : size;
    }
    // Waits for the killed process before reading, so the file no longer grows. A second call,
    // such as the destructor's, finds no process to kill and just reads the file again.
    std::vector<std::int16_t> stop() {
        if (m_pid > 0) {
            ::kill(-m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
            m_pid = -1;
        }
        const std::string raw = testing::read_text(m_file);
        // Halving drops an odd last byte that the kill may leave: 7 bytes give 3 samples.
        std::vector<std::int16_t> samples(raw.size() / 2);
        std::memcpy(samples.data(), raw.data(), samples.size() * 2);
        return samples;
    }

private:
    fs::path m_file;
    pid_t m_pid = -1;
};

TEST(SpeechOnSpeakers, a_spoken_line_reaches_the_speakers_at_its_length) {
    TempDir folder;
    const fs::path home = folder.path() / "home";
    const fs::path run = folder.path() / "run";
    fs::create_directories(home);
    fs::create_directories(run);
    fs::permissions(run, fs::perms::owner_all);
    // ALSA's "default" is the sound server that PULSE_SERVER names.
    std::ofstream(home / ".asoundrc") << "pcm.!default { type pulse }\nctl.!default { type pulse }\n";
    PrivatePulse pulse(folder.path() / "pulse");
    ASSERT_TRUE(pulse.ready());
    ScopedEnv home_env("HOME", home.c_str());
    ScopedEnv run_env("XDG_RUNTIME_DIR", run.c_str());
    ScopedEnv pulse_env("PULSE_SERVER", pulse.server().c_str());

    // Goes between single quotes into a shell command below, so it must not hold one itself.
    const std::string line = "The tests pass, and the change is ready for review.";
    const fs::path expected_file = folder.path() / "expected.wav";
    ASSERT_EQ(std::system(("espeak-ng -w '" + expected_file.string() + "' -- '" + line + "'").c_str()), 0);
    auto expected = read_wav(testing::read_text(expected_file));
    ASSERT_TRUE(expected) << expected.error();
    const auto expected_ms = sounding_ms(expected->samples, expected->rate);
    // Guards the comparison: for a silent or very short line the 150 ms of tolerance would prove
    // little.
    ASSERT_GT(expected_ms, 1000u);

    // Declared before speech, so it is destroyed after it.
    testing::AudioDevicesScope devices(make_portaudio_devices());
    auto speech = make_program_speech(false, {});
    MonitorRecording recording(pulse, folder.path() / "monitor.raw");
    // More than 3200 bytes is over 100 ms of 16-bit samples at 16 kHz: the recording is running
    // before the line starts, so its beginning is not lost.
    ASSERT_TRUE(wait_until([&] { return recording.bytes() > 3200; }, kLineLimit)) << "parec recorded nothing";

    queue_speech(speech, line, false);
    ASSERT_TRUE(wait_until([&] { return !is_speaking(*speech); }, kLineLimit));
    EXPECT_EQ(write_json(speech_log_copy(*speech)), "[]");
    // What the device still held when the buffer ran empty.
    std::this_thread::sleep_for(1s);
    const auto heard = recording.stop();
    const auto heard_ms = sounding_ms(heard, kRecordRate);
    // The tolerance is added on the heard side because the values are unsigned and a subtraction
    // could wrap. For 3000 ms expected, 2851 to 3149 ms pass.
    EXPECT_GT(heard_ms + 150, expected_ms) << "heard " << heard_ms << " ms of " << expected_ms;
    EXPECT_LT(heard_ms, expected_ms + 150) << "heard " << heard_ms << " ms of " << expected_ms;
}

}  // namespace
}  // namespace qv
