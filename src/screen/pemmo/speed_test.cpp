/*
 * Scores models by sending them fixed click tasks, one call at a time, and checking whether the
 * first point in the answer falls inside the task's box. For each model and task a run makes the
 * JPEG, starts the clock and awaits timed_call. Hits and times gather in one SpeedTestRow per
 * model, and speed_test_winner compares the rows. Rows and winner reach the settings store in one
 * update at the end, so a run that stops early stores nothing.
 */
#include "screen/pemmo/speed_test.h"

#include "agents/engine_state.h"
#include "answer/engine_dispatch.h"
#include "core/app.h"
#include "core/store.h"
#include "models/side_calls.h"
#include "platform/pages.h"
#include "screen/pane_screen.h"
#include "screen/pemmo/answer_reading.h"
#include "screen/pemmo/pemmo_models.h"
#include "screen/screen_step.h"
#include "util/image.h"
#include "util/oneshot.h"
#include "util/runtime.h"
#include "util/test_limits.h"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <algorithm>
#include <array>
#include <tuple>

namespace qv {

std::chrono::milliseconds speed_test_call_limit() {
    return shortened_in_tests("QUORVANE_TEST_SPEED_CALL_MS", kSpeedTestCallLimit);
}

// With the default values a call that hangs costs up to 90 + 5 = 95 seconds, and five such calls
// hold the screen job slot for nearly eight minutes.
std::chrono::milliseconds speed_test_stop_grace() {
    return shortened_in_tests("QUORVANE_TEST_SPEED_GRACE_MS", kSpeedTestStopGrace);
}

// Each box is left, top, right, bottom in the coordinates the model answers in. An image must be a
// name speed_test_picture knows, or the run ends with an error. Adding or removing a task also
// means changing the literal 5 in pemmo_test_plan and in the perfect check of
// run_model_speed_test.
std::string_view speed_test_tasks() {
    return R"([{"image":"settings","ask":"Click the Save button.","box":[1040,620,1220,684]},)"
           R"({"image":"settings","ask":"Open the Privacy section in the left list.","box":[20,300,280,356]},)"
           R"({"image":"browser","ask":"Click the search box.","box":[300,340,880,410]},)"
           R"({"image":"browser","ask":"Click the Sign in link.","box":[1100,90,1240,140]},)"
           R"({"image":"files","ask":"Open the file named report.pdf.","box":[0,280,1280,360]}])";
}

std::optional<std::string> speed_test_picture(std::string_view name) {
    static constexpr std::array<std::string_view, 3> kNames = {"settings", "browser", "files"};
    for (std::string_view known : kNames)
        if (known == name) {
            auto page = find_page("/speed-" + std::string(name) + ".png");
            if (page) return std::move(page->bytes);
        }
    return std::nullopt;
}

// An id given twice yields its model twice, and a run then tests it twice.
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

// Counts the models found, not the ids given: three ids of which one is not offered give 2 models
// and 10 messages.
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

// Compares tuples in which smaller is better, so the hit count is negated and answered is
// inverted. With 4 hits each and first_ms of 7000 against 9000, the 7000 wins; a row with 5 hits
// beats both whatever its times. The strict comparison keeps the earlier row on a full tie.
std::size_t speed_test_winner(const std::vector<SpeedTestRow>& rows) {
    auto right = [](const SpeedTestRow& row) { return std::count(row.hits.begin(), row.hits.end(), true); };
    std::size_t best = 0;
    for (std::size_t i = 1; i < rows.size(); ++i) {
        const SpeedTestRow& a = rows[i];
        const SpeedTestRow& b = rows[best];
        // A model that never answered has no times to speak of, so it never
        // wins a tie against one that did.
        if (std::tuple(-right(a), !a.answered, a.first_ms, a.total_ms) <
            std::tuple(-right(b), !b.answered, b.first_ms, b.total_ms))
            best = i;
    }
    return best;
}

namespace {

using Clock = std::chrono::steady_clock;

// Screenshots go to the models as JPEG at this quality.
constexpr int kJpegQuality = 70;

struct SpeedTask {
    std::string image;
    std::string ask;
    std::vector<std::int64_t> box;
};

// An entry with a missing or mistyped field still becomes a task, with that field left empty: an
// empty image later fails in test_screen_jpeg, and a short box counts as a miss in lands_in.
// Unreadable JSON gives an empty list.
std::vector<SpeedTask> read_tasks() {
    std::vector<SpeedTask> tasks;
    auto parsed = parse_json(speed_test_tasks());
    if (!parsed || !parsed->is_array()) return tasks;
    for (const auto& entry : parsed->get_array()) {
        SpeedTask task;
        if (const auto* object = entry.if_object()) {
            if (const auto* image = object->if_contains("image"); image && image->is_string())
                task.image = std::string(image->get_string());
            if (const auto* ask = object->if_contains("ask"); ask && ask->is_string())
                task.ask = std::string(ask->get_string());
            // Only whole numbers count as edges; anything else in the box is skipped.
            if (const auto* box = object->if_contains("box"); box && box->is_array()) {
                for (const auto& edge : box->get_array()) {
                    if (edge.is_int64()) task.box.push_back(edge.get_int64());
                    else if (edge.is_uint64()) task.box.push_back(static_cast<std::int64_t>(edge.get_uint64()));
                }
            }
        }
        tasks.push_back(std::move(task));
    }
    return tasks;
}

// The picture as the models get a screenshot: shrunk to at most 1280 pixels and made a JPEG.
std::expected<std::string, std::string> test_screen_jpeg(std::string_view name) {
    auto png = speed_test_picture(name);
    if (!png) return std::unexpected(std::string("A test screen is missing"));
    auto decoded = decode_png(*png);
    if (!decoded) return std::unexpected(std::move(decoded.error()));
    return encode_jpeg(shrink_screenshot(*decoded), kJpegQuality);
}

// A start later than now gives 0, as a negative count cast to unsigned would become a huge time.
std::uint64_t ms_since(Clock::time_point start) {
    auto now = Clock::now();
    if (now < start) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count());
}

// A missing command line or point is a miss, and the kind of action is not checked. The edges
// belong to the box: for the Save task (1040, 684) hits and (1039, 650) misses.
bool lands_in(const std::string& answer, const std::vector<std::int64_t>& box) {
    auto line = first_command_line(answer, true);
    if (!line || box.size() != 4) return false;
    auto point = first_action_point(*line);
    return point && box[0] <= point->first && point->first <= box[2] && box[1] <= point->second &&
           point->second <= box[3];
}

// One helper call, stopped by its pane id when it runs past the limit. Its
// answer's text, or none for a failure or a call that ran out of time.
boost::asio::awaitable<std::optional<WatchedAnswer>> timed_call(std::shared_ptr<App> app, const PemmoModel& model,
                                                                std::string pane, std::string message,
                                                                std::string jpeg, Clock::time_point start) {
    using boost::asio::experimental::awaitable_operators::operator||;
    std::shared_ptr<EngineState> engines = app->engine_state;
    auto watch = std::make_shared<AnswerWatch>(std::nullopt, SayCallback{}, start);
    ScreenHelperStep step{.app = app,
                          .pick = helper_pick(model),
                          .task = std::move(message),
                          .screenshot = std::move(jpeg),
                          .sink = helper_answer_watch(watch),
                          .pane = pane};
    // The call runs as a task of its own, so that it can be given its grace
    // after the stop instead of being dropped at once.
    auto [sender, receiver] = make_oneshot<std::expected<std::string, std::string>>();
    // The task holds its own share of the sender, so it can still send after timed_call has given
    // up and returned.
    auto sending = std::make_shared<OneshotSender<std::expected<std::string, std::string>>>(std::move(sender));
    engines->files->runtime.spawn("speed test call",
                                  [step = std::move(step), sending]() mutable -> boost::asio::awaitable<void> {
                                      auto asking = ask_screen_helper(std::move(step));
                                      auto asked = co_await std::move(asking);
                                      sending->send(std::move(asked));
                                  });
    auto receiving = receiver.receive();
    auto limit = sleep_for(speed_test_call_limit());
    // Whichever ends first cancels the other: index 0 is the call's result, index 1 the time
    // limit. Cancelling the receive ends only the waiting; the spawned call goes on, so it has to
    // be stopped by its pane id.
    auto raced = co_await (std::move(receiving) || std::move(limit));
    if (raced.index() == 1) {
        stop_screen_helper(*engines, pane);
        auto late = receiver.receive();
        auto grace = sleep_for(speed_test_stop_grace());
        // The helper was told to stop; this only gives it a bounded while to do so.
        (void)co_await (std::move(late) || std::move(grace));
        // An answer that arrives during the grace is dropped, so a call past the limit counts as
        // failed either way.
        co_return std::nullopt;
    }
    auto& outcome = std::get<0>(raced);
    if (!outcome || !*outcome) co_return std::nullopt;
    co_return watch->close();
}

// The answered flag is not stored, so a model that never answered shows as misses with both times
// 0.
json::object row_json(const SpeedTestRow& row) {
    json::array ok;
    for (bool hit : row.hits) ok.push_back(hit);
    json::object out;
    out["id"] = row.id;
    out["name"] = row.name;
    out["ok"] = std::move(ok);
    out["right"] = static_cast<std::uint64_t>(std::count(row.hits.begin(), row.hits.end(), true));
    out["firstMs"] = row.first_ms;
    out["totalMs"] = row.total_ms;
    return out;
}

}  // namespace

// Runs the calls strictly one after another, so the models do not compete with each other while
// they are timed. A failed call costs the model only that task, while a missing picture or a
// failed save ends the run with an error.
boost::asio::awaitable<std::expected<json::object, std::string>> run_model_speed_test(std::shared_ptr<App> app,
                                                                                     std::vector<std::string> ids) {
    const std::vector<PemmoModel> models = speed_test_models(*app, ids);
    const std::vector<SpeedTask> tasks = read_tasks();
    // Checked before the slot is taken; past this point rows cannot end up empty, which
    // speed_test_winner needs.
    if (models.empty()) co_return std::unexpected(std::string("Pick at least one model to test"));
    auto permit = try_take_screen_job_slot();
    if (!permit) co_return std::unexpected(std::string(kScreenJobBusyText));
    std::shared_ptr<EngineState> engines = app->engine_state;
    if (!engines) co_return std::unexpected(std::string(kAgentsNotStartedText));
    Runtime& runtime = engines->files->runtime;

    std::vector<SpeedTestRow> rows;
    for (std::size_t m = 0; m < models.size(); ++m) {
        const PemmoModel& model = models[m];
        // Set-up is not what the test measures, and a failed one shows in the row's own call.
        auto preparing = screen_helper_prepare(*engines, helper_pick(model));
        (void)co_await std::move(preparing);
        SpeedTestRow row{.id = model.id, .name = model.name};
        for (std::size_t t = 0; t < tasks.size(); ++t) {
            const SpeedTask& task = tasks[t];
            auto draw = [image = task.image] { return test_screen_jpeg(image); };
            auto drawing = runtime.run_blocking(std::move(draw));
            auto picture = co_await std::move(drawing);
            if (!picture) co_return std::unexpected(std::move(picture.error()));
            std::string message = "NEW TASK, forget any earlier screen. Task " + std::to_string(t + 1) + ": " + task.ask;
            // Unique within the run, as in test-1-3 for the second model's fourth task, since
            // timed_call stops a call by this id.
            std::string pane = "test-" + std::to_string(m) + "-" + std::to_string(t);
            // Taken after the picture is ready, so making it does not count against the model.
            const Clock::time_point start = Clock::now();
            auto calling = timed_call(app, model, std::move(pane), std::move(message), std::move(*picture), start);
            std::optional<WatchedAnswer> answer = co_await std::move(calling);
            // A failed call adds no time, so the sums cover only the calls that answered.
            if (!answer) {
                row.hits.push_back(false);
                continue;
            }
            const std::uint64_t elapsed = ms_since(start);
            row.answered = true;
            row.hits.push_back(lands_in(answer->text, task.box));
            // A first line found at 1200 ms in a call of 3000 ms adds 1200 here and 3000 to the
            // total; when none was found, both sums grow by 3000.
            row.first_ms += answer->first_found ? answer->ms : elapsed;
            row.total_ms += elapsed;
        }
        rows.push_back(std::move(row));
    }

    const SpeedTestRow& winner = rows[speed_test_winner(rows)];
    json::array stored;
    for (const auto& row : rows) stored.push_back(row_json(row));
    json::object results;
    results["rows"] = std::move(stored);
    results["best"] = winner.id;
    results["perfect"] = winner.hits.size() == 5 && std::count(winner.hits.begin(), winner.hits.end(), true) == 5;
    // Winner and rows are written together, so the stored id fits the stored results.
    auto saved = update_store_file(*app->store, "settings", [&](json::object& settings) {
        settings["pemmo_winner"] = winner.id;
        settings["pemmo_results"] = std::move(results);
    });
    if (!saved) co_return std::unexpected(std::move(saved.error()));
    permit.reset();
    co_return pemmo_models_answer(*app);
}

}  // namespace qv
