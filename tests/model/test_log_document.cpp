// The operator log's text and formats: lines written in one colour, the bit rendering of a
// differing byte, the operator's editing (replace, split, join), Clear Screen, and the text as one
// string with its offsets.
#include "model/LogDocument.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>

#include <string>
#include <vector>

namespace kestro {
namespace {

// A fixed colour other than kLogRed; looks() marks it 'b', so the tests can tell it from red.
const LogRgb kBlue = 0xFF0000FF;
// The line appendBits extends in the bit tests; the digits begin at its length plus one, after a
// single space.
const std::u16string kMismatch = u"Oшибка сравнения по адресу: 00010:";

// A format with automatic colour, no background and the given weight.
LogFormat autoFormat(bool bold = false) { return LogFormat{true, 0, false, 0, bold}; }
// The same, but with the fixed colour c in place of the automatic one.
LogFormat colored(LogRgb c, bool bold = false) { return LogFormat{false, c, false, 0, bold}; }
// Puts any format on the red background, the look a bit gets where a has 0 and b has 1.
LogFormat onRed(LogFormat f)
{
    f.hasBackground = true;
    f.background = kLogRed;
    return f;
}

// Text for failure messages only, so a wrong typingFormat result shows which field differs.
std::string describe(const LogFormat& f)
{
    // Room for two eight-digit hex numbers plus the fixed words around them.
    char buf[64];
    std::snprintf(buf, sizeof buf, "%s%08X%s%08X%s", f.autoColor ? "auto/" : "", f.color,
                  f.hasBackground ? " on " : " ", f.background, f.bold ? " bold" : "");
    return buf;
}

// The formats of a line, one letter per character: '.' automatic, 'r' red, 'b' blue; upper case
// bold; '#' automatic bold on red, '%' red bold on red.
std::string looks(const LogDocument& d, int line)
{
    std::string s;
    // Walks every character, so the result is exactly lineLength long and an empty line gives an
    // empty string.
    for (int c = 0; c < d.lineLength(line); ++c) {
        const LogFormat f = d.formatAt(line, c);
        // Only the two named colours map to letters; any other colour gives '?', which no expected
        // string contains.
        char ch = f.autoColor ? '.' : f.color == kLogRed ? 'r' : f.color == kBlue ? 'b' : '?';
        // A background overrides the colour letter: red background gives '#' over automatic text
        // and '%' over any fixed colour, and bold is not marked there.
        if (f.hasBackground)
            ch = f.background != kLogRed ? '?' : f.autoColor ? '#' : '%';
        else if (f.bold)
            ch = char(std::toupper(ch == '.' ? ',' : ch));
        s += ch;
    }
    return s;
}

TEST(LogDocument, BitsOfADifferingByteInTheLooksOfTheirLine)
{
    // a and b are the bytes compared, digits are a's bits with the high bit first, and looks
    // covers just those eight digits.
    struct Case { uint8_t a, b; const char16_t* digits; const char* looks; };
    // Example, 0x0F against 0x3C: a is 00001111 and b is 00111100; bits 2 and 3 are 0 in a but 1
    // in b, giving '#', bits 6 and 7 are 1 in a but 0 in b, giving 'R', and the equal bits stay
    // bold in the line's own look.
    const Case cases[] = {
        // ',' the line's look in bold, 'R' red text, '#' red background
        {0x0F, 0x3C, u"00001111", ",,##,,RR"},
        {0x80, 0x00, u"10000000", "R,,,,,,,"},
        {0x00, 0xFF, u"00000000", "########"},
        {0x5A, 0xA5, u"01011010", "#R#RR#R#"},
        {0xA5, 0xA5, u"10100101", ",,,,,,,,"},
    };
    for (const Case& c : cases) {
        LogDocument d;
        // A red line first, to show that appendBits changes only the last line.
        d.appendLine(u"Верификация.", colored(kLogRed));
        // Appended with the default format, which looks() reads as automatic.
        d.appendLine(kMismatch);
        // Starts at -1 so the test sees appendBits write it; every case expects 0 or more.
        int lastColoured = -1;
        // The result is the column of the first digit: the old line length plus the one space
        // added.
        const int first = d.appendBits(c.a, c.b, &lastColoured);
        ASSERT_EQ(d.lineCount(), 2);
        EXPECT_EQ(first, int(kMismatch.size()) + 1);
        EXPECT_EQ(d.lineText(1), kMismatch + u" " + c.digits);
        // The mismatch text and the added space keep the automatic look; only the eight digits
        // change.
        EXPECT_EQ(looks(d, 1), std::string(kMismatch.size() + 1, '.') + c.looks) << "a=" << int(c.a);
        EXPECT_EQ(looks(d, 0), std::string(12, 'r')) << "the line before is untouched";
        const std::string l = c.looks;
        const size_t last = l.find_last_not_of(',');
        // lastColoured is the index, among the eight digits, of the last one that differs; with no
        // difference (0xA5 against itself) it is 0, not -1.
        EXPECT_EQ(lastColoured, last == l.npos ? 0 : int(last));
        // Nine is one run for the prefix plus eight digits at worst, so neighbouring digits of one
        // look have to share a run.
        EXPECT_LE(d.line(1).runs.size(), 9u) << "a run for each change of look, no more";
    }

    // On a red line the digits are red too, and red text on red background shows as such.
    LogDocument red;
    red.appendLine(u"x", colored(kLogRed));
    red.appendBits(0x0F, 0x3C);
    // On a red line the equal bits become bold red 'R' instead of ',', and the on-red bits show
    // '%', their text keeping the line's fixed colour.
    EXPECT_EQ(looks(red, 0), "rrRR%%RRRR");
    // Column 4 is digit 2 ('x' at 0, the space at 1, digits from 2), a 0 over a 1: red, bold, on
    // red.
    EXPECT_EQ(red.formatAt(0, 4), onRed(colored(kLogRed, true)));

    // On an empty document the bits start a line.
    LogDocument empty;
    // With no line to extend, a new one holds the space and the digits, so the first digit is at
    // column 1.
    EXPECT_EQ(empty.appendBits(0x0F, 0x3C), 1);
    EXPECT_EQ(empty.lineText(0), u" 00001111");
    // Column 3 is digit 2 of 00001111 against 00111100, a 0 over a 1: automatic bold on red.
    EXPECT_EQ(empty.formatAt(0, 3), onRed(autoFormat(true)));
}

// One replace call: the range from..to and the text put in its place.
struct Edit {
    LogPos from, to;
    std::u16string text;
};

TEST(LogDocument, ReplacingSplitsAndJoinsLinesKeepingEachPartsFormat)
{
    // What replace receives, the format given for typed text, the lines and looks expected
    // afterwards, and the position replace should return.
    struct Case {
        const char* name;
        Edit edit;
        LogFormat typed;
        std::vector<std::u16string> lines;
        std::vector<std::string> looks;
        LogPos end;
    };
    // The document before each edit: "Ошибка чтения!" red, "abc" automatic, "xyz" blue.
    const Case cases[] = {
        {"typing inside a line", {{1, 1}, {1, 1}, u"ЖY"}, autoFormat(),
         {u"Ошибка чтения!", u"aЖYbc", u"xyz"}, {"rrrrrrrrrrrrrr", ".....", "bbb"}, {1, 3}},
        {"a new line splits a line, both halves in their format", {{0, 6}, {0, 6}, u"\n"}, colored(kLogRed),
         {u"Ошибка", u" чтения!", u"abc", u"xyz"}, {"rrrrrr", "rrrrrrrr", "...", "bbb"}, {1, 0}},
        {"deleting a line's end joins the next line", {{0, 14}, {1, 0}, u""}, autoFormat(),
         {u"Ошибка чтения!abc", u"xyz"}, {"rrrrrrrrrrrrrr...", "bbb"}, {0, 14}},
        {"a selection over three lines", {{0, 7}, {2, 1}, u""}, autoFormat(),
         {u"Ошибка yz"}, {"rrrrrrrbb"}, {0, 7}},
        {"pasting two lines", {{1, 3}, {1, 3}, u"один\nдва"}, autoFormat(),
         {u"Ошибка чтения!", u"abcодин", u"два", u"xyz"}, {"rrrrrrrrrrrrrr", ".......", "...", "bbb"}, {2, 3}},
        {"places outside the text are clamped", {{7, 9}, {9, 9}, u"!"}, colored(kBlue),
         {u"Ошибка чтения!", u"abc", u"xyz!"}, {"rrrrrrrrrrrrrr", "...", "bbbb"}, {2, 4}},
        {"everything replaced", {{0, 0}, {2, 3}, u""}, autoFormat(), {u""}, {""}, {0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogDocument d;
        d.appendLine(u"Ошибка чтения!", colored(kLogRed));
        d.appendLine(u"abc");
        d.appendLine(u"xyz", colored(kBlue));
        // Taken before the edit: an edit keeps or removes characters and adds at most its own
        // text's length.
        const int before = d.characterCount();
        // The start clamped the way replace clamps it, so the offset check below measures from
        // where the text really went.
        const LogPos from = d.clamp(c.edit.from);
        EXPECT_EQ(d.replace(c.edit.from, c.edit.to, c.edit.text, c.typed), c.end);
        ASSERT_EQ(d.lineCount(), int(c.lines.size()));
        for (int i = 0; i < d.lineCount(); ++i) {
            EXPECT_EQ(d.lineText(i), c.lines[size_t(i)]) << "line " << i;
            EXPECT_EQ(looks(d, i), c.looks[size_t(i)]) << "line " << i;
            // Every line keeps at least one run, even one left empty, as in the "everything
            // replaced" case.
            EXPECT_FALSE(d.line(i).runs.empty()) << "line " << i;
        }
        // characterCount includes the newline between lines, so it equals plainText's length.
        EXPECT_EQ(d.characterCount(), int(d.plainText().size()));
        EXPECT_GE(before + int(c.edit.text.size()), d.characterCount());
        // From the clamped start to the returned end spans exactly the inserted text: {7,9} clamps
        // to {2,3}, "!" goes in, replace returns {2,4}, and the offsets differ by 1.
        EXPECT_EQ(d.offsetOf(c.end) - d.offsetOf(from), int(c.edit.text.size()));
    }

    // On an empty document typing makes the first line.
    LogDocument d;
    EXPECT_EQ(d.replace({}, {}, u"ab\nc", autoFormat()), (LogPos{1, 1}));
    EXPECT_EQ(d.plainText(), u"ab\nc");
}

TEST(LogDocument, TypedTextTakesTheFormatBeforeIt)
{
    LogDocument d;
    d.appendLine(u"Ошибка", colored(kLogRed));
    d.appendLine(u"ab");
    d.appendBits(0xFF, 0x00);
    d.appendLine(u"", colored(kBlue));
    struct Case { LogPos at; LogFormat f; };
    // Typed text takes the format of the character before the position: column 4 follows column 3,
    // the first red digit, and column 2 follows 'b', which is automatic.
    const Case cases[] = {
        {{0, 0}, colored(kLogRed)},            // a line's start: its first character's
        {{0, 3}, colored(kLogRed)},
        {{1, 2}, autoFormat()},
        {{1, 4}, colored(kLogRed, true)},      // after a red digit
        {{1, 99}, colored(kLogRed, true)},     // clamped to the line's end
        {{2, 0}, colored(kBlue)},              // an empty line: its own format
    };
    for (const Case& c : cases)
        EXPECT_EQ(d.typingFormat(c.at), c.f) << c.at.line << ":" << c.at.column << " "
                                             << describe(d.typingFormat(c.at));
    // With no lines at all, any position gives the automatic format.
    EXPECT_EQ(LogDocument().typingFormat({3, 3}), autoFormat());
}

TEST(LogDocument, OffsetsCountEachLineAndItsNewLine)
{
    LogDocument d;
    EXPECT_EQ(d.characterCount(), 0);
    // An empty document maps any offset to the default position.
    EXPECT_EQ(d.posOf(5), (LogPos{}));
    d.appendLine(u"Чтение.");
    d.appendLine(u"");
    d.appendLine(kMismatch);
    d.appendBits(1, 2);
    const std::u16string all = d.plainText();
    ASSERT_EQ(d.characterCount(), int(all.size()));
    struct Case { int offset; LogPos pos; };
    const Case cases[] = {{0, {0, 0}}, {7, {0, 7}}, {8, {1, 0}}, {9, {2, 0}}, {int(all.size()), d.end()},
                          {-4, {0, 0}}, {int(all.size()) + 10, d.end()}};
    for (const Case& c : cases) {
        EXPECT_EQ(d.posOf(c.offset), c.pos) << "offset " << c.offset;
        // offsetOf inverts posOf, giving back the clamped offset.
        EXPECT_EQ(d.offsetOf(c.pos), std::clamp(c.offset, 0, int(all.size())));
    }
    // Steps of 5 and 7 sample many ranges, including empty ones and ones that cross newlines.
    for (int a = 0; a <= int(all.size()); a += 5)
        for (int b = a; b <= int(all.size()); b += 7)
            ASSERT_EQ(d.textRange(a, b), all.substr(size_t(a), size_t(b - a))) << a << ".." << b;
    // A reversed range gives empty text rather than the range between the two offsets.
    EXPECT_EQ(d.textRange(9, 3), u"");

    // Editing an early line moves the offsets after it.
    d.replace({0, 0}, {0, 0}, u"12\n", autoFormat());
    // The new "12" and its newline (3), the old seven-character line and its newline (8), the
    // empty line's newline (1), then column 1: 13.
    EXPECT_EQ(d.offsetOf({3, 1}), 3 + 8 + 1 + 1);
    EXPECT_EQ(d.posOf(13), (LogPos{3, 1}));

    // clear leaves no lines at all, not one empty line; later appends start again from offset 0 in
    // their own format.
    d.clear();
    EXPECT_EQ(d.lineCount(), 0);
    EXPECT_EQ(d.characterCount(), 0);
    EXPECT_EQ(d.plainText(), u"");
    d.appendLine(u"после", colored(kLogRed));
    EXPECT_EQ(d.offsetOf(d.end()), 5);
    EXPECT_EQ(looks(d, 0), "rrrrr");
}

TEST(LogDocument, SlicesKeepTheirFormats)
{
    LogDocument d;
    d.appendLine(u"ab");
    d.appendBits(0x0F, 0x3C); // "ab 00001111": ".." "." ",,##,,RR"
    const LogDocument::Line& l = d.line(0);
    struct Case { int from, to; std::u16string text; size_t runs; };
    // "ab 00001111" has five runs: "ab " automatic, then digit pairs bold, on red, bold, red bold.
    // Slice 5..7 lies inside the on-red pair (one run), 6..9 takes its last digit and the next
    // bold pair (two), and an empty slice has no runs at all.
    const Case cases[] = {{0, 2, u"ab", 1}, {0, 11, u"ab 00001111", 5}, {5, 7, u"00", 1},
                          {6, 9, u"011", 2}, {3, 3, u"", 0}, {11, 11, u"", 0}};
    for (const Case& c : cases) {
        const LogDocument::Line s = LogDocument::slice(l, c.from, c.to);
        EXPECT_EQ(s.text, c.text) << c.from << ".." << c.to;
        EXPECT_EQ(s.runs.size(), c.runs) << c.from << ".." << c.to;
    }
    // Joined back, the pieces are the line again, run for run.
    LogDocument::Line whole = LogDocument::slice(l, 0, 4);
    LogDocument::join(whole, LogDocument::slice(l, 4, 7));
    LogDocument::join(whole, LogDocument::slice(l, 7, 11));
    EXPECT_EQ(whole.text, l.text);
    ASSERT_EQ(whole.runs.size(), l.runs.size());
    for (size_t i = 0; i < l.runs.size(); ++i) {
        // Both the start column and the look of each run must match the unsliced line.
        EXPECT_EQ(whole.runs[i].start, l.runs[i].start);
        EXPECT_TRUE(whole.runs[i].sameLook(l.runs[i]));
    }
}

} // namespace
} // namespace kestro
