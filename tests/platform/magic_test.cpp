/*
 * Tests a token reader over stdio streams: magicGetString yields tokens split by whitespace, with
 * "#" starting a comment that runs to the end of the line. magicGetFloat reads one token as a
 * finite float, and magicComment returns the text those comments held. Every helper opens its text
 * with streamOf and calls magicStart before the first read, and the last test expects that call to
 * drop any comment gathered earlier. readHeader reads a word and four numbers, the way a header is
 * laid out, then takes the comment and whatever the stream still holds.
 */
#include "platform/magic.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "support/streams.h"

namespace {

// Reads into an int so that EOF stays apart from a 0xff byte, which is appended as a char.
std::string restOf(FILE *fp)
{
    std::string out;
    int c;
    while ((c = std::getc(fp)) != EOF) out += static_cast<char>(c);
    return out;
}

// Reads every token of `text` with magicGetString.
std::vector<std::string> tokensOf(const std::string &text)
{
    FILE *fp = streamOf(text);
    magicStart();
    std::vector<std::string> out;
    // One String serves every call; the reuse test expects the reader to refill that same object,
    // so a single strFree at the end releases it.
    String token = nullptr;
    while (magicGetString(fp, &token) == 0) out.push_back(strGet(token));
    strFree(token);
    std::fclose(fp);
    return out;
}

using Tokens = std::vector<std::string>;

TEST(Magic, TokensAreSplitByWhitespaceAndComments) {
    struct Case { const char *text; Tokens tokens; } const cases[] = {
        {"MRK 1 2", {"MRK", "1", "2"}},
        {" \t\nMRK\r\n1\v2\f3 ", {"MRK", "1", "2", "3"}},    // any whitespace, line breaks too
        {"MRK#1 2\n3", {"MRK", "3"}},                       // "#" ends the token, hides its line
        {"# only a comment\n", {}},
        {"", {}},
        {"a\xe9\xff b", {"a\xe9\xff", "b"}},                // high bytes are token bytes
    };
    for (auto const &c : cases) EXPECT_EQ(tokensOf(c.text), c.tokens) << c.text;
}

TEST(Magic, OverlongTokensAndNulBytesFail) {
    // 255 bytes is the longest token that reads; at 256 the very first read fails, so the loop
    // collects nothing.
    EXPECT_EQ(tokensOf(std::string(255, 'x')), Tokens{std::string(255, 'x')});
    EXPECT_EQ(tokensOf(std::string(256, 'x')), Tokens{});
    // A NUL inside the first token fails that read, so the "1" after it is never reached.
    EXPECT_EQ(tokensOf(std::string("MR\0K 1", 6)), Tokens{});
}

TEST(Magic, GetStringReusesTheVariable) {
    FILE *fp = streamOf("first second");
    magicStart();
    String s = nullptr;
    ASSERT_EQ(magicGetString(fp, &s), 0);
    String kept = s;
    ASSERT_EQ(magicGetString(fp, &s), 0);
    EXPECT_EQ(s, kept);
    EXPECT_STREQ(strGet(s), "second");
    EXPECT_NE(magicGetString(fp, &s), 0);  // end of input
    EXPECT_STREQ(strGet(s), "second");
    strFree(s);
    std::fclose(fp);
}

TEST(Magic, FloatMustBeAWholeFiniteNumber) {
    struct Case { const char *token; bool ok; float value; } const cases[] = {
        {"12", true, 12}, {"-1.5", true, -1.5f}, {"+2e3", true, 2000}, {".5", true, 0.5f},
        {"3.4e38", true, 3.4e38f},
        {"12abc", false, 0}, {"abc", false, 0}, {"1.5.2", false, 0}, {"-", false, 0},
        {"1e39", false, 0}, {"1e999", false, 0}, {"-1e999", false, 0},   // no float holds it
        {"nan", false, 0}, {"inf", false, 0}, {"-infinity", false, 0},
        {"", false, 0},                                                  // no token at all
    };
    for (auto const &c : cases) {
        FILE *fp = streamOf(c.token);
        magicStart();
        // The -99 sentinel shows that a failed parse leaves the output untouched, e.g. "12abc"
        // must fail and keep -99.
        float value = -99;
        int r = magicGetFloat(fp, &value);
        EXPECT_EQ(r == 0, c.ok) << "'" << c.token << "'";
        EXPECT_EQ(value, c.ok ? c.value : -99.0f) << c.token;
        std::fclose(fp);
    }
}

struct Header {
    std::string comment;  // "(null)" when magicComment gives NULL
    std::string rest;     // what the stream holds afterwards
};

Header readHeader(const std::string &text)
{
    FILE *fp = streamOf(text);
    magicStart();
    String word = nullptr;
    EXPECT_EQ(magicGetString(fp, &word), 0);
    float v;
    // Four numbers follow the word, as in "MRK 0 0 1 1"; comments beside them are gathered on the
    // way.
    for (int i = 0; i < 4; i++) EXPECT_EQ(magicGetFloat(fp, &v), 0) << text;
    String comment = magicComment();
    // A NULL comment becomes "(null)" so cases compare strings; restOf then shows where reading
    // stopped.
    Header h{comment == nullptr ? "(null)" : strGet(comment), restOf(fp)};
    strFree(comment);
    strFree(word);
    std::fclose(fp);
    return h;
}

// In the first case "#a" and "#b" lose their "#" and are joined by a line feed into "a\nb", and
// reading stops before "p", which stays in the stream.
TEST(Magic, CommentGathersHeaderAndBlockLines) {
    struct Case { const char *text; const char *comment; const char *rest; } const cases[] = {
        // As the point-list writer lays it out.
        {"MRK 0 0 1 1\n\n#a\n#b\n\np\t1 2\n", "a\nb", "p\t1 2\n"},
        {"MRK 0 0 1 1\n\n#\n\np 1 2\n", "(null)", "p 1 2\n"},          // empty text: none
        {"MRK 0 0 1 1\n\n#a\n#\n\n", "a\n", ""},                       // an empty last line
        {"MRK 0 0 1 1\n\n#\n#\n#a\n\n", "\n\na", ""},
        // Inside the header, beside the tokens, and with blank lines in the block.
        {"MRK # by hand\n0 0\n#size:\n1 1 # end\n\n\n  # more\nl 1 2 3 4", " by hand\nsize:\n end\n more",
         "l 1 2 3 4"},
        {"MRK 0 0 1 1#x#y\r\n#z\r\n  p 1 2\r\n", "x#y\nz", "p 1 2\r\n"},  // CR LF endings
        {"MRK 0 0 1 1", "(null)", ""},                                 // input ends at once
        {"MRK 0 0 1 1 p 1 2\n", "(null)", "p 1 2\n"},                  // element on the header line
    };
    for (auto const &c : cases) {
        Header h = readHeader(c.text);
        EXPECT_EQ(h.comment, c.comment) << c.text;
        EXPECT_EQ(h.rest, c.rest) << c.text;
    }
}

TEST(Magic, StartForgetsThePreviousComment) {
    EXPECT_EQ(readHeader("MRK 0 0 1 1 #old\n").comment, "old");
    // The same calls on text with no comment give NULL, so nothing from the previous stream
    // carries over.
    EXPECT_EQ(readHeader("MRK 0 0 1 1\n").comment, "(null)");
}

}  // namespace
