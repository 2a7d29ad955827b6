#include "browser/dev_server.h"

#include "core/user_files.h"
#include "platform/proc.h"
#include "util/json_member.h"
#include "util/runtime.h"
#include "util/text.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <re2/re2.h>

#include <fstream>
#include <mutex>
#include <sstream>

namespace qv {

namespace fs = std::filesystem;

namespace {

constexpr std::uint16_t kDefaultLaunchPort = 3000;
// The shell runs the program given apart from the line, so nothing of the
// folder's files is ever parsed as shell code.
constexpr std::string_view kExecArguments = "exec \"$0\" \"$@\"";
// A dev server runs until it is stopped.
constexpr auto kServerTimeLimit = std::chrono::hours(24 * 365);

std::mutex s_timings_lock;
DevTimings s_timings;

// Far more than any package.json or launch.json holds.
constexpr std::size_t kPlanFileLimit = 4 * 1024 * 1024;

// A file of the chat's folder, which a repository fills: a link in it (to
// /dev/zero, say) or a FIFO is not read.
std::optional<std::string> read_text(const fs::path& folder, const fs::path& path) {
    auto text = read_user_file(folder, path, kPlanFileLimit);
    if (!text) return std::nullopt;
    return std::move(*text);
}

// "//" to the end of the line and "/* ... */" go, outside strings.
std::string without_comments(std::string_view text) {
    std::string out;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            out.push_back(c);
            if (c == '\\' && i + 1 < text.size()) out.push_back(text[++i]);
            else if (c == '"') in_string = false;
            continue;
        }
        if (c == '"') {
            in_string = true;
            out.push_back(c);
        } else if (c == '/' && i + 1 < text.size() && text[i + 1] == '/') {
            while (i < text.size() && text[i] != '\n') ++i;
            if (i < text.size()) out.push_back('\n');
        } else if (c == '/' && i + 1 < text.size() && text[i + 1] == '*') {
            const auto end = text.find("*/", i + 2);
            if (end == std::string_view::npos) break;
            i = end + 1;
        } else {
            out.push_back(c);
        }
    }
    return out;
}


bool env_name(std::string_view name) {
    if (name.empty()) return false;
    for (char c : name)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return false;
    return true;
}

std::optional<std::uint16_t> launch_port(const json::object& entry) {
    const auto* port = json_member(entry, "port");
    if (!port) return std::nullopt;
    double value;
    if (port->is_int64()) value = static_cast<double>(port->get_int64());
    else if (port->is_uint64()) value = static_cast<double>(port->get_uint64());
    else if (port->is_double()) value = port->get_double();
    else return std::nullopt;
    if (value != std::floor(value) || value < 1 || value > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

bool inside(const fs::path& path, const fs::path& folder) {
    auto p = path.begin();
    for (auto f = folder.begin(); f != folder.end(); ++f, ++p)
        if (p == path.end() || *p != *f) return false;
    return true;
}

std::string joined_show(const DevPlan& plan) {
    std::string show;
    for (const auto& [name, value] : plan.env) show += name + "=" + value + " ";
    show += plan.program;
    for (const auto& argument : plan.arguments) show += " " + argument;
    return show;
}

std::optional<DevPlan> launch_plan(const fs::path& folder, const json::object& entry) {
    DevPlan plan;
    if (auto runtime = json_optional_text(entry, "runtimeExecutable")) {
        plan.program = *runtime;
        plan.arguments = json_texts(entry, "runtimeArgs");
    } else if (auto program = json_optional_text(entry, "program")) {
        plan.program = "node";
        plan.arguments.push_back(*program);
        for (auto& argument : json_texts(entry, "args")) plan.arguments.push_back(std::move(argument));
    } else {
        return std::nullopt;
    }
    std::string cwd = json_optional_text(entry, "cwd").value_or(".");
    replace_all(cwd, "${workspaceFolder}", ".");
    std::error_code error;
    const fs::path root = fs::canonical(folder, error);
    if (error) return std::nullopt;
    const fs::path resolved = fs::canonical(root / cwd, error);
    if (error || !inside(resolved, root) || !fs::is_directory(resolved, error)) return std::nullopt;
    plan.cwd = resolved;
    const std::uint16_t port = launch_port(entry).value_or(kDefaultLaunchPort);
    plan.url = "http://localhost:" + std::to_string(port);
    if (auto url = json_optional_text(entry, "url")) {
        auto address = normalize_address(*url);
        if (address && address->host && is_local_host(*address->host)) plan.url = address->href();
    }
    if (const auto* env = json_member(entry, "env"); env && env->is_object())
        for (const auto& [name, value] : env->get_object())
            if (env_name(name) && value.is_string()) plan.env.emplace_back(std::string(name), std::string(value.get_string()));
    plan.show = joined_show(plan);
    return plan;
}

std::optional<DevPlan> package_plan(const fs::path& folder) {
    auto text = read_text(folder, folder / "package.json");
    if (!text) return std::nullopt;
    auto parsed = parse_json(*text);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    const auto* scripts = json_member(parsed->get_object(), "scripts");
    if (!scripts || !scripts->is_object()) return std::nullopt;
    auto dev = json_optional_text(scripts->get_object(), "dev");
    if (!dev) return std::nullopt;
    static const RE2 port_option(R"((?:--port|-p)[ =](\d{2,5}))");
    std::string digits;
    std::optional<std::uint32_t> port;
    if (RE2::PartialMatch(*dev, port_option, &digits) && std::stoul(digits) <= 65535)
        port = static_cast<std::uint32_t>(std::stoul(digits));
    if (!port) port = dev->find("vite") != std::string::npos    ? 5173
                      : dev->find("astro") != std::string::npos ? 4321
                                                                : 3000;
    DevPlan plan{.program = "npm", .arguments = {"run", "dev"}, .cwd = folder,
                 .url = "http://localhost:" + std::to_string(*port)};
    plan.show = "npm run dev";
    return plan;
}

const RE2& local_address() {
    static const RE2 pattern(R"((https?://(?:localhost|127\.0\.0\.1|\[::1\]):\d{2,5}[^\s'\x22]*))");
    return pattern;
}

// Opens the server's address in the pane's panel, once per server.
void open_dev_in_panel(Browser& browser, const std::string& pane, std::string_view address, std::atomic<bool>& opened) {
    if (opened.exchange(true)) return;
    auto url = normalize_address(address);
    if (!url || !url->host || !is_local_host(*url->host)) return;
    browser_event(browser, json::object{{"pane", pane},
                                        {"open", true},
                                        {"dev", json::object{{"state", "running"}, {"url", url->href()}}}});
    auto shared = browser.me.lock();
    if (!shared) return;
    browser.app->runtime().spawn("open the dev server", [shared, pane, url = std::move(*url)]() -> asio::awaitable<void> {
        // The page already has the address in its "running" event, so a panel that cannot open loses nothing.
        (void)co_await open_browser_panel(*shared, pane, url);
    });
}

// Waits until the race it is in ends.
asio::awaitable<void> idle() { co_await CancelToken().wait(); }

// Knocks on the plan's port until it answers or the address has opened;
// never ends by itself, so that only the server ends the task.
asio::awaitable<void> port_probe(std::weak_ptr<Browser> weak, std::string pane, std::string url,
                                 std::shared_ptr<std::atomic<bool>> opened) {
    using namespace asio::experimental::awaitable_operators;
    auto parsed = parse_url(url);
    if (!parsed) co_return co_await idle();
    const std::uint16_t port = parsed->port_or_default().value_or(80);
    const auto timings = dev_timings();
    const asio::ip::tcp::endpoint target(asio::ip::make_address_v4("127.0.0.1"), port);
    for (;;) {
        co_await sleep_for(timings.probe_every);
        if (opened->load()) co_return co_await idle();
        asio::ip::tcp::socket socket(co_await asio::this_coro::executor);
        boost::system::error_code error;
        auto knocked = co_await (socket.async_connect(target, asio::redirect_error(asio::use_awaitable, error)) ||
                                 sleep_for(timings.probe_every));
        if (knocked.index() != 0 || error) continue;
        socket.close(error);
        co_await sleep_for(timings.probe_open_after);
        auto browser = weak.lock();
        if (!browser) co_return co_await idle();
        open_dev_in_panel(*browser, pane, url, *opened);
    }
}

void send_final(const std::weak_ptr<Browser>& weak, const std::string& pane, json::object dev) {
    auto browser = weak.lock();
    if (!browser) return;
    if (!dev.contains("out")) {
        auto record = pane_entry(*browser, pane);
        std::lock_guard guard(record->out_lock);
        dev["out"] = record->out;
    }
    browser_event(*browser, json::object{{"pane", pane}, {"dev", std::move(dev)}});
}

}  // namespace

DevTimings dev_timings() {
    std::lock_guard guard(s_timings_lock);
    return s_timings;
}

#ifdef QUORVANE_TEST_BUILD
void set_dev_timings_for_tests(const DevTimings& timings) {
    std::lock_guard guard(s_timings_lock);
    s_timings = timings;
}
#endif

std::optional<DevPlan> dev_server_plan(const fs::path& folder) {
    if (auto text = read_text(folder, folder / ".claude" / "launch.json")) {
        auto parsed = parse_json(without_comments(*text));
        if (parsed && parsed->is_object()) {
            if (const auto* list = json_array(parsed->get_object(), "configurations"))
                for (const auto& entry : *list)
                    if (entry.is_object())
                        if (auto plan = launch_plan(folder, entry.get_object())) return plan;
        }
    }
    return package_plan(folder);
}

void DevTail::add(std::string_view raw_line) {
    std::string shown = lossy_utf8(raw_line);
    if (shown.ends_with('\r')) shown.pop_back();
    if (m_count == kOutputTailLines) {
        m_raw_bytes -= m_raw[m_first];
        m_first = (m_first + 1) % kOutputTailLines;
        --m_count;
    }
    // The lines that fell out are dropped from the front once they are most
    // of the buffer, so that each line is moved a bounded number of times.
    const std::size_t oldest = m_count ? m_starts[m_first] : m_shown.size();
    if (oldest > 4096 && oldest > m_shown.size() / 2) {
        m_shown.erase(0, oldest);
        for (std::size_t i = 0; i < m_count; ++i) m_starts[(m_first + i) % kOutputTailLines] -= oldest;
    }
    const std::size_t slot = (m_first + m_count) % kOutputTailLines;
    m_starts[slot] = m_shown.size();
    m_raw[slot] = raw_line.size() + 1;
    m_raw_bytes += raw_line.size() + 1;
    ++m_count;
    m_shown += shown;
    m_shown += '\n';
}

void DevTail::rebuild(std::string_view output) {
    m_shown.clear();
    m_first = m_count = m_raw_bytes = 0;
    if (output.ends_with('\n')) output.remove_suffix(1);
    std::size_t start = output.size();
    for (std::size_t lines = 0; start > 0; --start)
        if (output[start - 1] == '\n' && ++lines == kOutputTailLines) break;
    if (start == 0 && output.empty()) return;
    for (std::string_view rest = output.substr(start);;) {
        const auto newline = rest.find('\n');
        add(rest.substr(0, newline));
        if (newline == std::string_view::npos) break;
        rest.remove_prefix(newline + 1);
    }
}

void DevTail::push(std::string_view line, std::string_view output) {
    // The kept output lost its start: its first line may now be cut, so the
    // tail is read again from it (once every 30,000 bytes or so).
    if (m_raw_bytes + line.size() + 1 > output.size()) return rebuild(output);
    for (;;) {
        const auto newline = line.find('\n');
        add(line.substr(0, newline));
        if (newline == std::string_view::npos) break;
        line.remove_prefix(newline + 1);
    }
}

std::string_view DevTail::text() const {
    if (m_count == 0) return {};
    std::string_view shown(m_shown);
    shown.remove_prefix(m_starts[m_first]);
    shown.remove_suffix(1);
    return shown;
}

namespace {

// The line without its colour codes (an escape, '[', digits and
// semicolons, then a letter).
std::string without_colour_codes(std::string_view line) {
    std::string plain;
    plain.reserve(line.size());
    for (std::size_t at = 0; at < line.size();) {
        const auto escape = line.find('\x1b', at);
        plain.append(line.substr(at, escape - at));
        if (escape == std::string_view::npos) break;
        std::size_t end = escape + 1;
        if (end < line.size() && line[end] == '[') {
            ++end;
            while (end < line.size() && ((line[end] >= '0' && line[end] <= '9') || line[end] == ';')) ++end;
            if (end < line.size() && ((line[end] >= 'A' && line[end] <= 'Z') || (line[end] >= 'a' && line[end] <= 'z'))) {
                at = end + 1;
                continue;
            }
        }
        plain.push_back('\x1b');
        at = escape + 1;
    }
    return plain;
}

}  // namespace

DevScanStep dev_output_scan(DevScan& scan, std::string_view line, bool looking,
                            std::chrono::steady_clock::time_point now) {
    push_output_tail_plain(scan.output, line);
    scan.tail.push(line, scan.output);
    DevScanStep step;
    if (!looking) return step;
    step.tail = scan.tail.text();
    // Neither a colour code nor an address runs over a line feed, and the
    // output before this line held none: this line is the only place left.
    if (!scan.opened->load()) {
        const std::string plain = without_colour_codes(line);
        std::string found;
        if (plain.find("://") != std::string::npos && RE2::PartialMatch(plain, local_address(), &found)) {
            while (!found.empty() && (found.back() == ',' || found.back() == '.' || found.back() == ')')) found.pop_back();
            step.address = std::move(found);
        }
    }
    if (now - scan.last_update > dev_timings().running_update) {
        scan.last_update = now;
        step.update = true;
    }
    return step;
}

asio::awaitable<void> dev_server_task(std::weak_ptr<Browser> weak, std::string pane, DevPlan plan, CancelToken stop) {
    using namespace asio::experimental::awaitable_operators;
    const auto timings = dev_timings();
    auto scan = std::make_shared<DevScan>();
    // The first update goes out at once.
    scan->last_update = std::chrono::steady_clock::now() - std::chrono::seconds(1);
    std::vector<std::string> arguments{plan.program};
    arguments.insert(arguments.end(), plan.arguments.begin(), plan.arguments.end());
    ShellCommandOptions options{
        .command = std::string(kExecArguments),
        .arguments = std::move(arguments),
        .extra_env = plan.env,
        .folder = plan.cwd,
        .time_limit = kServerTimeLimit,
        .stop = stop,
        .on_line = [weak, pane, scan](std::string line) {
            auto browser = weak.lock();
            DevScanStep step = dev_output_scan(*scan, line, browser != nullptr, std::chrono::steady_clock::now());
            if (!browser) return;
            {
                auto record = pane_entry(*browser, pane);
                std::lock_guard guard(record->out_lock);
                record->out = step.tail;
            }
            if (step.address) open_dev_in_panel(*browser, pane, *step.address, *scan->opened);
            if (step.update)
                browser_event(*browser, json::object{{"pane", pane},
                                                     {"dev", json::object{{"state", "running"}, {"out", step.tail}}}});
        },
        .output_after_exit = timings.output_after_exit,
    };
    auto server = run_shell_command(std::move(options));
    auto probe = port_probe(weak, pane, plan.url, scan->opened);
    auto ended = co_await (std::move(server) || std::move(probe));
    if (ended.index() != 0) co_return;
    auto& result = std::get<0>(ended);
    if (!result) co_return send_final(weak, pane, json::object{{"state", "ended"}, {"why", result.error()}});
    if (result->outcome == ShellOutcome::Stopped) co_return send_final(weak, pane, json::object{{"state", "stopped"}});
    send_final(weak, pane,
               json::object{{"state", "ended"}, {"code", result->exit_code}, {"out", output_tail(scan->output)}});
}

std::expected<void, std::string> start_dev_server(Browser& browser, std::string_view pane,
                                                  const std::optional<DevPlan>& plan, std::string_view show) {
    if (!plan) return std::unexpected(std::string("This folder has no dev server set up"));
    if (plan->show != show) return std::unexpected(std::string("The dev server setup changed. Look at the button again."));
    auto record = pane_entry(browser, pane);
    CancelToken stop;
    std::optional<CancelToken> earlier;
    {
        std::lock_guard guard(record->dev_task_lock);
        earlier = std::exchange(record->dev_task, stop);
    }
    if (earlier) earlier->cancel();
    {
        std::lock_guard guard(record->out_lock);
        record->out.clear();
    }
    browser_event(browser, json::object{{"pane", pane}, {"dev", json::object{{"state", "starting"}, {"show", plan->show}}}});
    browser.app->runtime().spawn("dev server", dev_server_task(browser.me, std::string(pane), *plan, stop));
    return {};
}

void stop_dev_server(Browser& browser, std::string_view pane) {
    std::shared_ptr<PaneBrowser> record;
    {
        std::lock_guard guard(browser.panes_lock);
        auto found = browser.panes.find(pane);
        if (found == browser.panes.end()) return;
        record = found->second;
    }
    std::optional<CancelToken> token;
    {
        std::lock_guard guard(record->dev_task_lock);
        token = std::exchange(record->dev_task, std::nullopt);
    }
    if (token) token->cancel();
}

}  // namespace qv
