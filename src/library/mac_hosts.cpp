#include "library/mac_hosts.h"

#include "core/store.h"
#include "core/user_files.h"
#include "sync/devices.h"
#include "util/intern_text.h"
#include "util/text.h"

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <sys/stat.h>
#include <unordered_map>
#include <unordered_set>

namespace qv {

namespace {

namespace fs = std::filesystem;

// Far more than any hand-written configuration.
constexpr std::size_t kMaxSshConfigBytes = 4 * 1024 * 1024;

struct ModelName {
    std::string_view key;
    std::string_view name;
};

// "macbook" alone is taken for the Pro: that is what most such aliases mean.
constexpr ModelName kModelNames[] = {
    {"imac", "iMac"},           {"macpro", "Mac Pro"},         {"macmini", "Mac mini"},
    {"macbook", "MacBook Pro"}, {"macstudio", "Mac Studio"},   {"macbookpro", "MacBook Pro"},
    {"macbookair", "MacBook Air"},
};

bool ascii_alnum(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

std::string keep_alnum(std::string_view text) {
    std::string kept;
    for (char c : text)
        if (ascii_alnum(c)) kept.push_back(c);
    return kept;
}

// Lower-cased, then only ASCII letters and digits.
std::string fold(std::string_view text) {
    return keep_alnum(to_lower(text));
}

// The length of the white-space character at the start of `text`, or 0.
std::size_t white_space_at(std::string_view text) {
    const auto step = decode_utf8(text);
    return step.valid && is_unicode_whitespace(step.code_point) ? step.length : 0;
}

// The length of the white-space character that ends `text`, or 0.
std::size_t white_space_before_end(std::string_view text) {
    std::size_t back = 1;
    while (back < 4 && back < text.size() && (static_cast<unsigned char>(text[text.size() - back]) & 0xC0) == 0x80)
        ++back;
    if (back > text.size()) return 0;
    const auto step = decode_utf8(text.substr(text.size() - back));
    return step.valid && step.length == back && is_unicode_whitespace(step.code_point) ? back : 0;
}

// Without white space, double quotes and "=" at either end.
std::string_view trim_value(std::string_view text) {
    for (;;) {
        if (!text.empty() && (text.front() == '"' || text.front() == '=')) text.remove_prefix(1);
        else if (auto n = white_space_at(text)) text.remove_prefix(n);
        else break;
    }
    for (;;) {
        if (!text.empty() && (text.back() == '"' || text.back() == '=')) text.remove_suffix(1);
        else if (auto n = white_space_before_end(text)) text.remove_suffix(n);
        else break;
    }
    return text;
}

// The words of `text` between runs of white space.
std::vector<std::string_view> words_of(std::string_view text) {
    std::vector<std::string_view> words;
    std::size_t start = 0, at = 0;
    while (at < text.size()) {
        if (auto n = white_space_at(text.substr(at))) {
            if (at > start) words.push_back(text.substr(start, at - start));
            at += n;
            start = at;
        } else {
            at += std::max<std::size_t>(1, decode_utf8(text.substr(at)).length);
        }
    }
    if (at > start) words.push_back(text.substr(start, at - start));
    return words;
}

struct ConfigLine {
    std::string_view keyword;
    std::string_view value;
};

// The keyword runs to the first white space or "="; a line without either has none.
std::optional<ConfigLine> split_line(std::string_view line) {
    std::size_t at = 0;
    while (at < line.size()) {
        if (line[at] == '=') return ConfigLine{line.substr(0, at), trim_value(line.substr(at + 1))};
        if (auto n = white_space_at(line.substr(at)))
            return ConfigLine{line.substr(0, at), trim_value(line.substr(at + n))};
        at += std::max<std::size_t>(1, decode_utf8(line.substr(at)).length);
    }
    return std::nullopt;
}

bool is_mac_alias(std::string_view word) {
    return valid_host_name(word) && ascii_lower(word).find("mac") != std::string::npos;
}

fs::path ssh_config_path() {
    const char* home = std::getenv("USERPROFILE");
    if (!home) home = std::getenv("HOME");
    const fs::path folder = home ? fs::path(home) : fs::path();
    return folder / ".ssh" / "config";
}

using Paired = std::vector<std::pair<std::string_view, std::string_view>>;

// The configuration as last read and the list last joined from it, so that
// the file is read once per change however often the Macs are asked for.
struct HostsCache {
    std::mutex lock;
    bool read = false;
    fs::path path;
    std::optional<FileIdentity> stamp;  // none: missing or unreadable
    std::vector<ConfigMac> configured;
    bool joined_fresh = false;
    Paired paired;
    std::vector<KnownMac> joined;
    std::unordered_map<std::string_view, std::size_t> by_host;  // the first entry of each host
};

HostsCache& hosts_cache() {
    static HostsCache cache;
    return cache;
}

std::atomic<bool> s_test_run = false;

// The file's descriptor and stamp; none when it is missing, no regular file or a link.
std::optional<std::pair<UniqueFd, FileIdentity>> open_ssh_config(const fs::path& path) {
    auto file = open_named_file(path);
    if (!file) return std::nullopt;
    struct stat info {};
    if (::fstat(file->get(), &info) != 0) return std::nullopt;
    return std::pair(std::move(*file), identity_of(info));
}

// Brings the cache up to the file and the paired Macs; called under its lock.
void refresh(HostsCache& cache, const fs::path& path, const Paired& paired) {
    auto opened = open_ssh_config(path);
    const std::optional<FileIdentity> stamp = opened ? std::optional(opened->second) : std::nullopt;
    if (!cache.read || cache.path != path || cache.stamp != stamp) {
        std::string text;
        if (opened)
            if (auto bytes = read_open_file(opened->first.get(), kMaxSshConfigBytes)) text = std::move(*bytes);
        cache.configured = macs_in_ssh_config(text);
        cache.read = true;
        cache.path = path;
        cache.stamp = stamp;
        cache.joined_fresh = false;
    }
    if (cache.joined_fresh && cache.paired == paired) return;
    cache.joined = join_macs(cache.configured, paired);
    cache.paired = paired;
    cache.by_host.clear();
    for (std::size_t i = 0; i < cache.joined.size(); ++i) cache.by_host.emplace(cache.joined[i].host, i);
    cache.joined_fresh = true;
}

}  // namespace

std::string mac_display_name(std::string_view alias) {
    const std::string key = keep_alnum(ascii_lower(alias));
    for (const auto& model : kModelNames)
        if (model.key == key) return std::string(model.name);
    std::string name(alias);
    for (char& c : name)
        if (c == '-' || c == '_' || c == '.') c = ' ';
    if (!name.empty() && name.front() >= 'a' && name.front() <= 'z') name.front() = static_cast<char>(name.front() - 'a' + 'A');
    return name;
}

std::vector<ConfigMac> macs_in_ssh_config(std::string_view text) {
    std::vector<ConfigMac> macs;
    std::unordered_set<std::string_view> ids;  // views into `text`
    // The Mac of the block that the last Host line opened, if it held one.
    constexpr std::size_t kNoMac = static_cast<std::size_t>(-1);
    std::size_t block = kNoMac;
    while (!text.empty()) {
        const auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        if (line.ends_with('\r')) line.remove_suffix(1);
        const auto parts = split_line(trim_unicode_whitespace(line));
        if (!parts) continue;
        const bool host_line = equals_ignore_ascii_case(parts->keyword, "host");
        // A line that is not UTF-8 is passed over; as a Host line it still
        // ends the block before it, so no later HostName lands there.
        if (!is_valid_utf8(line)) {
            if (host_line) block = kNoMac;
            continue;
        }
        if (host_line) {
            block = kNoMac;
            for (auto word : words_of(parts->value)) {
                if (!is_mac_alias(word) || !ids.insert(word).second) continue;
                macs.push_back(ConfigMac{std::string(word), mac_display_name(word), std::string(word)});
                block = macs.size() - 1;
                break;
            }
        } else if (equals_ignore_ascii_case(parts->keyword, "hostname") && block != kNoMac) {
            macs[block].address = std::string(parts->value);
        }
    }
    return macs;
}

std::vector<KnownMac> join_macs(const std::vector<ConfigMac>& configured,
                                const std::vector<std::pair<std::string_view, std::string_view>>& paired) {
    std::vector<KnownMac> macs;
    macs.reserve(configured.size());
    for (const auto& mac : configured) macs.push_back(KnownMac{intern_text(mac.id), intern_text(mac.name)});
    if (paired.empty()) return macs;

    // A paired Mac is the same machine as a configured one when its host is
    // that one's alias or address, its folded name is that one's folded
    // alias, or its folded name holds that one's folded name: looked up,
    // not compared with every configured Mac.
    std::unordered_set<std::string_view> addresses;
    std::vector<std::string> folded_names, folded_ids;
    for (const auto& mac : configured) {
        addresses.insert(mac.id);
        addresses.insert(mac.address);
        folded_names.push_back(fold(mac.name));
        folded_ids.push_back(fold(mac.id));
    }
    const std::unordered_set<std::string_view> names(folded_names.begin(), folded_names.end());
    const std::unordered_set<std::string_view> ids(folded_ids.begin(), folded_ids.end());
    std::set<std::size_t> lengths;
    for (const auto& name : folded_names) lengths.insert(name.size());
    auto holds_a_name = [&](std::string_view folded) {
        for (std::size_t length : lengths) {
            if (length > folded.size()) break;
            for (std::size_t at = 0; at + length <= folded.size(); ++at)
                if (names.contains(folded.substr(at, length))) return true;
        }
        return false;
    };

    std::set<std::pair<std::string_view, std::string_view>> added;
    for (const auto& [host, name] : paired) {
        if (addresses.contains(host)) continue;
        const std::string folded = fold(name);
        if (ids.contains(folded) || holds_a_name(folded)) continue;
        if (!added.emplace(host, name).second) continue;
        macs.push_back(KnownMac{intern_text(host), intern_text(name)});
    }
    return macs;
}

void set_macs_test_run(bool test_run) { s_test_run = test_run; }

std::vector<KnownMac> list_macs() {
    if (s_test_run) return {};
    const Paired paired = paired_macs();
    auto& cache = hosts_cache();
    std::lock_guard guard(cache.lock);
    refresh(cache, ssh_config_path(), paired);
    return cache.joined;
}

std::optional<KnownMac> find_listed_mac(std::string_view host) {
    if (s_test_run) return std::nullopt;
    const Paired paired = paired_macs();
    auto& cache = hosts_cache();
    std::lock_guard guard(cache.lock);
    refresh(cache, ssh_config_path(), paired);
    const auto found = cache.by_host.find(host);
    if (found == cache.by_host.end()) return std::nullopt;
    return cache.joined[found->second];
}

}  // namespace qv
