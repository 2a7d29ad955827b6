/*
 * Takes an update from the version file to an installed program and reports each step as a state
 * record. look() admits one run at a time and hands it to check(), which fetches and reads the
 * feed, compares versions, and passes a newer one to download_and_install(). That streams the
 * archive through Download, which counts, hashes and writes it, and then runs the install as
 * blocking work. Each change of state goes through set_state(), which stores the record under
 * m_state_lock and emits it to the page. The timer and set_auto() start unattended looks, and for
 * those the stored `auto` choice is read again before the install.
 */
#include "schedule/updates.h"

#include "schedule/build_settings.h"
#include "schedule/installer.h"
#include "util/hash.h"
#include "util/http_client.h"
#include "util/os_error.h"
#include "util/runtime.h"
#include "util/scope_guard.h"
#include "util/text.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>

namespace qv {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kStoreName = "updates";
constexpr std::string_view kUpdatesFolder = "updates";
constexpr std::string_view kDownloadFile = "download.part";
constexpr std::size_t kShownNotes = 12;
constexpr std::size_t kNoteChars = 300;
constexpr std::size_t kFileNameMaxChars = 99;
// Limits the size the version file may declare. Download::take then holds the transfer to that
// declared size, so together they bound what is written to disk.
constexpr std::uint64_t kDownloadMaxBytes = 100'000'000;
// SHA-512 gives 512 bits, and one hex digit holds 4 of them: 512 / 4 = 128.
constexpr std::size_t kDigestDigits = 128;
// Six digits keep each number at 999,999 or less, so the sum in parse_version cannot overflow.
constexpr std::size_t kVersionDigitsMax = 6;
// A program file must have rested this long before newer_program reports it, so one still being
// written is not announced.
constexpr auto kNewerAfter = std::chrono::seconds(3);

constexpr std::string_view kNoAddressText = "This Quorvane has no update address.";
constexpr std::string_view kUnreachableText = "Quorvane could not reach its website. It tries again later.";
constexpr std::string_view kTooBigText = "The update's version file is too big, so nothing was downloaded.";
// One sentence serves for a feed that does not parse, a part that breaks a rule and a missing
// signature.
constexpr std::string_view kNotRightText = "The update's version file is not right, so nothing was downloaded.";
constexpr std::string_view kDownloadStoppedText = "The update's download stopped. It tries again later.";
constexpr std::string_view kMismatchText = "The download did not match the version file, so it was thrown away.";

std::string website_error_text(long status) {
    return "Quorvane's website answered with error " + std::to_string(status) + ". It tries again later.";
}

std::string download_error_text(long status) {
    return "The update's download answered with error " + std::to_string(status) + ". It tries again later.";
}

// The host name of an address: between "//" and the next "/", without a name, password or port.
std::string host_of(std::string_view address) {
    auto start = address.find("//");
    if (start == std::string_view::npos) return "";
    std::string_view rest = address.substr(start + 2);
    // The cut at the path comes first, so an "@" or ":" later in the address is not taken for a
    // login or a port. For example "//me:pw@host:8080/a@b" becomes "me:pw@host:8080", then
    // "host:8080", then "host".
    rest = rest.substr(0, rest.find_first_of("/?#"));
    if (auto at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
    // A bracketed IPv6 address has colons of its own, so it is cut after "]" and keeps its
    // brackets. Without a "]" the find gives npos, npos + 1 wraps to 0, and the result is empty.
    if (rest.starts_with('[')) return std::string(rest.substr(0, rest.find(']') + 1));
    return std::string(rest.substr(0, rest.find(':')));
}

json::object state_record(std::string_view state) {
    return json::object{{"state", state}};
}

// The name becomes the last piece of the download's address. With no "/" allowed and no leading
// ".", it can neither name another folder nor be "..".
bool good_file_name(std::string_view name) {
    if (name.empty() || name.size() > kFileNameMaxChars || name.front() == '.') return false;
    for (char c : name) {
        const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                             c == '_' || c == '.';
        if (!allowed) return false;
    }
    return true;
}

// Upper and lower case digits both pass, which is why download_failure compares the digests
// without regard to case.
bool good_digest(std::string_view digest) {
    if (digest.size() != kDigestDigits) return false;
    for (char c : digest)
        if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    return true;
}

// The download as it streams in: counted, hashed and written piece by piece.
struct Download {
    explicit Download(fs::path path_, std::uint64_t expected_) : path(std::move(path_)), expected(expected_) {}
    ~Download() {
        // download_and_install closes the file itself and sets fd to -1, so this closes it only
        // when that step was never reached.
        if (fd >= 0) ::close(fd);
    }

    // False to stop the transfer.
    bool take(std::string_view piece) {
        // status starts at 0, so nothing is accepted until head() has seen a 200. A failed open
        // sets failure, which keeps write() from being called with fd -1.
        if (status != 200 || failure) return false;
        received += piece.size();
        // Checked before the write, so the file never grows past the declared size. With expected
        // 10 and received 8, a piece of 4 makes 12 and is refused whole.
        if (received > expected) {
            too_long = true;
            return false;
        }
        // The whole piece is hashed here because the loop below shortens it as it writes.
        digest.add(piece);
        while (!piece.empty()) {
            const ssize_t written = ::write(fd, piece.data(), piece.size());
            // A signal interrupted the write before any byte was taken, so the same bytes are
            // tried again.
            if (written < 0 && errno == EINTR) continue;
            // A write of 0 bytes leaves errno without a meaning, so it is reported as EIO. Going
            // on instead could loop without end.
            if (written <= 0) {
                failure = "Could not save the update: " + os_error_text(written < 0 ? errno : EIO);
                return false;
            }
            // write() may take only part of the piece; the rest goes in the next round.
            piece.remove_prefix(static_cast<std::size_t>(written));
        }
        return true;
    }

    // Must run before the first take(), since it records the status and opens the file that take()
    // writes to. An answer other than 200 creates no file and leaves one already there untouched.
    void head(long answer) {
        status = answer;
        if (status != 200) return;
        // A partial file of an earlier look is never continued.
        fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
        // O_NOFOLLOW makes the open fail when the path is a symbolic link, so the download is not
        // written through it.
        if (fd < 0) failure = os_error_text(errno);
    }

    fs::path path;
    std::uint64_t expected;
    // Counts bytes offered, including a piece refused for being too long, so it can exceed what is
    // on disk.
    std::uint64_t received = 0;
    long status = 0;
    int fd = -1;
    bool too_long = false;
    std::optional<std::string> failure;
    Sha512Stream digest;
};

// The body of the version file, held up to one byte past its limit.
struct VersionBody {
    std::string text;
    bool too_big = false;
};

// The version file's text; none when the website has none (404).
boost::asio::awaitable<std::expected<std::optional<std::string>, std::string>> fetch_version_file(
    Runtime& runtime, const std::string& address, const UpdateLimits& limits, CancelToken stop) {
    // Shared between this coroutine and the body handler, so the text lives as long as either
    // still holds it.
    auto body = std::make_shared<VersionBody>();
    HttpRequest request{.url = address,
                        .headers = {HttpHeader{"User-Agent", "Quorvane"}},
                        .time_limit = limits.version_file,
                        .connect_time_limit = limits.connect,
                        .https_only = address.starts_with("https://"),
                        .silence_limit = limits.silence,
                        .on_body = [body](std::string_view piece) {
                            body->text.append(piece);
                            // A body of exactly kVersionFileMaxBytes still passes; the next byte
                            // stops the transfer.
                            if (body->text.size() > kVersionFileMaxBytes) {
                                body->too_big = true;
                                return false;
                            }
                            return true;
                        },
                        .cancel = std::move(stop)};
    auto sending = send_http(runtime, std::move(request));
    auto response = co_await std::move(sending);
    if (!response) {
        // Only this kind of failure keeps its own detail. The others are told to the page as one
        // general sentence.
        if (response.error().kind == HttpFailure::NoClient) co_return std::unexpected(std::move(response.error().detail));
        co_return std::unexpected(std::string(kUnreachableText));
    }
    // An absent version file is not an error: check() turns this into the state "none".
    if (response->status == 404) co_return std::nullopt;
    if (response->status != 200) co_return std::unexpected(website_error_text(response->status));
    if (body->too_big) co_return std::unexpected(std::string(kTooBigText));
    co_return std::move(body->text);
}

// Why the downloaded file is not the offered one, or none; the file is on
// disk once this says none.
std::optional<std::string> download_failure(const std::expected<HttpResponse, HttpError>& response,
                                            Download& download, const UpdatePart& part) {
    if (!response) return std::string(kDownloadStoppedText);
    if (response->status != 200) return download_error_text(response->status);
    // A local open or write error also leaves the byte count short, so it is reported before the
    // mismatch that would hide it.
    if (download.failure) return *download.failure;
    if (download.too_long || download.fd < 0) return std::string(kMismatchText);
    // The data is forced to disk before the file is accepted, so a late write error appears here
    // and not during the install.
    if (::fsync(download.fd) != 0) return os_error_text(errno);
    // The size check catches a download that ended early; the digest is finished only when the
    // size is right.
    if (download.received != part.size || !equals_ignore_ascii_case(download.digest.finish_hex(), part.sha512))
        return std::string(kMismatchText);
    return std::nullopt;
}

// {state: "ready", version, notes}: the offered version and the first of its notes.
json::object ready_record(const UpdateFeed& feed) {
    json::object ready = state_record("ready");
    ready["version"] = feed.version;
    json::array notes;
    for (const auto& note : feed.notes.value_or(std::vector<std::string>{})) {
        // Notes past the twelfth are dropped, and a feed without notes gives an empty array.
        if (notes.size() == kShownNotes) break;
        notes.emplace_back(first_chars(note, kNoteChars));
    }
    ready["notes"] = std::move(notes);
    return ready;
}

}  // namespace

BuildStamp read_build_stamp() {
    std::error_code ec;
    // The path is kept from start because Linux adds " (deleted)" to this link once the running
    // file is replaced. newer_program needs the plain path to find the new file.
    fs::path program = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return {};
    auto modified = fs::last_write_time(program, ec);
    if (ec) return {};
    return BuildStamp{std::pair(program, modified)};
}

bool newer_program(const BuildStamp& stamp, fs::file_time_type now) {
    if (!stamp.program) return false;
    std::error_code ec;
    const auto modified = fs::last_write_time(stamp.program->first, ec);
    // Any other time counts as changed, even an earlier one, since a replacement may carry an old
    // date. A time in the future is refused until the clock has passed it.
    if (ec || modified == stamp.program->second || modified > now) return false;
    return now - modified >= kNewerAfter;
}

std::optional<std::array<std::uint64_t, 3>> parse_version(std::string_view text) {
    std::array<std::uint64_t, 3> numbers{};
    std::size_t index = 0;
    std::size_t start = 0;
    for (;;) {
        const std::size_t dot = text.find('.', start);
        const std::string_view piece = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        // The index test must come before the store below, which would otherwise write past the
        // array on a fourth piece.
        if (index >= numbers.size() || piece.empty() || piece.size() > kVersionDigitsMax) return std::nullopt;
        std::uint64_t value = 0;
        for (char c : piece) {
            if (c < '0' || c > '9') return std::nullopt;
            value = value * 10 + static_cast<std::uint64_t>(c - '0');
        }
        numbers[index++] = value;
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    if (index != numbers.size()) return std::nullopt;
    return numbers;
}

std::expected<std::string, std::string> check_update_part(std::string_view address, const UpdatePart& part) {
    if (!good_file_name(part.file) || part.size < 1 || part.size > kDownloadMaxBytes || !good_digest(part.sha512))
        return std::unexpected(std::string(kNotRightText));
    // Everything after the last "/" is replaced by the part's file name: "a/feed.json" with the
    // file "b.tar" gives "a/b.tar".
    const std::size_t slash = address.rfind('/');
    if (slash == std::string_view::npos) return std::unexpected(std::string("no address"));
    return std::string(address.substr(0, slash)) + "/" + part.file;
}

// The reader's own error texts are dropped here, so each kind of bad feed reaches the page as the
// same sentence.
std::expected<UpdateFeed, std::string> read_update_feed(std::string_view body) {
    auto parsed = parse_json_unique_keys(body);
    if (!parsed) return std::unexpected(std::string(kNotRightText));
    auto feed = read_json<UpdateFeed>(*parsed);
    if (!feed) return std::unexpected(std::string(kNotRightText));
    return feed;
}

UpdateSettings build_update_settings() {
    UpdateSettings settings{.address = update_address(), .public_key = update_public_key(),
                            .version = std::string(program_version())};
    std::error_code ec;
    fs::path program = fs::read_symlink("/proc/self/exe", ec);
    // The reason is kept rather than reported now. check() gives it only once there is a version
    // to install.
    if (ec) settings.program = std::unexpected(ec.message());
    else settings.program = std::move(program);
    return settings;
}

UpdateState::UpdateState(Shell& shell, Runtime& runtime, StoreRef store, UpdateSettings settings, UpdateLimits limits) :
    m_shell(shell), m_runtime(runtime), m_store(std::move(store)), m_settings(std::move(settings)), m_limits(limits),
    m_state(state_record("idle")) {
    // The time the program file had at start. check() compares it with the present time to notice
    // a program replaced by something other than this object.
    m_start_stamp = program_time();
}

std::optional<fs::file_time_type> UpdateState::program_time() const {
    if (!m_settings.program) return std::nullopt;
    std::error_code ec;
    auto modified = fs::last_write_time(*m_settings.program, ec);
    if (ec) return std::nullopt;
    return modified;
}

// Returns a copy made under the lock, because download_and_install may set the version while
// another thread asks.
std::string UpdateState::installed() const {
    std::lock_guard guard(m_installed_lock);
    return m_installed;
}

// None means the choice could not be read or is not a boolean. The timer and the unattended
// install treat that as off, while reported() passes it on as null.
std::optional<bool> UpdateState::stored_auto() {
    auto stored = read_store_file_locked(*m_store, kStoreName);
    if (!stored || !stored->is_object()) return std::nullopt;
    const json::value* on = stored->get_object().if_contains("auto");
    if (!on || !on->is_bool()) return std::nullopt;
    return on->get_bool();
}

json::object UpdateState::reported() {
    json::object record;
    {
        // Held only for the copy, so the store read below does not keep others from the state.
        std::lock_guard guard(m_state_lock);
        record = m_state;
    }
    auto on = stored_auto();
    record["auto"] = on ? json::value(*on) : json::value(nullptr);
    record["have"] = m_settings.version;
    record["here"] = m_settings.address.has_value();
    // The Updates page names the server it asks.
    record["host"] = m_settings.address ? json::value(host_of(*m_settings.address)) : json::value(nullptr);
    return record;
}

// The lock must be released before reported() is called: that takes the same mutex, which is not
// recursive, and would deadlock.
void UpdateState::set_state(json::object record) {
    {
        std::lock_guard guard(m_state_lock);
        m_state = std::move(record);
    }
    m_shell.emit("updates", reported());
}

void UpdateState::stop() {
    // The timer's waits and both HTTP requests are given this token; the install step is not.
    m_stop.cancel();
}

std::expected<json::object, std::string> UpdateState::set_auto(bool on) {
    // Sets only the `auto` key and leaves the rest of the stored record alone. If the save fails,
    // no look is started.
    auto saved = update_store_file(*m_store, kStoreName, [on](json::object& stored) { stored["auto"] = on; });
    if (!saved) return std::unexpected(std::move(saved.error()));
    if (on) {
        // The shared pointer keeps this object alive for the look, which is not awaited: the
        // answer below does not wait for its outcome.
        m_runtime.spawn("unattended update look", [self = shared_from_this()]() -> boost::asio::awaitable<void> {
            (void)co_await self->look(false);  // its outcome reaches the page as an updates event
        });
    }
    return reported();
}

boost::asio::awaitable<json::object> UpdateState::look(bool asked) {
    bool idle = false;
    // Swaps false for true in one step, so of two callers at the same moment just one goes on.
    if (!m_looking.compare_exchange_strong(idle, true)) co_return reported();
    // Made only after the flag was won, so a refused caller cannot clear it for the running look.
    // It also clears the flag when the look ends by an exception.
    ScopeGuard release([this] { m_looking.store(false); });
    set_state(state_record("looking"));
    auto checking = check(asked);
    auto result = co_await std::move(checking);
    if (result) {
        set_state(std::move(*result));
    } else {
        json::object failed = state_record("failed");
        failed["why"] = std::move(result.error());
        set_state(std::move(failed));
    }
    co_return reported();
}

boost::asio::awaitable<void> UpdateState::timer() {
    // Holds the object for as long as the coroutine runs, since its members are used after each
    // wait.
    auto keep = shared_from_this();
    auto first = sleep_for(m_limits.first_look);
    if (!co_await race_cancel(m_stop, std::move(first))) co_return;
    for (;;) {
        // Read again each round, so a changed choice takes effect without restarting the timer.
        if (stored_auto() == true) {
            auto looking = look(false);
            (void)co_await std::move(looking);  // its outcome reaches the page as an updates event
        }
        // The wait starts after the look has ended, so a look of 5 minutes puts the next one 4
        // hours and 5 minutes after its start.
        auto wait = sleep_for(m_limits.every);
        if (!co_await race_cancel(m_stop, std::move(wait))) co_return;
    }
}

// Answers the record that ends the look, or the sentence for the state "failed". The tests run
// from cheap to costly, and nothing is downloaded until they have all passed.
boost::asio::awaitable<std::expected<json::object, std::string>> UpdateState::check(bool asked) {
    if (!m_settings.address) co_return std::unexpected(std::string(kNoAddressText));
    const std::string address = *m_settings.address;
    auto fetching = fetch_version_file(m_runtime, address, m_limits, m_stop);
    auto text = co_await std::move(fetching);
    if (!text) co_return std::unexpected(std::move(text.error()));
    if (!*text) co_return state_record("none");
    auto feed = read_update_feed(**text);
    if (!feed) co_return std::unexpected(std::move(feed.error()));
    json::object ready = ready_record(*feed);

    const std::string done = installed();
    // The running version stays the old one until a restart. With 1.2.0 running and 1.3.0 already
    // installed, a feed offering 1.3.0 would otherwise be downloaded again at each look.
    if (!done.empty() && done == feed->version) co_return ready;
    auto offered = parse_version(feed->version);
    auto running = parse_version(m_settings.version);
    // Arrays compare number by number, so 1.10.0 is newer than 1.9.9. A version that does not
    // parse, on either side, ends here as "newest".
    if (!offered || !running || !(*offered > *running)) co_return state_record("newest");
    if (!feed->linux_part) co_return state_record("newest");
    const UpdatePart part = *feed->linux_part;
    auto url = check_update_part(address, part);
    if (!url) co_return std::unexpected(std::move(url.error()));
    // download_and_install reads the signature without testing it, so a part without one has to
    // stop here.
    if (!part.sig) co_return std::unexpected(std::string(kNotRightText));
    // Someone else put a newer program in place since start: a restart runs it.
    if (done.empty() && program_time() != m_start_stamp) co_return state_record("placed");
    // With no program path both times above are absent and compare equal, so that case passes the
    // test before and is caught here.
    if (!m_settings.program) co_return std::unexpected(m_settings.program.error());
    // Opening the download creates the file but not its folder, so the folder must exist first.
    if (auto made = make_private_folders(m_store->folder() / kUpdatesFolder); !made)
        co_return std::unexpected(std::move(made.error()));

    json::object getting = state_record("getting");
    getting["version"] = feed->version;
    set_state(std::move(getting));
    // `part` is passed by reference and must outlive the download; it does, because this
    // coroutine's frame waits here until the other is finished.
    auto downloading = download_and_install(asked, part, std::move(*url), std::move(ready));
    co_return co_await std::move(downloading);
}

// Relies on check() having made sure of the address, the program path, the signature and the
// updates folder; the first three are dereferenced here without a test.
boost::asio::awaitable<std::expected<json::object, std::string>> UpdateState::download_and_install(
    bool asked, const UpdatePart& part, std::string url, json::object ready) {
    const fs::path updates = m_store->folder() / kUpdatesFolder;
    const fs::path file = updates / kDownloadFile;
    auto remove_file = [&file] {
        std::error_code ec;
        fs::remove(file, ec);
    };
    // Both handlers below share this object with the coroutine, so it stays valid for whichever
    // lets go of it last.
    auto download = std::make_shared<Download>(file, part.size);
    HttpRequest request{.url = std::move(url),
                        .headers = {HttpHeader{"User-Agent", "Quorvane"}},
                        .time_limit = std::chrono::milliseconds(0),
                        .connect_time_limit = m_limits.connect,
                        .https_only = m_settings.address->starts_with("https://"),
                        .silence_limit = m_limits.silence,
                        .on_body = [download](std::string_view piece) { return download->take(piece); },
                        .on_head = [download](long status) { download->head(status); },
                        .cancel = m_stop};
    auto sending = send_http(m_runtime, std::move(request));
    auto response = co_await std::move(sending);
    std::optional<std::string> failure = download_failure(response, *download, part);
    // Closed after download_failure, which still needs the descriptor for fsync, and before the
    // install opens the archive by its path. The -1 keeps the destructor from closing it twice.
    if (download->fd >= 0) {
        ::close(download->fd);
        download->fd = -1;
    }
    if (failure) {
        remove_file();
        co_return std::unexpected(std::move(*failure));
    }

    // An asked look installs whatever the choice is. An unattended one needs it to be on still,
    // and a choice that can no longer be read counts as off.
    if (!asked && stored_auto() != true) {
        // Automatic updates were turned off while this one came in.
        remove_file();
        co_return state_record("idle");
    }
    InstallRequest install{.archive = file,
                           .program = *m_settings.program,
                           .updates = updates,
                           .version = std::string(ready.at("version").as_string()),
                           .signature = *part.sig,
                           .public_key = m_settings.public_key};
    // The work gets its own copy of the request, so it does not depend on this coroutine's
    // variables, and install.version can still be used below.
    auto work = [install] { return install_update(install); };
    auto installing = m_runtime.settle_blocking("update install", std::move(work));
    std::expected<void, std::string> installed = co_await std::move(installing);
    // Comes before the result is tested, so the archive is removed whether the install worked or
    // not.
    remove_file();
    if (!installed) co_return std::unexpected(std::move(installed.error()));
    {
        std::lock_guard guard(m_installed_lock);
        // Set only after a successful install. From then on check() answers "ready" for this
        // version and no longer takes a changed program time for someone else's work.
        m_installed = install.version;
    }
    co_return ready;
}

std::expected<UpdatePart, std::string> JsonRead<UpdatePart>::read(const json::value& value) {
    return read_record<UpdatePart>(value, "Part", [](RecordReader& r, UpdatePart& part) {
        r.field("file", part.file, Presence::Required);
        r.field("size", part.size, Presence::Required);
        r.field("sha512", part.sha512, Presence::Required);
        // Optional when read, so a part without a signature still parses; check() refuses it only
        // when that part is to be installed.
        r.field("sig", part.sig, Presence::Optional);
    });
}

std::expected<UpdateFeed, std::string> JsonRead<UpdateFeed>::read(const json::value& value) {
    if (!value.is_object()) return std::unexpected(invalid_type_text(value, "struct Feed"));
    return read_record<UpdateFeed>(value, "Feed", [](RecordReader& r, UpdateFeed& feed) {
        r.field("version", feed.version, Presence::Required);
        r.field("notes", feed.notes, Presence::Optional);
        // A feed without this part reads well, and check() then answers "newest" even if the
        // version is higher.
        r.field("linux", feed.linux_part, Presence::Optional);
        r.field("mac", feed.mac, Presence::Optional);
        r.field("windows", feed.windows, Presence::Optional);
    });
}

}  // namespace qv
