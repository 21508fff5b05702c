/*
 * Plays a download from a script. download_song looks up the Script for the song's title, writes
 * one tone file per stem and reports each step through whichever hooks are set. One mutex guards
 * the scripts and the call counts but is held only for the lookups, so a paused download never
 * blocks the test thread that has to release it. Copies of a Script share its two events, which is
 * how wait_reached() and release() reach a running download.
 */
#include "fakes/scripted_download_source.h"

#include "core/acquisition/download_folders.h"
#include "core/model/track_role.h"
#include "core/store/role_detector.h"
#include "support/wav_synth.h"

#include <QDir>

namespace qv::test {

ScriptedDownloadSource::ScriptedDownloadSource(const char *id_, const char *name) {
    id = id_;
    display_name = name;
}

void ScriptedDownloadSource::script(const QString &title, Script s) {
    std::lock_guard lock(mutex_);
    scripts_[title] = std::move(s);
}

ScriptedDownloadSource::Script ScriptedDownloadSource::script_for(const QString &title) const {
    std::lock_guard lock(mutex_);
    const auto it = scripts_.find(title);
    // An unscripted title gets a new Script with events of its own each time, so wait_reached()
    // and release() work only for titles given to script() beforehand.
    return it == scripts_.end() ? Script() : it->second;
}

bool ScriptedDownloadSource::wait_reached(const QString &title) {
    return script_for(title).reached->wait(std::chrono::seconds(60));
}

void ScriptedDownloadSource::release(const QString &title) { script_for(title).released->set(); }

int ScriptedDownloadSource::calls(const QString &title) const {
    std::lock_guard lock(mutex_);
    const auto it = calls_.find(title);
    return it == calls_.end() ? 0 : it->second;
}

DownloadResult ScriptedDownloadSource::download_song(const SongInfo &song, const std::string &dest_dir,
                                                     const DownloadOptions &, const Hooks &hooks) {
    const QString title = QString::fromStdString(song.title);
    const QString artist = QString::fromStdString(song.artist);
    {
        std::lock_guard lock(mutex_);
        ++calls_[title];
    }
    // A copy taken at the start: calling script() again during the download affects only later
    // ones, and release() would then set the new script's event, not the one awaited here.
    const Script s = script_for(title);
    if (hooks.stems_found || hooks.stem_saved) saw_precompute_hooks = true;
    if (hooks.status) hooks.status("Preparing…");
    if (s.pause) {
        s.reached->set();
        (void)s.released->wait();
    }
    const QString folder = QDir(QString::fromStdString(dest_dir)).filePath(song_folder_name(title, artist));
    QDir().mkpath(folder);
    // All stems are announced before the first is written. The index here counts from 0, while
    // stem_progress below counts from 1.
    if (hooks.stems_found) {
        std::vector<std::map<std::string, std::string>> records;
        for (int i = 0; i < s.stems.size(); ++i) {
            const auto [role, bus] = RoleDetector::detect_role(s.stems[i]);
            records.push_back({{"index", std::to_string(i)},
                               {"name", s.stems[i].toStdString()},
                               {"role", role_value(role).toStdString()},
                               {"bus_id", std::to_string(bus)}});
        }
        hooks.stems_found(records, folder.toStdString(), song.title, song.artist, nlohmann::ordered_json::object());
    }
    const int total = int(s.stems.size());
    for (int i = 0; i < total; ++i) {
        if (hooks.stem_progress) hooks.stem_progress(i + 1, total, s.stems[i].toStdString());
        const QString path = QDir(folder).filePath(s.stems[i] + QStringLiteral(".wav"));
        // The first argument rises with each stem (220, 330, 440), so the files differ.
        write_wav(path, make_tone(220.0 + 110.0 * i, 1200));
        if (hooks.stem_saved) {
            const QString role = role_value(RoleDetector::detect_role(s.stems[i]).first);
            hooks.stem_saved(s.stems[i].toStdString(), path.toStdString(), role.toStdString());
        }
        // Tested after the stem is saved and reported, so a failing download leaves one file
        // behind. With an empty stem list the error is never reached.
        if (!s.error.isEmpty()) return {{}, s.error.toStdString()};
    }
    return {"Downloaded " + std::to_string(total) + " stems.", {}};
}

} // namespace qv::test
