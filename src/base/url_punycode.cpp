/*
 * Converts between a label's code points and Punycode text using the RFC 3492 bootstring
 * algorithm. Both directions share the bias adaptation and the per-digit threshold. The encoder
 * writes the basic characters first, then one variable-length number for each larger code point in
 * ascending order. The decoder reads those numbers back and inserts each code point where they
 * point. Any step that would pass 32 bits returns nullopt instead of wrapping.
 */
#include "base/url_punycode.hpp"

#include <cstdint>
#include <limits>

namespace zelo {
namespace {

// Parameters fixed by RFC 3492 section 5.
constexpr uint32_t kBase = 36;
constexpr uint32_t kTMin = 1;
constexpr uint32_t kTMax = 26;
constexpr uint32_t kSkew = 38;
constexpr uint32_t kDamp = 700;
constexpr uint32_t kInitialBias = 72;
constexpr uint32_t kInitialN = 0x80;
constexpr uint32_t kMax = std::numeric_limits<uint32_t>::max();

// Rescales the bias after each code point. The first delta is divided by 700 and later ones are
// halved, then each grows by delta / num_points. The loop adds 36 for each division by 35 while
// delta is above 455, and the end adds 36 * delta / (delta + 38).
uint32_t adapt(uint32_t delta, uint32_t num_points, bool first_time) {
    delta = first_time ? delta / kDamp : delta / 2;
    delta += delta / num_points;
    uint32_t k = 0;
    while (delta > ((kBase - kTMin) * kTMax) / 2) {
        delta /= kBase - kTMin;
        k += kBase;
    }
    return k + (kBase - kTMin + 1) * delta / (delta + kSkew);
}

// Clamps k - bias to the range 1 to 26: with bias 72, k = 36 gives 1 and k = 108 gives 26.
uint32_t threshold(uint32_t k, uint32_t bias) {
    if (k <= bias)
        return kTMin;
    if (k >= bias + kTMax)
        return kTMax;
    return k - bias;
}

// Digits 0 to 25 map to 'a' to 'z' and 26 to 35 map to '0' to '9'.
char encode_digit(uint32_t d) {
    return static_cast<char>(d < 26 ? 'a' + d : '0' + (d - 26));
}

// Accepts either case, so "A" and "a" both read as 0.
std::optional<uint32_t> decode_digit(char c) {
    if (c >= '0' && c <= '9')
        return static_cast<uint32_t>(c - '0') + 26;
    if (c >= 'a' && c <= 'z')
        return static_cast<uint32_t>(c - 'a');
    if (c >= 'A' && c <= 'Z')
        return static_cast<uint32_t>(c - 'A');
    return std::nullopt;
}

}  // namespace

std::optional<std::string> punycode_encode(std::u32string_view label) {
    if (label.size() > kPunycodeMaxInput)
        return std::nullopt;
    std::string out;
    for (const char32_t c : label) {
        if (c < 0x80)
            out.push_back(static_cast<char>(c));
    }
    const auto basic_count = static_cast<uint32_t>(out.size());
    uint32_t handled = basic_count;
    if (basic_count > 0)
        out.push_back('-');
    uint32_t n = kInitialN;
    uint32_t delta = 0;
    uint32_t bias = kInitialBias;
    const auto length = static_cast<uint32_t>(label.size());
    while (handled < length) {
        uint32_t m = kMax;
        for (const char32_t c : label) {
            if (c >= n && c < m)
                m = c;
        }
        // Checks before multiplying that (m - n) * (handled + 1) fits in what is left above delta.
        if (m - n > (kMax - delta) / (handled + 1))
            return std::nullopt;
        delta += (m - n) * (handled + 1);
        n = m;
        for (const char32_t c : label) {
            // Each smaller code point moves delta on by one, and a wrap to zero means overflow.
            if (c < n && ++delta == 0)
                return std::nullopt;
            if (c != n)
                continue;
            uint32_t q = delta;
            // Writes q as a variable-length number. Each digit at or above the threshold t is t +
            // (q - t) % (36 - t), and the first value below t ends the number.
            for (uint32_t k = kBase;; k += kBase) {
                const uint32_t t = threshold(k, bias);
                if (q < t)
                    break;
                out.push_back(encode_digit(t + (q - t) % (kBase - t)));
                q = (q - t) / (kBase - t);
            }
            out.push_back(encode_digit(q));
            bias = adapt(delta, handled + 1, handled == basic_count);
            delta = 0;
            ++handled;
        }
        ++delta;
        ++n;
    }
    return out;
}

std::optional<std::u32string> punycode_decode(std::string_view encoded) {
    // Each decoded code point is inserted into the middle of the output: n^2 on long text.
    if (encoded.size() > kPunycodeMaxInput)
        return std::nullopt;
    std::u32string out;
    const size_t delimiter = encoded.rfind('-');
    size_t in = 0;
    if (delimiter != std::string_view::npos) {
        for (size_t j = 0; j < delimiter; ++j) {
            if (static_cast<unsigned char>(encoded[j]) >= 0x80)
                return std::nullopt;
            out.push_back(static_cast<char32_t>(encoded[j]));
        }
        in = delimiter + 1;
    }
    uint32_t n = kInitialN;
    uint32_t i = 0;
    uint32_t bias = kInitialBias;
    // Each pass reads one variable-length number into i, which holds both the code-point step and
    // the insertion position.
    while (in < encoded.size()) {
        const uint32_t old_i = i;
        uint32_t w = 1;
        for (uint32_t k = kBase;; k += kBase) {
            if (in >= encoded.size())
                return std::nullopt;
            const auto digit = decode_digit(encoded[in++]);
            if (!digit)
                return std::nullopt;
            // Checks that digit * w fits in what is left above i before adding it.
            if (*digit > (kMax - i) / w)
                return std::nullopt;
            i += *digit * w;
            const uint32_t t = threshold(k, bias);
            if (*digit < t)
                break;
            if (w > kMax / (kBase - t))
                return std::nullopt;
            w *= kBase - t;
        }
        const auto count = static_cast<uint32_t>(out.size() + 1);
        bias = adapt(i - old_i, count, old_i == 0);
        // count is the output length after this insertion. i / count is how far n moves, and i %
        // count is the insertion index.
        if (i / count > kMax - n)
            return std::nullopt;
        n += i / count;
        i %= count;
        // Basic code points must be written literally, and surrogates are not characters.
        if (n < 0x80 || n > 0x10FFFF || (n >= 0xD800 && n <= 0xDFFF))
            return std::nullopt;
        out.insert(out.begin() + i, static_cast<char32_t>(n));
        ++i;
    }
    return out;
}

}  // namespace zelo
