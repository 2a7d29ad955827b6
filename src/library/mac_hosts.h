// Which of the user's other computers are Macs: the Mac-named Host entries
// of the user's ssh configuration, then the paired computers that are Macs
// and not one of those under another name.
#pragma once

#include "library/mac_library.h"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qv {

// A Mac of the ssh configuration while it is read: `address` is the Host
// alias or the value of a later HostName line of its block, used only to
// know a paired Mac as the same machine; ssh is always given the alias.
struct ConfigMac {
    std::string id;
    std::string name;
    std::string address;
};

// The Macs of an ssh configuration's text, in file order. Of each Host line
// only the first word that holds "mac" (any case), is a valid host name and
// is not already a Mac counts.
[[nodiscard]] std::vector<ConfigMac> macs_in_ssh_config(std::string_view text);

// The name shown for an alias: a known Mac model's name, else the alias
// with "-", "_" and "." made spaces and its first letter upper-cased.
[[nodiscard]] std::string mac_display_name(std::string_view alias);

// The configuration's Macs, then each paired (host, name) that is not the
// same machine as one of them and not already listed with that name.
[[nodiscard]] std::vector<KnownMac> join_macs(const std::vector<ConfigMac>& configured,
                                              const std::vector<std::pair<std::string_view, std::string_view>>& paired);

}  // namespace qv
