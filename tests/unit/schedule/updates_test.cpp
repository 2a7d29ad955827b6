/*
 * Tests looking for, downloading and installing an update against a local HTTPS server and a
 * temporary installed copy. The fixture publishes a version file and a signed archive, runs a look
 * on the runtime, and compares the resulting record, the program file and the requests the server
 * saw. Server answers and test code share the published files under one lock, and a gate can hold
 * a download open while a test acts. The last two tests need no server and check the
 * replaced-program rule, version parsing and the download address directly.
 */
#include "schedule/updates.h"

#include "platform/headless/headless_shell.h"
#include "support/https_server.h"
#include "support/parsed.h"
#include "support/run_task.h"
#include "update_support.h"
#include "util/hash.h"
#include "util/runtime.h"

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <map>

namespace qv {
namespace {

namespace fs = std::filesystem;
using testing::bundle_entries;
using testing::parsed;
using testing::read_text;
using testing::SeenRequest;
using testing::TestAnswer;

constexpr std::string_view kNotRight = "The update's version file is not right, so nothing was downloaded.";
constexpr std::string_view kMismatch = "The download did not match the version file, so it was thrown away.";
const std::string kDownload404 = "The update's download answered with error 404. It tries again later.";

TestAnswer ok(std::string body) {
    return TestAnswer{.status = 200, .pieces = {std::move(body)}};
}

class Updates : public ::testing::Test {
protected:
    Updates() {
        // Done in the body, when every member is built: settings() needs the server's address, the
        // signer's key and the copy's program path.
        m_state = make_state(settings());
    }
    ~Updates() override {
        // The state is stopped before the runtime that carries its tasks. Both happen in the body,
        // while the server, the lock and the published files that a late request may use still
        // exist.
        if (m_state) m_state->stop();
        m_runtime.stop();
    }

    // The public key is the fixture signer's, so archives from publish() verify while those of any
    // other TestSigner do not.
    UpdateSettings settings(std::string version = "0.4.0") {
        return UpdateSettings{.address = server.base_url() + "/updates/latest.json",
                              .public_key = signer.public_key(),
                              .version = std::move(version),
                              .program = copy.program()};
    }
    std::shared_ptr<UpdateState> make_state(UpdateSettings with, UpdateLimits limits = {}) {
        // Replaces whatever connect limit the caller passed; the other limits are kept.
        limits.connect = std::chrono::seconds(5);
        return std::make_shared<UpdateState>(m_shell, m_runtime, m_store, std::move(with), limits);
    }

    // The version file answers this; downloads answer from `m_files`.
    void version_file(TestAnswer answer) {
        std::lock_guard guard(m_lock);
        m_version = std::move(answer);
    }
    // A second call with the same name replaces the earlier answer, which lets a test swap the
    // archive and leave the version file as it was.
    void serve(const std::string& name, TestAnswer answer) {
        std::lock_guard guard(m_lock);
        m_files[name] = std::move(answer);
    }
    // A signed archive of that version, published under `name` with `extra` keys in the version file.
    std::string publish(const std::string& version, json::object extra = {}, const std::string& name = "quorvane.zip") {
        const fs::path archive = copy.root() / "made.zip";
        // Each publish overwrites the same made.zip. It lies outside both the installed folder and
        // the updates folder, so it cannot be taken for a download.
        testing::write_zip(archive, bundle_entries(version));
        const std::string bytes = read_text(archive);
        serve(name, ok(bytes));
        // Size, digest and signature all describe the same archive bytes. The signature covers the
        // archive, not the version file, so a test may change the version file without signing
        // again.
        json::object feed{{"version", version},
                          {"linux", json::object{{"file", name},
                                                 {"size", bytes.size()},
                                                 {"sha512", sha512_hex(bytes)},
                                                 {"sig", signer.sign(bytes)}}}};
        // Applied last, so an extra key can also replace "version" or "linux".
        for (auto& [key, value] : extra) feed[key] = value;
        version_file(ok(write_json(feed)));
        return bytes;
    }
    json::object look(bool asked = true) {
        auto record = testing::run_task(m_runtime, m_state->look(asked));
        return record.value_or(json::object{{"state", "<no end>"}});
    }
    // Joins state and reason into one text to compare: "ready" alone, or "failed: " followed by
    // the sentence in "why".
    std::string outcome(const json::object& record) {
        const auto* why = record.if_contains("why");
        return std::string(record.at("state").as_string()) + (why ? ": " + std::string(why->as_string()) : "");
    }
    // Counts every request except those for the version file, including downloads that were
    // answered with 404.
    std::size_t downloads() {
        std::size_t count = 0;
        for (const auto& request : server.requests())
            if (request.target != "/updates/latest.json") ++count;
        return count;
    }
    fs::path part_file() const { return copy.updates() / "download.part"; }

    TestAnswer answer(const SeenRequest& request) {
        // The gate is copied under the lock but called after it is released. It may block for
        // seconds, and holding the lock that long would stall other answers and any test calling
        // serve() or version_file().
        std::function<void()> gate;
        TestAnswer found{.status = 404};
        {
            std::lock_guard guard(m_lock);
            if (request.target == "/updates/latest.json") {
                // For "/updates/q.zip" the name looked up is "q.zip". A name that was never served
                // keeps the 404 set above.
                found = m_version;
            } else if (auto file = m_files.find(request.target.substr(request.target.rfind('/') + 1));
                       request.target.starts_with("/updates/") && file != m_files.end()) {
                found = file->second;
                gate = m_download_gate;
            }
        }
        if (gate) gate();
        return found;
    }

    // The order of these members matters. The server's callback uses the lock, the answers and the
    // gate, so they are built before it and destroyed after it; the trust setting needs the
    // server's certificate, and the store needs the copy's folder.
    testing::TestSigner signer;
    testing::InstalledCopy copy;
    std::mutex m_lock;
    TestAnswer m_version{.status = 404};
    std::map<std::string, TestAnswer> m_files;
    std::function<void()> m_download_gate;
    testing::TestHttpsServer server{[this](const SeenRequest& request) { return answer(request); }};
    testing::ScopedEnv trust{"QUORVANE_TEST_CA_FILE", server.certificate_file().c_str()};
    StoreRef m_store = std::make_shared<Store>(copy.root() / "data");
    HeadlessShell m_shell;
    Runtime m_runtime;
    std::shared_ptr<UpdateState> m_state;
};

TEST_F(Updates, the_version_file_decides_the_state_of_a_look) {
    // A SHA-512 digest is 64 bytes, so 128 hex digits.
    const std::string digest(128, 'a');
    // Starts from an entry that passes the format checks and overwrites the given keys, so each
    // case breaks one thing. No q.zip is ever served, so a case that passes the checks ends with
    // the download's 404.
    auto part = [&](json::object changes) {
        json::object linux_part{{"file", "q.zip"}, {"size", 10}, {"sha512", digest}, {"sig", "c2ln"}};
        for (auto& [key, value] : changes) linux_part[key] = value;
        return linux_part;
    };
    auto feed = [](std::string version, json::object extra = {}) {
        json::object out{{"version", std::move(version)}};
        for (auto& [key, value] : extra) out[key] = value;
        return ok(write_json(out));
    };
    std::string exactly = write_json(json::object{{"version", "0.4.0"}});
    // Trailing spaces are valid JSON whitespace, so the text still parses at exactly the limit,
    // and one more space tests the size alone.
    exactly += std::string(kVersionFileMaxBytes - exactly.size(), ' ');
    const std::string website_error = "Quorvane's website answered with error ";
    struct Case {
        const char* name;
        TestAnswer answer;
        std::string outcome;
    };
    // Three outcomes need telling apart. A version that is not three plain numbers, such as "0.5"
    // or "1234567.0.0", counts as nothing newer and gives "newest". A malformed field fails the
    // whole file, even in the entry of another system. The download's 404 means that every check
    // passed and the archive was asked for, as with size 100,000,000, while 100,000,001 is
    // refused.
    const std::vector<Case> cases = {
        {"nothing published", TestAnswer{.status = 404}, "none"},
        {"a server error", TestAnswer{.status = 503}, "failed: " + website_error + "503. It tries again later."},
        {"a redirect is not followed", TestAnswer{.status = 302, .headers = {{"Location", "https://example.com/x"}}},
         "failed: " + website_error + "302. It tries again later."},
        {"exactly 100,000 bytes", ok(exactly), "newest"},
        {"one byte more", ok(exactly + " "), "failed: The update's version file is too big, so nothing was downloaded."},
        {"not JSON", ok("{\"version\":"), "failed: " + std::string(kNotRight)},
        {"a repeated key", ok(R"({"version":"0.5.0","version":"0.4.0"})"), "failed: " + std::string(kNotRight)},
        {"the same version", feed("0.4.0", {{"linux", part({})}}), "newest"},
        {"no download for Linux", feed("0.5.0"), "newest"},
        {"a null download for Linux", feed("0.5.0", {{"linux", nullptr}}), "newest"},
        {"a malformed entry for another system", feed("0.5.0", {{"windows", json::object{{"file", "w.zip"}}}}),
         "failed: " + std::string(kNotRight)},
        {"notes that are not texts", feed("0.5.0", {{"notes", json::array{"a", 1}}}), "failed: " + std::string(kNotRight)},
        {"two pieces", feed("0.5", {{"linux", part({})}}), "newest"},
        {"four pieces", feed("0.5.0.0", {{"linux", part({})}}), "newest"},
        {"a sign", feed("+0.5.0", {{"linux", part({})}}), "newest"},
        {"a letter before a number", feed("v0.5.0", {{"linux", part({})}}), "newest"},
        {"a letter as a piece", feed("0.a.0", {{"linux", part({})}}), "newest"},
        {"seven digits", feed("1234567.0.0", {{"linux", part({})}}), "newest"},
        {"a file with a slash", feed("0.5.0", {{"linux", part({{"file", "a/q.zip"}})}}), "failed: " + std::string(kNotRight)},
        {"a file starting with a dot", feed("0.5.0", {{"linux", part({{"file", ".q.zip"}})}}),
         "failed: " + std::string(kNotRight)},
        {"an empty file name", feed("0.5.0", {{"linux", part({{"file", ""}})}}), "failed: " + std::string(kNotRight)},
        {"a file name of 100 letters", feed("0.5.0", {{"linux", part({{"file", std::string(100, 'q')}})}}),
         "failed: " + std::string(kNotRight)},
        {"a file name with a non-ASCII letter", feed("0.5.0", {{"linux", part({{"file", "é.zip"}})}}),
         "failed: " + std::string(kNotRight)},
        {"size 0", feed("0.5.0", {{"linux", part({{"size", 0}})}}), "failed: " + std::string(kNotRight)},
        {"size 100,000,001", feed("0.5.0", {{"linux", part({{"size", 100'000'001}})}}), "failed: " + std::string(kNotRight)},
        {"a digest of 127 digits", feed("0.5.0", {{"linux", part({{"sha512", std::string(127, 'a')}})}}),
         "failed: " + std::string(kNotRight)},
        {"a digest of 129 digits", feed("0.5.0", {{"linux", part({{"sha512", std::string(129, 'a')}})}}),
         "failed: " + std::string(kNotRight)},
        {"no signature", feed("0.5.0", {{"linux", json::object{{"file", "q.zip"}, {"size", 10}, {"sha512", digest}}}}),
         "failed: " + std::string(kNotRight)},
        {"a newer version is fetched", feed("0.4.1", {{"linux", part({})}}), "failed: " + kDownload404},
        {"leading zeros", feed("007.0.0", {{"linux", part({})}}), "failed: " + kDownload404},
        {"a 99 letter file name", feed("0.5.0", {{"linux", part({{"file", std::string(99, 'q')}})}}),
         "failed: " + kDownload404},
        {"size 100,000,000", feed("0.5.0", {{"linux", part({{"size", 100'000'000}})}}), "failed: " + kDownload404},
        {"a digest in capitals", feed("0.5.0", {{"linux", part({{"sha512", std::string(128, 'A')}})}}),
         "failed: " + kDownload404},
    };
    // All cases run on one state object, so this also shows that a failed look does not block the
    // next one.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        version_file(c.answer);
        EXPECT_EQ(outcome(look()), c.outcome);
        EXPECT_FALSE(fs::exists(part_file()));
    }
    EXPECT_EQ(server.requests().at(0).header("User-Agent"), "Quorvane");

    // Numbers, not text: 0.10.0 is newer than 0.9.9.
    m_state = make_state(settings("0.9.9"));
    version_file(feed("0.10.0", {{"linux", part({})}}));
    EXPECT_EQ(outcome(look()), "failed: " + kDownload404);
}

// Each case spoils the download in one way. Whatever the reason, the partial file must be gone and
// the old program still in place.
TEST_F(Updates, a_download_is_counted_hashed_and_signed_before_it_installs) {
    // The version file stays valid for these bytes throughout the table; the loop only swaps the
    // archive behind it.
    const std::string bytes = publish("0.4.1");
    struct Case {
        const char* name;
        TestAnswer download;
        std::string outcome;
    };
    TestAnswer longer = ok(bytes + "x");
    TestAnswer shorter = ok(bytes.substr(0, bytes.size() - 1));
    std::string flipped = bytes;
    // Flipping one bit in the middle keeps the length right, so only the digest can reveal the
    // change.
    flipped[flipped.size() / 2] ^= 0x01;
    // A wrong length and a wrong digest share one message. A connection closed after the first 100
    // bytes is reported as a stopped download instead, one that is worth trying again.
    const Case cases[] = {
        {"one byte long", longer, "failed: " + std::string(kMismatch)},
        {"one byte short", shorter, "failed: " + std::string(kMismatch)},
        {"another digest", ok(flipped), "failed: " + std::string(kMismatch)},
        {"a broken connection", TestAnswer{.status = 200, .pieces = {bytes.substr(0, 100), bytes.substr(100)},
                                           .mode = TestAnswer::Mode::CloseAfterFirstPiece},
         "failed: The update's download stopped. It tries again later."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        serve("quorvane.zip", c.download);
        EXPECT_EQ(outcome(look()), c.outcome);
        EXPECT_FALSE(fs::exists(part_file())) << "what came is thrown away";
        EXPECT_EQ(copy.running_program(), "program 0.4.0");
    }

    // Signed by another key: thrown away at the install.
    testing::TestSigner stranger;
    // Size and digest match the bytes here, so the look gets past those checks and only the
    // signature can fail.
    auto feed = parsed(write_json(json::object{
                           {"version", "0.4.1"},
                           {"linux", json::object{{"file", "quorvane.zip"}, {"size", bytes.size()},
                                                  {"sha512", sha512_hex(bytes)}, {"sig", stranger.sign(bytes)}}}}));
    serve("quorvane.zip", ok(bytes));
    version_file(ok(write_json(feed)));
    EXPECT_EQ(outcome(look()), "failed: The download is signed by someone else, so it was thrown away.");
    EXPECT_EQ(copy.running_program(), "program 0.4.0");
    EXPECT_FALSE(fs::exists(part_file()));
}

TEST_F(Updates, a_look_installs_a_newer_version_once_and_never_mistakes_its_own_install_for_another) {
    json::array notes;
    // Twenty notes, the first 1000 letters long, go beyond both limits: the record keeps 12 notes
    // and cuts the long one to 300 letters.
    for (int i = 0; i < 20; ++i) notes.emplace_back(i == 0 ? std::string(1000, 'n') : "note " + std::to_string(i));
    publish("0.4.1", {{"notes", notes}});
    auto ready = look();
    // Stops the test here on failure, because the lines below read keys that a failed record may
    // not have.
    ASSERT_EQ(outcome(ready), "ready") << write_json(ready);
    EXPECT_EQ(ready.at("version"), "0.4.1");
    ASSERT_EQ(ready.at("notes").as_array().size(), 12u);
    EXPECT_EQ(ready.at("notes").as_array().at(0).as_string(), std::string(300, 'n'));
    EXPECT_EQ(copy.running_program(), "program 0.4.1");
    EXPECT_FALSE(fs::exists(part_file()));
    EXPECT_EQ(downloads(), 1u);
    // The record the page reads, with its keys in order.
    std::vector<std::string> keys;
    for (const auto& member : ready) keys.emplace_back(member.key());
    // Compared as a list because the order counts, not just the presence of the keys.
    EXPECT_EQ(keys, (std::vector<std::string>{"state", "version", "notes", "auto", "have", "here", "host"}));
    EXPECT_EQ(ready.at("host"), "127.0.0.1");
    EXPECT_TRUE(ready.at("auto").is_null());
    // "have" stays at the version this state was built with, even though 0.4.1 is now on disk.
    EXPECT_EQ(ready.at("have"), "0.4.0");

    // The install has just replaced the program file. If the look took that for someone else's
    // change, the answer would be "placed" and not "ready".
    EXPECT_EQ(outcome(look()), "ready") << "the same version again downloads nothing";
    EXPECT_EQ(downloads(), 1u);
    // Uses the same archive name again, so the new version number alone must cause the second
    // download.
    publish("0.4.2");
    EXPECT_EQ(outcome(look()), "ready");
    EXPECT_EQ(copy.running_program(), "program 0.4.2");
    EXPECT_EQ(downloads(), 2u);

    std::vector<std::string> states;
    for (const auto& e : m_shell.emitted())
        if (e.event == "updates") states.emplace_back(e.payload.at("state").as_string());
    // Three looks in a row: the first and third pass through "getting", while the second goes from
    // "looking" straight to "ready" because 0.4.1 is already installed.
    EXPECT_EQ(states, (std::vector<std::string>{"looking", "getting", "ready", "looking", "ready", "looking", "getting",
                                                "ready"}));
}

TEST_F(Updates, a_program_file_replaced_since_start_is_placed_and_nothing_is_downloaded) {
    publish("0.4.1");
    // Only the modification time moves, to five seconds after the one the file had when the
    // fixture built its state; the text stays the same. That is enough for "placed", although
    // 0.4.1 is on offer.
    fs::last_write_time(copy.program(), fs::last_write_time(copy.program()) + std::chrono::seconds(5));
    EXPECT_EQ(outcome(look()), "placed");
    EXPECT_EQ(downloads(), 0u);
}

TEST_F(Updates, a_look_while_another_runs_answers_at_once_with_the_running_state) {
    // The server never answers, so the first look stays in progress until stop() ends it.
    version_file(TestAnswer{.mode = TestAnswer::Mode::Never});
    auto first = testing::start_task(m_runtime, m_state->look(true));
    // Makes sure the first look is under way. Without this wait, the second could start first and
    // hang on the silent server.
    ASSERT_TRUE(server.wait_for_requests(1));
    EXPECT_EQ(outcome(look()), "looking");
    EXPECT_EQ(server.requests().size(), 1u);
    // Stopping must end the waiting look with an ordinary failed record. The fixture's destructor
    // calls stop() again, so it has to bear a second call.
    m_state->stop();
    auto ended = testing::wait_for(first);
    ASSERT_TRUE(ended);
    EXPECT_EQ(outcome(*ended), "failed: Quorvane could not reach its website. It tries again later.");
}

TEST_F(Updates, automatic_updates_look_at_once_and_turning_them_off_drops_the_download) {
    publish("0.4.1");
    std::promise<void> turned_off;
    // Shared, because std::function needs a callable that can be copied and a plain future can
    // only be moved.
    auto off = turned_off.get_future().share();
    std::promise<void> downloading;
    {
        std::lock_guard guard(m_lock);
        // Signals that the archive was asked for, then holds the answer until updates are off. The
        // promise can be set only once, so the gate suits a single download. The 20 second limit
        // keeps a failed test from holding the server forever.
        m_download_gate = [&downloading, off] {
            downloading.set_value();
            off.wait_for(std::chrono::seconds(20));
        };
    }
    // No look() is called in this test: switching updates on has to start one by itself.
    auto on = m_state->set_auto(true);
    ASSERT_TRUE(on) << on.error();
    EXPECT_EQ(on->at("auto"), true);
    // Once the gate has signalled, the download is surely open, so the state below must be
    // "getting".
    ASSERT_EQ(downloading.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(m_state->reported().at("state"), "getting");
    // Updates go off while the answer is still held back. Releasing the gate first could let the
    // install finish before the change.
    ASSERT_TRUE(m_state->set_auto(false));
    turned_off.set_value();
    bool idle = false;
    // The download is dropped in the background, so the state is polled: up to 2000 times 10 ms,
    // about 20 seconds.
    for (int i = 0; i < 2000 && !idle; ++i) {
        idle = m_state->reported().at("state") == "idle";
        if (!idle) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(idle);
    EXPECT_FALSE(fs::exists(part_file()));
    EXPECT_EQ(copy.running_program(), "program 0.4.0");
    // The choice must also reach the file on disk, not just the state in memory.
    EXPECT_EQ(parsed(read_text(copy.root() / "data" / "updates.json")).at("auto"), false);
}

TEST_F(Updates, the_timer_looks_only_while_automatic_updates_are_on) {
    // The same version as the installed one, so each look ends without a download and the timer
    // can simply go on.
    publish("0.4.0");
    m_state = make_state(settings(), UpdateLimits{.first_look = std::chrono::milliseconds(10),
                                                  .every = std::chrono::milliseconds(20)});
    m_runtime.spawn("timer", [state = m_state]() -> asio::awaitable<void> { co_await state->timer(); });
    // Long enough for the first look at 10 ms and about seven more at 20 ms each, had the timer
    // been looking.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    EXPECT_TRUE(server.requests().empty()) << "never chosen: the timer only waits";
    // Written straight to the file, because set_auto(true) would start a look of its own. The
    // timer has to notice the choice by reading the file, and the extra key must not disturb it.
    // Waiting for two requests shows that it repeats.
    std::ofstream(copy.root() / "data" / "updates.json") << R"({"auto":true,"other":1})";
    EXPECT_TRUE(server.wait_for_requests(2));
}

TEST_F(Updates, a_build_without_an_address_never_looks) {
    UpdateSettings none = settings();
    // Without an address the look fails before any request, and "here" is false in the record.
    none.address.reset();
    m_state = make_state(std::move(none));
    auto record = look();
    EXPECT_EQ(outcome(record), "failed: This Quorvane has no update address.");
    EXPECT_EQ(record.at("here"), false);
    EXPECT_TRUE(server.requests().empty());
}

TEST(NewerProgram, a_replaced_program_file_counts_once_it_is_three_seconds_old) {
    testing::TempDir dir;
    const fs::path program = dir / "quorvane";
    std::ofstream(program) << "old";
    const auto start = fs::last_write_time(program);
    // The stamp pairs the program's path with the modification time it had at the start. The
    // second argument of newer_program() is the current time, so the test needs no waiting.
    const BuildStamp stamp{std::pair(program, start)};
    // An empty stamp has no file to compare with, so the answer is no.
    EXPECT_FALSE(newer_program(BuildStamp{}, start));
    EXPECT_FALSE(newer_program(stamp, start + std::chrono::hours(1))) << "unchanged";
    const auto replaced = start + std::chrono::seconds(10);
    // With the file changed at start + 10 s, a clock at 12 s finds it 2 s old and says no, 13 s
    // says yes, and 9 s puts the change in the future and says no.
    fs::last_write_time(program, replaced);
    EXPECT_FALSE(newer_program(stamp, replaced + std::chrono::seconds(2)));
    EXPECT_TRUE(newer_program(stamp, replaced + std::chrono::seconds(3)));
    EXPECT_FALSE(newer_program(stamp, replaced - std::chrono::seconds(1))) << "a time in the future";
    // A file that is gone does not count as a newer one, however much time has passed.
    fs::remove(program);
    EXPECT_FALSE(newer_program(stamp, replaced + std::chrono::seconds(5)));
}

TEST(UpdateVersions, versions_are_three_numbers_compared_as_numbers) {
    EXPECT_EQ(parse_version("0.4.0"), (std::array<std::uint64_t, 3>{0, 4, 0}));
    EXPECT_EQ(parse_version("007.0.0"), (std::array<std::uint64_t, 3>{7, 0, 0}));
    EXPECT_EQ(parse_version("999999.0.1"), (std::array<std::uint64_t, 3>{999999, 0, 1}));
    // Each piece needs one to six digits and nothing else: 999999 passes above while 1234567 fails
    // here, as do an empty piece and a trailing space.
    for (const char* bad : {"0.4", "0.4.0.1", "+0.4.0", "v0.4.0", "0.a.0", "1234567.0.0", "0..0", "0.4.0 ", ""})
        EXPECT_FALSE(parse_version(bad)) << bad;
    // As text "0.9.9" would sort after "0.10.0"; as numbers 9 is less than 10.
    EXPECT_LT(*parse_version("0.9.9"), *parse_version("0.10.0"));
    // The file name takes the place of the version file's name in the address, so the archive
    // comes from the same folder.
    EXPECT_EQ(check_update_part("https://h/updates/latest.json", UpdatePart{.file = "q.zip", .size = 1,
                                                                           .sha512 = std::string(128, 'f')}),
              "https://h/updates/q.zip");
    // The part itself is valid here, so the error comes from the address alone.
    EXPECT_EQ(check_update_part("nowhere", UpdatePart{.file = "q.zip", .size = 1, .sha512 = std::string(128, 'f')}).error(),
              "no address");
}

}  // namespace
}  // namespace qv
