/*
 * Turns a text into QR modules and those modules into an SVG picture. qr_encode walks the versions
 * upwards: for each it lets qr_segments find the cheapest split, counts the bits with
 * qr_segment_bits and compares them with the version's capacity. The first version that holds them
 * goes to libqrencode, which gets the finished segments and so makes no split of its own. qr_svg
 * then draws the resulting modules. The functions share no state; the constant tables and the mode
 * order in kModes are what they have in common.
 */
#include "remote/qr_code.h"

#include <qrencode.h>

#include <algorithm>
#include <array>
#include <limits>
#include <memory>

namespace qv {

namespace {

// Lower-case letters are not in this set, so a text holding them needs a byte segment for that
// part.
constexpr std::string_view kAlphanumeric = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ $%*+-./:";

// Data codewords of each version at level M.
constexpr std::array<int, 40> kDataCodewordsM = {
    16,   28,   44,   64,   86,   108,  124,  154,  182,  216,  254,  290,  334,  365,
    415,  453,  507,  563,  627,  669,  714,  782,  860,  914,  1000, 1062, 1128, 1193,
    1267, 1373, 1455, 1541, 1631, 1725, 1812, 1914, 1992, 2102, 2216, 2334,
};

// The index into this array is the mode number m in qr_segments: char_cost, head, best and from
// all follow this order, so a change here must be made in char_cost as well.
constexpr std::array<QrMode, 3> kModes = {QrMode::Numeric, QrMode::Alphanumeric, QrMode::Byte};

bool fits_mode(QrMode mode, unsigned char c) {
    switch (mode) {
    case QrMode::Numeric: return c >= '0' && c <= '9';
    case QrMode::Alphanumeric: return kAlphanumeric.find(static_cast<char>(c)) != std::string_view::npos;
    case QrMode::Byte: return true;
    }
    return false;
}

int count_bits(QrMode mode, int version) {
    // The character count gets wider at versions 10 and 27, so a split that is cheapest at version
    // 9 need not be at version 10.
    const int group = version <= 9 ? 0 : version <= 26 ? 1 : 2;
    switch (mode) {
    case QrMode::Numeric: return std::array{10, 12, 14}[group];
    case QrMode::Alphanumeric: return std::array{9, 11, 13}[group];
    case QrMode::Byte: return std::array{8, 16, 16}[group];
    }
    return 0;
}

std::size_t data_bits(QrMode mode, std::size_t n) {
    switch (mode) {
    // Three digits take 10 bits, a remaining one takes 4 and a remaining two take 7: 8 digits are
    // 10 * 2 + 7 = 27 bits.
    case QrMode::Numeric: return 10 * (n / 3) + std::array<std::size_t, 3>{0, 4, 7}[n % 3];
    // Two characters take 11 bits and an odd last one takes 6: 5 characters are 22 + 6 = 28 bits.
    case QrMode::Alphanumeric: return 11 * (n / 2) + 6 * (n % 2);
    case QrMode::Byte: return 8 * n;
    }
    return 0;
}

// The most characters one segment can count at that version.
std::size_t max_count(QrMode mode, int version) { return (std::size_t{1} << count_bits(mode, version)) - 1; }

QRencodeMode library_mode(QrMode mode) {
    switch (mode) {
    case QrMode::Numeric: return QR_MODE_NUM;
    case QrMode::Alphanumeric: return QR_MODE_AN;
    case QrMode::Byte: return QR_MODE_8;
    }
    return QR_MODE_8;
}

// With these two deleters a unique_ptr frees the library's objects on the early error returns of
// qr_encode too.
struct InputFree {
    void operator()(QRinput* input) const { QRinput_free(input); }
};
struct CodeFree {
    void operator()(QRcode* code) const { QRcode_free(code); }
};

}  // namespace

// Costs are counted in sixths of a bit, so that a numeric character (10/3
// bits) and an alphanumeric one (11/2 bits) are whole numbers; a segment's
// cost is rounded up to whole bits where it ends. best[i][m] is the least
// cost of the first i characters with the last segment in mode m.
std::vector<QrSegment> qr_segments(std::string_view text, int version) {
    const std::size_t n = text.size();
    if (n == 0) return {};
    // A quarter of the largest value, so that adding a header and a character cost to it cannot
    // overflow.
    constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max() / 4;
    const std::array<std::size_t, 3> char_cost = {20, 33, 48};
    std::array<std::size_t, 3> head{};
    // What opening a segment costs: the 4-bit mode indicator and the character count. Numeric at
    // version 1 is (4 + 10) * 6 = 84 sixths.
    for (std::size_t m = 0; m < 3; ++m) head[m] = (4 + count_bits(kModes[m], version)) * 6;

    std::vector<std::array<std::size_t, 3>> best(n + 1, {kNone, kNone, kNone});
    // The mode the segment before character i ended in.
    std::vector<std::array<int, 3>> from(n + 1, {-1, -1, -1});
    for (std::size_t i = 0; i < n; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        for (std::size_t m = 0; m < 3; ++m) {
            if (!fits_mode(kModes[m], c)) continue;
            std::size_t cost = kNone;
            int previous = -1;
            if (i == 0) {
                cost = head[m];
            } else {
                for (std::size_t p = 0; p < 3; ++p) {
                    // Mode p cannot hold the character before this one, so no segment can have
                    // ended there in it.
                    if (best[i][p] >= kNone) continue;
                    // Staying in the mode adds no header; changing it closes the old segment,
                    // rounded up to whole bits, and opens a new one. One digit costs 20 sixths,
                    // rounded to 24, which is the 4 bits data_bits gives; two digits cost 40,
                    // rounded to 42, which is 7 bits.
                    const std::size_t before =
                        p == m ? best[i][p] : (best[i][p] + 5) / 6 * 6 + head[m];
                    if (before < cost) {
                        cost = before;
                        previous = static_cast<int>(p);
                    }
                }
            }
            if (cost >= kNone) continue;
            best[i + 1][m] = cost + char_cost[m];
            from[i + 1][m] = previous;
        }
    }
    // The last segment is compared in whole bits as well, and a tie stays with the earlier mode.
    // Byte mode takes every character, so at least one entry of the last row is a real cost.
    int mode = 0;
    for (int m = 1; m < 3; ++m)
        if ((best[n][m] + 5) / 6 < (best[n][mode] + 5) / 6) mode = m;

    // Walk back, one character at a time, cutting where the mode changes.
    std::vector<QrMode> modes(n);
    for (std::size_t i = n; i > 0; --i) {
        modes[i - 1] = kModes[static_cast<std::size_t>(mode)];
        // This is -1 only for the first character, where the walk ends anyway.
        const int previous = from[i][static_cast<std::size_t>(mode)];
        if (previous >= 0) mode = previous;
    }
    std::vector<QrSegment> segments;
    for (std::size_t i = 0; i < n; ++i) {
        // A run longer than the character count can express is cut into further segments. The
        // costs above leave out those extra headers, but qr_segment_bits counts them, since it
        // works on the finished segments.
        if (segments.empty() || segments.back().mode != modes[i] ||
            segments.back().data.size() >= max_count(modes[i], version))
            segments.push_back({modes[i], {}});
        segments.back().data.push_back(text[i]);
    }
    return segments;
}

std::size_t qr_segment_bits(const std::vector<QrSegment>& segments, int version) {
    std::size_t bits = 0;
    for (const auto& segment : segments)
        bits += 4 + count_bits(segment.mode, version) + data_bits(segment.mode, segment.data.size());
    return bits;
}

std::expected<QrModules, std::string> qr_encode(std::string_view text) {
    // The split depends on the width of the character counts, which changes
    // at versions 10 and 27; each range is tried with its own split.
    for (int version = 1; version <= 40; ++version) {
        auto segments = qr_segments(text, version);
        // A split that fills the capacity exactly still fits. At version 1 there are 16 * 8 = 128
        // bits: 14 lower-case letters take 4 + 8 + 112 = 124 and fit, 15 take 132 and move on to
        // version 2.
        if (qr_segment_bits(segments, version) > static_cast<std::size_t>(kDataCodewordsM[version - 1]) * 8) continue;

        std::unique_ptr<QRinput, InputFree> input(QRinput_new2(version, QR_ECLEVEL_M));
        if (!input) return std::unexpected("The QR code could not be made");
        for (const auto& segment : segments) {
            if (QRinput_append(input.get(), library_mode(segment.mode), static_cast<int>(segment.data.size()),
                               reinterpret_cast<const unsigned char*>(segment.data.data())) != 0)
                return std::unexpected("The QR code could not be made");
        }
        std::unique_ptr<QRcode, CodeFree> code(QRcode_encodeInput(input.get()));
        if (!code) return std::unexpected("The QR code could not be made");
        QrModules modules;
        modules.side = code->width;
        modules.dark.resize(static_cast<std::size_t>(code->width) * static_cast<std::size_t>(code->width));
        // libqrencode keeps one byte per module; only its lowest bit says dark, the others tell
        // what kind of module it is.
        for (std::size_t i = 0; i < modules.dark.size(); ++i) modules.dark[i] = (code->data[i] & 1) != 0;
        return modules;
    }
    return std::unexpected("The address is too long for a QR code");
}

std::string qr_svg(const QrModules& modules) {
    // Four light modules on each side: a code of 21 modules gets a view box of 29. The offsets of
    // 4 in the path below must match this.
    const std::string side = std::to_string(modules.side + 8);
    std::string svg = "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 " + side + " " + side +
                      "\" width=\"172\" height=\"172\" shape-rendering=\"crispEdges\" role=\"img\" "
                      "aria-label=\"QR code that opens the pairing page\"><rect width=\"" +
                      side + "\" height=\"" + side + "\" fill=\"#fff\"/><path d=\"";
    for (int row = 0; row < modules.side; ++row) {
        for (int column = 0; column < modules.side; ++column) {
            if (!modules.dark[static_cast<std::size_t>(row) * static_cast<std::size_t>(modules.side) +
                              static_cast<std::size_t>(column)])
                continue;
            // A closed unit square for each dark module; the one at row 0, column 0 becomes "M4
            // 4h1v1h-1z".
            svg += "M" + std::to_string(column + 4) + " " + std::to_string(row + 4) + "h1v1h-1z";
        }
    }
    svg += "\" fill=\"#000\"/></svg>";
    return svg;
}

}  // namespace qv
