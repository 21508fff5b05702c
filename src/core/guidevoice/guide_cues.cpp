/*
 * Finds the audio files of custom cues, measures them, and builds the lane regions and playable
 * clips of guide markers. custom_cue_folders supplies the search order that find_custom_cue_file
 * walks. read_cue_audio_facts stores a file stamp with its measurements, and cue_facts_current
 * later compares that stamp with the disk. build_guide_sync decodes each usable guide marker,
 * turns its alignment into a start time and places the region and the clip from that one value.
 * Run normalize_marker_alignments first: build_guide_sync takes a missing alignment as "end",
 * where normalizing may choose "start" or "peak".
 */
#include "core/guidevoice/guide_cues.h"

#include "core/audio/audio_codec.h"
#include "core/guidevoice/guide_voice.h"
#include "core/markers/marker_rules.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QLoggingCategory>

#include <algorithm>
#include <cmath>
#include <exception>
#include <tuple>
#include <utility>

namespace qv {

namespace {
Q_LOGGING_CATEGORY(lcGuideCues, "guide_cues")

SharedFloatAudio stereo_float(const AudioSegment &audio, int rate) {
    // Brings each cue to the same layout, two interleaved channels at the requested rate, whatever
    // the file holds.
    const AudioSegment converted = audio.set_channels(2).set_frame_rate(rate);
    auto out = std::make_shared<FloatAudio>();
    out->channels = 2;
    out->samples = converted.to_float_interleaved();
    return out;
}
} // namespace

QString generated_cue_filename(const QString &text, qint64 time_ms) {
    const QString slug = guide_voice::cue_slug(text);
    if (slug.isEmpty()) return {};
    // A slug of "verse" at 12000 ms gives "guide_verse_12000.mp3", which matches the prefix and
    // extension find_custom_cue_file looks for.
    return QStringLiteral("guide_%1_%2.mp3").arg(slug).arg(time_ms);
}

QStringList custom_cue_folders(const QString &raw_guides_dir, const QString &self_record_dir, bool self_record_mode) {
    QStringList order = self_record_mode ? QStringList{self_record_dir, raw_guides_dir}
                                         : QStringList{raw_guides_dir, self_record_dir};
    QStringList out;
    // Empty paths must be dropped, because a QDir built from an empty string lists the current
    // directory.
    for (const QString &f : order)
        if (!f.isEmpty() && QFileInfo(f).isDir()) out << f;
    return out;
}

bool cue_file_is_active_kind(const QString &path, bool self_record_mode) {
    // Compares two booleans, so it works both ways: a recording matches in self-record mode, and
    // any other file matches outside it. The suffix test is case-sensitive.
    return path.endsWith(QLatin1String(guide_voice::CUSTOM_REC_SUFFIX)) == self_record_mode;
}

std::optional<QString> find_custom_cue_file(const QString &text, const QStringList &folders, bool self_record_mode) {
    const QString slug = guide_voice::cue_slug(text);
    if (slug.isEmpty()) return std::nullopt;
    // The closing underscore stops the slug "verse" from also matching "guide_verses_12000.mp3".
    const QString prefix = QStringLiteral("guide_") + slug + QLatin1Char('_');
    QStringList found;
    for (const QString &folder : folders) {
        QStringList names;
        for (const QString &name : QDir(folder).entryList(QDir::Files))
            if (name.startsWith(prefix) && name.endsWith(QLatin1String(".mp3"))) names << name;
        // Plain character order, whatever the platform's listing order.
        std::sort(names.begin(), names.end());
        // Names compare as text, so "guide_verse_12000.mp3" comes before "guide_verse_9000.mp3";
        // the first match is not necessarily the earliest in the song.
        for (const QString &name : names) found << QDir(folder).filePath(name);
    }
    if (found.isEmpty()) return std::nullopt;
    // The voice outranks the folder: a file of the active kind in the second folder wins over one
    // of the other kind in the first.
    for (const QString &path : found)
        if (cue_file_is_active_kind(path, self_record_mode)) return path;
    return found.front();
}

double peak_offset_ms(const AudioSegment &audio) {
    const std::vector<float> mono = audio.to_float_mono();
    if (mono.empty() || audio.frame_rate() <= 0) return 0.0;
    size_t best = 0;
    // Starts below any magnitude so that the first sample is always taken; a silent cue therefore
    // reports offset 0.
    float best_abs = -1.0f;
    for (size_t i = 0; i < mono.size(); ++i) {
        const float a = std::fabs(mono[i]);
        // The strict comparison keeps the earliest of several equally loud samples.
        if (a > best_abs) {
            best_abs = a;
            best = i;
        }
    }
    // Sample 2205 at 44100 Hz gives 50 ms. The fraction is kept and reaches the clip's offset
    // unrounded.
    return static_cast<double>(best) / audio.frame_rate() * 1000.0;
}

namespace {
std::pair<qint64, qint64> file_stamp(const QString &path) {
    const QFileInfo info(path);
    // A size of -1 marks a missing file or a directory; no real file can have it.
    if (!info.isFile()) return {-1, 0};
    return {info.size(), info.fileTime(QFileDevice::FileModificationTime).toMSecsSinceEpoch()};
}
} // namespace

Result<CueAudioFacts> read_cue_audio_facts(const QString &path) {
    try {
        CueAudioFacts facts;
        // Stamped before the read: a file replaced meanwhile reads as changed.
        std::tie(facts.size, facts.modified_ms) = file_stamp(path);
        Result<AudioSegment> audio = decode_audio_file(path);
        if (!audio) return fail(audio.error());
        facts.duration_ms = audio->length_ms();
        facts.peak_offset_ms = peak_offset_ms(*audio);
        return facts;
    } catch (const std::exception &e) {
        return fail(QString::fromLocal8Bit(e.what()));
    }
}

bool cue_facts_current(const CueAudioFacts &facts, const QString &path) {
    // The size check is needed because default facts hold the same -1 and 0 that file_stamp
    // returns for a missing file, and would otherwise count as current.
    return facts.size >= 0 && file_stamp(path) == std::make_pair(facts.size, facts.modified_ms);
}

void normalize_marker_alignments(std::vector<ojson> &markers) {
    for (ojson &m : markers) {
        if (!m.is_object()) continue;
        // An empty alignment counts as missing. The old end flag is tested first, so a count text
        // that carries it becomes "end", not "peak".
        if (json_str(m, "alignment").isEmpty()) {
            QString a = QStringLiteral("start");
            if (json_bool(m, "is_end_aligned")) a = QStringLiteral("end");
            else if (marker_record_type(m) == QLatin1String("guide") && is_count_text(json_str(m, "text")))
                a = QStringLiteral("peak");
            m["alignment"] = a.toStdString();
        }
        // Runs for records that already had an alignment too: one with "start" and a stale true
        // flag ends up with false.
        m["is_end_aligned"] = json_str(m, "alignment") == QLatin1String("end");
    }
}

bool same_cue_path(const QString &a, const QString &b) {
    if (a.isEmpty() || b.isEmpty()) return false;
    // Works on the text alone, so "/a/b/../c.mp3" equals "/a/c.mp3", but two links to one file
    // stay different.
    const QString na = QDir::cleanPath(QDir::fromNativeSeparators(a));
    const QString nb = QDir::cleanPath(QDir::fromNativeSeparators(b));
#if defined(Q_OS_WIN) || defined(Q_OS_MACOS)
    return na.compare(nb, Qt::CaseInsensitive) == 0;
#else
    return na == nb;
#endif
}

// Only the pre-roll loses its fraction: a start of 1250.5 with a pre-roll of 2000.9 gives 3250.5.
double guide_clip_base_ms(double start_ms, double pre_roll_ms) { return start_ms + std::trunc(pre_roll_ms); }

std::optional<GuideSyncResult> build_guide_sync(std::vector<ojson> &markers, qint64 pre_roll_ms,
                                                const GuideSyncRates &rates, const CueDecoder &decode,
                                                const std::function<bool()> &cancelled) {
    GuideSyncResult out;
    for (size_t i = 0; i < markers.size(); ++i) {
        // Cancelling discards the regions and clips built so far, but peak offsets already written
        // into the markers remain.
        if (cancelled && cancelled()) return std::nullopt;
        ojson &m = markers[i];
        if (!m.is_object() || marker_record_type(m) != QLatin1String("guide")) continue;
        const QString file = json_str(m, "file");
        if (file.isEmpty() || !QFileInfo::exists(file)) continue;
        try {
            Result<AudioSegment> decoded = decode(file);
            // Thrown so that a failed decode takes the same path as an exception: a log line, then
            // the next marker.
            if (!decoded) throw std::runtime_error(decoded.error().toStdString());
            const AudioSegment &audio = *decoded;
            const int64_t length_ms = audio.length_ms();
            const double time = json_double(m, "time_ms", 0.0);
            // The marker's own duration, when it has one, decides where an end-aligned cue starts;
            // the decoded length is only the fallback.
            const double duration = m.contains("duration") ? json_double(m, "duration") : double(length_ms);
            const QString alignment = json_str(m, "alignment", QStringLiteral("end"));
            double start = time;
            if (alignment == QLatin1String("end")) {
                // The marker time is where the cue must finish: time 10000 with duration 800
                // starts at 9200. A cue near the song's beginning can start before zero.
                start = time - duration;
            } else if (alignment == QLatin1String("peak")) {
                const double peak = peak_offset_ms(audio);
                m["peak_offset_ms"] = peak;
                start = time - peak;
            }
            GuideSyncRegion region;
            // Position in the full marker list, including skipped entries, so the numbers can have
            // gaps. The clip's id carries the same index, which ties the pair together.
            region.marker_index = static_cast<int>(i);
            region.text = json_str(m, "text", QStringLiteral("Guide"));
            if (region.text.isEmpty()) region.text = QStringLiteral("Guide");
            region.start_sample = static_cast<int64_t>(std::trunc(start / 1000.0 * rates.region_rate));
            // Uses the decoded length, not the marker's duration, so the region spans the real
            // audio: 800 ms at 44100 Hz gives 35280 samples.
            region.duration_samples = length_ms * rates.region_rate / 1000;
            region.audio_file = file;
            region.peaks = std::make_shared<const MultiResPeaks>(MultiResPeaks::from_audio(audio));

            GuideSyncClip clip;
            clip.clip_id = QString::number(i);
            clip.audio = stereo_float(audio, rates.clip_rate);
            clip.offset_ms = guide_clip_base_ms(start, static_cast<double>(pre_roll_ms));
            // Added only once both are complete, so a failure while building either leaves no
            // region without its clip.
            out.regions.push_back(std::move(region));
            out.clips.push_back(std::move(clip));
        } catch (const std::exception &e) {
            qCWarning(lcGuideCues, "Error loading guide audio for marker %d: %s", int(i), e.what());
        }
    }
    // Catches a cancel that arrived during the last marker, after the loop's own check.
    if (cancelled && cancelled()) return std::nullopt;
    return out;
}

} // namespace qv
