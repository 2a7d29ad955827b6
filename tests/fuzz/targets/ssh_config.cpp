// The reader of the user's ssh configuration and the joining of the paired
// Macs: whatever the text, every Mac is a valid host name holding "mac" and
// named for its alias, no alias comes twice, line ends and indentation do
// not change the list, and the paired Macs follow the configured ones in
// their own order without repeating an entry or an alias.
#include "fuzz/fuzz_target.h"
#include "library/mac_hosts.h"
#include "sync/devices.h"
#include "util/text.h"

#include <set>
#include <string>
#include <utility>
#include <vector>

using namespace qv;

namespace {

using Paired = std::vector<std::pair<std::string_view, std::string_view>>;

// Lines of "host<TAB>name".
Paired paired_of(std::string_view text) {
    Paired paired;
    while (!text.empty()) {
        const auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        const auto tab = line.find('\t');
        if (tab != std::string_view::npos) paired.emplace_back(line.substr(0, tab), line.substr(tab + 1));
    }
    return paired;
}

std::string each_line(std::string_view text, std::string_view before, std::string_view after) {
    std::string out(before);
    for (char c : text) {
        if (c == '\n') out.append(after).append("\n").append(before);
        else out.push_back(c);
    }
    return out;
}

bool same(const std::vector<ConfigMac>& a, const std::vector<ConfigMac>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (a[i].id != b[i].id || a[i].name != b[i].name || a[i].address != b[i].address) return false;
    return true;
}

}  // namespace

QV_FUZZ_TARGET(ssh_config) {
    fuzz::Bytes input(bytes);
    const Paired paired = paired_of(input.piece(200));
    const std::string_view text = input.rest();

    const auto macs = macs_in_ssh_config(text);
    std::set<std::string> ids;
    for (const auto& mac : macs) {
        fuzz::require(valid_host_name(mac.id), "an alias that is no valid host name");
        fuzz::require(ascii_lower(mac.id).find("mac") != std::string::npos, "an alias without mac");
        fuzz::require(ids.insert(mac.id).second, "an alias twice");
        fuzz::require(mac.name == mac_display_name(mac.id) && !mac.name.empty(), "a name not made from its alias");
    }
    fuzz::require(same(macs, macs_in_ssh_config(each_line(text, " \t", ""))), "indentation changed the list");
    if (text.find('\r') == std::string_view::npos)
        fuzz::require(same(macs, macs_in_ssh_config(each_line(text, "", "\r"))), "CRLF line ends changed the list");

    const auto joined = join_macs(macs, paired);
    fuzz::require(joined.size() >= macs.size(), "a configured Mac went missing");
    for (std::size_t i = 0; i < macs.size(); ++i)
        fuzz::require(joined[i].host == macs[i].id && joined[i].name == macs[i].name, "configured Macs out of order");
    std::set<std::pair<std::string_view, std::string_view>> entries;
    std::size_t next_paired = 0;
    for (std::size_t i = 0; i < joined.size(); ++i) {
        fuzz::require(entries.insert({joined[i].host, joined[i].name}).second, "an entry twice");
        if (i < macs.size()) continue;
        fuzz::require(!ids.contains(std::string(joined[i].host)), "a paired Mac under a configured alias");
        while (next_paired < paired.size() && !(paired[next_paired].first == joined[i].host &&
                                                paired[next_paired].second == joined[i].name))
            ++next_paired;
        fuzz::require(next_paired < paired.size(), "a paired Mac out of order or made up");
        ++next_paired;
    }
}
