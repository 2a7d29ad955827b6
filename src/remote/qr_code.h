// QR codes of the pairing address: level M, the smallest version that
// holds the text, the text split into numeric, alphanumeric and byte
// segments so that it takes the fewest bits.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

enum class QrMode { Numeric, Alphanumeric, Byte };

struct QrSegment {
    QrMode mode;
    std::string data;
};

// The split of `text` into segments that costs the fewest bits for the
// versions of `version` (1 to 40): mode indicators, character counts and data.
[[nodiscard]] std::vector<QrSegment> qr_segments(std::string_view text, int version);

// The number of bits those segments take at that version.
[[nodiscard]] std::size_t qr_segment_bits(const std::vector<QrSegment>& segments, int version);

// The modules of a QR code, row by row from the top; true is dark.
struct QrModules {
    int side = 0;
    std::vector<bool> dark;
};

// The QR code of `text` at level M; fails when the text does not fit version 40.
[[nodiscard]] std::expected<QrModules, std::string> qr_encode(std::string_view text);

// The picture of those modules as SVG text, with a quiet zone of four
// modules, one path of unit squares.
[[nodiscard]] std::string qr_svg(const QrModules& modules);

}  // namespace qv
