/*
 * Converts synced lyrics to editable text and back, repairs and edits line times, and measures how
 * loud the voice is over time. On the way back, parse_text() splits the text into lines, sections
 * and breaks, text_to_synced() aligns them with the previous lyrics to carry times over, and
 * fill_missing_times() supplies the rest. retime_line() and nudge_lines() change times in place
 * and rely on clamp_line_time() to hold a single line between its neighbours. The profile
 * functions reduce audio to mono and pass it to profile_of(), whose envelope level_at() and
 * activity_in() read later. Nothing is kept between calls except the compiled patterns.
 */
#include "core/lyrics/lyric_text.h"

#include "core/dsp/beat_detection.h"

#include "core/util/sequence_matcher.h"

#include <QRegularExpression>
#include <algorithm>
#include <cmath>
#include <limits>
#include <set>

namespace qv {

namespace {

// One bracket pair around the whole line, as in "[Verse 1]", with the inner text captured. A bare
// time stamp fits this pattern too, so parse_text() rules it out with bracketed_time_rx().
const QRegularExpression &header_rx() {
    static const QRegularExpression rx(QStringLiteral(R"(^\[([^\[\]]+)\]$)"));
    return rx;
}
const QRegularExpression &bracketed_time_rx() {
    static const QRegularExpression rx(QStringLiteral(R"(^\[\d+:\d+(?:\.\d+)?\]$)"));
    return rx;
}
const QRegularExpression &lrc_stamp_rx() {
    static const QRegularExpression rx(QStringLiteral(R"(^\[\d+:\d+(?:\.\d+)?\]\s*(.*)$)"),
                                       QRegularExpression::DotMatchesEverythingOption);
    return rx;
}

bool starts_with_midi(const QString &line) {
    return line.startsWith(QLatin1String("[midi"), Qt::CaseInsensitive);
}

// The text after an LRC time stamp, or nothing when the line has no stamp.
std::optional<QString> stamp_text(const QString &line) {
    const auto m = lrc_stamp_rx().match(line);
    if (!m.hasMatch()) return std::nullopt;
    return m.captured(1).trimmed();
}

// The form in which lines are compared: lower case with only a-z, 0-9 and spaces kept, so "Don't
// stop!" and "dont stop" are equal and a change of punctuation or case does not cost a line its
// time.
QString normalise(const QString &line) {
    QString out;
    out.reserve(line.size());
    for (QChar c : line.toLower()) {
        const char16_t u = c.unicode();
        if ((u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || u == ' ') out += c;
    }
    return out.trimmed();
}

struct ParsedLine {
    QString text;
    std::optional<QString> section;
};

struct ParsedText {
    std::vector<ParsedLine> lines;
    // Indices of lines that start a new block, in ascending order; 0 is never among them.
    std::vector<int> breaks;
    bool has_headers = false;
};

// Blank lines and headers are not stored as lines; they are remembered and applied to the next
// lyric line. "[Verse]", "a", "", "b" gives the lines a (section Verse) and b with a break at 1.
// Of two headers in a row the later one wins, and only the first line under a header carries the
// section.
ParsedText parse_text(const QString &text) {
    ParsedText out;
    bool block_pending = false;
    std::optional<QString> pending_section;
    for (const QString &raw : text.split(QLatin1Char('\n'))) {
        const QString line = raw.trimmed();
        if (line.isEmpty()) {
            block_pending = true;
            continue;
        }
        if (const auto h = header_rx().match(line);
            h.hasMatch() && !bracketed_time_rx().match(line).hasMatch() && !starts_with_midi(line)) {
            pending_section = h.captured(1);
            out.has_headers = true;
            block_pending = true;
            continue;
        }
        ParsedLine parsed;
        const auto stamped = stamp_text(line);
        // A line that is nothing but a time stamp keeps the stamp as its text instead of becoming
        // an empty line.
        parsed.text = stamped && !stamped->isEmpty() ? *stamped : line;
        // Blank lines before the first lyric line make no break, and a run of blank lines makes
        // one.
        if (block_pending && !out.lines.empty()) out.breaks.push_back(int(out.lines.size()));
        block_pending = false;
        parsed.section = pending_section;
        pending_section.reset();
        out.lines.push_back(std::move(parsed));
    }
    return out;
}

double interpolate(double a_time, int a, double b_time, int b, int i) {
    return a_time + (b_time - a_time) * double(i - a) / double(b - a);
}

// Builds the envelope in three steps: a compressed loudness per bin, scaling to the loudest bin,
// then removal of the background level. Onsets are read from the result.
VocalProfile profile_of(const std::vector<float> &mono, int rate, double bin_ms) {
    VocalProfile p;
    p.bin_ms = bin_ms;
    p.envelope = std::vector<double>{};
    if (mono.empty() || rate <= 0) return p;
    p.duration_ms = double(mono.size()) / rate * 1000.0;
    // Samples per bin, at least one: 44100 Hz and 20 ms give 882. Samples left over after the last
    // whole bin are not measured, though they count in duration_ms.
    const std::size_t hop = std::max<std::size_t>(1, std::size_t(rate * bin_ms / 1000.0));
    // Audio shorter than one bin has no whole bin to measure.
    if (mono.size() < hop) return p;
    const std::size_t bins = mono.size() / hop;

    std::vector<double> env(bins);
    double maximum = 0.0;
    for (std::size_t b = 0; b < bins; ++b) {
        double acc = 0.0;
        for (std::size_t k = 0; k < hop; ++k) {
            const double v = mono[b * hop + k];
            acc += v * v;
        }
        // The second square root lifts quiet singing: an RMS of 0.01 becomes 0.1, while 1.0 stays
        // 1.0.
        env[b] = std::sqrt(std::sqrt(acc / double(hop)));  // RMS, then companded
        maximum = std::max(maximum, env[b]);
    }
    if (maximum > 0.0)
        for (double &v : env) v /= maximum;

    std::vector<double> sorted = env;
    std::sort(sorted.begin(), sorted.end());
    // The 10th percentile, interpolated between sorted bins, is taken as the background level.
    // With 6 bins the position is 0.5, halfway between the two quietest.
    const double pos = 0.1 * double(bins - 1);
    const std::size_t lo = std::size_t(std::floor(pos));
    const std::size_t hi = std::min(lo + 1, bins - 1);
    const double floor_value = sorted[lo] + (sorted[hi] - sorted[lo]) * (pos - double(lo));
    // The lower limit avoids a division by zero when the bins are all equally loud; such audio
    // ends up as an envelope of zeros.
    const double range = std::max(1e-6, 1.0 - floor_value);
    for (double &v : env) v = std::clamp((v - floor_value) / range, 0.0, 1.0);

    // Starting as silent lets the first loud bin count as an onset.
    bool silent = true;
    int quiet_run = 0;
    for (std::size_t i = 0; i < bins; ++i) {
        if (env[i] < 0.1) {
            ++quiet_run;
            // An onset needs at least 180 ms of quiet bins before it, which is 9 bins of 20 ms.
            // Two thresholds prevent flicker: below 0.1 is quiet, 0.25 and above is singing, and a
            // level between them neither extends nor resets the quiet run.
            if (quiet_run * bin_ms >= 180.0) silent = true;
        } else if (env[i] >= 0.25) {
            if (silent) {
                p.onsets_ms.push_back(double(i) * bin_ms);
                silent = false;
            }
            quiet_run = 0;
        }
    }
    p.envelope = std::move(env);
    return p;
}

} // namespace

// ---- text forms -------------------------------------------------------------------

QString synced_to_text(const std::optional<SyncedLyrics> &lyrics) {
    if (!lyrics || lyrics->lines.empty()) return {};
    const std::set<int> breaks(lyrics->section_break_indices.begin(),
                               lyrics->section_break_indices.end());
    QStringList out;
    std::optional<QString> last_section;
    for (int i = 0; i < int(lyrics->lines.size()); ++i) {
        const LyricLine &line = lyrics->lines[i];
        // A header is written only when the section changes. A line without a section leaves
        // last_section alone, so the same section resuming after it gets no second header.
        const bool new_section = line.section && line.section != last_section;
        // A section change and a break at the same line share one blank line, and none is written
        // at the top.
        if ((new_section || breaks.count(i)) && !out.isEmpty()) out << QString();
        if (new_section) out << QStringLiteral("[") + *line.section + QStringLiteral("]");
        if (line.section) last_section = line.section;
        out << line.text;
    }
    return out.join(QLatin1Char('\n'));
}

QString plain_lyrics_text(const std::optional<SyncedLyrics> &lyrics) {
    return synced_to_text(lyrics);
}

std::vector<double> fill_missing_times(const std::vector<std::optional<double>> &times,
                                       double hint) {
    const int n = int(times.size());
    std::vector<double> out(n, 0.0);
    if (n == 0) return out;
    std::vector<int> known;
    for (int i = 0; i < n; ++i)
        if (times[i]) known.push_back(i);
    if (known.empty()) {
        // An even spread over the hint: 60000 ms and 4 lines give 0, 15000, 30000 and 45000. Many
        // lines in a short hint still get the minimum gap.
        const double step = std::max(hint > 0 ? hint / n : FALLBACK_LINE_STEP_MS, MIN_LINE_GAP_MS);
        for (int i = 0; i < n; ++i) out[i] = i * step;
        return out;
    }
    for (int i = 0; i < n; ++i) {
        if (times[i]) {
            out[i] = *times[i];
            continue;
        }
        const auto after = std::upper_bound(known.begin(), known.end(), i);
        if (after == known.begin()) {
            out[i] = std::max(0.0, *times[*after] - MIN_LINE_GAP_MS * (*after - i));
        } else if (after == known.end()) {
            const int last = known.back();
            out[i] = *times[last] + MIN_LINE_GAP_MS * (i - last);
        } else {
            const int a = *(after - 1), b = *after;
            out[i] = interpolate(*times[a], a, *times[b], b, i);
        }
    }
    // The forward pass makes the result strictly increasing. A known time is moved only when it is
    // not later than its predecessor, so 1000 followed by a known 900 becomes 1300, while a
    // filled-in time is also pushed out to the minimum gap.
    for (int i = 1; i < n; ++i) {
        const double prev = out[i - 1];
        if (!times[i] ? out[i] - prev <= MIN_LINE_GAP_MS : out[i] <= prev)
            out[i] = prev + MIN_LINE_GAP_MS;
    }
    return out;
}

SyncedLyrics text_to_synced(const QString &text, const std::optional<SyncedLyrics> &previous,
                            double duration_hint_ms) {
    const ParsedText parsed = parse_text(text);
    const int n = int(parsed.lines.size());

    std::vector<std::optional<double>> times(n);
    std::vector<std::optional<double>> confidences(n);
    std::vector<std::optional<QString>> old_sections(n);
    if (previous && !previous->lines.empty() && n > 0) {
        QStringList old_norm, new_norm;
        for (const LyricLine &l : previous->lines) old_norm << normalise(l.text);
        for (const ParsedLine &l : parsed.lines) new_norm << normalise(l.text);
        const auto matcher = line_matcher(old_norm, new_norm, /*autojunk=*/false);
        for (const Opcode &op : matcher.get_opcodes()) {
            if (op.tag == Opcode::Equal) {
                for (std::size_t k = 0; k < op.a2 - op.a1; ++k) {
                    const LyricLine &old = previous->lines[op.a1 + k];
                    times[op.b1 + k] = old.timestamp_ms;
                    confidences[op.b1 + k] = old.confidence;
                    old_sections[op.b1 + k] = old.section;
                }
            } else if (op.tag == Opcode::Replace) {
                const std::size_t pairs = std::min(op.a2 - op.a1, op.b2 - op.b1);
                for (std::size_t k = 0; k < pairs; ++k) {
                    const LyricLine &old = previous->lines[op.a1 + k];
                    times[op.b1 + k] = old.timestamp_ms;
                    old_sections[op.b1 + k] = old.section;
                }
            }
        }
    }
    const std::vector<double> filled = fill_missing_times(times, duration_hint_ms);

    SyncedLyrics out;
    for (int i = 0; i < n; ++i) {
        LyricLine line;
        line.text = parsed.lines[i].text;
        line.timestamp_ms = filled[i];
        line.confidence = confidences[i];
        // Once the text has any header, its headers alone decide the sections, so deleting one of
        // several really removes it. Text without headers falls back to the sections of the
        // matched old lines.
        line.section = parsed.has_headers ? parsed.lines[i].section
                                          : (parsed.lines[i].section ? parsed.lines[i].section
                                                                     : old_sections[i]);
        out.lines.push_back(std::move(line));
    }
    const std::set<int> breaks(parsed.breaks.begin(), parsed.breaks.end());
    out.section_break_indices.assign(breaks.begin(), breaks.end());
    if (previous) {
        out.source_lrclib = previous->source_lrclib;
        out.source_genius = previous->source_genius;
        out.source_transcription = previous->source_transcription;
        out.raw_transcription = previous->raw_transcription;
    }
    return out;
}

QString lrc_to_plain_text(const QString &lrc) {
    // The two-character ending comes first, so a CRLF does not split into an extra blank line.
    static const QRegularExpression line_end(QStringLiteral("\r\n|\r|\n"));
    QStringList kept;
    for (const QString &raw : lrc.split(line_end)) {
        const QString line = raw.trimmed();
        if (starts_with_midi(line)) continue;
        if (const auto text = stamp_text(line)) {
            // A stamp without words is dropped entirely and leaves no blank line behind.
            if (!text->isEmpty()) kept << *text;
            continue;
        }
        kept << line;
    }
    QStringList out;
    for (const QString &line : kept) {
        // Skips leading blank lines and reduces each run of them to one.
        if (line.isEmpty() && (out.isEmpty() || out.back().isEmpty())) continue;
        out << line;
    }
    while (!out.isEmpty() && out.back().isEmpty()) out.removeLast();
    return out.join(QLatin1Char('\n'));
}

// ---- timing edits -------------------------------------------------------------------

double clamp_line_time(const SyncedLyrics &lyrics, int index, double proposed, double gap) {
    const int n = int(lyrics.lines.size());
    if (index < 0 || index >= n) return proposed;
    // With neighbours at 1000 and 2000 ms and a gap of 10, the allowed range is 1010 to 1990. The
    // first line is bounded below by 0 and the last has no upper bound.
    const double lo = index == 0 ? 0.0 : lyrics.lines[index - 1].timestamp_ms + gap;
    const double hi = index == n - 1 ? std::numeric_limits<double>::infinity()
                                     : lyrics.lines[index + 1].timestamp_ms - gap;
    // std::clamp requires ordered bounds, so crossed ones are settled before it is called.
    if (lo > hi) return lo;
    return std::clamp(proposed, lo, hi);
}

void retime_line(SyncedLyrics &lyrics, int index, double new_time, bool ripple) {
    const int n = int(lyrics.lines.size());
    if (index < 0 || index >= n) return;
    LyricLine &line = lyrics.lines[index];
    if (!ripple) {
        line.timestamp_ms = clamp_line_time(lyrics, index, new_time, 10.0);
    } else {
        double shift = new_time - line.timestamp_ms;
        const double earliest = index == 0 ? 0.0 : lyrics.lines[index - 1].timestamp_ms + 10.0;
        // The whole shift is reduced, not just this line's time, so the later lines keep their
        // distances. With the previous line at 1000, moving a line from 2000 to 500 gives a shift
        // of -990: it lands on 1010 and its followers move by the same amount.
        if (line.timestamp_ms + shift < earliest) shift = earliest - line.timestamp_ms;
        for (int j = index; j < n; ++j)
            lyrics.lines[j].timestamp_ms = std::max(0.0, lyrics.lines[j].timestamp_ms + shift);
    }
    line.confidence = 1.0;
}

void nudge_lines(SyncedLyrics &lyrics, const std::optional<std::vector<int>> &indices,
                 double shift_ms) {
    std::vector<int> order;
    if (indices) {
        order = *indices;
    } else {
        for (int i = 0; i < int(lyrics.lines.size()); ++i) order.push_back(i);
    }
    std::sort(order.begin(), order.end());
    // Moving away from the direction of travel first keeps lines from blocking each other.
    if (shift_ms >= 0) std::reverse(order.begin(), order.end());
    for (int i : order) {
        if (i < 0 || i >= int(lyrics.lines.size())) continue;
        auto &t = lyrics.lines[i].timestamp_ms;
        t = clamp_line_time(lyrics, i, t + shift_ms, 10.0);
    }
}

double snap_to_onset(double time_ms, const std::vector<double> &onsets, double window_ms) {
    const double *best = nullptr;
    for (const double &o : onsets)
        if (!best || std::fabs(o - time_ms) < std::fabs(*best - time_ms)) best = &o;
    if (best && std::fabs(*best - time_ms) <= window_ms) return *best;
    return time_ms;
}

// ---- vocal profile --------------------------------------------------------------------

double VocalProfile::level_at(double t_ms) const {
    if (!envelope || t_ms < 0 || bin_ms <= 0) return 0.0;
    const auto i = std::size_t(std::floor(t_ms / bin_ms));
    return i < envelope->size() ? (*envelope)[i] : 0.0;
}

double VocalProfile::activity_in(double start_ms, double end_ms) const {
    if (!envelope || end_ms <= start_ms || bin_ms <= 0) return 0.0;
    const long long count = static_cast<long long>(envelope->size());
    const long long i0 = std::max(0LL, static_cast<long long>(start_ms / bin_ms));
    // At least one bin is averaged, even for a span shorter than a bin: 25 to 30 ms with 20 ms
    // bins reads bin 1. The end is cut to the envelope, so a span reaching past it averages only
    // existing bins.
    const long long i1 = std::min(count, std::max(i0 + 1, static_cast<long long>(end_ms / bin_ms)));
    if (i1 <= i0) return 0.0;
    double sum = 0.0;
    for (long long i = i0; i < i1; ++i) sum += (*envelope)[std::size_t(i)];
    return sum / double(i1 - i0);
}

VocalProfile compute_vocal_profile(std::span<const float> samples, int rate, int channels,
                                   double bin_ms) {
    return profile_of(to_mono_float(samples, channels), rate, bin_ms);
}

VocalProfile compute_vocal_profile(std::span<const int16_t> samples, int rate, int channels,
                                   double bin_ms) {
    return profile_of(to_mono_float(samples, channels), rate, bin_ms);
}

VocalProfile compute_vocal_profile(std::span<const int32_t> samples, int rate, int channels,
                                   double bin_ms) {
    return profile_of(to_mono_float(samples, channels), rate, bin_ms);
}

} // namespace qv
