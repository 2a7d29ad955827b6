// The two agents that speak JSON-RPC with us over their standard streams:
// the Codex app server and Google's agent tool `agy` over ACP. Their texts
// are the pick kinds "codex" and "gemini".
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace qv {

enum class RpcEngine : std::uint8_t { Codex, Gemini };

[[nodiscard]] constexpr std::string_view rpc_engine_text(RpcEngine engine) {
    return engine == RpcEngine::Codex ? "codex" : "gemini";
}

// The engine of a pick kind; none for the kinds that are not JSON-RPC agents.
[[nodiscard]] constexpr std::optional<RpcEngine> rpc_engine_of(std::string_view kind) {
    if (kind == "codex") return RpcEngine::Codex;
    if (kind == "gemini") return RpcEngine::Gemini;
    return std::nullopt;
}

}  // namespace qv
