/*
 * Turns a staging folder's manifest into the ExportSpec that targets work from, and holds what
 * targets share: lanes for a combined project, distinct song names, and copies and writes that
 * step aside for files of other content. from_staging gathers stems, markers and lengths;
 * _copy_stems returns a new spec with its paths moved to the copies, so a project that should use
 * the copies must be written from the returned spec. write_export_file reports a changed file name
 * through ExportNoticeScope, whose thread-local pointer ties notices to the scope open on the same
 * thread.
 */
#include "core/export/export_spec.h"
#include "core/util/safe_name.h"

#include "core/util/atomic_file.h"
#include "core/util/json.h"
#include "core/util/rounding.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <algorithm>
#include <cmath>

Q_LOGGING_CATEGORY(lcExportTargets, "export_targets")

namespace qv {

const QStringList &export_audio_extensions() {
    static const QStringList ext = {".aif", ".aiff", ".flac", ".m4a", ".mp3", ".ogg", ".wav"};
    return ext;
}

namespace {

int64_t seconds_to_ms(double seconds) { return round_half_even_i64(seconds * 1000.0); }

} // namespace

bool is_midi_line(const QString &trimmed) {
    return trimmed.startsWith(QLatin1String("[midi"), Qt::CaseInsensitive);
}

QString export_song_name(const ExportSpec &spec, size_t index) {
    return spec.title.empty() ? QStringLiteral("Song %1").arg(index + 1) : from_utf8(spec.title);
}

std::vector<ExportMarker> markers_from_lyrics(const QString &lrc) {
    // Groups are minutes, seconds, fraction and text. The fraction is read behind "0.", so its
    // length does not matter: [01:02.5] and [01:02.500] both give 60000 + 2000 + 500 = 62500 ms.
    static const QRegularExpression stamp(QStringLiteral(R"(^\[(\d+):(\d+)(?:\.(\d+))?\](.*)$)"),
                                          QRegularExpression::DotMatchesEverythingOption);
    std::vector<ExportMarker> out;
    for (const QString &raw : lrc.split(QLatin1Char('\n'))) {
        // Trimming also takes off the carriage return that a CRLF text leaves after the split.
        const QString line = raw.trimmed();
        if (line.isEmpty() || is_midi_line(line)) continue;
        const auto m = stamp.match(line);
        if (!m.hasMatch()) continue;
        const QString text = m.captured(4).trimmed();
        if (text.isEmpty()) continue;
        // Digit runs from a file: read as doubles, which never overflow.
        const double ms = m.captured(1).toDouble() * 60000.0 + m.captured(2).toDouble() * 1000.0 +
                          (m.captured(3).isEmpty()
                               ? 0.0
                               : ("0." + m.captured(3)).toDouble() * 1000.0);
        out.push_back({round_half_even_i64(ms), to_utf8(text)});
    }
    // Stable, so lines stamped with the same time keep their order in the text.
    std::stable_sort(out.begin(), out.end(),
                     [](const ExportMarker &a, const ExportMarker &b) { return a.time_ms < b.time_ms; });
    return out;
}

// Fails only when the manifest can't be read or is not an object. Track entries that can't be used
// are passed over, so the result may hold no stems at all.
Result<ExportSpec> from_staging(const QString &staging_dir, const QString &manifest_name) {
    const QDir dir(staging_dir);
    QString error;
    const std::optional<ojson> manifest = read_json_file(dir.filePath(manifest_name), &error);
    if (!manifest || !manifest->is_object())
        return fail(QStringLiteral("Could not read %1 in %2: %3")
                        .arg(manifest_name, staging_dir,
                             error.isEmpty() ? QStringLiteral("not a JSON object") : error));
    const ojson &m = *manifest;

    ExportSpec spec;
    if (auto it = m.find("tracks"); it != m.end() && it->is_array()) {
        for (const ojson &t : *it) {
            const QString file = json_str(t, "file");
            if (file.isEmpty()) continue;
            const QString path = dir.filePath(file);
            // MIDI is sorted out before the extension check, which would drop it. Its path is
            // taken only if the file exists, and a later MIDI track replaces an earlier one; an
            // audio stem is listed without that check, and _copy_stems deals with a missing file.
            if (json_str(t, "role").toLower() == QLatin1String("midi") ||
                file.endsWith(QLatin1String(".mid"), Qt::CaseInsensitive)) {
                if (QFileInfo::exists(path)) spec.midi_path = to_utf8(path);
                continue;
            }
            const QString suffix = QFileInfo(file).suffix().toLower();
            // QFileInfo gives the suffix without its dot, while the list holds it with one.
            if (suffix.isEmpty() || !export_audio_extensions().contains("." + suffix)) continue;
            ExportStem s;
            s.path = to_utf8(path);
            // Only the last suffix goes: "Lead.Vox.wav" is named "Lead.Vox".
            s.name = to_utf8(QFileInfo(file).completeBaseName());
            s.role = to_utf8(json_str(t, "role"));
            s.duration_ms = seconds_to_ms(json_double(t, "duration"));
            s.volume_db = json_double(t, "volume_db");
            s.pan = json_double(t, "pan");
            // Copies as many gains as both sides have, so a short list leaves the remaining bands
            // as ExportStem sets them and a long one is cut off. An entry that is not a number
            // counts as 0.
            if (auto eq = t.find("eq_gains"); eq != t.end() && eq->is_array())
                for (size_t i = 0; i < s.eq_gains.size() && i < eq->size(); ++i)
                    s.eq_gains[i] = json_as_double((*eq)[i]).value_or(0.0);
            s.keep = json_bool(t, "keep");
            s.mute = json_bool(t, "mute");
            s.bus = saturate_cast<int>(json_int(t, "bus"));
            spec.stems.push_back(std::move(s));
        }
    }

    spec.lyrics_lrc = to_utf8(json_str(m, "lyrics"));
    // These times follow the manifest's lyrics. The render flow in export_targets.cpp replaces
    // both lyrics and markers once it has moved the lines onto the rendered audio.
    spec.markers = markers_from_lyrics(json_str(m, "lyrics"));
    spec.duration_ms = seconds_to_ms(json_double(m, "duration"));
    // Without a length in the manifest, the longest stem gives it; with no stems either it stays
    // 0.
    if (spec.duration_ms == 0)
        for (const auto &s : spec.stems) spec.duration_ms = std::max(spec.duration_ms, s.duration_ms);
    const QString title = json_str(m, "title");
    spec.title = to_utf8(title.isEmpty() ? QStringLiteral("Untitled") : title);
    spec.artist = to_utf8(json_str(m, "artist"));
    spec.bpm = json_double(m, "bpm");
    spec.source_dir = to_utf8(staging_dir);
    return spec;
}

// ---- lanes -----------------------------------------------------------------------

namespace {

// simplified() also collapses inner white space, so " Lead  Vox" and "lead vox" share a key.
QString fold_key(const QString &text) { return text.simplified().toLower(); }

// Upper case after anything that is not a letter, lower case after a letter.
QString title_case(const QString &text) {
    // "lead vox 2nd" becomes "Lead Vox 2Nd": the n follows a digit, which is not a letter.
    QString out;
    bool after_letter = false;
    for (const QChar c : text) {
        out += after_letter ? c.toLower() : c.toUpper();
        after_letter = c.isLetter();
    }
    return out;
}

// Brings a role to the spelling that role_rank compares with, so "DRUMS" and " drums" both become
// "Drums".
QString role_key(const QString &text) {
    const QString t = text.trimmed();
    return title_case(t.isEmpty() ? QStringLiteral("Other") : t);
}

int role_rank(const QString &key) {
    static const QStringList order = {"Drums", "Percussion", "Bass",    "Guitars", "Guitar",
                                      "Keys",  "Piano",      "Synth",   "Vocals",  "Vocal",
                                      "Backing", "Other",    "Click"};
    // The lookup is case-sensitive, so it needs a key from role_key. A role that is not listed
    // gets 13, one past Click at 12, and sorts last.
    const int i = static_cast<int>(order.indexOf(key));
    return i < 0 ? static_cast<int>(order.size()) : i;
}

// A stem's lane label: its name, else its role, else "Track". Lanes match on
// the folded label, so stems with neither name nor role share one lane too.
QString lane_label(const ExportStem &s) {
    if (!from_utf8(s.name).trimmed().isEmpty()) return from_utf8(s.name);
    if (!from_utf8(s.role).trimmed().isEmpty()) return from_utf8(s.role);
    return QStringLiteral("Track");
}

} // namespace

// Each stem joins the first lane with its folded label that has no stem of the same song yet;
// otherwise it opens a new lane. Two "Vox" stems in song 0 open two lanes, and two in song 1 fill
// those same lanes in order. Label, role and bus come from the stem that opened the lane, whatever
// later songs say.
std::vector<SetColumn> column_layout(const ExportSetSpec &set_spec) {
    std::vector<SetColumn> lanes;
    std::vector<QString> keys;
    for (int i = 0; i < static_cast<int>(set_spec.songs.size()); ++i) {
        for (const ExportStem &stem : set_spec.songs[i].stems) {
            const QString label = lane_label(stem);
            const QString key = fold_key(label);
            auto joined = std::find_if(lanes.begin(), lanes.end(), [&](const SetColumn &lane) {
                // keys runs parallel to lanes, and the lane's address gives the index into it.
                // Both vectors must therefore grow together and stay unsorted during this loop.
                return keys[&lane - lanes.data()] == key && !lane.per_song.count(i);
            });
            if (joined == lanes.end()) {
                SetColumn lane;
                lane.label = to_utf8(label);
                const QString role = from_utf8(stem.role).trimmed();
                lane.role = to_utf8(role_key(role.isEmpty() ? from_utf8(stem.name) : role));
                lane.bus = stem.bus;
                lanes.push_back(std::move(lane));
                keys.push_back(key);
                // The push may have moved the vector's storage, so the iterator is taken afresh.
                joined = lanes.end() - 1;
            }
            joined->per_song[i] = stem;
        }
    }
    std::vector<size_t> order(lanes.size());
    for (size_t k = 0; k < order.size(); ++k) order[k] = k;
    // Sorts indices, not lanes, because the comparison reads keys by the lane's old position.
    // Lanes with equal rank and key keep the order they were opened in, which keeps doubled labels
    // steady.
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
        const int ra = role_rank(from_utf8(lanes[a].role));
        const int rb = role_rank(from_utf8(lanes[b].role));
        if (ra != rb) return ra < rb;
        return keys[a] < keys[b];
    });
    std::vector<SetColumn> sorted;
    sorted.reserve(lanes.size());
    for (size_t k : order) sorted.push_back(std::move(lanes[k]));

    SetColumn midi;
    midi.label = "MIDI";
    midi.is_midi = true;
    // The empty stem only marks that the song has MIDI; the path stays in the song's midi_path.
    // Added after the sort, this lane comes last, and it is left out when no song has MIDI.
    for (int i = 0; i < static_cast<int>(set_spec.songs.size()); ++i)
        if (!set_spec.songs[i].midi_path.empty()) midi.per_song[i] = ExportStem{};
    if (!midi.per_song.empty()) sorted.push_back(std::move(midi));
    return sorted;
}

// Roles are joined once each in the order given: Drums, Bass, Drums gives "Drums / Bass". Without
// roles, bus 0 is "Click / Guide" and bus 1 is "Bus 2", as buses count from 0.
QString bus_display_name(int bus, const QStringList &roles) {
    QStringList seen;
    for (const QString &r : roles)
        if (!r.isEmpty() && !seen.contains(r)) seen << r;
    if (!seen.isEmpty()) return seen.join(QLatin1String(" / "));
    return bus == 0 ? QStringLiteral("Click / Guide") : QStringLiteral("Bus %1").arg(bus + 1);
}

// ---- names and copies ---------------------------------------------------------------

QString _safe_name(const QString &name, const QString &fallback) { return safe_name(name, fallback); }

QString stems_folder_beside(const QString &project_path) {
    const QFileInfo project(project_path);
    // "My.Show.rpp" gives "My.Show Stems", since only the last suffix is dropped.
    return QDir(project.absolutePath()).filePath(project.completeBaseName() + " Stems");
}

QStringList set_song_names(const ExportSetSpec &set_spec) {
    QStringList names;
    QStringList taken;  // folded
    for (int i = 0; i < static_cast<int>(set_spec.songs.size()); ++i) {
        const QString base =
            _safe_name(from_utf8(set_spec.songs[i].title), QStringLiteral("Song %1").arg(i + 1));
        QString name = base;
        // Compares with names already given out, suffixed ones included: titles "Intro", "intro"
        // and "Intro 2" become "Intro", "intro 2" and "Intro 2 2".
        for (int n = 2; taken.contains(name.toCaseFolded()); ++n) name = base + QStringLiteral(" %1").arg(n);
        taken << name.toCaseFolded();
        names << name;
    }
    return names;
}

namespace {

// A copy's file name: the stem's own, with line breaks (which no project
// file line can hold) made spaces.
QString copy_name(const QString &path) {
    QString name = QFileInfo(path).fileName();
    name.replace(QLatin1Char('\r'), QLatin1Char(' ')).replace(QLatin1Char('\n'), QLatin1Char(' '));
    return name;
}

bool same_file(const QString &a, const QString &b) {
    const QFileInfo fa(a), fb(b);
    if (fa.absoluteFilePath() == fb.absoluteFilePath()) return true;
    const QString ca = fa.canonicalFilePath(), cb = fb.canonicalFilePath();
    // canonicalFilePath resolves links but is empty for a file that does not exist; without the
    // check, two missing files would count as the same one.
    return !ca.isEmpty() && ca == cb;
}

bool same_bytes(const QString &a, const QString &b) {
    QFile fa(a), fb(b);
    // Equal sizes let the loop below watch only the first file for its end. A file that can't be
    // opened counts as different, so callers keep away from it.
    if (fa.size() != fb.size() || !fa.open(QIODevice::ReadOnly) || !fb.open(QIODevice::ReadOnly)) return false;
    // Reads 1 MiB at a time, so long stems are not held in memory whole.
    constexpr qint64 CHUNK = 1 << 20;
    while (!fa.atEnd())
        if (fa.read(CHUNK) != fb.read(CHUNK)) return false;
    return true;
}

// Whether copying the stems into `dir` would write over a file the export
// did not bring: a song's own source, often kept in a folder of that very
// name, or anything else of the user's. A file already holding the copy's
// bytes (the same export made again) is not in the way.
bool copies_would_replace(const ExportSpec &spec, const QString &dir) {
    const QFileInfo d(dir);
    // Something other than a folder has the name, so no folder can be made there. isSymLink is
    // asked too because exists() is false for a link whose target is gone.
    if ((d.exists() || d.isSymLink()) && !d.isDir()) return true;
    for (const ExportStem &s : spec.stems) {
        const QString from = from_utf8(s.path);
        // A missing source is not copied, so it can't write over anything.
        if (!QFileInfo(from).isFile()) continue;
        const QString to = QDir(dir).filePath(copy_name(from));
        const QFileInfo t(to);
        if ((t.exists() || t.isSymLink()) && !same_file(from, to) && !same_bytes(from, to)) return true;
    }
    return false;
}

} // namespace

Result<ExportSpec> _copy_stems(const ExportSpec &spec, const QString &stems_dir) {
    QString dest_dir = stems_dir;
    // The folder is settled for all stems before the first copy, so one clash moves the whole set
    // to "Stems (2)" and the copies stay together.
    for (int n = 2; copies_would_replace(spec, dest_dir); ++n) dest_dir = stems_dir + QStringLiteral(" (%1)").arg(n);
    if (!QDir().mkpath(dest_dir)) return fail(QStringLiteral("Could not create the folder %1").arg(dest_dir));
    ExportSpec out = spec;
    for (ExportStem &s : out.stems) {
        const QString from = from_utf8(s.path);
        if (!QFileInfo(from).isFile()) {
            qCWarning(lcExportTargets, "Stem file missing, not copied: %s", qUtf8Printable(from));
            continue;
        }
        const QString to = QDir(dest_dir).filePath(copy_name(from));
        // Skips a stem that already lies at its destination, and one whose copy from an earlier
        // export still matches; either way the path below is updated.
        if (!same_file(from, to) && !(QFileInfo::exists(to) && same_bytes(from, to))) {
            if (Status st = copy_file_replacing(from, to); !st)
                return fail(QStringLiteral("Could not copy %1: %2").arg(from, st.error()));
        }
        s.path = to_utf8(to);
    }
    return out;
}

namespace {
// Per thread, so exports running side by side don't mix their notices. Null while no scope with a
// list is open.
thread_local QStringList *current_notices = nullptr;

bool holds_bytes(const QString &path, const QByteArray &bytes) {
    QFile f(path);
    return f.size() == bytes.size() && f.open(QIODevice::ReadOnly) && f.readAll() == bytes;
}
} // namespace

// Scopes nest: each remembers the list before it and its destructor puts that back, so they must
// end in reverse order on the thread that opened them. The list must outlive the scope. A null
// list leaves notices to the log alone.
ExportNoticeScope::ExportNoticeScope(QStringList *into) : outer_(current_notices) { current_notices = into; }
ExportNoticeScope::~ExportNoticeScope() { current_notices = outer_; }

void ExportNoticeScope::add(const QString &notice) {
    qCInfo(lcExportTargets, "%s", qUtf8Printable(notice));
    if (current_notices) *current_notices << notice;
}

Result<QString> write_export_file(const QString &path, const QByteArray &bytes) {
    const QFileInfo wanted(path);
    const QString base = wanted.completeBaseName(), suffix = wanted.suffix();
    QString target = path;
    // Stops at the first name that is free or already holds these bytes. If "Set.rpp" holds other
    // content the bytes go to "Set (2).rpp"; the same export made again finds them there and
    // returns that path without a write or a notice. A link is passed over even if it leads to
    // equal bytes.
    for (int n = 2;; ++n) {
        const QFileInfo t(target);
        if (!t.exists() && !t.isSymLink()) break;
        if (!t.isSymLink() && t.isFile() && holds_bytes(target, bytes)) return target;  // this export's own
        target = wanted.dir().filePath(base + QStringLiteral(" (%1)").arg(n) +
                                       (suffix.isEmpty() ? QString() : QLatin1Char('.') + suffix));
    }
    AtomicWriteOptions options;
    // The chosen name is free, so there is no earlier content to back up.
    options.keep_bak = false;
    if (Status st = write_file_atomic(target, bytes, options); !st) return st.failure();
    // Reached only after a successful write, so the notice never names a file that was not
    // written.
    if (target != path)
        ExportNoticeScope::add(QStringLiteral("Your “%1” in %2 was kept as it was; the export wrote “%3” beside it.")
                                   .arg(wanted.fileName(), QDir::toNativeSeparators(wanted.absolutePath()),
                                        QFileInfo(target).fileName()));
    return target;
}

Result<ExportSetSpec> _copy_set_stems(const ExportSetSpec &set_spec, const QString &stems_root) {
    ExportSetSpec out = set_spec;
    const QStringList names = set_song_names(set_spec);
    for (size_t i = 0; i < out.songs.size(); ++i) {
        // Names and songs share the index. The first song that fails ends the loop, and folders
        // copied before it stay on disk.
        auto copied = _copy_stems(set_spec.songs[i], QDir(stems_root).filePath(names[int(i)]));
        if (!copied) return copied.failure();
        out.songs[i] = std::move(copied.value());
    }
    return out;
}

} // namespace qv
