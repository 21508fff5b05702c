/*
 * Builds Reaper project text from an export spec and writes it next to a folder of copied stems.
 * Both export methods follow the same path: the stems are copied first, the text is built from the
 * copied spec so that its file references point at the copies, and the finished text is written in
 * one atomic step. The builders share a small line collector in which each opened block must be
 * closed again, because several helpers leave their block open for the caller. A single song
 * starts everything at zero, while a set adds a start offset per song to its regions, markers and
 * items.
 */
#include "core/export/reaper_writer.h"

#include "core/export/export_spec.h"
#include "core/export/midi_file_reader.h"
#include "core/util/atomic_file.h"
#include "core/util/rounding.h"

#include <QDir>
#include <QFileInfo>
#include <QUuid>

#include <algorithm>
#include <cmath>
#include <map>

namespace qv {

QString new_rpp_guid() {
    return "{" + QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper() + "}";
}

namespace {

constexpr const char *ITEM_FADE = "1 0.01 0 1 0 0 0";

// The threshold is half a unit of the last decimal: with 3 decimals, -0.0004 lies below 0.0005 and
// prints as "0.000". Infinite and NaN values also print as zero, so no "inf" or "nan" reaches the
// project text.
QString fixed(double v, int decimals) {
    // No "-0.000000" for a value that rounds to zero.
    if (!std::isfinite(v) || std::fabs(v) < 0.5 * std::pow(10.0, -decimals)) v = 0.0;
    return QString::number(v, 'f', decimals);
}
QString f6(double v) { return fixed(v, 6); }
QString f3(double v) { return fixed(v, 3); }

// Decibels to a linear factor: 0 dB gives 1.0, 20 dB gives 10.0 and -20 dB gives 0.1. A non-finite
// level counts as unity.
double gain(double db) { return std::isfinite(db) ? std::pow(10.0, db / 20.0) : 1.0; }
// The finite check comes first because std::clamp would hand a NaN straight back.
double clamp_pan(double pan) { return std::isfinite(pan) ? std::clamp(pan, -1.0, 1.0) : 0.0; }

// The project format is line based, so a break inside a name or path would start a new line and
// damage the block around it. Each break character becomes one space.
QString without_line_breaks(QString s) {
    return s.replace(QLatin1Char('\r'), QLatin1Char(' ')).replace(QLatin1Char('\n'), QLatin1Char(' '));
}

// Names and labels: double quotes inside become apostrophes.
QString quoted_name(const QString &name) {
    QString s = without_line_breaks(name);
    s.replace(QLatin1Char('"'), QLatin1Char('\''));
    return "\"" + s + "\"";
}

// Paths keep their characters: they are quoted with the first of ", ' and `
// that they do not hold, as Reaper reads them. A path holding all three has
// its backticks read as apostrophes (Reaper's own rule).
QString quoted_path(const QString &path) {
    QString s = without_line_breaks(path);
    // The double quote is tried first, so ordinary paths get it; a path such as a"b.wav is wrapped
    // in apostrophes instead.
    for (const QChar q : {QLatin1Char('"'), QLatin1Char('\''), QLatin1Char('`')})
        if (!s.contains(q)) return q + s + q;
    s.replace(QLatin1Char('`'), QLatin1Char('\''));
    return "`" + s + "`";
}

// The test is written so that NaN fails it as well; a tempo of 0 or 19.9 therefore becomes 120.
QString tempo_of(double bpm) { return bpm >= 20.0 ? f6(bpm) : f6(120.0); }

// The type follows the last suffix in any letter case, so "Bass.MP3" gives MP3. An unlisted suffix
// is declared as WAVE.
QString source_type(const QString &path) {
    static const std::map<QString, QString> types = {
        {"wav", "WAVE"}, {"mp3", "MP3"}, {"flac", "FLAC"}, {"ogg", "VORBIS"}};
    const auto it = types.find(QFileInfo(path).suffix().toLower());
    return it == types.end() ? QStringLiteral("WAVE") : it->second;
}

// Relative to the project folder when the stem lies inside it.
QString file_reference(const QString &path, const QString &project_dir) {
    // Both sides are made absolute and cleaned before they are compared, so "." and ".." parts do
    // not hide that a stem lies inside the folder. For project folder /p, the stem /p/Song
    // Stems/a.wav becomes "Song Stems/a.wav".
    const QString rel = QDir(QDir::cleanPath(QFileInfo(project_dir).absoluteFilePath()))
                            .relativeFilePath(QDir::cleanPath(QFileInfo(path).absoluteFilePath()));
    // On Windows a file on another drive has no relative form and Qt returns an absolute path,
    // which the last test catches.
    const bool inside = !rel.startsWith(QLatin1String("../")) && rel != QLatin1String("..") &&
                        !QDir::isAbsolutePath(rel);
    QString out = inside ? rel : path;
    return out.replace(QLatin1Char('\\'), QLatin1Char('/'));
}

// Collects the project line by line. The level only drives the indentation; nothing checks that
// blocks are balanced, so each open() needs its close() in the right order.
class Rpp {
public:
    void open(const QString &head) {
        line("<" + head);
        ++level_;
    }
    void close() {
        // The level drops before the line is added, so the ">" lines up with the "<" that opened
        // the block.
        --level_;
        line(QStringLiteral(">"));
    }
    void line(const QString &text) { lines_ << QString(level_ * 2, QLatin1Char(' ')) + text; }
    QString text() const { return lines_.join(QLatin1Char('\n')) + QLatin1Char('\n'); }

    // Leaves the project block open; the builder closes it after the last track.
    void project_head(const QString &tempo) {
        open(QStringLiteral("REAPER_PROJECT 0.1 \"Quivolt\" 0"));
        line(QStringLiteral("RIPPLE 0"));
        line("TEMPO " + tempo + " 4 4");
        line(QStringLiteral("SAMPLERATE 44100 0 0"));
    }
    void marker(int number, double seconds, const QString &label) {
        // The texts go in through one two-argument arg() call, which fills both places at once.
        // With chained calls, a label holding "%3" would itself be taken for a placeholder.
        line(QStringLiteral("MARKER %1 %2 %3 0").arg(number).arg(f3(seconds), quoted_name(label)));
    }
    // A region is two MARKER lines with the same number: the first carries the start, name and
    // GUID, the second the end with an empty name.
    void region(int number, double start, double end, const QString &name, const QString &guid) {
        line(QStringLiteral("MARKER %1 %2 %3 1 0 1 R %4").arg(number).arg(f3(start), quoted_name(name), guid));
        line(QStringLiteral("MARKER %1 %2 \"\" 1").arg(number).arg(f3(end)));
    }
    // Leaves the TRACK block open so that items can be nested in it; the caller must call close().
    // The gain is a linear factor, not decibels.
    void track_head(const QString &name, bool muted, const QString &isbus, double gain_value,
                    double pan) {
        open(QStringLiteral("TRACK"));
        line("NAME " + quoted_name(name));
        line(QStringLiteral("MUTESOLO %1 0 0").arg(muted ? 1 : 0));
        line("ISBUS " + isbus);
        line("VOLPAN " + f6(gain_value) + " " + f6(clamp_pan(pan)) + " -1 -1 1");
    }
    // With item_volpan the stem's level and pan are written on the item. A set needs this because
    // one lane holds stems of several songs, each with its own level; a single song puts them on
    // the track instead, and writing both would apply them twice.
    void audio_item(const ExportStem &stem, double position, bool item_volpan,
                    const QString &project_dir) {
        open(QStringLiteral("ITEM"));
        line("POSITION " + f6(position));
        // A stem of unknown or zero length still gets an item of one millisecond.
        line("LENGTH " + f6(std::max(0.001, static_cast<double>(stem.duration_ms) / 1000.0)));
        if (item_volpan)
            line("VOLPAN " + f6(gain(stem.volume_db)) + " " + f6(clamp_pan(stem.pan)) +
                 " 1.000000 -1.000000");
        line(QStringLiteral("FADEIN ") + ITEM_FADE);
        line(QStringLiteral("FADEOUT ") + ITEM_FADE);
        line("NAME " + quoted_name(from_utf8(stem.name)));
        const QString path = from_utf8(stem.path);
        open("SOURCE " + source_type(path));
        line("FILE " + quoted_path(file_reference(path, project_dir)));
        close();
        close();
    }
    // Writes events as tick deltas at 960 ticks per quarter note. The tempo passed in must equal
    // the project's TEMPO line, or the notes drift away from the audio.
    void midi_item(const smf::MidiData &midi, double position, double length, const QString &name,
                   double tempo) {
        open(QStringLiteral("ITEM"));
        line("POSITION " + f6(position));
        line("LENGTH " + f6(std::max(0.001, length)));
        line("NAME " + quoted_name(name));
        open(QStringLiteral("SOURCE MIDI"));
        line(QStringLiteral("HASDATA 1 960 QN"));
        int64_t previous = 0;
        for (const smf::MidiEvent &e : midi.events) {
            int status = 0;
            int data2 = e.data2;
            if (e.kind == QLatin1String("note_on")) status = 0x90;
            else if (e.kind == QLatin1String("note_off")) status = 0x80;
            else if (e.kind == QLatin1String("cc")) status = 0xB0;
            else if (e.kind == QLatin1String("pc")) {
                status = 0xC0;
                // A program change has one data byte, so the second is forced to zero.
                data2 = 0;
            } else if (e.kind == QLatin1String("pitch")) status = 0xE0;
            else continue;  // pressure is not carried
            // At 120 BPM an event at 500 ms falls on 0.5 * 120 / 60 * 960 = 960 ticks.
            const int64_t tick = round_half_even_i64(e.abs_ms / 1000.0 * tempo / 60.0 * 960.0);
            // Deltas are taken between rounded absolute ticks, so rounding errors do not add up
            // over a long song. An event earlier than its predecessor gets delta 0. Skipped events
            // never reach this point, so their time goes into the next delta.
            const int64_t delta = std::max<int64_t>(0, tick - previous);
            previous = std::max(previous, tick);
            // Channel 2, note 60, velocity 100, 960 ticks after the previous event gives "E 960 92
            // 3c 64".
            line(QStringLiteral("E %1 %2 %3 %4")
                     .arg(delta)
                     .arg(status | (e.channel & 0x0F), 2, 16, QLatin1Char('0'))
                     .arg(e.data1 & 0xFF, 2, 16, QLatin1Char('0'))
                     .arg(data2 & 0xFF, 2, 16, QLatin1Char('0')));
        }
        close();
        close();
    }

private:
    QStringList lines_;
    int level_ = 0;
};

// The song's MIDI events, or nothing when it has no MIDI file with events.
std::optional<smf::MidiData> song_midi(const ExportSpec &spec) {
    if (spec.midi_path.empty() || !QFileInfo::exists(from_utf8(spec.midi_path))) return std::nullopt;
    smf::MidiData midi = smf::read_midi(from_utf8(spec.midi_path));
    if (midi.is_empty()) return std::nullopt;
    return midi;
}

double seconds(int64_t ms) { return static_cast<double>(ms) / 1000.0; }

} // namespace

// Stems that are not audible are still written, as muted tracks, so they can be switched on in the
// project.
QString build_rpp(const ExportSpec &spec, const QString &project_dir) {
    Rpp rpp;
    rpp.project_head(tempo_of(spec.bpm));
    int number = 1;
    for (const ExportMarker &m : spec.markers) rpp.marker(number++, seconds(m.time_ms), from_utf8(m.label));
    for (const ExportStem &stem : spec.stems) {
        rpp.track_head(from_utf8(stem.name), !stem.audible(), QStringLiteral("0 0"), gain(stem.volume_db),
                       stem.pan);
        rpp.audio_item(stem, 0.0, false, project_dir);
        rpp.close();
    }
    if (const auto midi = song_midi(spec)) {
        rpp.track_head(QStringLiteral("MIDI"), false, QStringLiteral("0 0"), 1.0, 0.0);
        // The tempo falls back to 120 by the same rule as the TEMPO line, which keeps ticks and
        // project time in step.
        rpp.midi_item(*midi, 0.0, std::max(1.0, seconds(spec.duration_ms)), QStringLiteral("MIDI"),
                      spec.bpm >= 20.0 ? spec.bpm : 120.0);
        rpp.close();
    }
    rpp.close();
    return rpp.text();
}

QString build_set_rpp(const ExportSetSpec &set_spec, const QString &project_dir, double gap_s,
                      const RppGuidSource &new_guid) {
    // A set has one project tempo, taken from the first song at 20 BPM or more: songs at 0, 90 and
    // 140 give 90.
    double tempo = 120.0;
    for (const ExportSpec &s : set_spec.songs) {
        if (s.bpm >= 20.0) {
            tempo = s.bpm;
            break;
        }
    }
    Rpp rpp;
    rpp.project_head(f6(tempo));

    // Each song starts where the previous one ended plus the gap, and counts as at least one
    // second long. Songs of 180 s and 200 s with a 2 s gap start at 0 and 182.
    std::vector<double> offsets;
    double at = 0.0;
    for (const ExportSpec &s : set_spec.songs) {
        offsets.push_back(at);
        at += std::max(1.0, seconds(s.duration_ms)) + gap_s;
    }
    const size_t n = set_spec.songs.size();
    for (size_t i = 0; i < n; ++i) {
        const ExportSpec &s = set_spec.songs[i];
        rpp.region(static_cast<int>(i + 1), offsets[i], offsets[i] + std::max(1.0, seconds(s.duration_ms)),
                   export_song_name(s, i), new_guid ? new_guid() : new_rpp_guid());
    }
    // Regions and markers share one numbering, so in a set of three songs the first marker is
    // number 4.
    int number = static_cast<int>(n) + 1;
    for (size_t i = 0; i < n; ++i)
        for (const ExportMarker &m : set_spec.songs[i].markers)
            rpp.marker(number++, offsets[i] + seconds(m.time_ms), from_utf8(m.label));

    const std::vector<SetColumn> lanes = column_layout(set_spec);
    // The map orders the folders by bus number. It holds pointers into lanes, which must therefore
    // stay unchanged until the tracks are written.
    std::map<int, std::vector<const SetColumn *>> buses;
    const SetColumn *midi_lane = nullptr;
    for (const SetColumn &lane : lanes) {
        if (lane.is_midi) midi_lane = &lane;
        else buses[lane.bus].push_back(&lane);
    }
    for (const auto &[bus, members] : buses) {
        QStringList roles;
        for (const SetColumn *lane : members) roles << from_utf8(lane->role);
        rpp.track_head(bus_display_name(bus, roles), false, QStringLiteral("1 1"), 1.0, 0.0);
        // Closed at once: the lanes are not nested in the folder's block but follow it as separate
        // tracks, and ISBUS marks where the folder starts and ends. The last lane ends it with "2
        // -1", and a bus in the map has at least one lane, so no folder stays open.
        rpp.close();
        for (size_t k = 0; k < members.size(); ++k) {
            const SetColumn &lane = *members[k];
            const bool muted = std::none_of(lane.per_song.begin(), lane.per_song.end(),
                                            [](const auto &p) { return p.second.audible(); });
            rpp.track_head(from_utf8(lane.label), muted,
                           k + 1 == members.size() ? QStringLiteral("2 -1") : QStringLiteral("0 0"),
                           1.0, 0.0);
            for (const auto &[song, stem] : lane.per_song)
                rpp.audio_item(stem, offsets[static_cast<size_t>(song)], true, project_dir);
            rpp.close();
        }
    }
    if (midi_lane) {
        // Gathered before the track is opened, so that a set without MIDI events gets no empty
        // MIDI track.
        std::vector<std::pair<size_t, smf::MidiData>> items;
        for (const auto &entry : midi_lane->per_song) {
            const size_t song = static_cast<size_t>(entry.first);
            if (auto midi = song_midi(set_spec.songs[song])) items.emplace_back(song, std::move(*midi));
        }
        if (!items.empty()) {
            rpp.track_head(QStringLiteral("MIDI"), false, QStringLiteral("0 0"), 1.0, 0.0);
            for (const auto &[song, midi] : items) {
                const ExportSpec &s = set_spec.songs[song];
                // All items use the project tempo, not the song's own, since ticks are read
                // against the single TEMPO line.
                rpp.midi_item(midi, offsets[song], std::max(1.0, seconds(s.duration_ms)), export_song_name(s, song),
                              tempo);
            }
            rpp.close();
        }
    }
    rpp.close();
    return rpp.text();
}

namespace {

ExportOutcome write_project(const QString &out, const QString &text) {
    AtomicWriteOptions options;
    options.keep_bak = false;
    const Status st = write_file_atomic(out, text.toUtf8(), options);
    if (!st) return {{}, to_utf8(QStringLiteral("Could not write %1: %2").arg(out, st.error()))};
    return {to_utf8(out), {}};
}

} // namespace

ExportOutcome ReaperTarget::export_(const ExportSpec &spec, const std::string &out_path) const {
    const QString project_dir = QFileInfo(from_utf8(out_path)).absolutePath();
    // Copying comes first, and a failure returns before a project file is written that would point
    // at missing stems.
    auto copied = _copy_stems(spec, stems_folder_beside(from_utf8(out_path)));
    if (!copied) return {{}, to_utf8(copied.error())};
    return write_project(from_utf8(out_path), build_rpp(*copied, project_dir));
}

ExportOutcome ReaperTarget::export_set(const ExportSetSpec &set_spec, const std::string &out_path) const {
    const QString project_dir = QFileInfo(from_utf8(out_path)).absolutePath();
    auto copied = _copy_set_stems(set_spec, stems_folder_beside(from_utf8(out_path)));
    if (!copied) return {{}, to_utf8(copied.error())};
    // Uses the declared defaults: a gap of two seconds and a fresh GUID for each region.
    return write_project(from_utf8(out_path), build_set_rpp(*copied, project_dir));
}

} // namespace qv
