// The update check: the version file on the update server, the download of
// a newer version proved against its size and SHA-512 digest, the install,
// the timer that looks every four hours while automatic updates are on, and
// the state record the Updates page shows (event `updates`). The program
// never restarts itself.
#pragma once

#include "core/store.h"
#include "platform/shell.h"
#include "util/cancel.h"
#include "util/json_read.h"

#include <boost/asio/awaitable.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace qv {

class Runtime;

// The running program file and its modification time, both taken at start;
// absent when either could not be read.
struct BuildStamp {
    std::optional<std::pair<std::filesystem::path, std::filesystem::file_time_type>> program;
};

// /proc/self/exe and its time, read now.
[[nodiscard]] BuildStamp read_build_stamp();

// The program file at the stamp's path has changed since start and is at
// least 3 seconds old.
[[nodiscard]] bool newer_program(const BuildStamp& stamp,
                                 std::filesystem::file_time_type now = std::filesystem::file_time_type::clock::now());

// One download of the version file.
struct UpdatePart {
    std::string file;
    std::uint64_t size = 0;
    std::string sha512;
    std::optional<std::string> sig;  // base64 Ed25519 signature of the download
};

struct UpdateFeed {
    std::string version;
    std::optional<std::vector<std::string>> notes;
    std::optional<UpdatePart> linux_part;
    std::optional<UpdatePart> mac;
    std::optional<UpdatePart> windows;
};

// Three numbers of 1 to 6 digits joined by "."; none otherwise.
[[nodiscard]] std::optional<std::array<std::uint64_t, 3>> parse_version(std::string_view text);

// The download's address beside the version file, or the sentence of a rule it breaks.
[[nodiscard]] std::expected<std::string, std::string> check_update_part(std::string_view address, const UpdatePart& part);

// The version file as it arrived, or the "not right" sentence.
[[nodiscard]] std::expected<UpdateFeed, std::string> read_update_feed(std::string_view body);

struct UpdateSettings {
    std::optional<std::string> address;  // the version file; none: this build never looks
    std::string public_key;              // base64 of the Ed25519 key that signs updates
    std::string version;                 // the running version
    // The running program file as recorded at start, or why it could not be read.
    std::expected<std::filesystem::path, std::string> program = std::unexpected(std::string("not read"));
};

struct UpdateLimits {
    std::chrono::milliseconds connect{15'000};
    std::chrono::milliseconds silence{60'000};
    std::chrono::milliseconds version_file{20'000};
    std::chrono::milliseconds first_look{10'000};
    std::chrono::milliseconds every{14'400'000};
};

inline constexpr std::size_t kVersionFileMaxBytes = 100'000;

class UpdateState : public std::enable_shared_from_this<UpdateState> {
public:
    UpdateState(Shell& shell, Runtime& runtime, StoreRef store, UpdateSettings settings, UpdateLimits limits = {});
    UpdateState(const UpdateState&) = delete;
    UpdateState& operator=(const UpdateState&) = delete;

    // The state record followed by `auto`, `have`, `here` and `host`.
    [[nodiscard]] json::object reported();
    // One look; while another runs, the current record at once.
    [[nodiscard]] boost::asio::awaitable<json::object> look(bool asked);
    // Stores the choice; turning it on starts an unattended look.
    [[nodiscard]] std::expected<json::object, std::string> set_auto(bool on);
    // Waits, then looks every few hours while automatic updates are on; for the life of the program.
    [[nodiscard]] boost::asio::awaitable<void> timer();
    // Ends a download in progress; the program is closing.
    void stop();

private:
    [[nodiscard]] boost::asio::awaitable<std::expected<json::object, std::string>> check(bool asked);
    [[nodiscard]] boost::asio::awaitable<std::expected<json::object, std::string>> download_and_install(
        bool asked, const UpdatePart& part, std::string url, json::object ready);
    void set_state(json::object record);
    [[nodiscard]] std::optional<bool> stored_auto();
    [[nodiscard]] std::optional<std::filesystem::file_time_type> program_time() const;
    [[nodiscard]] std::string installed() const;

    Shell& m_shell;
    Runtime& m_runtime;
    StoreRef m_store;
    UpdateSettings m_settings;
    UpdateLimits m_limits;
    std::optional<std::filesystem::file_time_type> m_start_stamp;
    std::atomic<bool> m_looking = false;
    CancelToken m_stop;
    mutable std::mutex m_state_lock;
    json::object m_state;
    mutable std::mutex m_installed_lock;
    std::string m_installed;
};

// The settings of this build, with the program file read now.
[[nodiscard]] UpdateSettings build_update_settings();

template <>
struct JsonRead<UpdatePart> {
    static std::expected<UpdatePart, std::string> read(const json::value& value);
};
template <>
struct JsonRead<UpdateFeed> {
    static std::expected<UpdateFeed, std::string> read(const json::value& value);
};

}  // namespace qv
