/*
 * Implements read_json as a single forward pass: a Reader holds the text, a byte position, a stack
 * of frames for the arrays and objects still open and the first error found. run reads one value;
 * when that value opens a container, it repeatedly calls continue_container, which reads one
 * separator and the next member or element into a slot that already sits in the tree, until every
 * frame is closed. Only after that are trailing bytes checked. json_u64, json_object_member and
 * json_string look into trees already built. count_top_level_keys runs nlohmann's event parser
 * over the text again to count a key that the tree holds only once.
 */
#include "base/json.hpp"

#include "base/text.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <exception>
#include <utility>
#include <vector>

namespace zelo {
namespace {

using nlohmann::json;

// Checked only at byte 0, before white space is skipped; a mark after leading spaces falls to the
// generic "unexpected character" error instead.
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// Only the four RFC 8259 white space bytes; vertical tab, form feed and NUL are not skipped, so
// they end up as errors.
bool is_json_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Where the parts of a number lexeme start and end, as offsets into the text.
struct NumberParts {
    // Offsets start after any minus sign; when there is no fraction, frac_begin and frac_end both
    // equal int_end.
    size_t int_begin = 0;
    size_t int_end = 0;
    size_t frac_begin = 0;
    size_t frac_end = 0;
    size_t exp_begin = 0;  // first exponent digit; equals exp_end when there is no exponent
    size_t exp_end = 0;
    bool exp_negative = false;
};

// Iterative, so that "[[[[..." costs heap, not stack; each open array or object is one frame.
class Reader {
  public:
    // The text is only viewed, so it must outlive the Reader and its run call.
    Reader(std::string_view text, DuplicateKeys policy) : m_text(text), m_policy(policy) {}

    // Order matters: the mark check, then one value, then draining the stack, then the first-error
    // check, and only then the trailing-text check, so that an error inside the value is reported
    // before any complaint about bytes after it.
    Expected<json, JsonError> run() {
        // RFC 8259 §8.1: a BOM must not be added; files and answers carrying one come from elsewhere.
        if (m_text.starts_with(kByteOrderMark)) {
            return make_unexpected(JsonError{"byte order mark before the value", 0});
        }
        // root is the first slot; frames point into the tree below it, and these pointers stay
        // valid because only the innermost container ever grows, and its children's frames are
        // popped before it grows again.
        json root;
        skip_space();
        if (at_end()) {
            // fail stores the error, and the m_error check below returns it: "" gives "empty text"
            // at byte 0, "  " gives "no value, only white space" at byte 2.
            fail(m_pos, m_text.empty() ? "empty text" : "no value, only white space");
        } else if (read_value(root)) {
            // Each call consumes either a closing bracket or one separator with the value after
            // it; the loop stops once the stack is empty or a call fails.
            while (!m_stack.empty() && continue_container()) {
            }
        }
        if (m_error) {
            return make_unexpected(std::move(*m_error));
        }
        skip_space();
        // For example "1 2" fails as "text after the value" at byte 2; a NUL there gets its own
        // message because it often marks a padded buffer.
        if (!at_end()) {
            return make_unexpected(JsonError{
                m_text[m_pos] == '\0' ? "NUL byte after the value" : "text after the value", m_pos});
        }
        return root;
    }

  private:
    // first stays true until the first element or member has been read; after that a comma is
    // required before each further one.
    struct Frame {
        json* container;
        bool first;
    };

    bool at_end() const { return m_pos >= m_text.size(); }

    bool peek_is(char c) const { return !at_end() && m_text[m_pos] == c; }

    bool peek_digit() const { return !at_end() && is_ascii_digit(m_text[m_pos]); }

    void skip_space() {
        while (!at_end() && is_json_space(m_text[m_pos])) {
            ++m_pos;
        }
    }

    // Keeps only the first error, so later failures on the way out cannot hide the original fault;
    // always returns false so callers can write return fail(...).
    bool fail(size_t offset, std::string message) {
        if (!m_error) {
            m_error = JsonError{std::move(message), offset};
        }
        return false;
    }

    // Only reached for a byte that cannot start a value; for example "[1,]" reaches ']' after the
    // comma and gets "expected a value".
    const char* describe_unexpected(char c) const {
        switch (c) {
            case '\0':
                return "NUL byte outside a string";
            case '/':
                return "comments are not allowed";
            case '\'':
                return "strings need double quotes";
            case ']':
            case '}':
            case ',':
                return "expected a value";
            default:
                return "unexpected character, expected a value";
        }
    }

    // Reads a scalar into slot, or opens a container in slot that continue_container fills.
    bool read_value(json& slot) {
        // Reached for example by "[1," with nothing after the comma.
        if (at_end()) {
            return fail(m_pos, "unexpected end of text, expected a value");
        }
        const char c = m_text[m_pos];
        switch (c) {
            case '{':
            case '[':
                // m_stack holds one frame per open container, so with 512 open the 513th opener
                // fails; 513 '[' bytes fail at byte 512.
                if (m_stack.size() >= kJsonMaxDepth) {
                    return fail(m_pos, "nesting deeper than " + std::to_string(kJsonMaxDepth) + " levels");
                }
                // The container is stored in slot before its frame is pushed, so the frame points
                // at its final place in the tree; no recursion happens, and its contents are read
                // by later continue_container calls.
                slot = c == '{' ? json::object() : json::array();
                m_stack.push_back(Frame{&slot, true});
                ++m_pos;
                return true;
            case '"': {
                std::string text;
                if (!read_string(text)) {
                    return false;
                }
                slot = std::move(text);
                return true;
            }
            case 't':
                return read_literal("true", slot, json(true));
            case 'f':
                return read_literal("false", slot, json(false));
            case 'n':
                return read_literal("null", slot, json(nullptr));
            default:
                if (c == '-' || is_ascii_digit(c)) {
                    return read_number(slot);
                }
                return fail(m_pos, describe_unexpected(c));
        }
    }

    bool read_literal(std::string_view literal, json& slot, json value) {
        // substr clamps at the end, so "tru" fails here; "trueX" passes and the X is caught by the
        // caller as trailing text or a missing comma.
        if (m_text.substr(m_pos, literal.size()) != literal) {
            return fail(m_pos, "invalid literal");
        }
        m_pos += literal.size();
        slot = std::move(value);
        return true;
    }

    // Handles the text after a member or element of the innermost open container.
    bool continue_container() {
        Frame& frame = m_stack.back();
        const bool is_object = frame.container->is_object();
        const char close = is_object ? '}' : ']';
        // Space is skipped first so that the close check and the comma check below see the next
        // significant byte.
        skip_space();
        if (at_end()) {
            return fail(m_pos, is_object ? "unexpected end of text in an object"
                                         : "unexpected end of text in an array");
        }
        // The close is tested before the comma rule, so "[]" closes at once, while in "[1,]" the
        // comma is consumed first and read_value then rejects the ']'.
        if (m_text[m_pos] == close) {
            ++m_pos;
            m_stack.pop_back();
            return true;
        }
        if (frame.first) {
            frame.first = false;
        } else if (m_text[m_pos] == ',') {
            ++m_pos;
            skip_space();
        } else {
            return fail(m_pos, is_object ? "expected ',' or '}'" : "expected ',' or ']'");
        }
        // read_value may grow m_stack, so frame is not used after it.
        if (!is_object) {
            // The element is appended as null before it is read, so that a container opened inside
            // it points at its final place in this array.
            return read_value(frame.container->emplace_back());
        }
        if (!peek_is('"')) {
            return fail(m_pos, "expected a string key");
        }
        // A duplicate-key error points at the opening quote of the repeated key: in {"a":1,"a":2}
        // that is byte 7.
        const size_t key_offset = m_pos;
        std::string key;
        if (!read_string(key)) {
            return false;
        }
        skip_space();
        if (!peek_is(':')) {
            return fail(m_pos, "expected ':' after a key");
        }
        ++m_pos;
        skip_space();
        auto& members = frame.container->get_ref<json::object_t&>();
        // try_emplace adds a null member for a new key; for a repeated key it returns the existing
        // member and leaves it as it is.
        auto [member, inserted] = members.try_emplace(std::move(key));
        if (!inserted) {
            // RFC 8259 §4 leaves repeated names undefined; our formats never write them.
            if (m_policy == DuplicateKeys::Reject) {
                return fail(key_offset, "duplicate key in an object");
            }
            // Under KeepLast the earlier value is dropped and the later one is read into the same
            // member, so {"a":1,"a":2} becomes {"a":2}.
            member->second = nullptr;
        }
        return read_value(member->second);
    }

    // Called with m_pos on the opening quote. Bytes that need no handling are taken in runs and
    // appended in one piece; the loop stops at the closing quote, an escape, a raw control byte or
    // the end of the text.
    bool read_string(std::string& out) {
        ++m_pos;  // opening quote
        while (true) {
            const size_t run_begin = m_pos;
            while (!at_end()) {
                const auto c = static_cast<uint8_t>(m_text[m_pos]);
                if (c == '"' || c == '\\' || c < 0x20) {
                    break;
                }
                ++m_pos;
            }
            // A run ends at an ASCII byte, which never sits inside a multi-byte sequence.
            const std::string_view run = m_text.substr(run_begin, m_pos - run_begin);
            if (const size_t valid = utf8_valid_prefix_length(run); valid != run.size()) {
                // The offset names the first byte that does not continue a valid sequence, not the
                // start of the run.
                return fail(run_begin + valid, "invalid UTF-8 in a string");
            }
            out.append(run);
            if (at_end()) {
                return fail(m_pos, "unterminated string");
            }
            const char c = m_text[m_pos];
            if (c == '"') {
                ++m_pos;
                return true;
            }
            if (c != '\\') {
                // Raw bytes below 0x20, including tab, LF and NUL, are refused inside a string;
                // only their escaped forms are allowed.
                return fail(m_pos, "control character in a string must be escaped");
            }
            if (!read_escape(out)) {
                return false;
            }
        }
    }

    bool read_escape(std::string& out) {
        // Errors about the escape itself point at its backslash; errors about bad hex digits point
        // at the offending digit.
        const size_t escape_offset = m_pos;
        ++m_pos;  // backslash
        if (at_end()) {
            return fail(m_pos, "unterminated string");
        }
        // The post-increment leaves m_pos past the escape letter, so for 'u' it sits on the first
        // hex digit.
        const char c = m_text[m_pos++];
        switch (c) {
            case '"':
            case '\\':
            case '/':
                out.push_back(c);
                return true;
            case 'b':
                out.push_back('\b');
                return true;
            case 'f':
                out.push_back('\f');
                return true;
            case 'n':
                out.push_back('\n');
                return true;
            case 'r':
                out.push_back('\r');
                return true;
            case 't':
                out.push_back('\t');
                return true;
            case 'u':
                break;
            default:
                return fail(escape_offset, "invalid escape in a string");
        }
        uint32_t cp = 0;
        if (!read_hex4(cp)) {
            return false;
        }
        // RFC 8259 §7: a character outside the BMP is a surrogate pair; halves alone are not text.
        if (cp >= 0xDC00 && cp <= 0xDFFF) {
            return fail(escape_offset, "lone surrogate escape");
        }
        if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (m_text.substr(m_pos, 2) != "\\u") {
                return fail(escape_offset, "lone surrogate escape");
            }
            m_pos += 2;
            uint32_t low = 0;
            if (!read_hex4(low)) {
                return false;
            }
            if (low < 0xDC00 || low > 0xDFFF) {
                // A failing second half is reported at the first backslash, because the pair as a
                // whole is what is invalid.
                return fail(escape_offset, "lone surrogate escape");
            }
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        append_utf8(out, cp);
        return true;
    }

    // Shifts each digit into cp, so the caller must pass cp as 0; exactly four digits are
    // required, and the end of the text counts as a bad digit.
    bool read_hex4(uint32_t& cp) {
        for (int i = 0; i < 4; ++i) {
            const int digit = at_end() ? -1 : hex_digit_value(m_text[m_pos]);
            if (digit < 0) {
                return fail(m_pos, "invalid \\u escape, expected four hex digits");
            }
            cp = (cp << 4) | static_cast<uint32_t>(digit);
            ++m_pos;
        }
        return true;
    }

    size_t skip_digits() {
        const size_t begin = m_pos;
        while (peek_digit()) {
            ++m_pos;
        }
        return m_pos - begin;
    }

    // RFC 8259 §6 grammar; the value is converted the way nlohmann does, so kinds match its parser.
    bool read_number(json& slot) {
        // The grammar allows a single '0' or a run of digits, so "01" reads as 0 and the "1" is
        // then refused by the caller; "-" alone fails at byte 1, while "+1" and ".5" never reach
        // here.
        const size_t start = m_pos;
        const bool negative = peek_is('-');
        if (negative) {
            ++m_pos;
        }
        NumberParts parts;
        parts.int_begin = m_pos;
        if (peek_is('0')) {
            ++m_pos;
        } else if (skip_digits() == 0) {
            return fail(m_pos, "invalid number");
        }
        parts.int_end = parts.frac_begin = parts.frac_end = m_pos;
        if (peek_is('.')) {
            ++m_pos;
            parts.frac_begin = m_pos;
            if (skip_digits() == 0) {
                return fail(m_pos, "invalid number, expected digits after '.'");
            }
            parts.frac_end = m_pos;
        }
        // With no exponent, exp_begin equals exp_end; "1e" and "1e+" both fail because the
        // exponent needs at least one digit.
        parts.exp_begin = parts.exp_end = m_pos;
        if (peek_is('e') || peek_is('E')) {
            ++m_pos;
            if (peek_is('+') || peek_is('-')) {
                parts.exp_negative = m_text[m_pos] == '-';
                ++m_pos;
            }
            parts.exp_begin = m_pos;
            if (skip_digits() == 0) {
                return fail(m_pos, "invalid number, expected exponent digits");
            }
            parts.exp_end = m_pos;
        }
        // first includes the minus sign, which from_chars accepts for both signed integers and
        // doubles.
        const char* first = m_text.data() + start;
        const char* last = m_text.data() + m_pos;
        // "-0" is stored as signed 0, which json_u64 relies on; "18446744073709551616" does not
        // fit uint64_t, so from_chars fails and it is stored as a double instead.
        if (parts.exp_begin == parts.exp_end && parts.frac_begin == parts.frac_end) {
            // Integers that do not fit 64 bits fall through to double, as in nlohmann.
            if (negative) {
                int64_t value = 0;
                if (std::from_chars(first, last, value).ec == std::errc{}) {
                    slot = value;
                    return true;
                }
            } else {
                uint64_t value = 0;
                if (std::from_chars(first, last, value).ec == std::errc{}) {
                    slot = value;
                    return true;
                }
            }
        }
        double value = 0;
        const auto result = std::from_chars(first, last, value);
        // from_chars leaves value unchanged on this error, so the magnitude is decided separately:
        // "1e400" is refused, while "1e-400" becomes 0.0.
        if (result.ec == std::errc::result_out_of_range) {
            if (overflows(parts)) {
                return fail(start, "number out of range");
            }
            // Too small for a double: zero, as strtod (and so nlohmann) gives.
            value = negative ? -0.0 : 0.0;
        } else if (result.ec != std::errc{} || result.ptr != last) {
            return fail(start, "invalid number");
        }
        slot = value;
        return true;
    }

    // Whether an out-of-range number is too large (rather than too small): the decimal exponent of its
    // leading nonzero digit is positive. Only its sign matters, so the exponent saturates.
    bool overflows(const NumberParts& parts) const {
        int64_t exponent = 0;
        // The loop stops once exponent reaches a billion, so at most ten digits are added and the
        // int64_t never overflows.
        for (size_t i = parts.exp_begin; i < parts.exp_end && exponent < 1'000'000'000; ++i) {
            exponent = exponent * 10 + (m_text[i] - '0');
        }
        if (parts.exp_negative) {
            exponent = -exponent;
        }
        const std::string_view int_digits = m_text.substr(parts.int_begin, parts.int_end - parts.int_begin);
        const size_t lead_int = int_digits.find_first_not_of('0');
        if (lead_int != std::string_view::npos) {
            // The leading digit's decimal exponent is the number of integer digits after it plus
            // the exponent: "123e400" gives 2 + 400 > 0, so it overflows.
            return static_cast<int64_t>(int_digits.size() - 1 - lead_int) + exponent > 0;
        }
        const std::string_view frac_digits =
            m_text.substr(parts.frac_begin, parts.frac_end - parts.frac_begin);
        const size_t lead_frac = frac_digits.find_first_not_of('0');
        // With a zero integer part the leading fraction digit decides: "0.001e-400" gives -400 -
        // 3, so it is too small rather than too large.
        return lead_frac != std::string_view::npos && exponent - static_cast<int64_t>(lead_frac + 1) > 0;
    }

    std::string_view m_text;
    DuplicateKeys m_policy;
    // Byte offset of the next unread byte; every error offset is taken from it or from a position
    // saved earlier.
    size_t m_pos = 0;
    // Innermost open container last; its size is the current nesting depth checked against
    // kJsonMaxDepth.
    std::vector<Frame> m_stack;
    std::optional<JsonError> m_error;
};

}  // namespace

std::string JsonError::to_text() const {
    // For example "text after the value at byte 2".
    return message + " at byte " + std::to_string(offset);
}

Expected<nlohmann::json, JsonError> read_json(std::string_view text, DuplicateKeys policy) {
    try {
        // A fresh Reader per call, so no state outlives one call.
        return Reader(text, policy).run();
    } catch (const std::exception&) {
        // Only allocation can fail here (for instance a huge string); callers get an error, not a throw.
        return make_unexpected(JsonError{"out of memory while reading", 0});
    }
}

std::optional<uint64_t> json_u64(const nlohmann::json& value) {
    // read_json stores plain digits as unsigned and "-0" as signed, so the kind alone decides.
    if (value.is_number_unsigned()) {
        // Only the unsigned kind counts: a signed integer, even a positive one such as json(5)
        // built in code, and a double such as 5.0 both give nullopt.
        return value.get<uint64_t>();
    }
    return std::nullopt;
}

const nlohmann::json* json_object_member(const nlohmann::json& value, std::string_view key) {
    if (!value.is_object()) {
        return nullptr;
    }
    const auto& members = value.get_ref<const nlohmann::json::object_t&>();
    const auto found = members.find(key);
    // The pointer refers into value and stays valid only while that member is neither removed nor
    // replaced.
    return found == members.end() ? nullptr : &found->second;
}

std::optional<std::string_view> json_string(const nlohmann::json& value, std::string_view key) {
    const nlohmann::json* member = json_object_member(value, key);
    if (member == nullptr || !member->is_string()) {
        return std::nullopt;
    }
    // The view points at the stored string, so it becomes invalid when that member changes or
    // value is destroyed.
    return std::string_view(member->get_ref<const nlohmann::json::string_t&>());
}

namespace {

// Counts the members named `key` at depth one while nlohmann's event reader walks the text.
class TopLevelKeyCounter : public nlohmann::json_sax<nlohmann::json> {
  public:
    // The key is only viewed and must outlive the counter.
    explicit TopLevelKeyCounter(std::string_view key) : m_key(key) {}
    size_t count() const { return m_count; }

    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t, const string_t&) override { return true; }
    bool string(string_t&) override { return true; }
    bool binary(binary_t&) override { return true; }
    // Arrays and objects both raise the depth, so keys count only in an outermost object:
    // [{"a":1}] gives 0, and {"a":{"a":1},"a":2} gives 2.
    bool start_object(std::size_t) override {
        ++m_depth;
        return true;
    }
    bool key(string_t& name) override {
        if (m_depth == 1 && name == m_key) {
            ++m_count;
        }
        return true;
    }
    bool end_object() override {
        --m_depth;
        return true;
    }
    bool start_array(std::size_t) override {
        ++m_depth;
        return true;
    }
    bool end_array() override {
        --m_depth;
        return true;
    }
    // Returning false stops the parse, so keys after the fault are not counted.
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
        return false;
    }

  private:
    std::string_view m_key;
    size_t m_depth = 0;
    size_t m_count = 0;
};

}  // namespace

size_t count_top_level_keys(std::string_view text, std::string_view key) {
    TopLevelKeyCounter counter(key);
    // The parse result is ignored; the count is whatever was seen up to the end or up to a fault.
    try {
        (void)nlohmann::json::sax_parse(text, &counter);
    } catch (const std::exception&) {
        // Text read_json refused; callers only ask about text it accepted.
    }
    return counter.count();
}

}  // namespace zelo
