#pragma once
// Timed lyrics of a song and their LRC text form.
#include "core/util/json.h"

#include <QString>
#include <functional>
#include <optional>
#include <vector>

namespace qv {

// One word of a speech-to-text transcription, in raw audio ms.
struct WordTimestamp {
    QString text;
    double start_ms = 0.0;
    double end_ms = 0.0;
    double confidence = 1.0;
    bool operator==(const WordTimestamp &) const = default;
};

using LyricTimeMap = std::function<double(double)>;

struct LyricLine {
    QString text;
    double timestamp_ms = 0.0;  // raw audio ms, before any workbench pre-roll
    std::optional<QString> section;
    std::optional<double> confidence;  // 1.0: set by hand

    // "[mm:ss.xx]text". The time is timestamp + offset, passed through the
    // map when one is given; it is never written below zero.
    QString to_lrc_line(double offset_ms = 0.0, const LyricTimeMap &time_map = {}) const;
    static std::optional<LyricLine> from_lrc_line(const QString &line);

    ojson to_dict() const;
    static LyricLine from_dict(const ojson &d);
    bool operator==(const LyricLine &) const = default;
};

struct LyricSection {
    QString name;
    double timestamp_ms = 0.0;
    bool operator==(const LyricSection &) const = default;
};

struct SyncedLyrics {
    std::vector<LyricLine> lines;
    bool source_lrclib = false;
    bool source_genius = false;
    bool source_transcription = false;
    std::optional<QString> raw_transcription;
    std::vector<int> section_break_indices;  // lines that open a new block

    QString to_lrc_string(double offset_ms = 0.0, const LyricTimeMap &time_map = {}) const;
    static SyncedLyrics from_lrc_string(const QString &text);
    std::vector<LyricSection> get_sections() const;

    ojson to_dict() const;
    static SyncedLyrics from_dict(const ojson &d);
    bool operator==(const SyncedLyrics &) const = default;
};

} // namespace qv
