// The page's commands of the local model servers, called as a page calls
// them, against a stand-in server for the test command.
#include "commands/server_commands.h"

#include "core/app.h"
#include "core/keys.h"

#include "support/parsed.h"
#include "support/app_fixture.h"
#include "support/fake_secret_store.h"
#include "support/https_server.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>

namespace qv {
namespace {

using testing::parsed;
using testing::SeenRequest;
using testing::TestAnswer;
using testing::TestHttpsServer;

// A file that cannot be opened gives an empty string and no failure of its own.
std::string file_text(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Calls commands through the program and lets them reach a local HTTPS server whose answers come
// from a map. Keys go to an in-memory secret store installed for the length of a test.
class ServerCommands : public ::testing::Test {
protected:
    // Members are built in the order of their declaration. The map and its lock come before the
    // server, so they exist when a request arrives and outlive it at the end. The certificate
    // variable comes last because its value is a file the server provides.
    ServerCommands() :
        server([this](const SeenRequest& request) { return answer(request); }),
        ca("QUORVANE_TEST_CA_FILE", server.certificate_file().c_str()) {
        use_secret_store_for_tests(keeper);
    }
    // The installed secret store is program-wide, so it is taken out before the next test begins.
    ~ServerCommands() override { use_secret_store_for_tests(nullptr); }

    // Requests can arrive on the server's own thread while a test fills the map, hence the lock. A
    // target that was not set gets a 404, so a test declares which interfaces its server has by
    // what it sets.
    TestAnswer answer(const SeenRequest& request) {
        std::lock_guard guard(lock);
        if (auto found = answers.find(request.target); found != answers.end()) return found->second;
        return TestAnswer{.status = 404, .pieces = {"not found"}};
    }
    void set(std::string target, std::string body) {
        std::lock_guard guard(lock);
        answers[std::move(target)] = TestAnswer{.status = 200, .pieces = {std::move(body)}};
    }

    // The command's answer written compactly, or its error.
    std::string call(std::string name, json::value args = json::object()) {
        auto answer = fixture.call(std::move(name), std::move(args));
        if (answer->error) return *answer->error;
        return answer->value ? write_json(*answer->value) : "<nothing>";
    }
    // When the answer is not a list, this records a failure with the text and returns an empty
    // array, so callers check the size before they index.
    json::array list(std::string name, json::value args = json::object()) {
        std::string answer = call(std::move(name), std::move(args));
        auto value = parse_json(answer);
        EXPECT_TRUE(value && value->is_array()) << answer;
        return value && value->is_array() ? value->get_array() : json::array();
    }
    // Returns the raw text, since callers may expect either the list or an error.
    std::string add(std::string url, std::string key, std::string name = "Desk") {
        return call("server_add", json::object{{"url", url}, {"key", key}, {"name", name}});
    }
    std::string base() const { return server.base_url(); }

    testing::AppFixture fixture;
    std::shared_ptr<testing::MemorySecretStore> keeper = std::make_shared<testing::MemorySecretStore>();
    std::mutex lock;
    std::map<std::string, TestAnswer> answers;
    TestHttpsServer server;
    testing::ScopedEnv ca;
};

// Built-in servers use their address as their id, unlike added ones, which get a generated id. A
// null key means that none is stored.
TEST_F(ServerCommands, the_list_starts_with_the_two_built_in_servers) {
    EXPECT_EQ(call("servers"),
              R"([{"id":"http://127.0.0.1:11434/v1","name":"Ollama","url":"http://127.0.0.1:11434/v1","builtIn":true,)"
              R"("key":null},{"id":"http://127.0.0.1:1234/v1","name":"LM Studio","url":"http://127.0.0.1:1234/v1",)"
              R"("builtIn":true,"key":null}])");
}

TEST_F(ServerCommands, a_server_added_with_a_key_keeps_the_key_sealed_out_of_servers_json) {
    const std::string key = "sk-local-secret-7788";
    auto servers = list("server_add", json::object{{"url", "  192.168.1.20:11434/ "}, {"key", " " + key + " "},
                                                   {"name", "  Desk  "}});
    ASSERT_EQ(servers.size(), 3u);
    const auto& added = servers[2].as_object();
    const std::string id(added.at("id").as_string());
    // An id is the letter s and ten lowercase hexadecimal digits, eleven characters together.
    EXPECT_EQ(id.size(), 11u);
    EXPECT_EQ(id[0], 's');
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef", 1), std::string::npos) << id;
    // The page gets the last four characters of the key, enough to recognise it by.
    EXPECT_EQ(write_json(added), R"({"id":")" + id + R"(","name":"Desk","url":"http://192.168.1.20:11434/v1",)"
                                 R"("builtIn":false,"key":"7788"})");

    const std::string stored = file_text(fixture.data() / "servers.json");
    EXPECT_EQ(stored, R"({"list":[{"id":")" + id + R"(","name":"Desk","url":"http://192.168.1.20:11434/v1"}]})");
    // The plain key must not appear in the key file either. It can still be read back in full
    // under "server:" and the id, which is the name removal has to use too.
    EXPECT_EQ(file_text(fixture.data() / "keys.json").find(key), std::string::npos);
    auto app = fixture.app().state<App>();
    EXPECT_EQ(read_api_key(*app->store, "server:" + id).value_or("<none>"), key);

    EXPECT_EQ(list("servers").size(), 3u);
    EXPECT_EQ(add("http://192.168.1.20:11434/v1", "", "Again"), "That server is already in the list");
    EXPECT_EQ(add("127.0.0.1:11434", "", "Ollama too"), "That server is already in the list");
}

// The limits are tested on both sides: a name of 60 characters passes and 61 fails, a key of 2000
// passes and 2001 fails. A key of spaces counts as no key, while a space or an accented letter
// inside one is refused. Plain http is refused for a public address.
TEST_F(ServerCommands, names_keys_and_addresses_are_checked_before_anything_is_saved) {
    struct Case {
        std::string url;
        std::string key;
        std::string name;
        std::string expected;  // the error, or "<ok>"
    };
    const std::vector<Case> cases = {
        {"10.0.0.2", "", std::string(60, 'n'), "<ok>"},
        {"10.0.0.3", "", std::string(61, 'n'), "Give the server a short name"},
        {"10.0.0.4", "", "   ", "Give the server a short name"},
        {"10.0.0.5", std::string(2000, 'k'), "Long key", "<ok>"},
        {"10.0.0.6", std::string(2001, 'k'), "Longer key", "That does not look like an API key"},
        {"10.0.0.7", "sk-with space", "Spaced", "That does not look like an API key"},
        {"10.0.0.8", "sk-é", "Accent", "That does not look like an API key"},
        {"10.0.0.9", "    ", "Blank key", "<ok>"},
        {"http://203.0.113.9/v1", "", "Far",
         "Plain http is only allowed on your own network (like 192.168.x.x, 10.x.x.x or a Tailscale name). Use https "
         "for an address on the internet."},
    };
    for (const auto& c : cases) {
        std::string answer = add(c.url, c.key, c.name);
        // A successful add answers with the list, which starts with a bracket; an error is
        // compared as it stands.
        EXPECT_EQ(answer.starts_with("[") ? "<ok>" : answer, c.expected) << c.name;
    }
    auto servers = list("servers");
    // Two built-in servers and the three accepted cases. Index 3 is the one with the long key,
    // whose last four characters start at 2000 - 4 = 1996; index 4 has the blank key, shown as
    // null.
    ASSERT_EQ(servers.size(), 5u);
    EXPECT_EQ(servers[3].at("key"), json::value(std::string(2000, 'k').substr(1996)));
    EXPECT_TRUE(servers[4].at("key").is_null());
}

// When "list" holds something other than an array, the add reports no error but saves nothing: the
// answer has just the two built-in servers, and the file keeps its content and its other key.
TEST_F(ServerCommands, a_list_that_is_not_an_array_is_kept_as_it_is) {
    ASSERT_TRUE(save_store_file(fixture.data(), "servers", parsed(R"({"list":"mine","other":1})")));
    auto servers = list("server_add", json::object{{"url", "10.1.1.1"}, {"key", ""}, {"name", "Desk"}});
    EXPECT_EQ(servers.size(), 2u);
    EXPECT_EQ(file_text(fixture.data() / "servers.json"), R"({"list":"mine","other":1})");
}

// Unknown ids and built-in servers are refused with the same sentence. Removing a saved server
// also deletes its entry in the key file, so no key is left behind under an id that is gone.
TEST_F(ServerCommands, removing_a_saved_server_removes_its_key_and_built_in_ones_stay) {
    auto servers = list("server_add", json::object{{"url", "10.2.2.2"}, {"key", "sk-gone-1234"}, {"name", "Desk"}});
    ASSERT_EQ(servers.size(), 3u);
    const std::string id(servers[2].at("id").as_string());
    EXPECT_EQ(call("server_remove", json::object{{"id", "s0000000000"}}), "That server cannot be removed");
    EXPECT_EQ(call("server_remove", json::object{{"id", "http://127.0.0.1:11434/v1"}}), "That server cannot be removed");
    EXPECT_EQ(list("server_remove", json::object{{"id", id}}).size(), 2u);
    EXPECT_EQ(file_text(fixture.data() / "servers.json"), R"({"list":[]})");
    EXPECT_EQ(file_text(fixture.data() / "keys.json").find("server:" + id), std::string::npos);
    auto app = fixture.app().state<App>();
    EXPECT_FALSE(read_api_key(*app->store, "server:" + id));
}

// The address answers Ollama's own requests, so sizes come from there. m0 is running with 8192
// tokens, 8192 / 1024 = 8k, and this wins over its num_ctx. m1 is not running, so its num_ctx of
// 4096 gives "4k when loaded". The model's own limit of 131072 gives 128k.
TEST_F(ServerCommands, testing_an_ollama_server_notes_running_and_loadable_sizes) {
    json::array models;
    // Twelve models are more than the eight whose sizes are looked up. The full list is still
    // returned, but m8 has no memory note.
    for (int i = 0; i < 12; ++i) models.push_back(json::object{{"id", "m" + std::to_string(i)}});
    set("/v1/models", write_json(json::object{{"data", models}}));
    set("/api/ps", R"({"models":[{"name":"m0","context_length":8192}]})");
    set("/api/show", R"({"parameters":"temperature 0.7\nnum_ctx    4096\n","model_info":{"llama.context_length":131072}})");

    auto servers = list("server_add", json::object{{"url", base()}, {"key", "sk-test-5555"}, {"name", "Desk"}});
    ASSERT_EQ(servers.size(), 3u);
    // Testing by id uses the saved address and key, so the page does not have to send the key
    // again.
    auto answer = parsed(call("server_test", json::object{{"id", servers[2].at("id")}}));
    ASSERT_TRUE(answer.is_object()) << write_json(answer);
    EXPECT_EQ(answer.at("models").as_array().size(), 12u);
    EXPECT_TRUE(answer.at("ms").is_int64());
    const auto& memory = answer.at("memory").as_object();
    EXPECT_EQ(memory.size(), 8u);
    EXPECT_EQ(memory.at("m0"), "8k running, up to 128k");
    EXPECT_EQ(memory.at("m1"), "4k when loaded, up to 128k");
    EXPECT_FALSE(memory.contains("m8"));
    // The key must go with the size requests too, not just with the model list.
    for (const auto& request : server.requests()) EXPECT_EQ(request.header("Authorization"), "Bearer sk-test-5555");
}

// Here the Ollama addresses give 404 and LM Studio's list supplies the sizes. qwen is loaded with
// 4096 of 32768, so "4k running, up to 32k"; phi reports no lengths and gets no note. The server
// is tested by address without being saved, and a blank key sends no Authorization header.
TEST_F(ServerCommands, testing_an_lm_studio_address_reads_its_model_list) {
    set("/v1/models", R"({"data":[{"id":"qwen"},{"id":"phi"}]})");
    set("/api/v0/models", R"({"data":[{"id":"qwen","state":"loaded","loaded_context_length":4096,)"
                          R"("max_context_length":32768},{"id":"phi","state":"not-loaded"}]})");
    auto answer = parsed(call("server_test", json::object{{"url", base()}, {"key", "  "}}));
    ASSERT_TRUE(answer.is_object()) << write_json(answer);
    EXPECT_EQ(write_json(answer.at("models")), R"(["qwen","phi"])");
    EXPECT_EQ(write_json(answer.at("memory")), R"({"qwen":"4k running, up to 32k"})");
    for (const auto& request : server.requests()) EXPECT_EQ(request.header("Authorization"), "<absent>");
}

// The first three calls fail on their arguments: an id that is not in the list, an address with
// another scheme, and nothing at all.
TEST_F(ServerCommands, a_test_that_cannot_list_models_gives_the_servers_sentence) {
    EXPECT_EQ(call("server_test", json::object{{"id", "s1234567890"}}), "That server is not in the list any more");
    EXPECT_EQ(call("server_test", json::object{{"url", "ftp://10.0.0.1"}}),
              "The address has to start with http:// or https://");
    EXPECT_EQ(call("server_test"), "Give the server's address");
    {
        // The inner block releases the lock before the command runs. If it were still held, the
        // server's handler would wait for it while the command waited for the server. The map is
        // filled directly because set() makes answers with status 200.
        std::lock_guard guard(lock);
        answers["/v1/models"] = TestAnswer{.status = 401, .pieces = {"{}"}};
    }
    EXPECT_EQ(call("server_test", json::object{{"url", base()}, {"key", "sk-wrong"}}), "The server did not accept the key");
}

}  // namespace
}  // namespace qv
