// The tool's line splitter: lines as they arrive, however the input is cut
// into pieces, and a line longer than the limit reported once and never
// held.
#include <gtest/gtest.h>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/input.hpp"

namespace {

using klov::tool::line_splitter;

// What the splitter made of an input: each line as "N:text", each overlong
// line as "N:overlong", in order.
std::vector<std::string> split(const std::string &input, std::size_t max_line, std::size_t piece) {
    line_splitter lines(max_line);
    std::vector<std::string> out;
    const auto on_line = [&out](std::string_view text, std::size_t number) {
        out.push_back(std::to_string(number) + ":" + std::string(text));
    };
    const auto on_overlong = [&out](std::size_t number) { out.push_back(std::to_string(number) + ":overlong"); };
    const auto *bytes = reinterpret_cast<const std::uint8_t *>(input.data());
    for (std::size_t at = 0; at < input.size(); at += piece) {
        lines.feed(std::span(bytes + at, std::min(piece, input.size() - at)), on_line, on_overlong);
    }
    lines.finish(on_line);
    return out;
}

TEST(line_splitter, gives_the_same_lines_however_the_input_is_cut) {
    struct Case {
        const char *what;
        std::string input;
        std::size_t max_line;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"no input", "", 8, {}},
        {"lines with and without a last line feed", "ab\ncd\nef", 8, {"1:ab", "2:cd", "3:ef"}},
        {"empty lines count", "\n\nx\n", 8, {"1:", "2:", "3:x"}},
        {"a carriage return is the caller's", "ab\r\n", 8, {"1:ab\r"}},
        {"a line of exactly the limit is a line", "12345678\nx\n", 8, {"1:12345678", "2:x"}},
        {"one more is overlong, and the count goes on", "123456789\nx\n", 8, {"1:overlong", "2:x"}},
        {"an overlong last line without a line feed", "a\n1234567890", 8, {"1:a", "2:overlong"}},
        {"overlong lines one after the other", "1234567890\n1234567890\nok", 8, {"1:overlong", "2:overlong", "3:ok"}},
        {"a very long line", std::string(10000, 'z') + "\nend\n", 8, {"1:overlong", "2:end"}},
    };
    for (const Case &c : cases) {
        for (std::size_t piece = 1; piece <= c.input.size() + 1; piece = piece < 16 ? piece + 1 : piece * 3) {
            SCOPED_TRACE(std::string(c.what) + ", pieces of " + std::to_string(piece));
            EXPECT_EQ(split(c.input, c.max_line, piece), c.expected);
        }
    }
}

}  // namespace
