/*
 * Turns an ExportSpec into a plain folder: the stems are copied first, then a text sheet is built
 * line by line from the spec and from the tempo read back out of the staging folder's manifest. A
 * single-song export returns at its first failure with the error text in the outcome, so the sheet
 * is written only after the copy has succeeded. A set runs the same path once per song in order
 * and stops at the first song that fails, leaving the folders before it in place.
 */
#include "core/export/folder_target.h"

#include "core/export/export_spec.h"
#include "core/util/atomic_file.h"
#include "core/util/json.h"
#include "core/util/rounding.h"

#include <QDir>

#include <cmath>

namespace qv {

namespace {

QString volume_text(double db) {
    // The sign is always printed: 3 gives "+3.0 dB", and -0.04 first formats as "-0.0".
    QString v = QString::asprintf("%+.1f", db);
    if (v == QLatin1String("-0.0")) v = QStringLiteral("+0.0");  // a tiny cut shows as no change
    return v + QStringLiteral(" dB");
}

// Six significant digits without trailing zeros: 120.0 gives "120" and 93.33333333 gives
// "93.3333".
QString number_text(double v) { return QString::number(v, 'g', 6); }

// The song's own tempo as its render recorded it; 0 when unknown.
double manifest_bpm(const ExportSpec &spec) {
    // An empty path must stop here, because QDir would take it as the current directory and look
    // for a manifest there.
    if (spec.source_dir.empty()) return 0.0;
    const std::optional<ojson> m = read_json_file(QDir(from_utf8(spec.source_dir)).filePath(SONG_MANIFEST_FILENAME));
    return m && m->is_object() ? json_double(*m, "bpm") : 0.0;
}

// The side letter, then the distance from the centre in percent: 0.5 gives "R50" and -0.25 gives
// "L25".
QString pan_text(double pan) {
    const double size = std::fabs(pan);
    if (!(size >= 0.001)) return QStringLiteral("C");  // NaN too
    return (pan > 0 ? QStringLiteral("R") : QStringLiteral("L")) +
           QString::number(round_half_even_i64(size * 100.0));
}

} // namespace

QString cue_time_text(int64_t ms) {
    // Rounded to hundredths first, so 59.996 s reads 1:00.00 and never 0:60.00.
    const int64_t cs = std::max<int64_t>(0, round_half_even_i64(static_cast<double>(ms) / 10.0));
    // 65250 ms is 6525 hundredths: one minute of 6000, and the remaining 525 print as "05.25".
    // Minutes are not split into hours, and a negative time reads 0:00.00.
    return QStringLiteral("%1:%2")
        .arg(cs / 6000)
        .arg(QString::asprintf("%05.2f", static_cast<double>(cs % 6000) / 100.0));
}

QString cue_sheet_text(const ExportSpec &spec, double song_bpm) {
    QStringList lines;
    QString head = from_utf8(spec.title);
    if (!spec.artist.empty()) head += " - " + from_utf8(spec.artist);
    lines << head;
    QString tempo = number_text(spec.bpm) + QStringLiteral(" BPM");
    // The printed texts are compared, not the doubles, so the note never shows two tempos that
    // read the same. A 120 BPM song with a spec at 90 gives "75% speed". The checks above zero
    // also guard the division.
    if (song_bpm > 0.0 && spec.bpm > 0.0 && number_text(song_bpm) != number_text(spec.bpm))
        tempo += QStringLiteral(" (the song's %1 BPM at %2% speed, rendered into the stems)")
                     .arg(number_text(song_bpm), number_text(spec.bpm / song_bpm * 100.0));
    lines << QStringLiteral("Tempo: %1     Length: %2 s")
                 .arg(tempo, QString::number(static_cast<double>(spec.duration_ms) / 1000.0, 'f', 1));
    lines << QString();
    lines << QStringLiteral("All stems start together at 0:00 and are already time-aligned.");
    lines << QStringLiteral("Speed, pitch and EQ are baked into the audio. The mix below is a "
                            "reference (apply it in your DAW):");
    lines << QString();
    lines << QStringLiteral("STEMS (name | role | volume dB | pan | keep / muted):");
    for (const ExportStem &s : spec.stems) {
        // A kept stem sounds though muted; a muted one is in the folder but silent in the mix.
        const QString state = s.keep ? QStringLiteral("keep") : s.mute ? QStringLiteral("muted") : QString();
        // A stem that is neither kept nor muted gets an empty last field, so its line still has
        // five columns.
        lines << "  " + QStringList{from_utf8(s.name), from_utf8(s.role), volume_text(s.volume_db),
                                    pan_text(s.pan), state}
                            .join(QStringLiteral("  |  "));
    }
    if (!spec.markers.empty()) {
        lines << QString() << QStringLiteral("MARKERS:");
        for (const ExportMarker &m : spec.markers)
            lines << "  " + cue_time_text(m.time_ms) + "  " + from_utf8(m.label);
    }
    return lines.join(QLatin1Char('\n')) + QLatin1Char('\n');
}

ExportOutcome FolderTarget::export_(const ExportSpec &spec, const std::string &out_path) const {
    const QString out = from_utf8(out_path);
    if (!QDir().mkpath(out)) return {{}, to_utf8(QStringLiteral("Could not create the folder %1").arg(out))};
    auto copied = _copy_stems(spec, QDir(out).filePath(QStringLiteral("Stems")));
    if (!copied) return {{}, to_utf8(copied.error())};
    const auto written =
        write_export_file(QDir(out).filePath(CUE_SHEET_FILENAME), cue_sheet_text(spec, manifest_bpm(spec)).toUtf8());
    if (!written) return {{}, to_utf8(QStringLiteral("Could not write %1: %2").arg(CUE_SHEET_FILENAME, written.error()))};
    return {out_path, {}};
}

ExportOutcome FolderTarget::export_set(const ExportSetSpec &set_spec, const std::string &out_path) const {
    const QString out = from_utf8(out_path);
    if (!QDir().mkpath(out)) return {{}, to_utf8(QStringLiteral("Could not create the folder %1").arg(out))};
    // The names are indexed by song position below, so the list must hold one name per song in the
    // same order.
    const QStringList names = set_song_names(set_spec);
    for (size_t i = 0; i < set_spec.songs.size(); ++i) {
        const ExportOutcome song = export_(set_spec.songs[i], to_utf8(QDir(out).filePath(names[int(i)])));
        if (!song.ok()) return song;
    }
    return {out_path, {}};
}

} // namespace qv
