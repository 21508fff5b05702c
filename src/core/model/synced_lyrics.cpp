/*
 * Converts timed lyrics to and from LRC text and JSON, and derives the list of sections from the
 * lines. The LRC text carries only times and words, so section names, confidence, source flags and
 * break indices survive a round trip only through JSON. Reading LRC is forgiving: blank lines and
 * lines that do not match the pattern are dropped, and the rest are kept in file order.
 */
#include "core/model/synced_lyrics.h"

#include "core/util/checked.h"

#include <QRegularExpression>
#include <algorithm>
#include <cmath>

namespace qv {
namespace {

// Two is a minimum width, so 7 gives "07" and 100 minutes still print in full as "100".
QString two_digits(qint64 n) { return QStringLiteral("%1").arg(n, 2, 10, QChar('0')); }

} // namespace

QString LyricLine::to_lrc_line(double offset_ms, const LyricTimeMap &time_map) const {
    double t = timestamp_ms + offset_ms;
    // The offset goes in before the map, so the map receives the shifted time. Swapping the two
    // steps changes the result for a map that stretches time.
    if (time_map) t = time_map(t);
    // A negative time (a line in the pre-roll, a large negative offset) has
    // no LRC form; such a line is shown from the start.
    if (!std::isfinite(t) || t < 0) t = 0;
    // Each part is floored so that none can spill into the next: 65999 ms gives 1 minute, 5
    // seconds and 99 hundredths, "[01:05.99]", where rounding would produce 100 hundredths. Only
    // the minutes have no upper bound and need the saturating cast; fmod keeps the other two below
    // 60 and 100.
    const qint64 minutes = saturate_cast<qint64>(std::floor(t / 60000.0));
    const qint64 seconds = static_cast<qint64>(std::floor(std::fmod(t, 60000.0) / 1000.0));
    const qint64 hundredths = static_cast<qint64>(std::floor(std::fmod(t, 1000.0) / 10.0));
    return "[" + two_digits(minutes) + ":" + two_digits(seconds) + "." + two_digits(hundredths) +
           "]" + text;
}

std::optional<LyricLine> LyricLine::from_lrc_line(const QString &line) {
    static const QRegularExpression re(
        QStringLiteral(R"(^\[([0-9]+):([0-9]+)\.([0-9]+)\]\s*(.*)$)"),
        QRegularExpression::DotMatchesEverythingOption);
    const auto m = re.match(line.trimmed());
    if (!m.hasMatch()) return std::nullopt;
    // The digits after the point are a decimal fraction of a second, so they are cut or padded on
    // the right to three: "5" is 500 ms, "25" is 250 and "1234" is 123. "[01:05.5]" thus gives
    // 60000 + 5000 + 500 = 65500 ms. Seconds above 59 are accepted and simply add up.
    const double ms = m.captured(1).toDouble() * 60000.0 + m.captured(2).toDouble() * 1000.0 +
                      m.captured(3).left(3).leftJustified(3, '0').toDouble();
    LyricLine l;
    l.text = m.captured(4).trimmed();
    l.timestamp_ms = ms;
    return l;
}

ojson LyricLine::to_dict() const {
    ojson d = ojson::object();
    d["text"] = to_json(text);
    d["timestamp_ms"] = timestamp_ms;
    d["section"] = to_json(section);
    if (confidence) d["confidence"] = *confidence;
    return d;
}

LyricLine LyricLine::from_dict(const ojson &d) {
    LyricLine l;
    l.text = json_str(d, "text");
    l.timestamp_ms = json_double(d, "timestamp_ms", 0.0);
    l.section = json_opt_str(d, "section");
    // A missing or null confidence leaves the field unset, which stays distinct from a stored 0.0.
    if (d.is_object())
        if (auto it = d.find("confidence"); it != d.end() && !it->is_null())
            l.confidence = json_as_double(*it);
    return l;
}

QString SyncedLyrics::to_lrc_string(double offset_ms, const LyricTimeMap &time_map) const {
    QStringList out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        // An empty line goes out ahead of each line that opens a block. An index beyond the last
        // line matches nothing and has no effect.
        if (std::find(section_break_indices.begin(), section_break_indices.end(),
                      static_cast<int>(i)) != section_break_indices.end())
            out << QString();
        out << lines[i].to_lrc_line(offset_ms, time_map);
    }
    return out.join('\n');
}

SyncedLyrics SyncedLyrics::from_lrc_string(const QString &text) {
    SyncedLyrics s;
    for (const QString &raw : text.split('\n')) {
        // Splitting at '\n' leaves a '\r' at the end of lines from Windows files; trimming removes
        // it.
        const QString line = raw.trimmed();
        if (line.isEmpty()) continue;
        if (auto l = LyricLine::from_lrc_line(line)) s.lines.push_back(*l);
    }
    return s;
}

std::vector<LyricSection> SyncedLyrics::get_sections() const {
    std::vector<LyricSection> out;
    // Holds the section of the line just before, including none. Lines in Verse, Verse, Chorus
    // give two entries, while Verse, no section, Verse also gives two, because the gap resets the
    // comparison.
    std::optional<QString> previous;
    for (const auto &l : lines) {
        if (l.section && l.section != previous) out.push_back({*l.section, l.timestamp_ms});
        previous = l.section;
    }
    return out;
}

ojson SyncedLyrics::to_dict() const {
    ojson d = ojson::object();
    ojson list = ojson::array();
    for (const auto &l : lines) list.push_back(l.to_dict());
    d["lines"] = std::move(list);
    d["source_lrclib"] = source_lrclib;
    d["source_genius"] = source_genius;
    d["source_transcription"] = source_transcription;
    d["raw_transcription"] = to_json(raw_transcription);
    // The key is written only when there are breaks; from_dict reads its absence as an empty list.
    if (!section_break_indices.empty()) {
        ojson idx = ojson::array();
        for (int i : section_break_indices) idx.push_back(i);
        d["section_break_indices"] = std::move(idx);
    }
    return d;
}

SyncedLyrics SyncedLyrics::from_dict(const ojson &d) {
    SyncedLyrics s;
    s.source_lrclib = json_bool(d, "source_lrclib", false);
    s.source_genius = json_bool(d, "source_genius", false);
    s.source_transcription = json_bool(d, "source_transcription", false);
    s.raw_transcription = json_opt_str(d, "raw_transcription");
    if (!d.is_object()) return s;
    s.lines = json_records<LyricLine>(d, "lines");
    // Entries that yield no number are skipped. The saturating cast matters because a plain cast
    // of a double outside the range of int is undefined.
    if (auto it = d.find("section_break_indices"); it != d.end() && it->is_array())
        for (const auto &i : *it)
            if (auto v = json_as_double(i)) s.section_break_indices.push_back(saturate_cast<int>(*v));
    return s;
}

} // namespace qv
