/*
 * Works on marker records as plain JSON: identity, snapping to clicks, timing and the texts of the
 * Clear menu. Click audio passes through detect_click_transients into a ClickTransientCache, and
 * the ascending times it hands out feed snap_marker_time, transient_nudge_delta and
 * count_sequence_times, which share nearest_transient_index. The pre-roll is built up from
 * marker_clip_start through marker_padding. Clearing rests on the one predicate clear_targets, so
 * counts and questions agree with it. The only state kept between calls is the key counter and the
 * cached click times.
 */
#include "core/markers/marker_rules.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace qv {

namespace {
constexpr double CLICK_THRESHOLD = 0.15;
constexpr qint64 CLICK_MIN_GAP_MS = 100;
constexpr qint64 SECTION_MIN_MS = 1000;
} // namespace

quint64 ensure_marker_key(ojson &m) {
    // Starts again at 0 in each run, so keys identify a record only within one session; the first
    // key handed out is 1.
    static quint64 next = 0;
    if (const auto k = marker_key(m)) return *k;
    m[MARKER_KEY] = ++next;
    return next;
}

std::optional<quint64> marker_key(const ojson &m) {
    // The key must be stored as an unsigned number, as ensure_marker_key does; any other form
    // counts as no key. contains() has to come first because a const lookup needs the member to
    // exist.
    if (!m.is_object() || !m.contains(MARKER_KEY) || !m[MARKER_KEY].is_number_unsigned()) return std::nullopt;
    return m[MARKER_KEY].get<quint64>();
}

int find_marker_by_key(const std::vector<ojson> &markers, quint64 key) {
    // Compares an optional with the key, so a record without a key matches nothing, not even key
    // 0.
    for (size_t i = 0; i < markers.size(); ++i)
        if (marker_key(markers[i]) == key) return static_cast<int>(i);
    return -1;
}

ojson marker_for_song(const ojson &m) {
    ojson out = m;
    // Erasing by key is valid only on an object; any other JSON value is passed on unchanged.
    if (out.is_object()) out.erase(MARKER_KEY);
    return out;
}

std::vector<GuideMarker> song_markers_of(const std::vector<ojson> &records) {
    std::vector<GuideMarker> out;
    out.reserve(records.size());
    for (const ojson &m : records) out.push_back(GuideMarker::from_dict(marker_for_song(m)));
    return out;
}

bool is_count_text(const QString &text) {
    // The match is exact text, so "9", "01" and " 1" are not counts.
    static const QStringList counts = {"1", "2", "3", "4", "5", "6", "7", "8"};
    return counts.contains(text);
}

const QStringList &preset_guide_markers() {
    // This list also separates preset from custom guides in clear_targets, by exact text and case:
    // "verse" counts as custom.
    static const QStringList texts = {"1",      "2",      "3",     "4",      "5",      "6",     "7",
                                      "8",      "Verse",  "Chorus", "Bridge", "Intro",  "Outro", "Vocals",
                                      "Guitar", "Solo",   "Bass",  "Drums",  "Stop"};
    return texts;
}

const QStringList &headrush_marker_types() {
    static const QStringList types = {"pedal", "scene", "footswitch"};
    return types;
}

QString marker_record_type(const ojson &m) {
    const QString t = json_str(m, "type");
    return t.isEmpty() ? QStringLiteral("guide") : t;
}

std::vector<qint64> detect_click_transients(const std::vector<float> &mono, int rate) {
    std::vector<qint64> out;
    if (mono.empty() || rate <= 0) return out;
    float peak = 0.0f;
    for (float s : mono) peak = std::max(peak, std::fabs(s));
    if (peak <= 0.0f) return out;
    // Scaling the threshold by the peak spares normalising the samples: with a peak of 0.8, a
    // sample must exceed 0.12.
    const double threshold = CLICK_THRESHOLD * peak;
    qint64 last = std::numeric_limits<qint64>::min();
    for (size_t i = 0; i < mono.size(); ++i) {
        if (std::fabs(mono[i]) <= threshold) continue;
        // Multiplying before dividing keeps whole milliseconds: sample 66150 at 44100 Hz gives
        // 1500.
        const qint64 ms = static_cast<qint64>(i) * 1000 / rate;
        // The smallest qint64 means no hit yet, and it is tested first because subtracting it
        // would overflow. The gap runs from the last accepted hit, so a sound that stays loud for
        // 250 ms gives hits at 0, 100 and 200 ms.
        if (last != std::numeric_limits<qint64>::min() && ms - last < CLICK_MIN_GAP_MS) continue;
        out.push_back(ms);
        last = ms;
    }
    return out;
}

std::vector<qint64> ClickTransientCache::get(qint64 click_offset_ms, const Detect &detect) {
    // An empty list counts as cached too, so a failed detection is not tried again until
    // invalidate() is called.
    if (!cached_) {
        std::optional<std::vector<qint64>> found;
        if (detect) found = detect();
        cached_ = found.value_or(std::vector<qint64>{});
    }
    // The offset goes onto a copy; the cached times stay relative to the buffer, or offsets would
    // add up from read to read.
    std::vector<qint64> out = *cached_;
    for (qint64 &t : out) t += click_offset_ms;
    return out;
}

int nearest_transient_index(const std::vector<qint64> &transients, double ms) {
    int best = -1;
    double best_d = 0.0;
    for (size_t i = 0; i < transients.size(); ++i) {
        const double d = std::fabs(static_cast<double>(transients[i]) - ms);
        // Strictly closer only, so a tie keeps the earlier (the list ascends).
        if (best < 0 || d < best_d) {
            best = static_cast<int>(i);
            best_d = d;
        }
    }
    return best;
}

qint64 snap_marker_time(qint64 ms, bool snap, const std::vector<qint64> &transients) {
    if (!snap) return ms;
    const int i = nearest_transient_index(transients, static_cast<double>(ms));
    return i < 0 ? ms : transients[static_cast<size_t>(i)];
}

qint64 transient_nudge_delta(const std::vector<qint64> &transients, qint64 ref_ms, int direction) {
    // With two or more entries the nearest index below cannot be -1.
    if (transients.size() < 2) return 0;
    const int i = nearest_transient_index(transients, static_cast<double>(ref_ms));
    const int j = direction > 0 ? i + 1 : i - 1;
    if (j < 0 || j >= static_cast<int>(transients.size())) return 0;
    // The step is the distance between two clicks, not from ref_ms to a click, so a marker off the
    // grid keeps its distance. With clicks at 0, 500 and 1000, ref_ms 480 and direction +1 the
    // result is 500, which takes 480 to 980.
    return transients[static_cast<size_t>(j)] - transients[static_cast<size_t>(i)];
}

std::vector<qint64> count_sequence_times(const std::vector<qint64> &transients, qint64 playhead_ms, int n) {
    std::vector<qint64> out;
    // The nearest click may lie before the playhead: with clicks at 0, 500 and 1000, playhead 600
    // and n = 4, the times are 500 and 1000.
    const int start = nearest_transient_index(transients, static_cast<double>(playhead_ms));
    if (start < 0 || n < 1) return out;
    for (int k = 0; k < n && start + k < static_cast<int>(transients.size()); ++k)
        out.push_back(transients[static_cast<size_t>(start + k)]);
    return out;
}

std::vector<SectionPlacement> section_marker_times(const std::vector<ojson> &sections, qint64 vocal_offset_ms) {
    std::vector<SectionPlacement> out;
    for (const ojson &s : sections) {
        const qint64 ts = json_int(s, "timestamp_ms", 0);
        // The limit applies to the raw time, before the offset: 1000 with an offset of -200 is
        // kept and placed at 800. A section without a timestamp reads as 0 and is skipped.
        if (ts < SECTION_MIN_MS) continue;
        out.push_back({json_str(s, "name"), ts + vocal_offset_ms});
    }
    return out;
}

double marker_clip_start(const ojson &m) {
    const double t = static_cast<double>(json_int(m, "time_ms"));
    const QString alignment = json_str(m, "alignment", QStringLiteral("end"));
    if (alignment == QLatin1String("start")) return t;
    if (alignment == QLatin1String("peak")) return t - json_double(m, "peak_offset_ms", 0.0);
    // Any alignment other than "start" and "peak" ends up here: time 2000 with duration 1500
    // starts at 500.
    return t - static_cast<double>(json_int(m, "duration", 0));
}

double marker_padding(const std::vector<ojson> &markers) {
    // Starting from 0 means that only clips beginning before the song ask for padding; a start of
    // -250 gives 250.
    double smallest = 0.0;
    for (const ojson &m : markers) smallest = std::min(smallest, marker_clip_start(m));
    return smallest < 0.0 ? -smallest : 0.0;
}

double pre_roll_ms(const std::vector<ojson> &markers, int extra_bar_padding_ms) {
    // The two are not added: a need of 250 with a bar padding of 2000 gives 2000.
    return std::max(marker_padding(markers), static_cast<double>(extra_bar_padding_ms));
}

qint64 clamp_group_delta(qint64 earliest_ms, qint64 delta, qint64 limit_ms) {
    // One delta serves the whole group, so the spacing survives: earliest 500, delta -800 and
    // limit 0 give -500. A group already before the limit is moved up to it even by a delta of 0.
    if (earliest_ms + delta < limit_ms) return limit_ms - earliest_ms;
    return delta;
}

void align_for_text(ojson &m, const QString &text) {
    const bool count = is_count_text(text);
    // Both fields are written together so that they cannot disagree.
    m["alignment"] = count ? "peak" : "end";
    m["is_end_aligned"] = !count;
}

bool clear_targets(ClearFamily family, const ojson &m, const QString &profile) {
    // Preset and custom guides split the guide family without overlap, so their two counts add up
    // to AllGuides. Only Device looks at the profile.
    const QString type = marker_record_type(m);
    const bool guide = type == QLatin1String("guide");
    switch (family) {
    case ClearFamily::PresetGuides: return guide && preset_guide_markers().contains(json_str(m, "text"));
    case ClearFamily::CustomGuides: return guide && !preset_guide_markers().contains(json_str(m, "text"));
    case ClearFamily::AllGuides: return guide;
    case ClearFamily::HeadRush: return headrush_marker_types().contains(type);
    case ClearFamily::Device: return type == QLatin1String("device") && json_str(m, "profile") == profile;
    case ClearFamily::All: return true;
    }
    return false;
}

int count_targets(ClearFamily family, const std::vector<ojson> &markers, const QString &profile) {
    return static_cast<int>(std::count_if(markers.begin(), markers.end(),
                                          [&](const ojson &m) { return clear_targets(family, m, profile); }));
}

ClearTexts clear_texts(ClearFamily family, const std::vector<ojson> &markers, const QString &profile,
                       const QString &name) {
    const int count = count_targets(family, markers, profile);
    const QString n = QString::number(count);
    switch (family) {
    case ClearFamily::PresetGuides:
        return {"There are no preset guide markers.", "Clear Preset Guide Markers",
                QStringLiteral("Clear %1 preset guide marker(s)?").arg(n), QStringLiteral("Clear %1 preset markers").arg(n)};
    case ClearFamily::CustomGuides:
        return {"There are no custom guide markers.", "Clear Custom Guide Markers",
                QStringLiteral("Clear %1 custom guide marker(s)?").arg(n), QStringLiteral("Clear %1 custom markers").arg(n)};
    case ClearFamily::AllGuides: {
        // These two families ignore the profile, so it is left out here.
        const int preset = count_targets(ClearFamily::PresetGuides, markers);
        const int custom = count_targets(ClearFamily::CustomGuides, markers);
        return {"There are no guide markers.", "Clear All Guide Markers",
                QStringLiteral("Clear all guide markers?\n  %1 preset + %2 custom").arg(preset).arg(custom),
                "Clear all guide markers"};
    }
    case ClearFamily::HeadRush:
        return {"There are no HeadRush markers.", "Clear HeadRush Markers",
                QStringLiteral("Clear %1 HeadRush marker(s) - blocks, MultiBlocks and footswitches?").arg(n),
                QStringLiteral("Clear %1 HeadRush markers").arg(n)};
    case ClearFamily::Device:
        // The two-argument form of arg() fills both places in one pass, so a "%1" inside the
        // device name is not replaced.
        return {QStringLiteral("There are no %1 markers.").arg(name), QStringLiteral("Clear %1 Markers").arg(name),
                QStringLiteral("Clear %1 %2 marker(s)?").arg(n, name), QStringLiteral("Clear %1 %2 markers").arg(n, name)};
    case ClearFamily::All: {
        // Only guide and pedal are broken out; other types, such as device, count in the total
        // alone.
        int guide = 0, pedal = 0;
        for (const ojson &m : markers) {
            const QString type = marker_record_type(m);
            if (type == QLatin1String("guide")) ++guide;
            else if (type == QLatin1String("pedal")) ++pedal;
        }
        return {"There are no markers.", "Clear All Markers",
                QStringLiteral("Clear all %1 markers?\n  %2 guide + %3 pedal").arg(n).arg(guide).arg(pedal),
                "Clear all markers"};
    }
    }
    return {};
}

} // namespace qv
