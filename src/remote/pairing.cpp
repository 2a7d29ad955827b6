#include "remote/pairing.h"

#include "remote/qr_code.h"
#include "util/random.h"
#include "util/test_limits.h"
#include "util/uuid.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace qv {

namespace {

using Clock = std::chrono::steady_clock;

bool is_open(const PairingSlot& slot, Clock::time_point now) {
    return slot.code && now < slot.code->deadline && slot.wrong < kWrongCodesAllowed;
}

// Equal length and every byte the same, found by OR-ing the XOR of every
// byte pair over the whole length.
bool same_code(std::string_view open, std::string_view given) {
    unsigned char difference = open.size() == given.size() ? 0 : 1;
    const std::size_t n = std::max(open.size(), given.size());
    for (std::size_t i = 0; i < n; ++i) {
        const auto a = i < open.size() ? static_cast<unsigned char>(open[i]) : 0;
        const auto b = i < given.size() ? static_cast<unsigned char>(given[i]) : 0;
        difference |= static_cast<unsigned char>(a ^ b);
    }
    return difference == 0;
}

bool dropped_control(UChar32 c) { return (c >= 0x00 && c <= 0x1F) || (c >= 0x7F && c <= 0x9F); }

}  // namespace

std::chrono::milliseconds pairing_code_life() {
    return shortened_in_tests("QUORVANE_PAIRING_CODE_MS", kPairingCodeLife);
}

std::chrono::milliseconds wrong_code_wait() { return shortened_in_tests("QUORVANE_WRONG_CODE_WAIT_MS", kWrongCodeWait); }

std::string pairing_digits(std::string_view sixteen_bytes) {
    // Long division by 1,000,000, byte by byte from the most significant one.
    std::uint64_t remainder = 0;
    for (char c : sixteen_bytes) remainder = (remainder * 256 + static_cast<unsigned char>(c)) % 1'000'000;
    std::string digits = std::to_string(remainder);
    return std::string(6 - digits.size(), '0') + digits;
}

std::string open_new_pairing_code(RemoteState& remote) {
    // A version-4 UUID's bytes: random, with its version and variant bits set.
    std::string bytes = random_bytes(16);
    bytes[6] = static_cast<char>((static_cast<unsigned char>(bytes[6]) & 0x0F) | 0x40);
    bytes[8] = static_cast<char>((static_cast<unsigned char>(bytes[8]) & 0x3F) | 0x80);
    std::string digits = pairing_digits(bytes);
    const auto deadline = Clock::now() + pairing_code_life();
    std::lock_guard lock(remote.pairing_lock);
    auto* slot = &remote.pairing;
    slot->code = PairingSlot::Code{.digits = digits, .deadline = deadline};
    slot->wrong = 0;
    return digits;
}

std::optional<std::string> open_pairing_digits(RemoteState& remote) {
    std::lock_guard lock(remote.pairing_lock);
    auto* slot = &remote.pairing;
    if (!is_open(*slot, Clock::now())) return std::nullopt;
    return slot->code->digits;
}

std::uint64_t pairing_seconds_left(RemoteState& remote) {
    const auto now = Clock::now();
    std::lock_guard lock(remote.pairing_lock);
    auto* slot = &remote.pairing;
    if (!slot->code || slot->code->deadline <= now) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(slot->code->deadline - now).count());
}

std::expected<json::value, std::string> pairing_code_record(RemoteState& remote, std::string_view digits,
                                                            const std::optional<PairingAddresses>& serving) {
    const std::uint64_t left = pairing_seconds_left(remote);
    std::string base;
    if (serving) base = serving->https ? *serving->https : serving->http;
    std::string url = base + "/pair#" + std::string(digits);
    auto modules = qr_encode(url);
    if (!modules) return std::unexpected(std::move(modules.error()));
    json::object record;
    record["digits"] = digits;
    record["left"] = left;
    record["url"] = url;
    record["qr"] = qr_svg(*modules);
    if (serving) record["addr"] = serving->addr;
    else record["addr"] = nullptr;
    return record;
}

CodeCheck check_pairing_code(RemoteState& remote, std::string_view digits) {
    const auto now = Clock::now();
    std::lock_guard lock(remote.pairing_lock);
    auto* slot = &remote.pairing;
    // A code voided by wrong tries is gone, as if never drawn.
    if (!slot->code || slot->wrong >= kWrongCodesAllowed) {
        slot->code.reset();
        return CodeCheck::NoCode;
    }
    if (now >= slot->code->deadline) {
        slot->code.reset();
        return CodeCheck::RanOut;
    }
    if (!same_code(slot->code->digits, digits)) {
        slot->wrong += 1;
        if (slot->wrong < kWrongCodesAllowed) return CodeCheck::Wrong;
        slot->code.reset();
        return CodeCheck::TooManyWrong;
    }
    slot->code.reset();
    return CodeCheck::Right;
}

std::string_view code_refusal(CodeCheck check) {
    switch (check) {
    case CodeCheck::NoCode:
        return "No pairing code is open. On that computer, open Devices in Quorvane and press Add a device.";
    case CodeCheck::RanOut: return "That code ran out. Make a new one on that computer.";
    case CodeCheck::Wrong: return "That code is wrong.";
    case CodeCheck::TooManyWrong:
        return "Too many wrong codes. That code no longer works. Make a new one on that computer.";
    case CodeCheck::Right: return "";
    }
    return "";
}

std::string clip_text_field(const json::value* value, std::size_t n) {
    if (!value || !value->is_string()) return {};
    const auto& text = value->get_string();
    const char* bytes = text.data();
    const auto size = static_cast<std::int32_t>(text.size());
    // Kept characters as (start, end) byte offsets.
    std::vector<std::pair<std::int32_t, std::int32_t>> kept;
    std::string clipped;
    std::int32_t at = 0;
    while (at < size && kept.size() < n) {
        const std::int32_t start = at;
        UChar32 c = 0;
        U8_NEXT(bytes, at, size, c);
        if (c < 0 || dropped_control(c)) continue;
        kept.emplace_back(start, at);
    }
    // Trim white space off both ends of what was kept.
    std::size_t first = 0, last = kept.size();
    auto is_space = [&](std::size_t i) {
        std::int32_t offset = kept[i].first;
        UChar32 c = 0;
        U8_NEXT(bytes, offset, size, c);
        return u_isUWhiteSpace(c) != 0;
    };
    while (first < last && is_space(first)) ++first;
    while (last > first && is_space(last - 1)) --last;
    for (std::size_t i = first; i < last; ++i)
        clipped.append(bytes + kept[i].first, static_cast<std::size_t>(kept[i].second - kept[i].first));
    return clipped;
}

std::string code_digits(const json::value* value) {
    if (!value || !value->is_string()) return {};
    std::string digits;
    for (char c : value->get_string())
        if (c >= '0' && c <= '9') digits.push_back(c);
    return digits;
}

std::string new_device_token() {
    std::string token;
    for (int i = 0; i < 2; ++i)
        for (char c : new_uuid())
            if (c != '-') token.push_back(c);
    return token;
}

}  // namespace qv
