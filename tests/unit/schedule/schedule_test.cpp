/*
 * Takes scheduled tasks through saving, polling, pausing, running by hand and deleting, with the
 * current time passed in as seconds so that no test waits for a clock. The state lives in
 * schedule.json, which the tests also write and read directly. A poll with schedule_due both
 * returns the due tasks and records the claim in the file, so asking twice gives different answers
 * and the order of calls matters. Several tests guard what must not be lost: records that do not
 * read, unknown keys and a file of the wrong shape.
 */
#include "schedule/schedule.h"

#include "support/parsed.h"
#include "support/temp_dir.h"
#include "util/time.h"
#include "util/uuid.h"

#include <gtest/gtest.h>

#include <barrier>
#include <fstream>
#include <map>
#include <thread>

namespace qv {
namespace {

namespace fs = std::filesystem;
using testing::parsed;
using testing::read_text;
using testing::ScopedEnv;
using testing::TempDir;

// Fixed lengths in seconds. Adding them keeps the time of day because the fixture sets the zone to
// UTC, which has no clock changes.
constexpr std::int64_t kDay = 86'400;
constexpr std::int64_t kHour = 3'600;

// Gives seconds since the epoch, the unit of the schedule's times; a text that does not parse
// fails the test and gives 0.
std::int64_t at(const char* text) {
    auto parsed_time = parse_rfc3339(text);
    EXPECT_TRUE(parsed_time) << text;
    return parsed_time ? std::chrono::duration_cast<std::chrono::seconds>(parsed_time->time_since_epoch()).count() : 0;
}

class Schedules : public ::testing::Test {
protected:
    // Lists m_folder in the settings as a folder the user picked, so a task may name it, while
    // "/etc" in the table of cases is refused. The members, m_store among them, are built before
    // this body runs, so the settings appear after the Store exists.
    Schedules() {
        fs::create_directories(m_folder);
        std::ofstream(m_data.path() / "settings.json")
            << write_json(json::object{{"folders", json::array{m_folder.string()}}});
    }

    // A task as the page sends it, with `change` applied to its JSON.
    json::object sent(std::string_view name = "Morning", json::object when = {{"kind", "daily"}, {"time", "09:00"}}) {
        // The empty id marks a new task; tests that edit a stored one set its id themselves. This
        // form passes every check, so a case has to change only the part it is about.
        return json::object{{"id", ""},
                            {"name", name},
                            {"prompt", "Say hello"},
                            {"pick", json::object{{"kind", "claude"}, {"model", "claude-opus"}}},
                            {"folder", nullptr},
                            {"project", nullptr},
                            {"when", std::move(when)}};
    }

    // Goes through read_json as a request from the page would. Wrong types show up in that first
    // step, the rules with their sentences in schedule_save.
    std::expected<json::object, std::string> save(const json::object& task, std::int64_t now) {
        auto read = read_json<Task>(task);
        EXPECT_TRUE(read) << read.error();
        return schedule_save(m_store, *read, now);
    }

    // Saves a new task and gives its id.
    std::string add(const json::object& task, std::int64_t now) {
        // Relies on a new task being appended: its id is taken from the last entry of the returned
        // list. The message asks for error() only when there is no list, as an expected holding a
        // value has none.
        auto list = save(task, now);
        EXPECT_TRUE(list) << (list ? "" : list.error());
        if (!list) return "";
        return std::string(list->at("tasks").as_array().back().at("id").as_string());
    }

    // Returns a copy, so callers may pass a list that is itself a temporary. An unknown id records
    // a failure and gives an empty object.
    json::object task_in(const json::object& list, std::string_view id) {
        for (const auto& task : list.at("tasks").as_array())
            if (task.at("id").as_string() == id) return task.as_object();
        ADD_FAILURE() << "no task " << id;
        return {};
    }

    // Not a plain query: the poll behind it claims what it returns, so the same call repeated
    // gives an empty list. Ids come in stored order.
    std::vector<std::string> due_ids(std::int64_t now) {
        auto due = schedule_due(m_store, now);
        EXPECT_TRUE(due) << (due ? "" : due.error());
        std::vector<std::string> ids;
        if (due)
            for (const auto& task : *due) ids.emplace_back(task.at("id").as_string());
        return ids;
    }

    fs::path file() const { return m_data.path() / "schedule.json"; }

    // Declared first so that TZ is set before the Store is built. With UTC, a stored "09:00" is
    // the instant the tests write as 09:00Z.
    ScopedEnv m_zone{"TZ", "UTC"};
    // Must stay above m_folder and m_store, whose initializers use its path.
    TempDir m_data;
    fs::path m_folder = m_data.path() / "work";
    Store m_store{m_data.path()};
};

TEST_F(Schedules, a_save_is_checked_in_order_and_refused_with_the_first_failing_sentence) {
    // The one-off cases are measured from here: 11:59 the same day is a minute too late, and 400
    // days ahead is 2026-07-07, so 2026-07-20 is out of reach.
    const std::int64_t now = at("2025-06-02T12:00:00Z");
    struct Case {
        const char* name;
        std::function<void(json::object&)> change;
        const char* error;  // nullptr: saved
    };
    // Builds a change that replaces the whole "when". The object is captured by copy, because the
    // argument is gone by the time the case runs.
    auto when = [](json::object w) { return [w](json::object& t) { t["when"] = w; }; };
    // Where a case breaks two rules, the expected sentence shows which check comes first: time
    // before kind. Limits are tested on both sides, such as 80 and 81 letters, or a step of 12
    // against 0, 13 and none. The spaces around the 81 letters show that the name is cleaned
    // before it is counted.
    const Case cases[] = {
        {"80 letters", [](json::object& t) { t["name"] = std::string(80, 'n'); }, nullptr},
        {"81 letters after the spaces are joined", [](json::object& t) { t["name"] = "  " + std::string(81, 'n') + " \t"; },
         "Give it a name, up to 80 letters"},
        {"a name of spaces", [](json::object& t) { t["name"] = " \n "; }, "Give it a name, up to 80 letters"},
        {"80 letters of another script", [](json::object& t) {
             // Each of these letters takes two bytes in UTF-8, so the name is 160 bytes long and
             // passes only if letters are counted.
             std::string name;
             for (int i = 0; i < 80; ++i) name += "é";
             t["name"] = name;
         }, nullptr},
        {"a prompt of spaces", [](json::object& t) { t["prompt"] = "   "; }, "Write what it should do"},
        {"a prompt over 20,000 bytes", [](json::object& t) { t["prompt"] = std::string(20'001, 'p'); },
         "Write what it should do"},
        {"auto without a model", [](json::object& t) { t["pick"] = json::object{{"kind", "auto"}}; }, nullptr},
        {"claude with an empty model", [](json::object& t) { t["pick"] = json::object{{"kind", "claude"}, {"model", ""}}; },
         "Pick a model"},
        {"a kind outside the five", [](json::object& t) { t["pick"] = json::object{{"kind", "llama"}, {"model", "x"}}; },
         "Pick a model"},
        {"a pick that is not an object", [](json::object& t) { t["pick"] = "claude"; }, "Pick a model"},
        {"a bad time and an unknown kind: the time first", when({{"kind", "yearly"}, {"time", "9:00"}}),
         "Write the time as HH:MM on the 24 hour clock, like 09:00 or 17:30"},
        {"an unknown kind", when({{"kind", "yearly"}, {"time", "09:00"}}), "Pick when it runs"},
        {"every 13 hours", when({{"kind", "hours"}, {"time", "09:00"}, {"every", 13}}), "Every 1 to 12 hours"},
        {"every 0 hours", when({{"kind", "hours"}, {"time", "09:00"}, {"every", 0}}), "Every 1 to 12 hours"},
        {"hours without every", when({{"kind", "hours"}, {"time", "09:00"}}), "Every 1 to 12 hours"},
        {"every 12 hours", when({{"kind", "hours"}, {"time", "09:00"}, {"every", 12}}), nullptr},
        {"weekly on day 7", when({{"kind", "weekly"}, {"time", "09:00"}, {"day", 7}}), "Pick a day of the week"},
        {"weekly on Monday", when({{"kind", "weekly"}, {"time", "09:00"}, {"day", 0}}), nullptr},
        {"once without a date", when({{"kind", "once"}, {"time", "09:00"}}), "Pick a day"},
        {"once on a day that does not exist", when({{"kind", "once"}, {"time", "09:00"}, {"date", "2025-02-30"}}),
         "Pick a day"},
        {"once at a time that passed", when({{"kind", "once"}, {"time", "11:59"}, {"date", "2025-06-02"}}),
         "That time has already passed"},
        {"once more than 400 days ahead", when({{"kind", "once"}, {"time", "09:00"}, {"date", "2026-07-20"}}),
         "That time has already passed"},
        {"once tomorrow", when({{"kind", "once"}, {"time", "09:00"}, {"date", "2025-06-03"}}), nullptr},
        {"an empty folder is no folder and is not checked", [](json::object& t) { t["folder"] = ""; }, nullptr},
        {"a folder the user never picked", [](json::object& t) { t["folder"] = "/etc"; }, "Pick that folder again"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh task for each case keeps one change from leaking into the next. The accepted
        // ones still pile up in the same file and are counted after the loop.
        json::object task = sent();
        c.change(task);
        auto saved = save(task, now);
        if (c.error) {
            // Stops here when the save went through, because error() may not be read from an
            // expected that holds a value.
            ASSERT_FALSE(saved);
            EXPECT_EQ(saved.error(), c.error);
        } else {
            EXPECT_TRUE(saved) << (saved ? "" : saved.error());
        }
    }
    auto stored = parsed(read_text(file())).at("tasks").as_array();
    // One for each case whose error is nullptr, so a case added with no error raises this number.
    EXPECT_EQ(stored.size(), 7u) << "only the accepted tasks are stored";
    // Neither a null nor an empty folder is written; the key is left out.
    for (const auto& task : stored) EXPECT_FALSE(task.as_object().contains("folder"));
}

TEST_F(Schedules, a_new_task_is_stored_cleaned_with_its_keys_in_order_and_its_next_run) {
    // Five minutes after the daily 09:00, so the first run has to be the next day's.
    const std::int64_t now = at("2025-06-02T09:05:00Z");
    // The name has its inner spaces joined and its ends trimmed, newline included. The prompt
    // below is trimmed only at its ends, so its blank line and the space after it stay.
    json::object task = sent("  Morning \t  news\n");
    // This id, and the "on" and "last" further down, are values the page has no say in for a new
    // task: the id is replaced, "on" becomes true and "last" is dropped.
    task["id"] = "chosen-by-the-page";
    task["prompt"] = "  Read the news.\n\n Then sum up.  ";
    task["folder"] = m_folder.string();
    task["project"] = "p1";
    task["on"] = false;
    task["last"] = 5;
    auto list = save(task, now);
    ASSERT_TRUE(list) << list.error();
    EXPECT_EQ(list->at("now"), now);
    EXPECT_EQ(list->at("tick"), 30000);
    const auto& row = list->at("tasks").as_array().at(0).as_object();
    EXPECT_TRUE(is_uuid(row.at("id").as_string())) << "the page's id is never kept for a new task";
    std::vector<std::string> keys;
    for (const auto& member : row) keys.emplace_back(member.key());
    // Checks the exact order as well as the set. "last" and "ran" are absent because they first
    // appear with a run.
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "prompt", "pick", "folder", "project", "when", "on", "done",
                                              "made", "next"}));
    EXPECT_EQ(row.at("name"), "Morning news");
    EXPECT_EQ(row.at("prompt"), "Read the news.\n\n Then sum up.");
    EXPECT_EQ(row.at("on"), true);
    EXPECT_EQ(row.at("made"), now);
    EXPECT_EQ(row.at("next"), at("2025-06-03T09:00:00Z")) << "09:00 had passed when it was made";
    EXPECT_TRUE(due_ids(now + 60).empty());

    // With no stored tasks the list still has its clock and tick.
    TempDir empty;
    // A Store on a folder with neither settings nor a schedule file; listing it must work all the
    // same.
    Store bare(empty.path());
    EXPECT_EQ(write_json(schedule_list(bare, 7)), R"({"now":7,"tick":30000,"tasks":[]})");
}

TEST_F(Schedules, missed_times_run_once_within_the_last_seven_days) {
    // Before both the daily 09:00 and the one-off at 10:00, so both of them are missed by the time
    // of the first poll.
    const std::int64_t made = at("2025-06-01T08:00:00Z");
    const std::string daily = add(sent(), made);
    auto once = sent("Once", {{"kind", "once"}, {"time", "10:00"}, {"date", "2025-06-01"}});
    const std::string old_once = add(once, made);

    // Closed for three days: one run, for the latest missed 09:00.
    const std::int64_t poll = at("2025-06-04T12:00:00Z");
    // By now 09:00 has passed on four days, 1 to 4 June, and the daily task still gives a single
    // run.
    auto due = schedule_due(m_store, poll);
    ASSERT_TRUE(due);
    ASSERT_EQ(due->size(), 2u);
    EXPECT_EQ(due->at(0).at("id").as_string(), daily);
    // "last" holds the scheduled time that was claimed and "ran" the moment of the poll. Keeping
    // them apart lets a late poll record which 09:00 it served.
    EXPECT_EQ(due->at(0).at("last"), at("2025-06-04T09:00:00Z"));
    EXPECT_EQ(due->at(0).at("ran"), poll);
    // Claiming a one-off also marks it done, which is why it has no next run in the list below.
    EXPECT_EQ(due->at(1).at("done"), true);
    EXPECT_TRUE(due_ids(poll + 30).empty()) << "a claimed run is not given again";
    auto list = schedule_list(m_store, poll + 30);
    EXPECT_TRUE(task_in(list, old_once).at("next").is_null());

    // Eight days later the missed times of the last seven days give one run.
    auto later = schedule_due(m_store, poll + 8 * kDay);
    ASSERT_TRUE(later);
    ASSERT_EQ(later->size(), 1u);
    EXPECT_EQ(later->at(0).at("last"), at("2025-06-12T09:00:00Z"));

    // A one-off missed ten days ago never runs and stays on, not done, with no next run.
    TempDir other;
    // A second store, so the tasks above cannot add to the result. Its settings list no folders,
    // which is fine for a task without one.
    Store store(other.path());
    std::ofstream(other.path() / "settings.json") << "{}";
    auto stale = read_json<Task>(sent("Stale", {{"kind", "once"}, {"time", "09:00"}, {"date", "2025-06-01"}}));
    ASSERT_TRUE(schedule_save(store, *stale, made));
    // At 08:00 on 11 June the seven days begin at 08:00 on 4 June, after the missed 09:00 on 1
    // June.
    auto after = schedule_due(store, made + 10 * kDay);
    ASSERT_TRUE(after);
    EXPECT_TRUE(after->empty());
    auto row = schedule_list(store, made + 10 * kDay).at("tasks").as_array().at(0).as_object();
    EXPECT_EQ(row.at("on"), true);
    EXPECT_EQ(row.at("done"), false);
    EXPECT_TRUE(row.at("next").is_null());
}

TEST_F(Schedules, pausing_skips_the_missed_days_and_a_changed_time_switches_it_on) {
    const std::int64_t made = at("2025-06-01T08:00:00Z");
    const std::string id = add(sent(), made);
    // A paused task has no next run, and the 09:00 times of 1 and 2 June pass without being
    // claimed.
    auto paused = schedule_pause(m_store, id, false, made + kHour);
    ASSERT_TRUE(paused);
    EXPECT_TRUE(task_in(*paused, id).at("next").is_null());
    EXPECT_TRUE(due_ids(made + 2 * kDay).empty()) << "a paused task is skipped";

    // An hour after that day's 09:00, so a resume that only switched the task on would make it due
    // at once.
    const std::int64_t back = at("2025-06-03T10:00:00Z");
    auto resumed = schedule_pause(m_store, id, true, back);
    ASSERT_TRUE(resumed);
    // Resuming moves "made" to the present. Times before "made" do not count, and this is what
    // drops the runs missed during the pause.
    EXPECT_EQ(task_in(*resumed, id).at("made"), back);
    EXPECT_TRUE(due_ids(back + 60).empty()) << "the days missed while paused do not run";

    // Renaming a paused task keeps it paused; moving its time switches it on.
    ASSERT_TRUE(schedule_pause(m_store, id, false, back + 120));
    // Carries the same daily 09:00 as the stored task and no "on" key, so the save finds the time
    // unchanged and keeps the stored pause.
    json::object renamed = sent("Renamed");
    renamed["id"] = id;
    auto kept = save(renamed, back + 180);
    ASSERT_TRUE(kept);
    EXPECT_EQ(task_in(*kept, id).at("on"), false);
    EXPECT_EQ(task_in(*kept, id).at("name"), "Renamed");
    // A different time counts as a new plan: the task goes on, "made" moves to the save at 10:04,
    // and the next run is 11:00 the same day.
    json::object moved = sent("Renamed", {{"kind", "daily"}, {"time", "11:00"}});
    moved["id"] = id;
    auto on = save(moved, back + 240);
    ASSERT_TRUE(on);
    EXPECT_EQ(task_in(*on, id).at("on"), true);
    EXPECT_EQ(task_in(*on, id).at("made"), back + 240);
    EXPECT_EQ(task_in(*on, id).at("next"), at("2025-06-03T11:00:00Z"));

    EXPECT_EQ(schedule_pause(m_store, "nobody", true, back).error(), "That task is not there any more");
}

TEST_F(Schedules, a_run_by_hand_keeps_the_schedule_and_a_done_once_task_cannot_be_renamed) {
    const std::int64_t now = at("2025-06-02T12:00:00Z");
    const std::string id = add(sent("Tomorrow", {{"kind", "once"}, {"time", "09:00"}, {"date", "2025-06-03"}}), now);
    // A run by hand sets "ran" but not "last", so the planned time is not used up and tomorrow's
    // poll still gives the task.
    auto ran = schedule_run(m_store, id, now + 10);
    ASSERT_TRUE(ran);
    EXPECT_EQ(ran->at("ran"), now + 10);
    EXPECT_FALSE(ran->contains("last"));
    EXPECT_EQ(due_ids(at("2025-06-03T09:00:30Z")), std::vector<std::string>{id}) << "it still runs tomorrow";
    // The poll above has marked the task done, yet it can still be started by hand.
    EXPECT_TRUE(schedule_run(m_store, id, now + kDay));

    // The date and time are the stored ones; only the name differs. The save checks a one-off's
    // time against the present even so, and at 10:00 the 09:00 is over.
    json::object renamed = sent("Renamed", {{"kind", "once"}, {"time", "09:00"}, {"date", "2025-06-03"}});
    renamed["id"] = id;
    EXPECT_EQ(save(renamed, at("2025-06-03T10:00:00Z")).error(), "That time has already passed");
    EXPECT_EQ(schedule_run(m_store, "nobody", now).error(), "That task is not there any more");

    const std::string before = read_text(file());
    // Deleting an unknown id succeeds and returns the list as it is, where pausing or running one
    // is an error.
    auto unchanged = schedule_delete(m_store, "nobody", now);
    ASSERT_TRUE(unchanged);
    EXPECT_EQ(unchanged->at("tasks").as_array().size(), 1u);
    auto gone = schedule_delete(m_store, id, now);
    ASSERT_TRUE(gone);
    EXPECT_TRUE(gone->at("tasks").as_array().empty());
    EXPECT_NE(read_text(file()), before);
}

TEST_F(Schedules, a_poll_with_nothing_due_writes_nothing) {
    // With no schedule file a poll finds nothing and must not create one.
    EXPECT_TRUE(due_ids(at("2025-06-02T12:00:00Z")).empty());
    EXPECT_FALSE(fs::exists(file()));
    const std::int64_t now = at("2025-06-02T12:00:00Z");
    // Made at 12:00 with a daily 09:00, so the poll an hour later has nothing to claim.
    add(sent(), now);
    const auto stamp = fs::last_write_time(file());
    const std::string before = read_text(file());
    // Leaves time for a rewrite to get a later stamp. Comparing the text alone would miss a poll
    // that writes the same content again.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(due_ids(now + kHour).empty());
    EXPECT_EQ(fs::last_write_time(file()), stamp);
    EXPECT_EQ(read_text(file()), before);
}

TEST_F(Schedules, a_record_that_does_not_read_is_kept_as_it_was_and_never_empties_the_file) {
    const std::int64_t made = at("2025-06-01T08:00:00Z");
    // The middle record has a number as its name and cannot be read as a task; the two around it
    // can. None of them has an "on" key, and the good ones still count as switched on.
    std::ofstream(file()) << R"({"v":2,"tasks":[)"
                          << R"({"id":"a","name":"A","prompt":"p","pick":{"kind":"auto"},"when":{"kind":"daily","time":"09:00"},"made":)"
                          << made << R"(},)"
                          << R"({"id":"bad","name":7,"prompt":"p","pick":{},"when":{"kind":"daily","time":"09:00"}},)"
                          << R"({"id":"c","name":"C","prompt":"p","pick":{"kind":"auto"},"when":{"kind":"daily","time":"10:00"},"made":)"
                          << made << R"(}]})";
    EXPECT_EQ(schedule_list(m_store, made).at("tasks").as_array().size(), 2u);
    // Both 09:00 and 10:00 have passed, so this poll writes the file. The checks below look at
    // what that write did to the rest of it.
    EXPECT_EQ(due_ids(at("2025-06-01T12:00:00Z")), (std::vector<std::string>{"a", "c"}));
    auto stored = parsed(read_text(file())).as_object();
    EXPECT_EQ(stored.at("v"), 2) << "other keys keep their place";
    const auto& tasks = stored.at("tasks").as_array();
    // The list showed two tasks but the file must still hold three: writing back only the tasks
    // that read would delete the other one for good.
    ASSERT_EQ(tasks.size(), 3u);
    EXPECT_EQ(write_json(tasks.at(1)),
              R"({"id":"bad","name":7,"prompt":"p","pick":{},"when":{"kind":"daily","time":"09:00"}})");
    // The record after the unreadable one gets its own claim, so results must be matched to places
    // in the file and not to places among the tasks that read.
    EXPECT_EQ(tasks.at(2).at("last"), at("2025-06-01T10:00:00Z"));

    // Deleting a good task keeps the bad one too.
    ASSERT_TRUE(schedule_delete(m_store, "a", made));
    // Three records less "a" leaves the unreadable one and "c".
    EXPECT_EQ(parsed(read_text(file())).at("tasks").as_array().size(), 2u);
}

TEST_F(Schedules, a_stored_kind_of_no_known_name_never_runs_and_is_written_back_as_it_was) {
    const std::int64_t made = at("2025-06-01T08:00:00Z");
    // Unlike a record that does not read, "Monthly" is accepted as text, so the task is listed,
    // but with no next run.
    std::ofstream(file()) << R"({"tasks":[)"
                          << R"({"id":"m","name":"M","prompt":"p","pick":{"kind":"auto"},"when":{"kind":"Monthly","time":"09:00"},"made":)"
                          << made << R"(},)"
                          << R"({"id":"d","name":"D","prompt":"p","pick":{"kind":"auto"},"when":{"kind":"daily","time":"09:00"},"made":)"
                          << made << R"(}]})";
    const json::object listed = task_in(schedule_list(m_store, made), "m");
    EXPECT_EQ(listed.at("when").at("kind"), "Monthly");
    EXPECT_TRUE(listed.at("next").is_null());
    // Claiming "d" rewrites the file, and in that write the unknown kind of "m" must come back
    // with its spelling unchanged.
    EXPECT_EQ(due_ids(at("2025-06-03T12:00:00Z")), std::vector<std::string>{"d"});
    const json::value stored = parsed(read_text(file()));
    const auto& tasks = stored.at("tasks").as_array();
    ASSERT_EQ(tasks.size(), 2u);
    EXPECT_EQ(write_json(tasks.at(0).at("when")), R"({"kind":"Monthly","time":"09:00"})");
}

TEST_F(Schedules, a_list_that_is_not_a_list_is_never_written_by_a_poll_and_kept_aside_before_a_save) {
    // Valid JSON, but "tasks" is an object where an array belongs. A poll takes it as nothing due
    // and leaves the file alone.
    const std::string bad = R"({"tasks":{"a":1}})";
    std::ofstream(file()) << bad;
    EXPECT_TRUE(due_ids(at("2025-06-02T12:00:00Z")).empty());
    EXPECT_EQ(read_text(file()), bad);
    // The save has to replace the wrong shape, so the old text is copied aside first, and the new
    // list starts with this task alone.
    ASSERT_TRUE(save(sent(), at("2025-06-02T12:00:00Z")));
    std::vector<std::string> copies;
    for (const auto& entry : fs::directory_iterator(m_data.path()))
        if (entry.path().filename().string().starts_with("schedule damaged ")) copies.push_back(read_text(entry.path()));
    EXPECT_EQ(copies, std::vector<std::string>{bad});
    EXPECT_EQ(parsed(read_text(file())).at("tasks").as_array().size(), 1u);

    // A file that cannot be read runs nothing and refuses a save.
    fs::remove(file());
    // A directory in the file's place makes every read fail. Polling and listing answer with
    // nothing and no error, but a save must refuse, because it cannot know which tasks it would
    // overwrite.
    fs::create_directory(file());
    EXPECT_TRUE(due_ids(at("2025-06-02T12:00:00Z")).empty());
    EXPECT_TRUE(schedule_list(m_store, 1).at("tasks").as_array().empty());
    auto refused = save(sent(), at("2025-06-02T12:00:00Z"));
    ASSERT_FALSE(refused);
    // Only the start is compared, so the reason that follows may vary.
    EXPECT_TRUE(refused.error().starts_with("Could not save: ")) << refused.error();
}

TEST_F(Schedules, overlapping_polls_never_give_the_same_run_twice) {
    const std::int64_t made = at("2025-06-01T08:00:00Z");
    std::vector<std::string> ids;
    // All six are daily at 09:00 and made at 08:00, so at 12:00 every poller could find all of
    // them due.
    for (int i = 0; i < 6; ++i) ids.push_back(add(sent("Task " + std::to_string(i)), made));
    constexpr int kPollers = 8;
    // Holds the threads until all eight have arrived, so that their polls overlap; started one by
    // one, the first could finish before the last begins.
    std::barrier start(kPollers);
    std::mutex lock;
    std::map<std::string, int> claimed;
    std::vector<std::thread> pollers;
    for (int p = 0; p < kPollers; ++p) {
        pollers.emplace_back([&] {
            start.arrive_and_wait();
            // The pollers share one Store and one time, and run without the lock, so keeping
            // claims apart is left entirely to schedule_due.
            auto due = schedule_due(m_store, at("2025-06-01T12:00:00Z"));
            // A failed ASSERT returns from the lambda only, so the thread still ends and can be
            // joined.
            ASSERT_TRUE(due);
            // Guards the map, which all threads write to; it is taken after the poll so that it
            // does not put the polls in a row.
            std::lock_guard guard(lock);
            for (const auto& task : *due) ++claimed[std::string(task.at("id").as_string())];
        });
    }
    // After the joins no thread writes any more, so the map can be read without the lock.
    for (auto& poller : pollers) poller.join();
    // Equal sizes show that no task was lost between the pollers; the counts of 1 show that none
    // was given twice.
    ASSERT_EQ(claimed.size(), ids.size());
    for (const auto& [id, count] : claimed) EXPECT_EQ(count, 1) << id;
}

}  // namespace
}  // namespace qv
