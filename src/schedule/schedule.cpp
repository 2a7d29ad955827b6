/*
 * Keeps the scheduled tasks in the store's schedule file, checks new ones and works out which are
 * due. The operations that change something hold the store lock while they read the file, alter
 * the tasks in memory and write the file back. Records that do not parse as tasks travel along
 * beside the parsed ones, matched by index. A task's `made` and `last` times decide from when its
 * runs count, so pausing, editing and running all work by moving or leaving these. Several
 * operations answer with the fresh list, read again after their own lock is released.
 */
#include "schedule/schedule.h"

#include "team/copies.h"
#include "util/text.h"
#include "util/uuid.h"

#include <algorithm>
#include <mutex>

namespace qv {

namespace {

constexpr std::string_view kStoreName = "schedule";
constexpr std::size_t kNameMaxChars = 80;
constexpr std::size_t kPromptMaxBytes = 20'000;
constexpr std::uint32_t kMaxEveryHours = 12;
constexpr std::uint32_t kDaysInWeek = 7;

constexpr std::string_view kNameText = "Give it a name, up to 80 letters";
constexpr std::string_view kPromptText = "Write what it should do";
constexpr std::string_view kPickText = "Pick a model";
constexpr std::string_view kTimeText = "Write the time as HH:MM on the 24 hour clock, like 09:00 or 17:30";
constexpr std::string_view kEveryText = "Every 1 to 12 hours";
constexpr std::string_view kDayText = "Pick a day of the week";
constexpr std::string_view kDateText = "Pick a day";
constexpr std::string_view kPassedText = "That time has already passed";
constexpr std::string_view kKindText = "Pick when it runs";

// The store as read under the lock. Records that do not read as tasks stay
// in `stored` and are written back as they were.
struct StoredTasks {
    json::object file;
    bool tasks_unusable = false;  // `tasks` is there but is not a list
    // `stored` and `tasks` have the same length, and index i is the same record in both. An empty
    // entry in `tasks` marks one that did not parse.
    std::vector<json::value> stored;
    std::vector<std::optional<Task>> tasks;
};

// None when the file exists but cannot be read.
std::expected<StoredTasks, std::string> read_stored(Store& store) {
    auto read = read_store_file_strict(store.folder(), kStoreName);
    if (!read) return std::unexpected(could_not_save_text(read.error()));
    StoredTasks out;
    // When there is no value, or it is not an object, `file` stays empty, which gives a list
    // without tasks.
    if (*read && (*read)->is_object()) out.file = std::move((*read)->get_object());
    const json::value* list = out.file.if_contains("tasks");
    // A missing `tasks` key is a plain empty list; only a value of the wrong type sets the flag
    // that makes write_stored keep a copy.
    if (!list) return out;
    if (!list->is_array()) {
        out.tasks_unusable = true;
        return out;
    }
    for (const auto& element : list->get_array()) {
        out.stored.push_back(element);
        // A record that fails to parse still gets its slot, or the two vectors would drift apart.
        auto task = read_json<Task>(element);
        out.tasks.push_back(task ? std::optional<Task>(std::move(*task)) : std::nullopt);
    }
    return out;
}

std::expected<void, std::string> write_stored(Store& store, StoredTasks& list) {
    // A value that was not a list of tasks is kept in a copy before it is replaced.
    if (list.tasks_unusable) {
        if (auto bytes = read_file_string(store.folder() / (std::string(kStoreName) + ".json")); bytes && *bytes)
            keep_damaged_copy_once(store.folder(), kStoreName, **bytes);
    }
    json::array tasks;
    // A parsed record is built anew from its Task, so changes made there reach the file. An
    // unparsed one goes back as the element that was read.
    for (std::size_t i = 0; i < list.stored.size(); ++i)
        tasks.push_back(list.tasks[i] ? json::value(task_json(*list.tasks[i])) : list.stored[i]);
    // Only this key is replaced; the file's other keys are written back with it.
    list.file["tasks"] = std::move(tasks);
    return save_store_file(store.folder(), kStoreName, list.file);
}

void add_task(StoredTasks& list, Task task) {
    // The null only keeps the indexes in step. It is never written, since the task beside it takes
    // precedence.
    list.stored.emplace_back(nullptr);
    list.tasks.emplace_back(std::move(task));
}

// The pointer leads into list.tasks, so it must not be used after add_task, which may move the
// elements.
Task* find_task(StoredTasks& list, std::string_view id) {
    for (auto& task : list.tasks)
        if (task && task->id == id) return &*task;
    return nullptr;
}

bool is_pick_kind(std::string_view kind) {
    return kind == "auto" || kind == "claude" || kind == "codex" || kind == "gemini" || kind == "local";
}

bool good_pick(const json::value& pick) {
    if (!pick.is_object()) return false;
    const auto* kind = pick.get_object().if_contains("kind");
    if (!kind || !kind->is_string() || !is_pick_kind(kind->get_string())) return false;
    // The kind "auto" needs no model; each other kind needs a non-empty model text.
    if (kind->get_string() == "auto") return true;
    const auto* model = pick.get_object().if_contains("model");
    return model && model->is_string() && !model->get_string().empty();
}

std::optional<std::string_view> when_problem(const When& when, std::int64_t now) {
    // The clock time is checked first for each kind, so a bad time is reported even when the kind
    // is unknown as well.
    if (!read_clock_time(when.time)) return kTimeText;
    switch (when.kind) {
    case WhenKind::Daily:
    case WhenKind::Weekdays:
        return std::nullopt;
    case WhenKind::Hours:
        // Stricter than due_times, which counts 0 or none as 1: here both are refused, as is 13.
        if (!when.every || *when.every < 1 || *when.every > kMaxEveryHours) return kEveryText;
        return std::nullopt;
    case WhenKind::Weekly:
        if (!when.day || *when.day >= kDaysInWeek) return kDayText;
        return std::nullopt;
    case WhenKind::Once:
        if (!when.date || !reads_as_date(*when.date)) return kDateText;
        // Asks due_times itself, so the zone's rules apply. Its window excludes `now`, so a time
        // equal to the present instant is already refused.
        if (due_times(when, now, now + kOnceWindow).empty()) return kPassedText;
        return std::nullopt;
    case WhenKind::Other:
        break;
    }
    return kKindText;
}

// An empty text means the same as none, and task_json leaves out the key only for none.
void drop_empty(std::optional<std::string>& text) {
    if (text && text->empty()) text.reset();
}

}  // namespace

json::object task_json(const Task& task) {
    json::object out;
    out["id"] = task.id;
    out["name"] = task.name;
    out["prompt"] = task.prompt;
    out["pick"] = task.pick;
    if (task.folder) out["folder"] = *task.folder;
    if (task.project) out["project"] = *task.project;
    out["when"] = when_json(task.when);
    out["on"] = task.on;
    out["done"] = task.done;
    out["made"] = task.made;
    if (task.last) out["last"] = *task.last;
    if (task.ran) out["ran"] = *task.ran;
    return out;
}

// Runs count from here, with the instant itself excluded. A `last` older than `made` no longer
// applies: with made 100 and last 50 the start is 100, with last 130 it is 130.
std::int64_t start_point(const Task& task) {
    return task.last && *task.last >= task.made ? *task.last : task.made;
}

json::object schedule_next_runs(std::span<const Task> tasks, std::int64_t now) {
    json::array list;
    for (const auto& task : tasks) {
        json::object row = task_json(task);
        json::value next = nullptr;
        if (task.on && !task.done) {
            // Starting from the later of the two times avoids naming a run that was already handed
            // out. The first entry is the earliest, as due_times sorts them.
            auto times = due_times(task.when, std::max(now, start_point(task)), now + kNextRunWindow);
            if (!times.empty()) next = times.front();
        }
        // The key is there for each task; null stands for paused, done or no run within the
        // window.
        row["next"] = std::move(next);
        list.push_back(std::move(row));
    }
    json::object out;
    out["now"] = now;
    out["tick"] = kScheduleTickMs;
    out["tasks"] = std::move(list);
    return out;
}

// Takes the store lock itself. Records that did not parse are left out, and a file that cannot be
// read gives an empty list.
std::vector<Task> load_schedule(Store& store) {
    std::vector<Task> out;
    std::lock_guard guard(store.lock());
    auto read = read_stored(store);
    if (!read) return out;
    for (auto& task : read->tasks)
        if (task) out.push_back(std::move(*task));
    return out;
}

json::object schedule_list(Store& store, std::int64_t now) {
    return schedule_next_runs(load_schedule(store), now);
}

std::expected<json::array, std::string> schedule_due(Store& store, std::int64_t now) {
    json::array due;
    std::lock_guard guard(store.lock());
    auto read = read_stored(store);
    // A list that cannot be read runs nothing and is never written back.
    if (!read) return due;
    for (auto& task : read->tasks) {
        if (!task || !task->on || task->done) continue;
        // Looks back no further than kMissedRunWindow, so runs missed for longer than that are
        // dropped.
        auto times = due_times(task->when, std::max(start_point(*task), now - kMissedRunWindow), now);
        if (times.empty()) continue;
        // Several missed runs become one. If an hourly task last ran for 09:00 and it is now
        // 12:30, with the window reaching back that far, 10:00, 11:00 and 12:00 are due: `last`
        // becomes 12:00 and the task is handed out once.
        task->last = times.back();
        task->ran = now;
        // A one-time task is marked done as it is handed out, so it is skipped from then on.
        if (task->when.kind == WhenKind::Once) task->done = true;
        due.push_back(task_json(*task));
    }
    // Leaves the file alone when nothing is due, so a regular call causes no needless writes.
    if (due.empty()) return due;
    // The tasks are handed out only once their new times are saved. Otherwise the next call would
    // read the old times and give out the same runs again.
    if (auto saved = write_stored(store, *read); !saved) return std::unexpected(std::move(saved.error()));
    return due;
}

std::expected<json::object, std::string> schedule_run(Store& store, std::string_view id, std::int64_t now) {
    std::lock_guard guard(store.lock());
    auto read = read_stored(store);
    if (!read) return std::unexpected(std::string(kTaskGoneText));
    Task* task = find_task(*read, id);
    if (!task) return std::unexpected(std::string(kTaskGoneText));
    // Only `ran` changes. `last` stays, so a run started by hand does not shift or use up a
    // planned one, and it works for a paused or done task too.
    task->ran = now;
    json::object answer = task_json(*task);
    if (auto saved = write_stored(store, *read); !saved) return std::unexpected(std::move(saved.error()));
    return answer;
}

std::expected<json::object, std::string> schedule_pause(Store& store, std::string_view id, bool on,
                                                        std::int64_t now) {
    {
        std::lock_guard guard(store.lock());
        auto read = read_stored(store);
        if (!read) return std::unexpected(std::string(kTaskGoneText));
        Task* task = find_task(*read, id);
        if (!task) return std::unexpected(std::string(kTaskGoneText));
        // Times missed while it was paused do not run.
        if (on && !task->on) task->made = now;
        task->on = on;
        if (auto saved = write_stored(store, *read); !saved) return std::unexpected(std::move(saved.error()));
    }
    // Called after the block has released the lock, because load_schedule takes it again.
    return schedule_list(store, now);
}

std::expected<json::object, std::string> schedule_delete(Store& store, std::string_view id, std::int64_t now) {
    {
        std::lock_guard guard(store.lock());
        auto read = read_stored(store);
        if (read) {
            StoredTasks kept;
            // tasks_unusable is not carried over. When it is set the lists are empty, so the sizes
            // below match and nothing is written.
            kept.file = std::move(read->file);
            for (std::size_t i = 0; i < read->tasks.size(); ++i) {
                // Records that did not parse have no id to compare, so they are kept.
                if (read->tasks[i] && read->tasks[i]->id == id) continue;
                kept.stored.push_back(std::move(read->stored[i]));
                kept.tasks.push_back(std::move(read->tasks[i]));
            }
            // An unknown id leaves the file untouched and still answers with the list. Moving the
            // elements out did not change the size of read->tasks, so the comparison holds.
            if (kept.tasks.size() != read->tasks.size()) {
                if (auto saved = write_stored(store, kept); !saved) return std::unexpected(std::move(saved.error()));
            }
        }
    }
    return schedule_list(store, now);
}

std::expected<json::object, std::string> schedule_save(Store& store, const Task& sent, std::int64_t now) {
    Task checked = sent;
    checked.name = join_whitespace_runs(sent.name);
    checked.prompt = std::string(trim_unicode_whitespace(sent.prompt));
    // The limit counts characters after runs of whitespace are joined, while the prompt's limit
    // below counts bytes after trimming.
    if (checked.name.empty() || count_chars(checked.name) > kNameMaxChars) return std::unexpected(std::string(kNameText));
    if (checked.prompt.empty() || checked.prompt.size() > kPromptMaxBytes) return std::unexpected(std::string(kPromptText));
    if (!good_pick(checked.pick)) return std::unexpected(std::string(kPickText));
    if (auto problem = when_problem(checked.when, now)) return std::unexpected(std::string(*problem));
    drop_empty(checked.folder);
    drop_empty(checked.project);
    // The folder is stored as sent; the check only proves it is one the user picked.
    if (checked.folder) {
        auto folder = check_picked_folder(store, checked.folder);
        if (!folder) return std::unexpected(std::move(folder.error()));
    }
    {
        std::lock_guard guard(store.lock());
        auto read = read_stored(store);
        if (!read) return std::unexpected(std::move(read.error()));
        // An id that is no longer in the list does not fail: the task is added as a new one with a
        // new id.
        Task* stored = checked.id.empty() ? nullptr : find_task(*read, checked.id);
        if (stored) {
            stored->name = checked.name;
            stored->prompt = checked.prompt;
            stored->pick = checked.pick;
            stored->folder = checked.folder;
            stored->project = checked.project;
            // Only a changed schedule restarts the task, so renaming a paused one leaves it
            // paused. Moving `made` to now keeps the new times from counting as missed, and makes
            // start_point ignore the older `last`.
            if (!(stored->when == checked.when)) {
                stored->when = checked.when;
                stored->made = now;
                stored->on = true;
                stored->done = false;
            }
        } else {
            // `checked` is moved from here and not used afterwards. Whatever id, state and times
            // the sender gave are overwritten, so a new task starts switched on, not done and
            // without a past run.
            Task task = std::move(checked);
            task.id = new_uuid();
            task.made = now;
            task.on = true;
            task.done = false;
            task.last.reset();
            task.ran.reset();
            add_task(*read, std::move(task));
        }
        if (auto saved = write_stored(store, *read); !saved) return std::unexpected(std::move(saved.error()));
    }
    return schedule_list(store, now);
}

// A record without name, prompt, pick or when fails to read, and read_stored then carries it along
// unparsed. The bookkeeping fields may be absent.
std::expected<Task, std::string> JsonRead<Task>::read(const json::value& value) {
    return read_record<Task>(value, "Task", [](RecordReader& r, Task& task) {
        r.field("id", task.id, Presence::Optional);
        r.field("name", task.name, Presence::Required);
        r.field("prompt", task.prompt, Presence::Required);
        r.field("pick", task.pick, Presence::Required);
        r.field("folder", task.folder, Presence::Optional);
        r.field("project", task.project, Presence::Optional);
        r.field("when", task.when, Presence::Required);
        r.field("on", task.on, Presence::Optional);
        r.field("done", task.done, Presence::Optional);
        r.field("made", task.made, Presence::Optional);
        r.field("last", task.last, Presence::Optional);
        r.field("ran", task.ran, Presence::Optional);
    });
}

}  // namespace qv
