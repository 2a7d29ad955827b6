#include "library/mac_hosts.h"

#include "core/user_files.h"
#include "sync/devices.h"
#include "util/intern_text.h"
#include "util/text.h"

#include <cstdlib>
#include <filesystem>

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

// Whether a paired (host, name) is this Mac of the configuration under another name.
bool same_machine(std::string_view host, std::string_view name, const ConfigMac& mac) {
    if (host == mac.id || host == mac.address) return true;
    const std::string paired = fold(name);
    return paired.find(fold(mac.name)) != std::string::npos || paired == fold(mac.id);
}

std::string ssh_config_text() {
    const char* home = std::getenv("USERPROFILE");
    if (!home) home = std::getenv("HOME");
    const fs::path folder = home ? fs::path(home) : fs::path();
    auto text = read_named_file(folder / ".ssh" / "config", kMaxSshConfigBytes);
    if (!text || !is_valid_utf8(*text)) return {};
    return std::move(*text);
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
        if (equals_ignore_ascii_case(parts->keyword, "host")) {
            block = kNoMac;
            for (auto word : words_of(parts->value)) {
                if (!is_mac_alias(word)) continue;
                if (std::any_of(macs.begin(), macs.end(), [&](const ConfigMac& m) { return m.id == word; })) continue;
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
    for (const auto& mac : configured) macs.push_back(KnownMac{intern_text(mac.id), intern_text(mac.name)});
    for (const auto& [host, name] : paired) {
        if (std::any_of(configured.begin(), configured.end(),
                        [&](const ConfigMac& mac) { return same_machine(host, name, mac); }))
            continue;
        if (std::any_of(macs.begin(), macs.end(), [&](const KnownMac& m) { return m.host == host && m.name == name; }))
            continue;
        macs.push_back(KnownMac{intern_text(host), intern_text(name)});
    }
    return macs;
}

std::vector<KnownMac> list_macs() {
    // A test run reaches no other computer.
    if (std::getenv("QUORVANE_HIDDEN")) return {};
    return join_macs(macs_in_ssh_config(ssh_config_text()), paired_macs());
}

}  // namespace qv
