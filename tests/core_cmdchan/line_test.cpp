// Line building of the readers: ends, empty lines, the 2046-character limit.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/command_channel.h"

namespace {

// Feeds chunks of bytes to the line builder and compares the lines it passes to its callback.
// collect() stores them in the shared g_lines, which feed() empties first, so a result holds the
// lines of one feed only. A last test checks the form in which command lines are logged.
std::vector<std::string> g_lines;

void collect(char *line)
{
    g_lines.push_back(line);
}

std::vector<std::string> feed(const std::vector<std::string> &chunks)
{
    g_lines.clear();
    // One zeroed state serves all chunks of a feed, which is what lets a line continue from one
    // chunk to the next.
    CmdLineBuf lb{};
    for (const std::string &c : chunks)
        cmd_line_feed(&lb, (const uint8_t *)c.data(), c.size(), collect, nullptr);
    return g_lines;
}

struct LineCase {
    const char *what;
    std::vector<std::string> chunks;
    std::vector<std::string> lines;
};

TEST(CmdLineFeed, Table)
{
    // Lengths on both sides of the limit. An over-long line takes the byte after it along, be it
    // "\r" or "X", and the AT#DE behind that byte arrives as a line of its own.
    const std::string l2045(2045, 'A');
    const std::string l2046(2046, 'B');
    const std::vector<LineCase> cases = {
        {"CR ends a line", {"AT#DW123\r"}, {"AT#DW123"}},
        {"LF ends a line", {"AT#DE\n"}, {"AT#DE"}},
        {"CR LF is one end and a skipped empty line", {"AT#DE\r\nAT#DF\r\n"}, {"AT#DE", "AT#DF"}},
        {"empty lines skipped", {"\r\r\n\n"}, {}},
        {"no end, no line", {"AT#DE"}, {}},
        {"split over reads", {"AT#", "D", "W1", "2\r"}, {"AT#DW12"}},
        {"2045 characters pass", {l2045 + "\r"}, {l2045}},
        {"2046 characters are dropped with the next byte", {l2046 + "\rAT#DE\r"}, {"AT#DE"}},
        {"over-long without end: following bytes make a new line", {l2046, "XAT#DE\r"}, {"AT#DE"}},
        {"over-long line split over reads", {l2046.substr(0, 1000), l2046.substr(1000), "\r", "AT#DF\n"}, {"AT#DF"}},
    };
    for (const LineCase &c : cases)
        EXPECT_EQ(feed(c.chunks), c.lines) << c.what;
}

TEST(CmdLineFeed, NulBytesEndTheTextButNotTheLine)
{
    // The explicit length 7 is needed, as a string built from the bare literal would stop at the
    // zero byte.
    const std::string in("AT#D\0E\r", 7);
    EXPECT_EQ(feed({in}), std::vector<std::string>{"AT#D"});
}

TEST(CmdLineLog, PinArgumentsMasked)
{
    char out[64];
    // AT#MN hides its whole argument. AT#DB keeps the 12 address digits and hides what follows
    // them; with nothing after the address the line stays unchanged.
    cmd_line_log_form("AT#MN1234", out, sizeof out);
    EXPECT_STREQ(out, "AT#MN***");
    cmd_line_log_form("AT#DB00112233445566781234", out, sizeof out);
    EXPECT_STREQ(out, "AT#DB001122334455***");
    cmd_line_log_form("AT#DB001122334455", out, sizeof out);
    EXPECT_STREQ(out, "AT#DB001122334455");
    cmd_line_log_form("AT#DW123", out, sizeof out);
    EXPECT_STREQ(out, "AT#DW123");
}

} // namespace
