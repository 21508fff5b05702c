#pragma once
// The window-free rules of bringing stems into a song: lane names from file
// names, end alignment of stems of different lengths, the order in which an
// import adds its stems, and the section markers a precomputed lyric sync
// gives.
#include "core/model/track_model.h"
#include "core/util/json.h"

#include <QString>
#include <QStringList>
#include <vector>

namespace qv {

// Tags in the names of the stem files the program writes itself ("Click
// 120bpm (generated).wav", "Click 120bpm (normalised).wav").
inline const QStringList GENERATED_NAME_TAGS = {QStringLiteral("(generated)"), QStringLiteral("(normalised)")};
bool is_generated_stem_name(const QString &file_name);

// A display name per path, in order: the parts the names do not share, in
// title case. Tokens are letters and digits of any script. A file the
// program generated keeps its base name as written and is left out of the
// comparison, so the names of an import come back the same on reopening.
QStringList simplify_filenames(const QStringList &paths);
// Every letter after a non-letter upper-case, every other lower-case.
QString title_case(const QString &text);

struct StemLength {
    int64_t frames = 0;
    int sample_rate = 44100;
};
struct StemOffset {
    int64_t frames = 0;  // in the stem's own rate
    qint64 ms = 0;       // whole ms, toward zero
};
// Offsets that make every stem end with the longest. Lengths are compared in
// time, so stems of different rates still end together.
std::vector<StemOffset> end_align_offsets(const std::vector<StemLength> &stems);

// Whether an import adds this track before the others (a click).
bool is_click_first(const TrackModel &track);
// Indices of `tracks` in the order an import adds them: clicks first, then the
// others, each group in the given order.
std::vector<size_t> ingest_order(const std::vector<TrackModel> &tracks);

// Decoders a load or import runs side by side: one per processor (4 when
// their count is unknown, 0 or less), at most one per stem and at least one.
// They run below the window's priority, which keeps the window answering; a
// processor kept free for it instead would cost a whole round of decodes
// (16 stems on 7 decoders take three, on 8 two).
int stem_decoder_count(int processors, int stems);

struct PrecomputedSection {
    QString name;
    qint64 time_ms = 0;
};
// Sections of a precomputed lyric sync at 1000 ms or later, shifted by the
// first vocal stem's offset.
std::vector<PrecomputedSection> precomputed_section_markers(const ojson &precompute, qint64 vocal_offset_ms);

} // namespace qv
