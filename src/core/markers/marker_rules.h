#pragma once
// Rules of the workbench's marker list that need no widget: the click
// transients markers snap to, Beat Nudge's step, count-in and section
// placement, the pre-roll the markers need, drag and nudge limits, and the
// families of the Clear menu. Times are user ms unless a name says otherwise.
#include "core/model/guide_marker.h"
#include "core/util/json.h"

#include <QString>
#include <QStringList>

#include <functional>
#include <optional>
#include <vector>

namespace qv {

// The hidden key of a marker record: stable across edits that renumber the
// list, so a late completion finds its own record or none. Never saved.
inline constexpr const char *MARKER_KEY = "_key";
// The record's key, giving it the next free one when it has none.
quint64 ensure_marker_key(ojson &m);
std::optional<quint64> marker_key(const ojson &m);
// Index of the record with the key, or -1.
int find_marker_by_key(const std::vector<ojson> &markers, quint64 key);
// The record as the song stores it (without the hidden key).
ojson marker_for_song(const ojson &m);
// The song's guide markers made from the workbench's records.
std::vector<GuideMarker> song_markers_of(const std::vector<ojson> &records);

// Guide texts that are count markers ("1".."8"): peak-aligned.
bool is_count_text(const QString &text);
// Texts of the preset guide markers, in menu order.
const QStringList &preset_guide_markers();
// Types the HeadRush integration owns.
const QStringList &headrush_marker_types();

// A record's type; a missing key means "guide".
QString marker_record_type(const ojson &m);

// Click detection on a whole mono buffer: a detection where the absolute
// amplitude, normalised to the buffer's peak, rises above 0.15, and at least
// 100 ms after the previous one. Times in ms from the buffer's start.
std::vector<qint64> detect_click_transients(const std::vector<float> &mono, int rate);

// Detection runs once per click-audio change; the click's current offset is
// added on every read, so a shift of the click moves the targets at once.
class ClickTransientCache {
public:
    using Detect = std::function<std::optional<std::vector<qint64>>()>;
    // `detect` runs only when nothing is cached; nothing (a failure) caches
    // an empty list.
    std::vector<qint64> get(qint64 click_offset_ms, const Detect &detect);
    void invalidate() { cached_.reset(); }
    bool cached() const { return cached_.has_value(); }

private:
    std::optional<std::vector<qint64>> cached_;
};

// Index of the transient nearest to `ms` (ties: the earlier), or -1.
int nearest_transient_index(const std::vector<qint64> &transients, double ms);
// With snapping off or no transients, `ms` unchanged; else the nearest.
qint64 snap_marker_time(qint64 ms, bool snap, const std::vector<qint64> &transients);
// The gap from the click nearest `ref_ms` to its neighbour in `direction`
// (+1 / -1); 0 with fewer than two transients or at the list's end.
qint64 transient_nudge_delta(const std::vector<qint64> &transients, qint64 ref_ms, int direction);
// Times of a count 1..n laid on consecutive clicks from the one nearest the
// playhead; transients that run out end it early. Empty without transients.
std::vector<qint64> count_sequence_times(const std::vector<qint64> &transients, qint64 playhead_ms, int n);

struct SectionPlacement {
    QString name;
    qint64 time_ms = 0;
};
// Sections ({"name", "timestamp_ms"} in raw vocal ms) as marker times:
// those before 1000 ms are skipped, the vocal offset is added.
std::vector<SectionPlacement> section_marker_times(const std::vector<ojson> &sections, qint64 vocal_offset_ms);

// Start of a record's cue clip: "end" (or no alignment) ends at time_ms,
// "peak" puts its loudest sample there, "start" starts there.
double marker_clip_start(const ojson &m);
// The pre-roll the markers need: minus the smallest start, or 0.
double marker_padding(const std::vector<ojson> &markers);
// The pre-roll: the larger of the markers' need and the extra-bar padding.
double pre_roll_ms(const std::vector<ojson> &markers, int extra_bar_padding_ms);

// A group drag's delta so the earliest time stays at or after `limit_ms`.
qint64 clamp_group_delta(qint64 earliest_ms, qint64 delta, qint64 limit_ms);

// Sets alignment (and the former flag) by a guide text.
void align_for_text(ojson &m, const QString &text);

// ---- the Clear menu's families ----
enum class ClearFamily { PresetGuides, CustomGuides, AllGuides, HeadRush, Device, All };
// Whether a record is a target of the family (`profile` for Device).
bool clear_targets(ClearFamily family, const ojson &m, const QString &profile = QString());
struct ClearTexts {
    QString empty_text;
    QString title;
    QString question;
    QString undo;
};
// The texts of one clear for these markers (`name` is the device's display name).
ClearTexts clear_texts(ClearFamily family, const std::vector<ojson> &markers, const QString &profile = QString(),
                       const QString &name = QString());
int count_targets(ClearFamily family, const std::vector<ojson> &markers, const QString &profile = QString());

} // namespace qv
