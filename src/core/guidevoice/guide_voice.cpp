/*
 * Decides whether guide cues use the user's recordings or generated speech, and maps cue texts to
 * files in the matching store. The mode picks a folder, the slug of the text gives the file name,
 * and a cue counts as present when that file exists. Custom recordings are found by listing the
 * self-record folder, while a JSON index beside them gives back the text as typed, which the slug
 * has lost. Functions that call others resolve the store once and pass it on, so one operation
 * stays on one folder.
 */
#include "core/guidevoice/guide_voice.h"

#include "core/guidevoice/guide_resolution.h"
#include "core/net/credits.h"
#include "core/store/project_manager.h"
#include "core/util/atomic_file.h"
#include "core/util/fs_path.h"
#include "core/util/json.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QSettings>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>

Q_LOGGING_CATEGORY(lcGuideVoice, "guide_voice")

namespace qv::guide_voice {

namespace {

QString join(const QString &dir, const QString &name) { return QDir(dir).filePath(name); }

// Windows paths are wide strings; elsewhere the native bytes go through Qt's file name decoding.
QString file_name_of(const std::filesystem::path &p) {
#ifdef Q_OS_WIN
    return QString::fromStdWString(p.filename().wstring());
#else
    return QFile::decodeName(QByteArray::fromStdString(p.filename().native()));
#endif
}

// Case-insensitive by Unicode case folding; ties in code-unit order so the
// result does not depend on the listing order.
void sort_folded(QStringList &list) {
    std::sort(list.begin(), list.end(), [](const QString &a, const QString &b) {
        const int c = a.toCaseFolded().compare(b.toCaseFolded());
        return c != 0 ? c < 0 : a < b;
    });
}

// Tests whether a store was given, not whether it is empty: an explicit empty string is returned
// as it is and ends up as "no store" in the callers. The fallback, which reads the settings, runs
// only when the argument was left out.
QString store_or(const Store &store, QString (*fallback)()) { return store ? *store : fallback(); }

// Default arguments are not part of a function pointer's type, so store_or needs these wrappers
// without parameters.
QString default_self_record_dir() { return self_record_dir(); }
QString active_store_dir() { return cue_store_dir(); }

QString index_path(const QString &store) {
    return store.isEmpty() ? QString() : join(store, QString::fromLatin1(CUSTOM_INDEX_NAME));
}

// A value that is not a string is kept as its JSON text, so an index entry of 7 reads as "7".
QString value_text(const ojson &v) {
    return v.is_string() ? QString::fromStdString(v.get<std::string>()) : QString::fromStdString(dump_json_inline(v));
}

} // namespace

const QStringList COUNT_IN_TEXTS{QStringLiteral("2"), QStringLiteral("3"), QStringLiteral("4")};

QString guide_voice_mode() { return guide_voice_mode_from(stored_guide_voice_mode()); }

QString stored_guide_voice_mode() { return QSettings().value(GUIDE_VOICE_MODE_SETTING, QString()).toString(); }

// A stored value other than the two modes, including an empty one, is resolved afresh on every
// call from whether ElevenLabs is available at that moment.
QString guide_voice_mode_from(const QString &stored) {
    if (stored == QLatin1String(MODE_SELF_RECORD) || stored == QLatin1String(MODE_ELEVENLABS)) return stored;
    return QString::fromLatin1(elevenlabs_available() ? MODE_ELEVENLABS : MODE_SELF_RECORD);
}

void set_guide_voice_mode(const QString &mode) {
    if (mode != QLatin1String(MODE_SELF_RECORD) && mode != QLatin1String(MODE_ELEVENLABS)) return;
    QSettings().setValue(GUIDE_VOICE_MODE_SETTING, mode);
}

QString default_global_cache_dir() {
    const QString root = QSettings().value("project_root", QString()).toString();
    if (root.isEmpty()) return {};
    return join(root, QString::fromLatin1(ProjectManager::GLOBAL_CACHE_DIRNAME));
}

// Without a cache folder the result is empty rather than a bare relative "self_record", which
// would point into the working directory.
QString self_record_dir(const Store &global_cache_dir) {
    const QString cache = store_or(global_cache_dir, &default_global_cache_dir);
    return cache.isEmpty() ? QString() : join(cache, QString::fromLatin1(SELF_RECORD_SUBDIR));
}

QString cue_store_dir(const QString &mode) {
    const QString m = mode.isEmpty() ? guide_voice_mode() : mode;
    return m == QLatin1String(MODE_SELF_RECORD) ? self_record_dir() : default_global_cache_dir();
}

// Works on code points, so a letter stored as a surrogate pair is kept whole. "Guitar Solo 2!"
// becomes "GuitarSolo2" and "Pre-Chorus" stays as it is. Spaces and punctuation vanish, so texts
// that differ only in those share one slug and one file.
QString cue_slug(const QString &text) {
    QString slug;
    for (const char32_t c : text.toUcs4())
        if (c == U'-' || QChar::isLetterOrNumber(c)) slug += QString::fromUcs4(&c, 1);
    return slug;
}

QString cue_filename(const QString &text) { return QStringLiteral("guide_") + cue_slug(text) + QStringLiteral(".mp3"); }

QString cue_path(const QString &text, const Store &store_dir) {
    const QString store = store_or(store_dir, &active_store_dir);
    return store.isEmpty() ? QString() : join(store, cue_filename(text));
}

bool has_cue(const QString &text, const Store &store_dir) {
    const QString path = cue_path(text, store_dir);
    return !path.isEmpty() && QFileInfo::exists(path);
}

QSet<QString> recorded_cue_texts(const Store &store_dir) {
    const QString store = store_or(store_dir, &active_store_dir);
    QSet<QString> out;
    // The store is passed explicitly, so has_cue does not read the settings again for each text.
    // An empty store yields an empty set.
    for (const QString &text : STANDARD_GUIDE_TEXTS)
        if (has_cue(text, store)) out.insert(text);
    return out;
}

QString custom_cue_filename(const QString &text) {
    return QStringLiteral("guide_") + cue_slug(text) + QString::fromLatin1(CUSTOM_REC_SUFFIX);
}

QString custom_cue_path(const QString &text, const Store &store_dir) {
    const QString store = store_or(store_dir, &default_self_record_dir);
    // A text such as "!!!" has an empty slug and gets no path, as its file name would carry
    // nothing to identify it.
    if (store.isEmpty() || cue_slug(text).isEmpty()) return {};
    return join(store, custom_cue_filename(text));
}

bool has_custom_cue(const QString &text, const Store &store_dir) {
    const QString path = custom_cue_path(text, store_dir);
    return !path.isEmpty() && QFileInfo::exists(path);
}

// Recovers the slugs from file names alone, so a recording is listed even when the index has no
// entry for it.
QStringList custom_cue_slugs(const Store &store_dir) {
    const QString store = store_or(store_dir, &default_self_record_dir);
    if (store.isEmpty() || !QFileInfo(store).isDir()) return {};
    namespace fs = std::filesystem;
    static const QString prefix = QStringLiteral("guide_");
    static const QString suffix = QString::fromLatin1(CUSTOM_REC_SUFFIX);
    QStringList slugs;
    std::error_code ec;
    fs::directory_iterator it(to_fs_path(store), ec);
    // The error_code forms of the iterator report failures through ec instead of throwing; the
    // loop ends on the first one and ec is checked after it.
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const QString name = file_name_of(it->path());
        // At least one character must remain between prefix and suffix: "guide__rec.mp3" has 14
        // characters, exactly 6 + 8, and is skipped. A standard cue like "guide_Verse.mp3" fails
        // the suffix test.
        if (name.size() <= prefix.size() + suffix.size() || !name.startsWith(prefix) || !name.endsWith(suffix))
            continue;
        // For "guide_MySong_rec.mp3", 20 characters long, this takes 20 - 6 - 8 = 6 characters
        // from position 6: "MySong".
        slugs << name.mid(prefix.size(), name.size() - prefix.size() - suffix.size());
    }
    if (ec) {
        qCWarning(lcGuideVoice, "Could not list the self-record store %s", qUtf8Printable(store));
        // Slugs gathered before the failure are dropped, so a caller gets either the whole list or
        // none.
        return {};
    }
    sort_folded(slugs);
    return slugs;
}

// Maps slug to typed text. A missing or unreadable index, or one that is not a JSON object, gives
// an empty map, and custom_cue_texts then shows slugs instead.
QMap<QString, QString> custom_cue_index(const Store &store_dir) {
    const QString path = index_path(store_or(store_dir, &default_self_record_dir));
    if (path.isEmpty() || !QFileInfo::exists(path)) return {};
    const auto doc = read_json_file(path);
    if (!doc) {
        qCWarning(lcGuideVoice, "Unreadable custom-cue index %s - falling back to slugs", qUtf8Printable(path));
        return {};
    }
    QMap<QString, QString> out;
    if (!doc->is_object()) return out;
    for (auto it = doc->begin(); it != doc->end(); ++it)
        out.insert(QString::fromStdString(it.key()), value_text(it.value()));
    return out;
}

void remember_custom_cue(const QString &text, const Store &store_dir) {
    const QString store = store_or(store_dir, &default_self_record_dir);
    const QString slug = cue_slug(text);
    const QString path = index_path(store);
    if (slug.isEmpty() || path.isEmpty()) return;
    QMap<QString, QString> index = custom_cue_index(store);
    // Skips the write when the entry is already right; the same slug with a different text, say
    // "My Song" after "MySong", replaces the old one.
    if (index.contains(slug) && index.value(slug) == text) return;
    index.insert(slug, text);

    // Keys in code-point order (UTF-8 byte order is the same).
    std::map<std::string, std::string> sorted;
    for (auto it = index.cbegin(); it != index.cend(); ++it) sorted[it.key().toStdString()] = it.value().toStdString();
    ojson doc = ojson::object();
    for (const auto &[k, v] : sorted) doc[k] = v;
    if (!QDir().mkpath(store)) {
        qCWarning(lcGuideVoice, "Could not update the custom-cue index %s: cannot create the folder",
                  qUtf8Printable(path));
        return;
    }
    AtomicWriteOptions options;
    options.keep_bak = false;
    // A failed write is only logged. The recording itself is unaffected and still listed, under
    // its slug or the text the index held before.
    if (const Status written = write_file_atomic(path, dump_json_bytes(doc), options); !written)
        qCWarning(lcGuideVoice, "Could not update the custom-cue index %s: %s", qUtf8Printable(path),
                  qUtf8Printable(written.error()));
}

// The files decide what is listed and the index only supplies names: an entry without a recording
// is ignored, and a recording without an entry appears under its slug. Names are sorted again
// because their order can differ from that of the slugs.
QStringList custom_cue_texts(const Store &store_dir) {
    const QString store = store_or(store_dir, &default_self_record_dir);
    const QMap<QString, QString> index = custom_cue_index(store);
    QStringList names;
    for (const QString &slug : custom_cue_slugs(store)) names << index.value(slug, slug);
    sort_folded(names);
    return names;
}

// Generated speech needs only a usable ElevenLabs setup, even with an empty cache. Self-recording
// needs at least one standard cue on disk; custom recordings do not count.
bool voice_ready() {
    if (guide_voice_mode() == QLatin1String(MODE_ELEVENLABS)) return elevenlabs_available();
    const QString store = self_record_dir();
    return std::any_of(STANDARD_GUIDE_TEXTS.cbegin(), STANDARD_GUIDE_TEXTS.cend(),
                       [&](const QString &text) { return has_cue(text, store); });
}

// All three clips on disk are enough in either mode, even when ElevenLabs is unavailable.
// Otherwise only the generated voice can still supply the missing ones.
bool count_in_ready() {
    const QString store = cue_store_dir();
    if (std::all_of(COUNT_IN_TEXTS.cbegin(), COUNT_IN_TEXTS.cend(),
                    [&](const QString &text) { return has_cue(text, store); }))
        return true;
    return guide_voice_mode() == QLatin1String(MODE_ELEVENLABS) && elevenlabs_available();
}

QString unconfigured_msg() { return unconfigured_msg(guide_voice_mode() != QLatin1String(MODE_ELEVENLABS)); }

QString unconfigured_msg(bool self_record) {
    if (!self_record) return elevenlabs_unconfigured_msg();
    return QStringLiteral("Record your guide cues first (Settings → Guide Voice → Record Cues) - or switch to "
                          "ElevenLabs TTS.");
}

} // namespace qv::guide_voice
