// What the build fixes about updates: the program's own version and
// identifier, the address of the update version file and the public key that
// signs updates. An empty address means this build never looks for updates;
// an empty key means it never installs one.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qv {

[[nodiscard]] std::string_view program_version();
// The identifier an installed folder's app.json carries.
[[nodiscard]] std::string_view program_id();
// The HTTPS address of "/updates/latest.json", or none.
[[nodiscard]] std::optional<std::string> update_address();
// The base64 of the raw Ed25519 public key, or empty.
[[nodiscard]] std::string update_public_key();

}  // namespace qv
