#include "screen/pemmo/speed_test.h"

#include "core/app.h"
#include "screen/pemmo/pemmo_models.h"
#include "util/test_limits.h"

namespace qv {

std::chrono::milliseconds speed_test_call_limit() {
    return shortened_in_tests("QUORVANE_TEST_SPEED_CALL_MS", kSpeedTestCallLimit);
}

std::chrono::milliseconds speed_test_stop_grace() {
    return shortened_in_tests("QUORVANE_TEST_SPEED_GRACE_MS", kSpeedTestStopGrace);
}

std::string_view speed_test_tasks() {
    return R"([{"image":"settings","ask":"Click the Save button.","box":[1040,620,1220,684]},)"
           R"({"image":"settings","ask":"Open the Privacy section in the left list.","box":[20,300,280,356]},)"
           R"({"image":"browser","ask":"Click the search box.","box":[300,340,880,410]},)"
           R"({"image":"browser","ask":"Click the Sign in link.","box":[1100,90,1240,140]},)"
           R"({"image":"files","ask":"Open the file named report.pdf.","box":[0,280,1280,360]}])";
}

std::optional<std::string> speed_test_picture(std::string_view) { return std::nullopt; }

std::vector<PemmoModel> speed_test_models(App& app, const std::vector<std::string>& ids) {
    const auto offered = pemmo_model_list(read_persona_groups(app));
    std::vector<PemmoModel> found;
    for (const auto& id : ids)
        for (const auto& model : offered)
            if (model.id == id) {
                found.push_back(model);
                break;
            }
    return found;
}

json::object pemmo_test_plan(App& app, const std::vector<std::string>& ids) {
    json::array names;
    const auto models = speed_test_models(app, ids);
    for (const auto& model : models) names.push_back(json::value(model.name));
    json::object plan;
    plan["models"] = models.size();
    plan["tasks"] = 5;
    plan["messages"] = 5 * models.size();
    plan["names"] = std::move(names);
    return plan;
}

std::size_t speed_test_winner(const std::vector<SpeedTestRow>&) { return 0; }

boost::asio::awaitable<std::expected<json::object, std::string>> run_model_speed_test(std::shared_ptr<App> app,
                                                                                     std::vector<std::string> ids) {
    if (speed_test_models(*app, ids).empty()) co_return std::unexpected(std::string("Pick at least one model to test"));
    // FIXME: the run itself.
    co_return std::unexpected(std::string("The speed test is not built yet"));
}

}  // namespace qv
