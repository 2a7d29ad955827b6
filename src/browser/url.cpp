/*
 * Turns the text of an address, alone or relative to a base, into scheme, credentials, host, port,
 * path, query and fragment, and writes these back as text. parse_url cleans the text and walks it
 * byte by byte through a state machine; on the way parse_host picks the IPv6, opaque or domain
 * route, and a domain whose last label is numeric has to end as IPv4. Escaping and host rewriting
 * happen during the parse, so href merely joins stored parts. A failed parse yields an empty
 * optional and no partial result.
 */
#include "browser/url.h"

#include "util/percent.h"
#include "util/text.h"

#include <unicode/uidna.h>

#include <array>
#include <cstdint>

namespace qv {

namespace {

// Lies outside the byte range 0 to 255, so the end of the input cannot be mistaken for a NUL byte
// in it.
constexpr int kEof = -1;

// These tests take an int so that kEof can be passed too; it falls in none of the ranges.
// Comparing ranges by hand keeps the answers independent of the C locale.
bool is_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(int c) { return c >= '0' && c <= '9'; }
bool is_hex(int c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Call it after is_hex. The `| 0x20` folds capitals, so 'F' becomes 'f' and gives 5 + 10 = 15.
int hex_value(int c) { return is_digit(c) ? c - '0' : (c | 0x20) - 'a' + 10; }
char lower(int c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); }

// The percent-encode sets of the standard, from the smallest up.
enum class EncodeSet { C0, Fragment, Query, SpecialQuery, Path, Userinfo };

// Bytes outside printable ASCII are in each set, so both UTF-8 bytes of an accented letter get
// escaped. The percent sign is in none, so escapes already in the text pass through and are not
// escaped twice.
bool in_set(unsigned char c, EncodeSet set) {
    if (c < 0x20 || c > 0x7E) return true;
    switch (set) {
    case EncodeSet::C0:
        return false;
    case EncodeSet::Fragment:
        return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case EncodeSet::Query:
        return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
    // The apostrophe is the one difference from Query: special schemes escape it, others keep it
    // as typed.
    case EncodeSet::SpecialQuery:
        return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '\'';
    case EncodeSet::Path:
        return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '?' || c == '`' || c == '{' ||
               c == '}' || c == '^';
    // Escaping ':', '@' and '/' keeps a credential from being read as a delimiter when the text of
    // href is parsed again. The range '[' to '^' also covers the backslash and ']'.
    case EncodeSet::Userinfo:
        return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '?' || c == '`' || c == '{' ||
               c == '}' || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' || (c >= '[' && c <= '^') ||
               c == '|';
    }
    return false;
}

void encode_into(std::string& out, unsigned char c, EncodeSet set) {
    if (in_set(c, set)) append_percent_encoded(out, c);
    else out.push_back(static_cast<char>(c));
}

std::string encode(std::string_view text, EncodeSet set) {
    return percent_encode(text, [set](unsigned char c) { return !in_set(c, set); });
}

// Leaves '%' out because opaque hosts are checked with their escapes still in place.
bool forbidden_host(unsigned char c) {
    switch (c) {
    case 0: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':': case '<': case '>': case '?':
    case '@': case '[': case '\\': case ']': case '^': case '|':
        return true;
    default:
        return false;
    }
}

// A domain is checked after decoding, so a '%' found here is a leftover: "%2541" decodes to "%41"
// and is refused instead of being decoded a second time.
bool forbidden_domain(unsigned char c) { return forbidden_host(c) || c <= 0x1F || c == '%' || c == 0x7F; }

// ---- Hosts -----------------------------------------------------------------

// One state machine over the input, kept whole on purpose: the pieces, the
// compressed run and an embedded IPv4 part all move one shared cursor, and
// split apart they would hand it around and be harder to check step by step
// against the standard's algorithm.
std::optional<std::string> parse_ipv6(std::string_view input) {
    // The pieces must start as zero, since those covered by "::" are not written. `compress` holds
    // the index just after the one zero piece that "::" itself counts for.
    std::array<std::uint16_t, 8> address{};
    int piece = 0;
    std::optional<int> compress;
    std::size_t p = 0;
    auto at = [&](std::size_t i) -> int { return i < input.size() ? static_cast<unsigned char>(input[i]) : kEof; };
    // A leading colon is valid only as the first half of "::".
    if (at(p) == ':') {
        if (at(p + 1) != ':') return std::nullopt;
        p += 2;
        compress = ++piece;
    }
    while (at(p) != kEof) {
        // Checked before each store, which keeps `piece` a valid index into the eight entries.
        if (piece == 8) return std::nullopt;
        if (at(p) == ':') {
            // The single colon after a piece is consumed together with that piece, so a colon met
            // here completes a "::". A second one is refused because the lengths of the two runs
            // could not be told apart.
            if (compress) return std::nullopt;
            ++p;
            compress = ++piece;
            continue;
        }
        int value = 0, length = 0;
        // Four digits at most keep the value within 16 bits; a fifth digit is then neither a colon
        // nor the end and fails below.
        while (length < 4 && is_hex(at(p))) {
            value = value * 16 + hex_value(at(p));
            ++p;
            ++length;
        }
        if (at(p) == '.') {
            if (length == 0) return std::nullopt;
            p -= static_cast<std::size_t>(length);
            // The tail fills two pieces, so it can start at index 6 at the latest.
            if (piece > 6) return std::nullopt;
            int numbers_seen = 0;
            while (at(p) != kEof) {
                int ipv4_piece = -1;
                if (numbers_seen > 0) {
                    if (at(p) == '.' && numbers_seen < 4) ++p;
                    else return std::nullopt;
                }
                if (!is_digit(at(p))) return std::nullopt;
                while (is_digit(at(p))) {
                    int number = at(p) - '0';
                    // -1 means no digit yet. A value of 0 followed by another digit is a leading
                    // zero, so "01" is refused.
                    if (ipv4_piece == -1) ipv4_piece = number;
                    else if (ipv4_piece == 0) return std::nullopt;
                    else ipv4_piece = ipv4_piece * 10 + number;
                    if (ipv4_piece > 255) return std::nullopt;
                    ++p;
                }
                // Two decimal numbers share one piece: 192 and 168 give 192 * 256 + 168 = 49320,
                // which is c0a8 in hex.
                address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + ipv4_piece);
                ++numbers_seen;
                if (numbers_seen == 2 || numbers_seen == 4) ++piece;
            }
            if (numbers_seen != 4) return std::nullopt;
            // Leaves the loop past the ordinary store below; the four numbers have already moved
            // `piece` on by two.
            break;
        }
        if (at(p) == ':') {
            ++p;
            // A lone colon at the end is refused, while "1::" passes because another colon follows
            // the first.
            if (at(p) == kEof) return std::nullopt;
        } else if (at(p) != kEof) {
            return std::nullopt;
        }
        address[piece++] = static_cast<std::uint16_t>(value);
    }
    if (compress) {
        // Moves the pieces written after "::" to the end, last one first, leaving the zeros in the
        // gap. For "1::2" the array starts 1, 0, 2 with piece 3 and compress 2, so there is one
        // swap: entry 2 trades places with entry 7.
        int swaps = piece - *compress;
        piece = 7;
        while (piece != 0 && swaps > 0) {
            std::swap(address[piece], address[*compress + swaps - 1]);
            --piece;
            --swaps;
        }
    } else if (piece != 8) {
        // Without "::" to fill the gap, exactly eight pieces must have been given.
        return std::nullopt;
    }
    // The first longest run of two or more zero pieces is written "::".
    int best = -1, best_length = 1;
    for (int i = 0; i < 8;) {
        if (address[i] != 0) {
            ++i;
            continue;
        }
        int j = i;
        while (j < 8 && address[j] == 0) ++j;
        // The strict comparison gives a tie to the earlier run, and starting from length 1 keeps a
        // lone zero written as "0".
        if (j - i > best_length) {
            best = i;
            best_length = j - i;
        }
        i = j;
    }
    std::string out = "[";
    bool ignore0 = false;
    static constexpr char kHex[] = "0123456789abcdef";
    for (int i = 0; i < 8; ++i) {
        if (ignore0 && address[i] == 0) continue;
        ignore0 = false;
        if (best == i) {
            // The piece before the run has already written its own colon, so one more completes
            // "::"; at index 0 nothing came before and both are needed.
            out += i == 0 ? "::" : ":";
            ignore0 = true;
            continue;
        }
        std::string hex;
        std::uint16_t v = address[i];
        // Runs at least once, so a zero piece gives "0"; other pieces lose their leading zeros.
        do {
            hex.insert(hex.begin(), kHex[v & 15]);
            v >>= 4;
        } while (v);
        out += hex;
        if (i != 7) out += ':';
    }
    out += ']';
    return out;
}

// One part of a dotted IPv4 address in decimal, octal ("0" first) or hex ("0x").
std::optional<std::uint64_t> parse_ipv4_number(std::string_view text) {
    // An empty part is a failure, unlike a bare "0x" further down.
    if (text.empty()) return std::nullopt;
    int radix = 10;
    if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        radix = 16;
        text.remove_prefix(2);
    } else if (text.size() >= 2 && text[0] == '0') {
        radix = 8;
        text.remove_prefix(1);
    }
    // Only a bare "0x" or "0X" can be empty by now, and it counts as zero.
    if (text.empty()) return 0;
    std::uint64_t value = 0;
    for (char c : text) {
        int digit;
        if (radix == 16 && is_hex(c)) digit = hex_value(c);
        else if (is_digit(c) && c - '0' < radix) digit = c - '0';
        else return std::nullopt;
        value = value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(digit);
        // Larger values fail anyway; stop before they overflow.
        if (value > (std::uint64_t(1) << 40)) value = std::uint64_t(1) << 40;
    }
    return value;
}

// The result has at least one part, even for empty text, so callers may use back(). Empty labels
// are kept: "a..b" gives three parts. The views point into `text`, which must outlive them.
std::vector<std::string_view> split_dots(std::string_view text) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        auto dot = text.find('.', start);
        parts.push_back(text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return parts;
}

bool ends_in_a_number(std::string_view domain) {
    auto parts = split_dots(domain);
    if (parts.back().empty()) {
        if (parts.size() == 1) return false;
        parts.pop_back();
    }
    std::string_view last = parts.back();
    if (!last.empty()) {
        bool digits = true;
        for (char c : last) digits = digits && is_digit(c);
        if (digits) return true;
    }
    // Catches hex endings such as "0x1f", which are not all digits.
    return parse_ipv4_number(last).has_value();
}

// Failure, or the dotted-decimal form.
std::optional<std::string> parse_ipv4(std::string_view domain) {
    auto parts = split_dots(domain);
    if (parts.back().empty() && parts.size() > 1) parts.pop_back();
    if (parts.size() > 4) return std::nullopt;
    std::vector<std::uint64_t> numbers;
    for (auto part : parts) {
        auto number = parse_ipv4_number(part);
        if (!number) return std::nullopt;
        numbers.push_back(*number);
    }
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
        if (numbers[i] > 255) return std::nullopt;
    // The last part fills the bytes the others leave free. "127.1" has two parts, so its last may
    // be anything below 2^24, and 127 << 24 plus 1 comes out as 127.0.0.1. A single part may use
    // all 32 bits.
    const std::uint64_t limit = std::uint64_t(1) << (8 * (5 - numbers.size()));
    if (numbers.back() >= limit) return std::nullopt;
    std::uint64_t ipv4 = numbers.back();
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) ipv4 += numbers[i] << (8 * (3 - i));
    std::string out;
    for (int shift = 24; shift >= 0; shift -= 8) {
        out += std::to_string((ipv4 >> shift) & 0xFF);
        if (shift) out += '.';
    }
    return out;
}

// The UTS 46 processing the standard asks for: no STD3 rules, no hyphen
// checks, no DNS length checks, nontransitional, with the bidi and joiner checks.
std::optional<std::string> domain_to_ascii(const std::string& domain) {
    // An ASCII name without an "xn--" label needs nothing but lower case, so it skips ICU and
    // works even if ICU cannot be opened. Punycode labels go the long way, as their content has to
    // be checked.
    bool plain = true;
    for (unsigned char c : domain) plain = plain && c < 0x80;
    if (plain) {
        bool punycode = false;
        for (auto label : split_dots(domain))
            punycode = punycode || (label.size() >= 4 && equals_ignore_ascii_case(label.substr(0, 4), "xn--"));
        if (!punycode) return ascii_lower(domain);
    }
    // Opened on first use and kept for the life of the process; C++ runs this initializer once
    // even with concurrent callers. A failed open is remembered, so later names that need ICU fail
    // as well.
    static const UIDNA* s_idna = [] {
        UErrorCode status = U_ZERO_ERROR;
        const UIDNA* made = uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII |
                                                UIDNA_NONTRANSITIONAL_TO_UNICODE,
                                            &status);
        return U_FAILURE(status) ? nullptr : made;
    }();
    if (!s_idna) return std::nullopt;
    std::string out(domain.size() * 4 + 64, '\0');
    // The second pass serves a buffer that was too small: ICU then reports the length it needs. A
    // second overflow ends in failure below the loop.
    for (int attempt = 0; attempt < 2; ++attempt) {
        UErrorCode status = U_ZERO_ERROR;
        UIDNAInfo info = UIDNA_INFO_INITIALIZER;
        const int32_t length = uidna_nameToASCII_UTF8(s_idna, domain.data(), static_cast<int32_t>(domain.size()),
                                                      out.data(), static_cast<int32_t>(out.size()), &info, &status);
        if (status == U_BUFFER_OVERFLOW_ERROR) {
            out.assign(static_cast<std::size_t>(length) + 1, '\0');
            continue;
        }
        if (U_FAILURE(status)) return std::nullopt;
        // These findings are tolerated; any other error bit refuses the name.
        constexpr uint32_t kIgnored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                      UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                      UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
        if (info.errors & ~kIgnored) return std::nullopt;
        out.resize(static_cast<std::size_t>(length));
        // A name can map to nothing, for example one made up of soft hyphens.
        if (out.empty()) return std::nullopt;
        return out;
    }
    return std::nullopt;
}

std::optional<std::string> parse_host(std::string_view input, bool opaque) {
    if (!input.empty() && input.front() == '[') {
        if (input.back() != ']') return std::nullopt;
        // A lone "[" has failed the test above, so there are at least two characters and the
        // subtraction cannot wrap.
        return parse_ipv6(input.substr(1, input.size() - 2));
    }
    if (opaque) {
        for (unsigned char c : input)
            if (forbidden_host(c)) return std::nullopt;
        return encode(input, EncodeSet::C0);
    }
    // Decoding comes first so that the later checks see the real characters: "ex%61mple.com"
    // becomes "example.com".
    std::string domain = lossy_utf8(percent_decode(input));
    auto ascii = domain_to_ascii(domain);
    if (!ascii) return std::nullopt;
    // The check must follow the conversion, which can itself produce ASCII delimiters: a fullwidth
    // slash maps to '/'.
    for (unsigned char c : *ascii)
        if (forbidden_domain(c)) return std::nullopt;
    // There is no way back to a name from here: a numeric ending that is not a valid IPv4 address
    // fails the whole host.
    if (ends_in_a_number(*ascii)) return parse_ipv4(*ascii);
    return ascii;
}

// ---- Paths -----------------------------------------------------------------

bool is_special_scheme(std::string_view scheme) {
    return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
           scheme == "file";
}

// Path text keeps its escapes, so a dot written as "%2e" has to be recognised in that spelling
// too.
bool single_dot(std::string_view s) { return s == "." || equals_ignore_ascii_case(s, "%2e"); }

bool double_dot(std::string_view s) {
    return s == ".." || equals_ignore_ascii_case(s, ".%2e") || equals_ignore_ascii_case(s, "%2e.") ||
           equals_ignore_ascii_case(s, "%2e%2e");
}

bool drive_letter(std::string_view s) { return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || s[1] == '|'); }
bool normalized_drive_letter(std::string_view s) { return drive_letter(s) && s[1] == ':'; }

// The letter must fill its whole segment: "C:/x" and "C:" count, "C:x" does not.
bool starts_with_drive_letter(std::string_view s) {
    if (s.size() < 2 || !drive_letter(s.substr(0, 2))) return false;
    return s.size() == 2 || s[2] == '/' || s[2] == '\\' || s[2] == '?' || s[2] == '#';
}

void shorten_path(Url& url) {
    if (url.scheme == "file" && url.path.size() == 1 && normalized_drive_letter(url.path[0])) return;
    if (!url.path.empty()) url.path.pop_back();
}

// Controls and spaces go from both ends, but tabs and line breaks go from the middle as well, so a
// scheme broken over two lines is still recognised. The parser's positions refer to this result,
// not to the raw text.
std::string clean_input(std::string_view raw) {
    std::string text = lossy_utf8(raw);
    std::size_t start = 0, end = text.size();
    while (start < end && static_cast<unsigned char>(text[start]) <= 0x20) ++start;
    while (end > start && static_cast<unsigned char>(text[end - 1]) <= 0x20) --end;
    std::string out;
    for (std::size_t i = start; i < end; ++i)
        if (text[i] != '\t' && text[i] != '\n' && text[i] != '\r') out.push_back(text[i]);
    return out;
}

// What the parser expects at the cursor. Relative and RelativeSlash use the base without testing
// it, so they may be entered only after a check that there is one.
enum class State {
    SchemeStart, Scheme, NoScheme, SpecialRelativeOrAuthority, PathOrAuthority, Relative, RelativeSlash,
    SpecialAuthoritySlashes, SpecialAuthorityIgnoreSlashes, Authority, Host, Port, File, FileSlash, FileHost,
    PathStart, Path, OpaquePath, Query, Fragment,
};

}  // namespace

// Shared by the parser, which drops a port equal to the default, and by port_or_default, which
// fills it in again. A scheme not listed, "file" among them, has none.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    if (scheme == "ftp") return 21;
    return std::nullopt;
}

bool Url::special() const { return is_special_scheme(scheme); }

// An opaque path is one string without a slash of its own. Otherwise a slash goes before each
// segment, so the segments "a" and "" give "/a/" and an empty list gives empty text.
std::string Url::pathname() const {
    if (opaque_path) return path.empty() ? std::string() : path[0];
    std::string out;
    for (const auto& segment : path) out += "/" + segment;
    return out;
}

// Drops the brackets of an IPv6 host. A missing host and an empty one look the same here; test
// `host` to tell them apart.
std::string Url::hostname() const {
    if (!host) return {};
    if (host->size() >= 2 && host->front() == '[') return host->substr(1, host->size() - 2);
    return *host;
}

std::optional<std::uint16_t> Url::port_or_default() const { return port ? port : default_port(scheme); }

std::string Url::href() const {
    std::string out = scheme + ":";
    if (host) {
        out += "//";
        if (!username.empty() || !password.empty()) {
            out += username;
            if (!password.empty()) out += ":" + password;
            out += "@";
        }
        out += *host;
        if (port) out += ":" + std::to_string(*port);
    } else if (!opaque_path && path.size() > 1 && path[0].empty()) {
        // With no host, the segments "" and "x" would print as "//x" and be read back as host x.
        // The "/." in front keeps them a path.
        out += "/.";
    }
    out += pathname();
    // A query that is present but empty still prints its "?", so "a?" and "a" stay different; the
    // fragment works the same way.
    if (query) out += "?" + *query;
    if (fragment) out += "#" + *fragment;
    return out;
}

// The URL standard's parser as one state machine, kept whole on purpose:
// every state may hand the same character to another state, go back a step
// or start over with the buffer, so the states share the cursor, the buffer
// and the flags. Split into functions, each would take and give back all of
// them, and the order of the states could no longer be read beside the
// standard's own.
std::optional<Url> parse_url(std::string_view raw, const Url* base) {
    const std::string input = clean_input(raw);
    // Signed, because the cursor steps back and can stand at -1 between two turns.
    const auto n = static_cast<std::ptrdiff_t>(input.size());
    Url url;
    State state = State::SchemeStart;
    std::string buffer;
    bool at_sign_seen = false, inside_brackets = false, password_token_seen = false;
    std::ptrdiff_t pointer = 0;
    auto at = [&](std::ptrdiff_t i) -> int {
        return i >= 0 && i < n ? static_cast<unsigned char>(input[static_cast<std::size_t>(i)]) : kEof;
    };
    auto remaining_starts = [&](char c) { return at(pointer + 1) == c; };

    // Each turn looks at one character and then moves on, so a state that does --pointer hands the
    // same character to the next state. The end of the input gets a turn as well, which lets the
    // current state finish its part.
    for (;;) {
        const int c = at(pointer);
        switch (state) {
        case State::SchemeStart:
            if (is_alpha(c)) {
                buffer.push_back(lower(c));
                state = State::Scheme;
            } else {
                state = State::NoScheme;
                --pointer;
            }
            break;
        case State::Scheme:
            if (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.') {
                buffer.push_back(lower(c));
            } else if (c == ':') {
                url.scheme = std::move(buffer);
                buffer.clear();
                if (url.scheme == "file") {
                    state = State::File;
                } else if (url.special() && base && base->scheme == url.scheme) {
                    state = State::SpecialRelativeOrAuthority;
                } else if (url.special()) {
                    state = State::SpecialAuthoritySlashes;
                } else if (remaining_starts('/')) {
                    state = State::PathOrAuthority;
                    ++pointer;
                } else {
                    url.opaque_path = true;
                    // The OpaquePath state appends to path[0], so that entry must exist first.
                    url.path = {std::string()};
                    state = State::OpaquePath;
                }
            } else {
                buffer.clear();
                state = State::NoScheme;
                // No scheme after all, as in "docs/a.html": read the text again as a relative
                // reference. The step at the end of the turn makes this 0.
                pointer = -1;
            }
            break;
        case State::NoScheme:
            // A base such as "mailto:x" has no path to resolve against, so just a fragment may be
            // applied to it.
            if (!base || (base->opaque_path && c != '#')) return std::nullopt;
            if (base->opaque_path && c == '#') {
                url.scheme = base->scheme;
                url.opaque_path = true;
                url.path = base->path;
                url.query = base->query;
                url.fragment = std::string();
                state = State::Fragment;
            } else if (base->scheme != "file") {
                state = State::Relative;
                --pointer;
            } else {
                state = State::File;
                --pointer;
            }
            break;
        case State::SpecialRelativeOrAuthority:
            if (c == '/' && remaining_starts('/')) {
                state = State::SpecialAuthorityIgnoreSlashes;
                ++pointer;
            } else {
                state = State::Relative;
                --pointer;
            }
            break;
        case State::PathOrAuthority:
            if (c == '/') {
                state = State::Authority;
            } else {
                state = State::Path;
                --pointer;
            }
            break;
        case State::Relative:
            // Takes over the base up to the part that the reference replaces. "?q" keeps the path,
            // "#f" keeps the query too, and "c" against "/a/b" drops the "b" to give "/a/c". An
            // empty reference keeps path and query but not the base's fragment.
            url.scheme = base->scheme;
            if (c == '/' || (url.special() && c == '\\')) {
                state = State::RelativeSlash;
            } else {
                url.username = base->username;
                url.password = base->password;
                url.host = base->host;
                url.port = base->port;
                url.path = base->path;
                url.query = base->query;
                if (c == '?') {
                    url.query = std::string();
                    state = State::Query;
                } else if (c == '#') {
                    url.fragment = std::string();
                    state = State::Fragment;
                } else if (c != kEof) {
                    url.query.reset();
                    shorten_path(url);
                    state = State::Path;
                    --pointer;
                }
            }
            break;
        case State::RelativeSlash:
            // "//host" brings its own authority; "/x" keeps the base's credentials, host and port
            // and starts an empty path.
            if (url.special() && (c == '/' || c == '\\')) {
                state = State::SpecialAuthorityIgnoreSlashes;
            } else if (c == '/') {
                state = State::Authority;
            } else {
                url.username = base->username;
                url.password = base->password;
                url.host = base->host;
                url.port = base->port;
                state = State::Path;
                --pointer;
            }
            break;
        case State::SpecialAuthoritySlashes:
            state = State::SpecialAuthorityIgnoreSlashes;
            if (c == '/' && remaining_starts('/')) ++pointer;
            else --pointer;
            break;
        case State::SpecialAuthorityIgnoreSlashes:
            if (c != '/' && c != '\\') {
                state = State::Authority;
                --pointer;
            }
            break;
        case State::Authority:
            if (c == '@') {
                // A further '@' shows that the one before belonged to the credentials: "a@b@host"
                // gives the user name "a%40b". The Userinfo set leaves '%' alone, so this escape
                // survives the loop below.
                if (at_sign_seen) buffer.insert(0, "%40");
                at_sign_seen = true;
                for (unsigned char b : buffer) {
                    // The first colon divides name from password; later ones go escaped into the
                    // password.
                    if (b == ':' && !password_token_seen) {
                        password_token_seen = true;
                        continue;
                    }
                    encode_into(password_token_seen ? url.password : url.username, b, EncodeSet::Userinfo);
                }
                buffer.clear();
            } else if (c == kEof || c == '/' || c == '?' || c == '#' || (url.special() && c == '\\')) {
                if (at_sign_seen && buffer.empty()) return std::nullopt;
                // The buffer holds the raw text since the last '@', which was the host all along.
                // Go back to its start to read it again; the extra 1 offsets the step at the end
                // of the turn.
                pointer -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
                buffer.clear();
                state = State::Host;
            } else {
                buffer.push_back(static_cast<char>(c));
            }
            break;
        case State::Host:
            // Colons between brackets belong to an IPv6 address and do not start a port.
            if (c == ':' && !inside_brackets) {
                if (buffer.empty()) return std::nullopt;
                auto host = parse_host(buffer, !url.special());
                if (!host) return std::nullopt;
                url.host = std::move(*host);
                buffer.clear();
                state = State::Port;
            } else if (c == kEof || c == '/' || c == '?' || c == '#' || (url.special() && c == '\\')) {
                --pointer;
                if (url.special() && buffer.empty()) return std::nullopt;
                auto host = parse_host(buffer, !url.special());
                if (!host) return std::nullopt;
                url.host = std::move(*host);
                buffer.clear();
                state = State::PathStart;
            } else {
                if (c == '[') inside_brackets = true;
                if (c == ']') inside_brackets = false;
                buffer.push_back(static_cast<char>(c));
            }
            break;
        case State::Port:
            if (is_digit(c)) {
                buffer.push_back(static_cast<char>(c));
            } else if (c == kEof || c == '/' || c == '?' || c == '#' || (url.special() && c == '\\')) {
                if (!buffer.empty()) {
                    std::uint32_t port = 0;
                    for (char d : buffer) {
                        port = port * 10 + static_cast<std::uint32_t>(d - '0');
                        // Tested after each digit, so a long run of digits fails before it can
                        // overflow.
                        if (port > 65535) return std::nullopt;
                    }
                    if (default_port(url.scheme) == port) url.port.reset();
                    else url.port = static_cast<std::uint16_t>(port);
                    buffer.clear();
                }
                state = State::PathStart;
                --pointer;
            } else {
                return std::nullopt;
            }
            break;
        case State::File:
            url.scheme = "file";
            // Empty rather than missing, so href still writes the "//" of a file address.
            url.host = std::string();
            if (c == '/' || c == '\\') {
                state = State::FileSlash;
            } else if (base && base->scheme == "file") {
                url.host = base->host;
                url.path = base->path;
                url.query = base->query;
                if (c == '?') {
                    url.query = std::string();
                    state = State::Query;
                } else if (c == '#') {
                    url.fragment = std::string();
                    state = State::Fragment;
                } else if (c != kEof) {
                    url.query.reset();
                    // A drive letter in the reference replaces the whole base path; anything else
                    // replaces its last segment.
                    if (!starts_with_drive_letter(std::string_view(input).substr(static_cast<std::size_t>(pointer))))
                        shorten_path(url);
                    else url.path.clear();
                    state = State::Path;
                    --pointer;
                }
            } else {
                state = State::Path;
                --pointer;
            }
            break;
        case State::FileSlash:
            if (c == '/' || c == '\\') {
                state = State::FileHost;
            } else {
                if (base && base->scheme == "file") {
                    url.host = base->host;
                    if (!starts_with_drive_letter(std::string_view(input).substr(static_cast<std::size_t>(pointer))) &&
                        !base->path.empty() && normalized_drive_letter(base->path[0]))
                        url.path.push_back(base->path[0]);
                }
                state = State::Path;
                --pointer;
            }
            break;
        case State::FileHost:
            if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
                --pointer;
                if (drive_letter(buffer)) {
                    state = State::Path;
                } else if (buffer.empty()) {
                    url.host = std::string();
                    state = State::PathStart;
                } else {
                    auto host = parse_host(buffer, false);
                    if (!host) return std::nullopt;
                    if (*host == "localhost") host->clear();
                    url.host = std::move(*host);
                    buffer.clear();
                    state = State::PathStart;
                }
            } else {
                buffer.push_back(static_cast<char>(c));
            }
            break;
        case State::PathStart:
            if (url.special()) {
                state = State::Path;
                if (c != '/' && c != '\\') --pointer;
            } else if (c == '?') {
                url.query = std::string();
                state = State::Query;
            } else if (c == '#') {
                url.fragment = std::string();
                state = State::Fragment;
            } else if (c != kEof) {
                state = State::Path;
                if (c != '/') --pointer;
            }
            break;
        case State::Path:
            if (c == kEof || c == '/' || (url.special() && c == '\\') || c == '?' || c == '#') {
                const bool slash = c == '/' || (url.special() && c == '\\');
                if (double_dot(buffer)) {
                    shorten_path(url);
                    // A final ".." leaves an empty segment for the closing slash: "/a/b/.." gives
                    // "/a/". When a slash follows, the next segment provides it.
                    if (!slash) url.path.emplace_back();
                } else if (single_dot(buffer) && !slash) {
                    url.path.emplace_back();
                } else if (!single_dot(buffer)) {
                    // Rewrites "C|" as "C:", the form that shorten_path looks for when it protects
                    // the drive.
                    if (url.scheme == "file" && url.path.empty() && drive_letter(buffer)) buffer[1] = ':';
                    url.path.push_back(buffer);
                }
                buffer.clear();
                if (c == '?') {
                    url.query = std::string();
                    state = State::Query;
                }
                if (c == '#') {
                    url.fragment = std::string();
                    state = State::Fragment;
                }
            } else {
                // Escaping as the bytes arrive does not disturb the dot tests above, since '.' and
                // '%' pass unchanged.
                encode_into(buffer, static_cast<unsigned char>(c), EncodeSet::Path);
            }
            break;
        case State::OpaquePath:
            if (c == '?') {
                url.query = std::string();
                state = State::Query;
            } else if (c == '#') {
                url.fragment = std::string();
                state = State::Fragment;
            } else if (c != kEof) {
                encode_into(url.path[0], static_cast<unsigned char>(c), EncodeSet::C0);
            }
            break;
        case State::Query:
            // The query is collected raw and escaped in one go here; a '#' ends it and cannot be
            // part of it.
            if (c == '#' || c == kEof) {
                *url.query += encode(buffer, url.special() ? EncodeSet::SpecialQuery : EncodeSet::Query);
                buffer.clear();
                if (c == '#') {
                    url.fragment = std::string();
                    state = State::Fragment;
                }
            } else {
                buffer.push_back(static_cast<char>(c));
            }
            break;
        case State::Fragment:
            if (c != kEof) encode_into(*url.fragment, static_cast<unsigned char>(c), EncodeSet::Fragment);
            break;
        }
        // Reaching this with the cursor at the end means the end has had its turn. A state that
        // stepped back is below n and gets another turn to finish.
        if (pointer >= n) break;
        ++pointer;
    }
    return url;
}

}  // namespace qv
