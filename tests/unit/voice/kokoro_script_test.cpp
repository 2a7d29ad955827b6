// The Kokoro helper script itself, run by a real Python whose `kokoro` and
// `torch` are the stand-ins of tests/fixtures/kokoro-venv, in the Kokoro
// environment's place in a home of the test's own.
#include "voice/kokoro_helper.h"

#include "support/run_task.h"
#include "support/temp_dir.h"
#include "util/base64.h"
#include "voice/speech_queue.h"
#include "voice/whisper_fixtures.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::eventually;
using testing::ScopedEnv;
using testing::TempDir;

const fs::path kKokoroVenvMaker = fs::path(__FILE__).parent_path() / "../../fixtures/kokoro-venv/make";

// The environment, made once for the whole run and removed at its end.
struct KokoroVenv {
    KokoroVenv() {
        const std::string make = "'" + kKokoroVenvMaker.string() + "' '" + (home.path() / kKokoroVenv).string() + "'";
        EXPECT_EQ(std::system(make.c_str()), 0) << make;
    }
    TempDir home;
};

const KokoroVenv& kokoro_venv() {
    static const KokoroVenv venv;
    return venv;
}

// A helper running the real script, and what the stand-in was asked.
struct RealKokoro {
    explicit RealKokoro(const char* free_bytes = nullptr) : free_env("KOKORO_TEST_FREE_BYTES", free_bytes) {
        speech = std::make_shared<Speech>();
        auto started = testing::run_task(runtime, switch_on(runtime, speech));
        EXPECT_TRUE(started);
        std::lock_guard guard(speech->kokoro_lock);
        helper = speech->kokoro;
    }
    ~RealKokoro() {
        helper.reset();
        {
            std::lock_guard guard(speech->kokoro_lock);
            speech->kokoro.reset();
        }
        runtime.stop();
    }
    static asio::awaitable<bool> switch_on(Runtime& runtime, std::shared_ptr<Speech> speech) {
        co_await start_kokoro_helper(runtime, std::move(speech), true);
        co_return true;
    }

    // The helper's whole answer to one line.
    std::optional<json::value> ask(std::string_view text) {
        const std::uint64_t id = helper->next_id.fetch_add(1);
        auto slot = std::make_shared<KokoroReplySlot>();
        {
            std::lock_guard guard(helper->waiting->lock);
            helper->waiting->slots.emplace(id, slot);
        }
        EXPECT_TRUE(helper->child->send_line(write_json(json::object{{"id", id}, {"text", text}})));
        std::unique_lock lock(slot->lock);
        EXPECT_TRUE(slot->wake.wait_for(lock, 30s, [&] { return slot->value.has_value() || slot->closed; }));
        return slot->value;
    }
    std::vector<std::string> asked() const {
        std::vector<std::string> lines;
        std::istringstream text(testing::read_text(log));
        for (std::string line; std::getline(text, line);) lines.push_back(line);
        return lines;
    }

    TempDir folder;
    fs::path log = folder.path() / "asked";
    ScopedEnv profile{"USERPROFILE", kokoro_venv().home.path().c_str()};
    ScopedEnv log_env{"KOKORO_TEST_LOG", log.c_str()};
    ScopedEnv free_env;
    Runtime runtime;
    std::shared_ptr<Speech> speech;
    std::shared_ptr<KokoroHelper> helper;
};

TEST(SpeechQueue, the_real_kokoro_script_warms_up_says_ready_and_speaks_lines_with_their_word_times) {
    RealKokoro kokoro;
    ASSERT_TRUE(kokoro.helper);
    ASSERT_TRUE(eventually([&] { return kokoro_usable(*kokoro.helper); }, 30s));
    EXPECT_EQ(kokoro.asked(),
              (std::vector<std::string>{
                  R"({"load":["a","hexgrad/Kokoro-82M","cuda"],"offline":["1","1"]})",
                  R"({"text":"Ready.","voice":"af_heart","speed":1.1})",
                  R"({"text":"Opening Settings to look for the file.","voice":"af_heart","speed":1.1})",
                  R"({"text":"I need you to sign in, and then I will go on with the rest of it.","voice":"af_heart","speed":1.1})",
              }));

    // Two sentences of 8 and 11 characters; the face is one character and two
    // UTF-16 units, and as a word without a letter it has no time.
    auto reply = kokoro.ask("Hi there. \U0001F600 ok, fine");
    ASSERT_TRUE(reply);
    const auto& line = reply->as_object();
    std::vector<std::string> keys;
    for (const auto& member : line) keys.emplace_back(member.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "rate", "pcm", "words", "ms"}));
    EXPECT_EQ(line.at("id"), 1);
    EXPECT_EQ(line.at("rate"), 24000);
    EXPECT_EQ(write_json(line.at("words")), "[[0,0],[3,30],[13,38],[17,78]]");
    const auto pcm = base64_decode(line.at("pcm").as_string());
    ASSERT_TRUE(pcm);
    ASSERT_EQ(pcm->size(), 2u * 24 * (8 + 11));
    EXPECT_EQ(static_cast<unsigned char>((*pcm)[0]) | static_cast<unsigned char>((*pcm)[1]) << 8, 16383);
    EXPECT_TRUE(line.at("ms").is_int64());

    // A line that fails is answered with its error, and the helper goes on.
    reply = kokoro.ask("please fail");
    ASSERT_TRUE(reply);
    EXPECT_EQ(write_json(*reply), R"({"id":2,"error":"ValueError: cannot say fail"})");
    reply = kokoro.ask("   ");
    ASSERT_TRUE(reply);
    EXPECT_EQ(write_json(*reply).substr(0, 42), R"({"id":3,"rate":24000,"pcm":"","words":[],")");

    // After a quiet second, two wakes warm up once.
    std::this_thread::sleep_for(1100ms);
    EXPECT_TRUE(kokoro.helper->child->send_line(R"({"wake":true})"));
    EXPECT_TRUE(kokoro.helper->child->send_line(R"({"wake":true})"));
    ASSERT_TRUE(kokoro.ask("after"));
    auto asked = kokoro.asked();
    ASSERT_GE(asked.size(), 2u);
    EXPECT_EQ(asked[asked.size() - 2], R"({"text":"Okay.","voice":"af_heart","speed":1.1})");
    EXPECT_EQ(asked.back(), R"({"text":"after","voice":"af_heart","speed":1.1})");
    EXPECT_EQ(std::count(asked.begin(), asked.end(), asked[asked.size() - 2]), 1);
}

TEST(SpeechQueue, the_real_kokoro_script_without_room_on_the_graphics_card_ends_without_loading) {
    RealKokoro kokoro("1e9");
    ASSERT_TRUE(kokoro.helper);
    ASSERT_TRUE(eventually([&] { return kokoro.helper->child->gone(); }, 30s));
    EXPECT_FALSE(kokoro_usable(*kokoro.helper));
    EXPECT_TRUE(kokoro.asked().empty());
}

}  // namespace
}  // namespace qv
