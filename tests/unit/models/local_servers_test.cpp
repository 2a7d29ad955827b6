// The local model servers: the check of a typed address, the own-network
// rule, the readers of what Ollama and LM Studio say of a model, the
// model list, and the sentences about failures.
#include "models/local_servers.h"

#include "support/parsed.h"
#include "support/https_server.h"
#include "support/run_task.h"
#include "support/temp_dir.h"
#include "util/http_client.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

using testing::parsed;
using testing::run_task;
using testing::SeenRequest;
using testing::TestAnswer;
using testing::TestHttpsServer;

TEST(LocalCheckUrl, typed_addresses_are_normalised_or_refused_with_their_sentence) {
    const std::string plain_http =
        "Plain http is only allowed on your own network (like 192.168.x.x, 10.x.x.x or a Tailscale name). Use https "
        "for an address on the internet.";
    struct Case {
        std::string typed;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"192.168.1.20:11434/", "http://192.168.1.20:11434/v1"},
        {"  http://my-mac:1234/api/v1/  ", "http://my-mac:1234/api/v1"},
        {"http://203.0.113.5/v1", plain_http},
        {"https://203.0.113.5", "https://203.0.113.5/v1"},
        {"https://203.0.113.5:443/v1", "https://203.0.113.5/v1"},
        {"http://NAS.LOCAL:8080", "http://nas.local:8080/v1"},
        {"http://[fe80::1]:11434", "http://[fe80::1]:11434/v1"},
        {"ftp://192.168.1.2/v1", "The address has to start with http:// or https://"},
        {"http://me:secret@192.168.1.2/v1", "Put the key in the key box, not in the address"},
        {"http://192.168.1.2/v1?x=1", "The address cannot have ? or # in it"},
        {"http://192.168.1.2/v1#top", "The address cannot have ? or # in it"},
        {"  ///  ", "Give the server's address"},
        {"", "Give the server's address"},
        {"http://exa mple.com", "That is not an address. It looks like http://192.168.1.50:8000/v1"},
    };
    for (const auto& c : cases) {
        auto checked = local_check_url(c.typed);
        EXPECT_EQ(checked ? *checked : checked.error(), c.expected) << c.typed;
    }
}

TEST(LocalCheckUrl, own_network_hosts_are_told_apart_from_the_internet) {
    struct Case {
        const char* host;
        bool own;
    };
    const Case cases[] = {
        {"100.101.102.103", true}, {"100.128.0.1", false},  {"172.15.0.1", false},     {"172.31.255.255", true},
        {"169.254.10.1", true},    {"10.0.0.1", true},      {"127.0.0.1", true},       {"192.168.0.1", true},
        {"8.8.8.8", false},        {"[fe80::1]", true},     {"[fd12::1]", true},       {"[2001:db8::1]", false},
        {"[::1]", true},           {"nas", true},           {"box.tail1234.ts.net", true}, {"NAS.LOCAL", true},
        {"printer.lan", true},     {"pi.home.arpa", true},  {"example.com", false},    {"models.example.org", false},
    };
    for (const auto& c : cases) EXPECT_EQ(local_address_private(c.host), c.own) << c.host;
}

TEST(LocalServerTexts, model_names_counts_and_errors_are_written_as_the_user_sees_them) {
    EXPECT_TRUE(same_model_name("mymodel", "MyModel:latest"));
    EXPECT_FALSE(same_model_name("mymodel:8b", "mymodel"));
    EXPECT_TRUE(same_model_name(":latest", ""));

    EXPECT_EQ(thousands_text(999), "999");
    EXPECT_EQ(thousands_text(1000), "1k");
    EXPECT_EQ(thousands_text(1536), "2k");
    EXPECT_EQ(thousands_text(65536), "64k");
    EXPECT_EQ(thousands_text(131072), "128k");

    EXPECT_EQ(local_server_error("Desk", 401, "no"), "Desk did not accept the key. Check it on the Usage and keys page.");
    EXPECT_EQ(local_server_error("Desk", 404, "gone"), "Desk does not have that model any more");
    EXPECT_EQ(local_server_error("Desk", 500, " \n\t "), "Desk answered with error 500");
    EXPECT_EQ(local_server_error("Desk", 503, std::string(150, 'x') + "é" + std::string(100, 'y')),
              "Desk answered with error 503: " + std::string(150, 'x') + "é" + std::string(49, 'y'));
}

TEST(LocalLoadedModels, ollama_and_lm_studio_answers_give_the_models_state) {
    auto ollama = local_ollama_models(
        parsed(R"({"models":[{"name":"other"},{"model":"Llama3:latest","context_length":8192}]})"), "llama3");
    ASSERT_TRUE(ollama);
    EXPECT_EQ(ollama->loaded, LoadState::Yes);
    EXPECT_EQ(ollama->context.value_or(0), 8192u);
    EXPECT_TRUE(ollama->ollama);
    auto absent = local_ollama_models(parsed(R"({"models":[]})"), "llama3");
    ASSERT_TRUE(absent);
    EXPECT_EQ(absent->loaded, LoadState::No);
    EXPECT_FALSE(local_ollama_models(parsed(R"({"data":[]})"), "llama3"));

    const json::value list = parsed(R"({"data":[
        {"id":"qwen","state":"loaded","loaded_context_length":4096,"max_context_length":32768},
        {"id":"phi","state":"not-loaded","max_context_length":-1},
        {"id":"gemma"}]})");
    auto qwen = local_context_lengths(list, "QWEN");
    ASSERT_TRUE(qwen);
    EXPECT_EQ(qwen->loaded, LoadState::Yes);
    EXPECT_EQ(qwen->context.value_or(0), 4096u);
    EXPECT_EQ(qwen->max_context.value_or(0), 32768u);
    EXPECT_FALSE(qwen->ollama);
    auto phi = local_context_lengths(list, "phi");
    ASSERT_TRUE(phi);
    EXPECT_EQ(phi->loaded, LoadState::No);
    EXPECT_FALSE(phi->max_context);
    EXPECT_EQ(local_context_lengths(list, "gemma")->loaded, LoadState::Unreported);
    EXPECT_FALSE(local_context_lengths(list, "mistral"));
}

class LocalServerRequests : public ::testing::Test {
protected:
    LocalServerRequests() :
        server([this](const SeenRequest& request) { return answer(request); }),
        ca("QUORVANE_TEST_CA_FILE", server.certificate_file().c_str()) {}

    TestAnswer answer(const SeenRequest& request) {
        std::lock_guard guard(lock);
        if (auto found = answers.find(request.target); found != answers.end()) return found->second;
        return TestAnswer{.status = 404, .pieces = {"not found"}};
    }
    void set(std::string target, int status, std::string body) {
        std::lock_guard guard(lock);
        answers[std::move(target)] = TestAnswer{.status = status, .pieces = {std::move(body)}};
    }
    LocalServer desk() { return LocalServer{.id = "s1", .name = "Desk", .url = server.base_url() + "/v1", .saved = true}; }
    std::string probe(std::optional<std::string> key = std::nullopt) {
        auto ids = run_task(runtime, local_probe_models(runtime, desk(), std::move(key), kLocalModelsTimeLimit));
        if (!ids) return "<none>";
        if (!*ids) return ids->error();
        std::string joined;
        for (const auto& id : **ids) joined += (joined.empty() ? "" : ",") + id;
        return joined;
    }

    Runtime runtime;
    std::mutex lock;
    std::map<std::string, TestAnswer> answers;
    TestHttpsServer server;
    testing::ScopedEnv ca;
};

TEST_F(LocalServerRequests, model_lists_come_from_data_or_models_by_id_or_name) {
    set("/v1/models", 200, R"({"data":[{"id":"a"},{"name":"b"},{"other":1},{"id":"a"}]})");
    EXPECT_EQ(probe("sk-1"), "a,b,a");
    EXPECT_EQ(server.requests().back().header("Authorization"), "Bearer sk-1");
    set("/v1/models", 200, R"({"data":"x","models":[{"name":"c"}]})");
    EXPECT_EQ(probe(), "c");
    EXPECT_EQ(server.requests().back().header("Authorization"), "<absent>");
    set("/v1/models", 200, R"({"nothing":[]})");
    EXPECT_EQ(probe(), "");
}

TEST_F(LocalServerRequests, model_list_failures_name_the_server) {
    struct Case {
        int status;
        std::string body;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {401, "{}", "Desk did not accept the key"},
        {403, "{}", "Desk did not accept the key"},
        {500, "{}", "Desk answered with error 500"},
        {200, "<html>", "Desk did not answer like an OpenAI-compatible server. Check that the address ends in /v1."},
    };
    for (const auto& c : cases) {
        set("/v1/models", c.status, c.body);
        EXPECT_EQ(probe(), c.expected) << c.status;
    }
    LocalServer gone{.id = "s2", .name = "Gone", .url = "http://127.0.0.1:9/v1", .saved = true};
    auto ids = run_task(runtime, local_probe_models(runtime, gone, std::nullopt, kLocalModelsTimeLimit));
    ASSERT_TRUE(ids && !*ids);
    EXPECT_EQ(ids->error(), "Gone is not answering. Is it on?");
}

TEST(LocalUnreachableText, a_server_on_this_computer_is_not_asked_about_the_network) {
    const std::string network = " is not answering. Is it on, and is this computer on the same network?";
    const std::string here = " is not answering. Is it on?";
    const HttpError refused{.kind = HttpFailure::Refused, .detail = "Failed to connect to host port 11434"};
    const HttpError no_route{.kind = HttpFailure::NoConnection, .detail = "Failed to connect to host port 11434"};
    // Only the kind counts, never libcurl's words.
    const HttpError worded{.kind = HttpFailure::Failed, .detail = "Failed to connect to host port 11434"};
    const HttpError timed_out{.kind = HttpFailure::TimedOut, .detail = "Operation timed out"};
    const HttpError no_name{.kind = HttpFailure::Failed, .detail = "Could not resolve host: desk"};
    struct Case {
        std::string url;
        const HttpError& error;
        std::string ending;
    };
    const std::vector<Case> cases = {
        {"http://127.0.0.1:11434/v1", refused, here},
        {"http://127.8.9.10:8000/v1", timed_out, here},
        {"http://localhost:1234/v1", refused, here},
        {"http://LocalHost:1234/v1", refused, here},
        {"http://ollama.localhost:1234/v1", refused, here},
        {"http://[::1]:11434/v1", refused, here},
        {"http://[::ffff:127.0.0.1]:11434/v1", refused, here},
        {"http://192.168.1.20:11434/v1", refused, network},
        {"http://10.0.0.2:8000/v1", timed_out, network},
        {"http://nas.local:8080/v1", refused, network},
        {"http://[fe80::1]:11434/v1", refused, network},
        {"http://128.0.0.1:8000/v1", refused, network},
        {"http://localhost.example.com/v1", refused, network},
        {"not an address", refused, network},
        {"http://127.0.0.1:11434/v1", no_route, here},
        {"http://192.168.1.20:11434/v1", no_route, network},
        {"http://127.0.0.1:11434/v1", worded, " could not be reached"},
        {"http://127.0.0.1:11434/v1", no_name, " could not be reached"},
        {"http://192.168.1.20:11434/v1", no_name, " could not be reached"},
    };
    for (const auto& c : cases) {
        const LocalServer server{.id = c.url, .name = "Ollama", .url = c.url};
        EXPECT_EQ(local_unreachable_text(server, c.error), "Ollama" + c.ending) << c.url;
    }
}

TEST_F(LocalServerRequests, an_empty_ollama_list_means_not_loaded_without_asking_lm_studio) {
    set("/api/ps", 200, R"({"models":[]})");
    set("/api/v0/models", 200, R"({"data":[{"id":"llama3","state":"loaded"}]})");
    auto loaded = run_task(runtime, local_loaded_models(runtime, desk(), std::nullopt, "llama3", CancelToken()));
    ASSERT_TRUE(loaded && *loaded);
    EXPECT_EQ((*loaded)->loaded, LoadState::No);
    EXPECT_TRUE((*loaded)->ollama);
    for (const auto& request : server.requests()) EXPECT_NE(request.target, "/api/v0/models");

    set("/api/ps", 404, "no");
    auto studio = run_task(runtime, local_loaded_models(runtime, desk(), std::nullopt, "llama3", CancelToken()));
    ASSERT_TRUE(studio && *studio);
    EXPECT_EQ((*studio)->loaded, LoadState::Yes);
    EXPECT_FALSE((*studio)->ollama);
}

TEST_F(LocalServerRequests, a_server_that_never_answers_gives_no_load_state_in_time) {
    {
        std::lock_guard guard(lock);
        answers["/api/ps"] = TestAnswer{.mode = TestAnswer::Mode::Never};
    }
    auto loaded = run_task(runtime, local_loaded_models(runtime, desk(), std::nullopt, "llama3", CancelToken()));
    ASSERT_TRUE(loaded);
    EXPECT_FALSE(*loaded);
}

}  // namespace
}  // namespace qv
