// What kestro-cli floor shows a supervisor, from rows as the database's views give them: the
// yield and duration texts, the aligned tables (names from outside escaped, nothing cut), and the
// HTML page: self-contained, every name escaped, the charts' bars in proportion; the page as
// headless Chromium loads it, with names made to break out of the markup.
#include "support/Files.h"
#include "support/ExternalTool.h"
#include "cli/FloorReport.h"
#include "cli/JournalTable.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <sstream>
#ifndef _WIN32
#include "support/ChildProcess.h"
#include <unistd.h>
#endif

using namespace kestro;
using namespace kestro::test;

namespace {

FloorTally tally(int64_t passed, int64_t failed, int64_t blocked = 0, int64_t notBlank = 0)
{
    return {passed + failed + blocked + notBlank, passed, failed, blocked, notBlank};
}

// Two lots, two stations, one open serial number; the names as plain as a floor gives them.
FloorReport plainReport()
{
    FloorReport r;
    r.database = "floor";
    r.takenAt = "2026-12-15T10:00:00Z";
    r.jobs = {{"line3", tally(195, 3, 1, 1), 2, "2026-12-15T09:59:00Z"}};
    r.lots = {{"line3", "7", 200, tally(195, 3, 1, 1), "2026-12-15T09:59:00Z"},
              {"line3", "8", 50, {}, ""}};
    r.stations = {{"st-1", tally(100, 2), "2026-12-15T09:59:00Z"}, {"st-2", tally(95, 1, 1, 1), "2026-12-15T09:58:00Z"}};
    r.status = {{"st-1", "2026-12-15T09:59:30Z", "success", 0, 0, 20}, {"st-2", "2026-12-15T09:40:00Z", "problem", 3, 1, 0}};
    r.audit = {{"line3", "1042", "7", "st-2", "2026-12-15T09:40:00Z", 1200}};
    return r;
}

// The same, every name made to break out of the page or steer a terminal.
const std::string ScriptLot = "</text></svg><script>document.title='pwned'</script>";
const std::string ImageStation = "\"><img src=x onerror=\"document.title='pwned'\">";
const std::string TerminalJob = "job\x1b[2J\nnext";

FloorReport hostileReport()
{
    FloorReport r = plainReport();
    r.database = "<b>db</b>";
    r.jobs[0].job = TerminalJob;
    r.lots[0].lot = ScriptLot;
    r.lots[1].job = "a&b";
    r.stations[0].station = ImageStation;
    r.status[0].station = ImageStation;
    r.audit[0].station = "st\xcf-2"; // not UTF-8
    return r;
}

TEST(FloorText, YieldAndDurations)
{
    struct {
        FloorTally t;
        const char* text;
    } yields[] = {
        {{}, "-"},
        {tally(1, 0), "100.0 %"},
        {tally(0, 1), "0.0 %"},
        {tally(2, 1), "66.7 %"},       // rounded, not cut
        {tally(1, 2), "33.3 %"},
        {tally(199, 0, 0, 1), "99.5 %"},
        {tally(1999, 1), "100.0 %"},   // 99.95 rounds up
        {tally(195, 3, 1, 1), "97.5 %"},
    };
    for (const auto& c : yields)
        EXPECT_EQ(yieldText(c.t), c.text) << c.t.passed << " of " << c.t.chips;
    struct {
        int64_t seconds;
        const char* text;
    } durations[] = {{-5, "0 с"}, {0, "0 с"}, {59, "59 с"}, {60, "1 мин 00 с"}, {187, "3 мин 07 с"},
                     {3600, "1 ч 00 мин"}, {7500, "2 ч 05 мин"}, {90061, "25 ч 01 мин"}};
    for (const auto& c : durations)
        EXPECT_EQ(durationText(c.seconds), c.text) << c.seconds;
}

// The tables: every section under its title, columns aligned by characters (Cyrillic headers),
// names escaped as the journal's table escapes them, and a section without rows said so.
TEST(FloorText, TablesAlignedEscapedAndComplete)
{
    const std::string text = floorTables(hostileReport());
    for (const char* title : {"Выход годных по заданиям:", "Выход годных по партиям:",
                              "Выход годных по рабочим местам:", "Рабочие места:",
                              "Серийные номера, взятые и не учтённые:"})
        EXPECT_NE(text.find(title), std::string::npos) << title << "\n" << text;
    EXPECT_NE(text.find("job\\x1b[2J\\nnext"), std::string::npos) << text;
    EXPECT_EQ(text.find('\x1b'), std::string::npos);
    EXPECT_NE(text.find(displayText(ScriptLot)), std::string::npos); // nothing cut
    EXPECT_NE(text.find("st\\xcf-2"), std::string::npos);
    EXPECT_NE(text.find("20 мин 00 с"), std::string::npos);

    // In each table the right-aligned yield column ends at the same character on every line.
    std::istringstream lines(floorTables(plainReport()));
    std::string line, header;
    std::vector<size_t> ends;
    while (std::getline(lines, line)) {
        if (line.rfind("РАБОЧЕЕ МЕСТО МИКРОСХЕМ", 0) == 0)
            header = line;
        else if (!header.empty() && line.empty())
            break;
        if (!header.empty())
            ends.push_back(displayWidth(line.substr(0, line.find(" %") == std::string::npos ? line.find("ВЫХОД") + 10
                                                                                             : line.find(" %") + 2)));
    }
    ASSERT_EQ(ends.size(), 3u) << floorTables(plainReport());
    EXPECT_EQ(ends[1], ends[0]);
    EXPECT_EQ(ends[2], ends[0]);

    FloorReport empty;
    const std::string none = floorTables(empty);
    EXPECT_NE(none.find("Выход годных по партиям: записей нет"), std::string::npos) << none;
    EXPECT_NE(none.find("Серийные номера, взятые и не учтённые: записей нет"), std::string::npos) << none;
}

TEST(FloorPage, HtmlTextEscapesMarkupAndControls)
{
    struct {
        std::string in, out;
    } cases[] = {
        {"plain", "plain"},
        {"a&b", "a&amp;b"},
        {"<script>", "&lt;script&gt;"},
        {"\"'", "&quot;&#39;"},
        {"&amp;", "&amp;amp;"},
        {"\x1b[31m", "\\x1b[31m"},
        {"a\nb", "a\\nb"},
        {"\xcf\xf2", "\\xcf\\xf2"},
        {"Линия 3", "Линия 3"},
        {"\xe2\x80\xae" "evil", "\\u202eevil"}, // right-to-left override
    };
    for (const auto& c : cases)
        EXPECT_EQ(htmlText(c.in), c.out) << c.in;
}

// Everything the page needs is in it: no address, no script, no style sheet or picture from
// elsewhere; and none of the hostile names made an element or an attribute.
TEST(FloorPage, SelfContainedAndEscaped)
{
    const std::string page = floorPage(hostileReport());
    // Every tag is one of the page's own, with the page's own attributes only.
    const std::set<std::string> elements = {"!DOCTYPE", "html", "head", "meta", "title", "style", "body", "h1", "h2",
                                            "p", "svg", "g", "rect", "text", "table", "tr", "th", "td"};
    const std::set<std::string> attributes = {"lang", "charset", "http-equiv", "content", "name", "class", "role",
                                              "aria-label", "width", "height", "viewBox", "x", "y"};
    const std::regex tag(R"(<(/?)([!A-Za-z][A-Za-z0-9-]*)([^>]*)>)");
    const std::regex attribute(R"re(\s([A-Za-z-]+)(="[^"]*")?)re");
    size_t tags = 0;
    for (auto it = std::sregex_iterator(page.begin(), page.end(), tag); it != std::sregex_iterator(); ++it, ++tags) {
        EXPECT_TRUE(elements.count((*it)[2].str())) << (*it)[0];
        const std::string attrs = (*it)[3].str();
        for (auto a = std::sregex_iterator(attrs.begin(), attrs.end(), attribute); a != std::sregex_iterator(); ++a)
            EXPECT_TRUE((*it)[2] == "!DOCTYPE" || attributes.count((*a)[1].str())) << (*it)[0];
    }
    EXPECT_GT(tags, 100u);
    for (const char* outside : {"http:", "https:", "url(", "@import", "<script", "<img"})
        EXPECT_EQ(page.find(outside), std::string::npos) << outside;
    EXPECT_NE(page.find("Content-Security-Policy\" content=\"default-src 'none'"), std::string::npos);
    EXPECT_NE(page.find("&lt;/text&gt;&lt;/svg&gt;&lt;script&gt;"), std::string::npos);
    EXPECT_NE(page.find("&quot;&gt;&lt;img src=x onerror="), std::string::npos);
    EXPECT_NE(page.find("<title>Kestro: цех, база данных &lt;b&gt;db&lt;/b&gt;</title>"), std::string::npos);
    EXPECT_NE(page.find("a&amp;b / 8"), std::string::npos);
    EXPECT_EQ(page.find('\x1b'), std::string::npos);
    EXPECT_NE(page.find("job\\x1b[2J\\nnext"), std::string::npos);
}

// Each bar spans the whole track, split in proportion: passed, failed, blocked, not blank.
TEST(FloorPage, BarsInProportion)
{
    FloorReport r;
    r.lots = {{"j", "1", 10, tally(3, 1, 0, 0), ""}};
    r.stations = {{"s", tally(1, 1, 1, 1), ""}, {"idle", {}, ""}};
    const std::string page = floorPage(r);
    const std::regex rect(R"re(<rect class="([a-z-]+)" x="([0-9.]+)" y="([0-9]+)" width="([0-9.]+)")re");
    std::vector<std::string> bars;
    for (auto it = std::sregex_iterator(page.begin(), page.end(), rect); it != std::sregex_iterator(); ++it)
        if ((*it)[3] != "4") // not the legend's squares
            bars.push_back((*it)[1].str() + " " + (*it)[2].str() + " " + (*it)[4].str());
    const std::vector<std::string> expected = {
        "track 0.0 400.0", "passed 0.0 300.0", "failed 300.0 100.0",                            // the lot
        "track 0.0 400.0", "passed 0.0 100.0", "failed 100.0 100.0", "blocked 200.0 100.0", "not-blank 300.0 100.0",
        "track 0.0 400.0", // a station without runs: the track alone
    };
    EXPECT_EQ(bars, expected) << page;
    EXPECT_NE(page.find(">75.0 % (3 из 4)</text>"), std::string::npos);
    EXPECT_NE(page.find(">- (0 из 0)</text>"), std::string::npos);

    FloorReport none;
    const std::string empty = floorPage(none);
    EXPECT_EQ(empty.find("<svg"), std::string::npos);
    EXPECT_NE(empty.find("<h2>Выход годных по партиям</h2>\n<p>Записей нет.</p>"), std::string::npos);
}

#ifndef _WIN32
// The page as a browser makes it: headless Chromium loads the file (nothing else: the page's
// policy forbids any fetch) and gives back its document. The hostile names are text in it, the
// title is the page's own, and every chart and table is there.
TEST(FloorPage, HeadlessChromiumShowsTheNamesAsText)
{
    if (!toolInstalled("chromium"))
        GTEST_SKIP() << "chromium is not installed";
    ScratchDir dir("kestro-floor-page");
    const auto page = dir.path() / "floor.html";
    writeFile(page, floorPage(hostileReport()));
    const std::string profile = (dir.path() / "profile").string();
    const std::string options = std::string(::geteuid() == 0 ? "--no-sandbox " : "")
                              + "--headless --disable-gpu --no-first-run --no-default-browser-check "
                                "--disable-extensions --disable-background-networking --user-data-dir='" + profile + "' ";
    const CommandResult dom = runCommand("timeout 60 chromium " + options + "--dump-dom 'file://" + page.string()
                                         + "' 2>/dev/null");
    ASSERT_EQ(dom.status, 0) << dom.out;
    const std::string& d = dom.out;
    EXPECT_NE(d.find("<title>Kestro: цех, база данных &lt;b&gt;db&lt;/b&gt;</title>"), std::string::npos) << d;
    EXPECT_EQ(d.find("pwned</title>"), std::string::npos);
    EXPECT_EQ(d.find("<script"), std::string::npos) << d;
    EXPECT_EQ(d.find("<img"), std::string::npos) << d;
    EXPECT_NE(d.find("&lt;/text&gt;&lt;/svg&gt;&lt;script&gt;document.title='pwned'&lt;/script&gt;"),
              std::string::npos) << d;
    auto count = [&](const std::string& what) {
        size_t n = 0;
        for (size_t at = 0; (at = d.find(what, at)) != std::string::npos; at += what.size())
            ++n;
        return n;
    };
    EXPECT_EQ(count("<svg class=\"chart\""), 2u);
    EXPECT_EQ(count("<g class=\"bar\">"), 4u); // two lots, two stations
    EXPECT_EQ(count("<table>"), 5u);
}
#endif

} // namespace
