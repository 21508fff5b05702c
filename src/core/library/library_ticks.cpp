/*
 * Finds a click stem among the user's songs and turns it into bar and beat samples for reuse. A
 * request first tries the two cached WAV files; if either is missing or unreadable, it searches
 * the song folders, harvests the stem found and writes the cache for the next call. The excluded
 * folder steers only that search, not ticks already cached.
 */
#include "core/library/library_ticks.h"

#include "core/audio/audio_codec.h"
#include "core/library/stem_matching.h"
#include "core/store/project_manager.h"
#include "core/util/atomic_file.h"

#include <QDir>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QRegularExpression>

Q_LOGGING_CATEGORY(lcLibraryTicks, "click_synth")

namespace qv {

namespace {

QString cache_dir(const QString &root) {
    return QDir(QDir(root).filePath(QLatin1String(ProjectManager::GLOBAL_CACHE_DIRNAME)))
        .filePath(QStringLiteral("kv_ticks"));
}

// Makes two spellings of one folder comparable as text; symbolic links are not resolved.
QString normalised(const QString &path) {
    return QDir::cleanPath(QFileInfo(path).absoluteFilePath());
}

std::optional<std::vector<float>> read_cached_tick(const QString &path) {
    const auto r = read_wav_file(path);
    if (!r) return std::nullopt;
    // One channel of 16-bit samples at the harvest rate, so dividing by 32767 maps full scale to
    // 1.0 and the cached ticks match fresh ones in rate.
    const AudioSegment a = r->convert_to(harvest::SAMPLE_RATE, 1, 2);
    std::vector<float> out(static_cast<size_t>(a.frame_count()));
    for (int64_t i = 0; i < a.frame_count(); ++i) out[i] = float(a.sample(i, 0)) / 32767.0f;
    return out;
}

} // namespace

std::optional<QString> find_library_click(const QString &project_root, const QString &exclude_dir) {
    if (project_root.isEmpty()) return std::nullopt;
    // An empty exclusion stays empty, which switches off the folder comparison below.
    const QString excluded = exclude_dir.isEmpty() ? QString() : normalised(exclude_dir);
    const QDir staging(QDir(project_root).filePath(QLatin1String(ProjectManager::STAGING_DIRNAME)));
    // Every song folder is listed once; the name patterns, in order of
    // preference, are matched in memory (case-sensitively).
    // Click stems in the formats the harvester decodes directly; the stem
    // listing also carries AIFF, which is left out here.
    static const QStringList click_exts{".mp3", ".wav", ".flac", ".ogg", ".m4a"};
    QStringList audio;
    for (const QString &song : staging.entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name))
        for (const QString &path : list_audio_files(staging.filePath(song))) {
            const QString name = QFileInfo(path).fileName();
            // A name without a dot gives index -1 and so the whole name as its extension, which
            // the list then rejects.
            const QString ext = name.mid(name.lastIndexOf('.')).toLower();
            if (!name.startsWith('.') && click_exts.contains(ext)) audio << path;
        }
    for (const QString &pattern : {QStringLiteral("Click.*"), QStringLiteral("*click*.*")}) {
        const QRegularExpression re(QRegularExpression::wildcardToRegularExpression(pattern));
        QStringList found;
        for (const QString &path : audio)
            if (re.match(QFileInfo(path).fileName()).hasMatch()) found << path;
        // Sorting by full path makes the choice the same on each run.
        found.sort();
        for (const QString &path : found) {
            const QFileInfo info(path);
            // Stems carrying the generated tag are passed over, so ticks are not harvested from a
            // synthesised click.
            if (info.fileName().contains(harvest::GENERATED_TAG)) continue;
            if (!excluded.isEmpty() && normalised(info.absolutePath()) == excluded) continue;
            return path;
        }
    }
    return std::nullopt;
}

std::optional<TickSamples> get_ticks(const QString &project_root, const QString &exclude_dir) {
    if (project_root.isEmpty() || !QFileInfo(project_root).isDir()) return std::nullopt;
    const QDir cache(cache_dir(project_root));
    const QString bar_path = cache.filePath(QStringLiteral("bar.wav"));
    const QString beat_path = cache.filePath(QStringLiteral("beat.wav"));
    if (QFileInfo::exists(bar_path) && QFileInfo::exists(beat_path)) {
        auto bar = read_cached_tick(bar_path);
        auto beat = read_cached_tick(beat_path);
        if (bar && beat)
            return TickSamples{std::move(*bar), std::move(*beat), harvest::SAMPLE_RATE, cache.path()};
        qCWarning(lcLibraryTicks, "Bad kv_ticks cache - re-harvesting");
    }
    const auto click = find_library_click(project_root, exclude_dir);
    if (!click) return std::nullopt;
    auto ticks = harvest_ticks(*click);
    if (!ticks) return std::nullopt;
    // Each step runs only if the one before succeeded. A failure is just logged, since the ticks
    // in hand are still good to return. Reading the cache needs the two WAV files alone, so it
    // works even when source.txt could not be written.
    bool cached = QDir().mkpath(cache.path());
    cached = cached && write_wav_file(mono_to_pcm16(ticks->bar, harvest::SAMPLE_RATE), bar_path).ok();
    cached = cached && write_wav_file(mono_to_pcm16(ticks->beat, harvest::SAMPLE_RATE), beat_path).ok();
    cached = cached && write_file_atomic(cache.filePath(QStringLiteral("source.txt")),
                                         ticks->source.toUtf8())
                           .ok();
    if (!cached) qCWarning(lcLibraryTicks, "Could not cache harvested ticks");
    return ticks;
}

} // namespace qv
