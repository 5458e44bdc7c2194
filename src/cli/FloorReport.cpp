/*
 * Renders a FloorReport as aligned text tables for the terminal, or as one HTML page with SVG bar
 * charts. Both go through tables(), which builds the same five titled tables, so the two forms
 * list the same data. Every text value passes displayText before it reaches a cell, and the page
 * also escapes it with markup. Yields are tenths of a percent from integer arithmetic, and chart
 * segments are placed in tenths of a pixel.
 */
#include "cli/FloorReport.h"
#include "cli/JournalTable.h"

#include <algorithm>
#include <string_view>

namespace kestro {

namespace {

using Row = std::vector<std::string>;
using Rows = std::vector<Row>;

std::string count(int64_t n) { return std::to_string(n); }
std::string orDash(const std::string& s) { return s.empty() ? "-" : s; }
// An empty UTC stamp shows as a dash; any other is converted by localTimeText.
std::string timeText(const std::string& utc) { return utc.empty() ? "-" : localTimeText(utc); }

// n / d in tenths of a percent, rounded half up; d > 0.
int64_t permille(int64_t n, int64_t d) { return (n * 2000 + d) / (2 * d); }

// Splits a count of tenths into the whole part and the tenth digit: 333 gives "33.3", 5 gives
// "0.5".
std::string tenths(int64_t v) { return std::to_string(v / 10) + "." + std::to_string(v % 10); }

// The six tally columns shared by the three yield tables; appendTally fills them in this order.
const char* const TallyHeader[] = {"МИКРОСХЕМ", "ГОДНЫХ", "ОШИБКА", "ЗАБЛОКИРОВАНО", "НЕ ЧИСТАЯ", "ВЫХОД"};

void appendTally(Row& row, const FloorTally& t)
{
    for (int64_t n : {t.chips, t.passed, t.failed, t.blocked, t.notBlank})
        row.push_back(count(n));
    row.push_back(yieldText(t));
}

// The report's tables: each a title and its rows (the first the header), the columns that stand
// to the right.
struct Table {
    const char* title;
    Rows rows;
    // Column indexes printed right-aligned, counted from 0 across the header row.
    std::vector<size_t> right;
};

std::vector<Table> tables(const FloorReport& r)
{
    std::vector<Table> out;
    {
        // Columns 1..7 are the six tally columns plus МЕСТ; ПОСЛЕДНЯЯ at 8 stays left-aligned.
        Table t{"Выход годных по заданиям", {{"ЗАДАНИЕ"}}, {1, 2, 3, 4, 5, 6, 7}};
        t.rows[0].insert(t.rows[0].end(), std::begin(TallyHeader), std::end(TallyHeader));
        t.rows[0].insert(t.rows[0].end(), {"МЕСТ", "ПОСЛЕДНЯЯ"});
        for (const JobYield& j : r.jobs) {
            Row row{displayText(j.job)};
            appendTally(row, j.tally);
            row.push_back(count(j.stations));
            row.push_back(timeText(j.lastAt));
            t.rows.push_back(std::move(row));
        }
        out.push_back(std::move(t));
    }
    {
        // Columns 2..9 are КОЛИЧЕСТВО, the six tally columns and ОСТАЛОСЬ; job, lot and the last
        // time stay left.
        Table t{"Выход годных по партиям", {{"ЗАДАНИЕ", "ПАРТИЯ", "КОЛИЧЕСТВО"}}, {2, 3, 4, 5, 6, 7, 8, 9}};
        t.rows[0].insert(t.rows[0].end(), std::begin(TallyHeader), std::end(TallyHeader));
        t.rows[0].insert(t.rows[0].end(), {"ОСТАЛОСЬ", "ПОСЛЕДНЯЯ"});
        for (const LotYield& l : r.lots) {
            // A lot without a quantity shows a dash both here and under ОСТАЛОСЬ.
            Row row{displayText(l.job), displayText(l.lot), l.quantity ? count(*l.quantity) : "-"};
            appendTally(row, l.tally);
            // Remaining is floored at 0, so a lot of 100 with 103 passed shows 0, not -3.
            row.push_back(l.quantity ? count(std::max<int64_t>(*l.quantity - l.tally.passed, 0)) : "-");
            row.push_back(timeText(l.lastAt));
            t.rows.push_back(std::move(row));
        }
        out.push_back(std::move(t));
    }
    {
        // Columns 1..6 are the tally; ПОСЛЕДНЯЯ at 7 stays left.
        Table t{"Выход годных по рабочим местам", {{"РАБОЧЕЕ МЕСТО"}}, {1, 2, 3, 4, 5, 6}};
        t.rows[0].insert(t.rows[0].end(), std::begin(TallyHeader), std::end(TallyHeader));
        t.rows[0].push_back("ПОСЛЕДНЯЯ");
        for (const StationYield& s : r.stations) {
            Row row{displayText(s.station)};
            appendTally(row, s.tally);
            row.push_back(timeText(s.lastAt));
            t.rows.push_back(std::move(row));
        }
        out.push_back(std::move(t));
    }
    {
        // Only the three counts (columns 3..5) are right-aligned.
        Table t{"Рабочие места",
                {{"РАБОЧЕЕ МЕСТО", "НА СВЯЗИ", "ПОСЛЕДНИЙ ИТОГ", "НЕ ОТПРАВЛЕНО", "НОМЕРОВ ВЗЯТО", "В ЗАПАСЕ"}},
                {3, 4, 5}};
        for (const StationState& s : r.status)
            t.rows.push_back({displayText(s.station), timeText(s.lastSeen), orDash(displayText(s.lastResult)),
                              count(s.outboxDepth), count(s.openSerials), count(s.leasedSerials)});
        out.push_back(std::move(t));
    }
    {
        Table t{"Серийные номера, взятые и не учтённые",
                {{"ЗАДАНИЕ", "СЕРИЙНЫЙ НОМЕР", "ПАРТИЯ", "РАБОЧЕЕ МЕСТО", "ВЗЯТ", "ДАВНОСТЬ"}},
                {1, 5}};
        for (const OpenSerial& s : r.audit)
            t.rows.push_back({displayText(s.job), displayText(s.serial), orDash(displayText(s.lot)), displayText(s.station),
                              timeText(s.takenAt), durationText(s.heldSeconds)});
        out.push_back(std::move(t));
    }
    return out;
}

// ---- the page ----------------------------------------------------------------------------------

// & < > " ' as character references: safe in text and in quoted attribute values.
std::string markup(std::string_view s)
{
    std::string out;
    out.reserve(s.size());
    // Works byte by byte; UTF-8 multibyte sequences pass unchanged, since none of their bytes are
    // these ASCII characters.
    for (char ch : s) {
        switch (ch) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&#39;"; break;
        default: out += ch;
        }
    }
    return out;
}

// Inline, because the page's Content-Security-Policy allows inline styles and nothing else;
// white-space:pre keeps each cell's spaces and keeps the cell on one line.
const char* const PageStyle = R"(body{font-family:"DejaVu Sans","Liberation Sans",sans-serif;margin:24px;color:#202020;background:#fff}
h1{font-size:20px;margin:0 0 4px}
h2{font-size:16px;margin:28px 0 8px}
p.taken{color:#555;margin:0}
table{border-collapse:collapse;font-size:13px}
th,td{border:1px solid #c8c8c8;padding:3px 8px;text-align:left;white-space:pre}
th{background:#f0f0f0;font-size:12px}
td.n,th.n{text-align:right}
svg{overflow:visible;display:block}
svg text{font-size:12px;fill:#202020}
.track{fill:#ececec}
.passed{fill:#2e7d32}
.failed{fill:#c62828}
.blocked{fill:#ef6c00}
.not-blank{fill:#8e8e8e}
)";

// The SVG is 240 px wider than this, which leaves room for the value text after the bar.
constexpr int BarWidth = 400;  // a whole bar: every run of the lot or station
constexpr int RowHeight = 38;  // a label line and its bar
// The legend line above the first bar.
constexpr int LegendHeight = 26;

struct Bar {
    // floorPage builds it with htmlText, so chart inserts it without escaping.
    std::string label; // shown as it is (already safe)
    FloorTally tally;
};

// x of the boundary after `upTo` runs, in tenths of a pixel.
int64_t tenthsAt(int64_t upTo, int64_t chips) { return chips ? upTo * BarWidth * 10 / chips : 0; }

// x10 and w10 are tenths of a pixel, written as decimals through tenths: 1333 becomes "133.3".
std::string rect(const char* cls, int64_t x10, int64_t w10, int y, int h)
{
    return "<rect class=\"" + std::string(cls) + "\" x=\"" + tenths(x10) + "\" y=\"" + std::to_string(y)
         + "\" width=\"" + tenths(w10) + "\" height=\"" + std::to_string(h) + "\"/>";
}

std::string chart(const char* name, const std::vector<Bar>& bars)
{
    // No bars give a paragraph instead of an empty SVG.
    if (bars.empty())
        return "<p>Записей нет.</p>\n";
    // 26 px of legend plus 38 per bar: three bars give 140.
    const int height = LegendHeight + int(bars.size()) * RowHeight;
    std::string s = "<svg class=\"chart\" role=\"img\" aria-label=\"";
    s += name;
    s += "\" width=\"" + std::to_string(BarWidth + 240) + "\" height=\"" + std::to_string(height) + "\" viewBox=\"0 0 "
       + std::to_string(BarWidth + 240) + " " + std::to_string(height) + "\">\n";
    // The legend: a square and a word for each part of a bar.
    const struct {
        const char* cls;
        const char* text;
    } legend[] = {{"passed", "годные"}, {"failed", "ошибка"}, {"blocked", "заблокировано"}, {"not-blank", "не чистая"}};
    int x = 0;
    for (const auto& l : legend) {
        s += "<rect class=\"" + std::string(l.cls) + "\" x=\"" + std::to_string(x) + "\" y=\"4\" width=\"12\" height=\"12\"/>";
        s += "<text x=\"" + std::to_string(x + 16) + "\" y=\"14\">" + l.text + "</text>\n";
        // Legend items stand 130 px apart.
        x += 130;
    }
    int y = LegendHeight;
    for (const Bar& b : bars) {
        const FloorTally& t = b.tally;
        s += "<g class=\"bar\"><title>" + b.label + ": " + yieldText(t) + ", годных " + count(t.passed) + " из "
           + count(t.chips) + "</title>";
        s += "<text class=\"label\" x=\"0\" y=\"" + std::to_string(y + 12) + "\">" + b.label + "</text>";
        // The grey track spans the whole bar; the coloured parts are drawn over it, so runs not
        // counted in any part stay grey.
        s += rect("track", 0, BarWidth * 10, y + 17, 14);
        // done is the running count, so each part starts where the one before ended. Widths are
        // differences of boundaries, so rounding does not add up. With chips 3, passed 1 and
        // failed 2, the boundaries are 0, 1333 and 4000, giving widths 1333 and 2667.
        int64_t done = 0;
        const std::pair<const char*, int64_t> parts[] = {
            {"passed", t.passed}, {"failed", t.failed}, {"blocked", t.blocked}, {"not-blank", t.notBlank}};
        for (const auto& [cls, n] : parts) {
            // A part with no runs draws nothing; adding its 0 leaves the boundary unchanged.
            if (n > 0)
                s += rect(cls, tenthsAt(done, t.chips), tenthsAt(done + n, t.chips) - tenthsAt(done, t.chips), y + 17, 14);
            done += n;
        }
        // The value stands 8 px after the bar's full width, whatever the bar's fill.
        s += "<text class=\"value\" x=\"" + std::to_string(BarWidth + 8) + "\" y=\"" + std::to_string(y + 29) + "\">"
           + yieldText(t) + " (" + count(t.passed) + " из " + count(t.chips) + ")</text></g>\n";
        y += RowHeight;
    }
    return s + "</svg>\n";
}

std::string htmlTable(const Table& t)
{
    // A table with only its header row becomes a paragraph, as in floorTables.
    if (t.rows.size() < 2)
        return "<p>Записей нет.</p>\n";
    std::string s = "<table>\n";
    for (size_t r = 0; r < t.rows.size(); ++r) {
        s += "<tr>";
        for (size_t c = 0; c < t.rows[r].size(); ++c) {
            // Row 0 is the header, so its cells are th.
            const char* cell = r ? "td" : "th";
            // Right-aligned columns get class n, which the style aligns right for both th and td.
            const bool right = std::find(t.right.begin(), t.right.end(), c) != t.right.end();
            s += std::string("<") + cell + (right ? " class=\"n\">" : ">");
            s += markup(t.rows[r][c]); // already as a terminal shows it
            s += std::string("</") + cell + ">";
        }
        s += "</tr>\n";
    }
    return s + "</table>\n";
}

} // namespace

std::string yieldText(const FloorTally& t)
{
    // With passed 1 of 3 chips, permille gives (2000+3)/6 = 333, shown as "33.3 %"; with 2 of 3 it
    // gives 4003/6 = 667. No chips shows a dash rather than dividing by zero.
    return t.chips > 0 ? tenths(permille(t.passed, t.chips)) + " %" : "-";
}

std::string durationText(int64_t seconds)
{
    // Negative durations are clamped to 0 s.
    seconds = std::max<int64_t>(seconds, 0);
    // 3725 s gives h=1, m=2, s=5, shown as "1 ч 02 мин"; seconds are dropped once there are hours,
    // and minutes once there are none.
    const int64_t h = seconds / 3600, m = seconds / 60 % 60, s = seconds % 60;
    auto two = [](int64_t v) { return (v < 10 ? "0" : "") + std::to_string(v); };
    if (h)
        return std::to_string(h) + " ч " + two(m) + " мин";
    if (m)
        return std::to_string(m) + " мин " + two(s) + " с";
    return std::to_string(s) + " с";
}

std::string floorTables(const FloorReport& report)
{
    std::string out;
    for (const Table& t : tables(report)) {
        // A blank line separates one table from the next, with none before the first.
        if (!out.empty())
            out += '\n';
        // A table with only its header prints its title and "записей нет" instead of an empty
        // grid.
        if (t.rows.size() < 2) {
            out += std::string(t.title) + ": записей нет\n";
            continue;
        }
        out += std::string(t.title) + ":\n" + alignedTable(t.rows, t.right, true);
    }
    return out;
}

// displayText comes first, so the page shows what a terminal shows, then escaped for HTML.
std::string htmlText(const std::string& s) { return markup(displayText(s)); }

std::string floorPage(const FloorReport& report)
{
    const std::string database = htmlText(report.database);
    // The policy blocks every external load; the page needs nothing beyond its inline style and
    // its inline SVG.
    std::string s = "<!DOCTYPE html>\n<html lang=\"ru\">\n<head>\n<meta charset=\"utf-8\">\n"
                    "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; style-src 'unsafe-inline'\">\n"
                    "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n";
    s += "<title>Kestro: цех, база данных " + database + "</title>\n<style>\n" + PageStyle + "</style>\n</head>\n<body>\n";
    s += "<h1>Цех: база данных " + database + "</h1>\n";
    s += "<p class=\"taken\">Данные на " + htmlText(timeText(report.takenAt)) + "</p>\n";

    std::vector<Bar> lots, stations;
    for (const LotYield& l : report.lots)
        lots.push_back({htmlText(l.job) + " / " + htmlText(l.lot), l.tally});
    for (const StationYield& st : report.stations)
        stations.push_back({htmlText(st.station), st.tally});
    // The chart names are fixed strings, inserted unescaped into aria-label.
    s += "<h2>Выход годных по партиям</h2>\n" + chart("Выход годных по партиям", lots);
    s += "<h2>Выход годных по рабочим местам</h2>\n" + chart("Выход годных по рабочим местам", stations);
    // tables() is built again here, so the page lists the same rows as floorTables.
    for (const Table& t : tables(report))
        s += "<h2>" + std::string(t.title) + "</h2>\n" + htmlTable(t);
    return s + "</body>\n</html>\n";
}

} // namespace kestro
