// The data file at the head of every StageRizod package: song, track,
// keyword and playlist objects, the settings block and the MIDI command
// slots laid over it. Keys are written in the order the app reads them;
// integers stay integers and floats keep their fraction.
#include "core/audio/audio_codec.h"
#include "core/dsp/track_eq.h"
#include "core/export/st4b_compiler.h"
#include "core/export/st4b_log.h"
#include "core/model/st4_song_details.h"
#include "core/util/clock.h"
#include "core/util/ids.h"

#include <QDir>
#include <QFileInfo>

#include <algorithm>
#include <exception>

namespace qv {
namespace {

QString timestamp_now() {
    // The conversion to UTC must come before formatting, because the "Z" is literal text and is
    // printed whatever the time zone.
    return app_clock().now().toUTC().toString(QStringLiteral("yyyy-MM-dd'T'HH:mm:ss'Z'"));
}

QString new_object_id() { return new_uuid().toUpper(); }

// The list at `key`, created (at the end of the object) when absent. Callers
// have checked that a present value is a list. Adding a key may move the
// object's other values, so take every list before holding a reference.
ojson &list_at(ojson &data, const char *key) {
    auto it = data.find(key);
    if (it == data.end() || !it->is_array()) data[key] = ojson::array();
    return data[key];
}

// Either sign is enough: the role "Midi", or a file name ending in ".mid". Such entries become the
// song's midiPath and never a track.
bool is_midi_entry(const ojson &entry) {
    return json_str(entry, "role") == QLatin1String("Midi") ||
           json_str(entry, "file").endsWith(QLatin1String(".mid"));
}

// Cuts at the last dot only, so "Lead.v2.wav" becomes "Lead.v2"; a name without a dot is kept
// whole.
QString without_extension(const QString &file) {
    const qsizetype dot = file.lastIndexOf(QLatin1Char('.'));
    return dot < 0 ? file : file.left(dot);
}

double clamped(double v, double lo, double hi) { return std::clamp(v, lo, hi); }

// Gains for the exported equalizer. With bake_eq set they stay flat whatever the entry holds.
// Otherwise the result has as many bands as the manifest lists, and a missing or empty list gives
// NUM_BANDS flat ones.
EqGains track_gains(const ojson &entry, bool bake_eq) {
    EqGains gains(NUM_BANDS, 0.0);
    if (bake_eq) return gains;
    const auto it = entry.find("eq_gains");
    if (it == entry.end() || !it->is_array() || it->empty()) return gains;
    gains.assign(it->size(), 0.0);
    // A value that is not a number counts as 0 dB, and the rest are held between GAIN_MIN_DB and
    // GAIN_MAX_DB.
    for (size_t i = 0; i < it->size(); ++i)
        gains[i] = clamped(json_as_double((*it)[i]).value_or(0.0), GAIN_MIN_DB, GAIN_MAX_DB);
    return gains;
}

ojson equalizer(std::vector<ojson> bands) {
    ojson eq = ojson::object();
    eq["bypass"] = false;
    eq["bands"] = ojson(std::move(bands));
    return eq;
}

// The song's length from the first stem file on disk, when the manifest has none.
double recovered_duration(const ojson &tracks, const QString &physical_path) {
    // Entries are tried in manifest order. Those without an audio suffix, or with no file on disk,
    // are passed over.
    for (const ojson &entry : tracks) {
        const QString file = json_str(entry, "file");
        const QString lower = file.toLower();
        if (!lower.endsWith(QLatin1String(".mp3")) && !lower.endsWith(QLatin1String(".m4a")) &&
            !lower.endsWith(QLatin1String(".wav")))
            continue;
        const QString path = QDir(physical_path).filePath(file);
        if (!QFileInfo(path).isFile()) continue;
        const auto seconds = probe_duration_seconds(path);
        // The first file that exists decides: when it cannot be read, the search ends with 0 and a
        // warning.
        if (!seconds) {
            qCWarning(lcSt4Compiler, "Could not read the duration of %s: %s", qUtf8Printable(path),
                      qUtf8Printable(seconds.error()));
            return 0.0;
        }
        qCInfo(lcSt4Compiler, "Duration %.3f s taken from %s", *seconds, qUtf8Printable(file));
        return *seconds;
    }
    return 0.0;
}

// Returns 0 for an unknown ID, so a playlist total simply gains nothing from it.
double song_duration_by_id(const ojson &data, const QString &song_id) {
    const auto songs = data.find("songs");
    if (songs == data.end() || !songs->is_array()) return 0.0;
    const std::string id = song_id.toStdString();
    for (const ojson &s : *songs)
        if (s.is_object() && s.value("id", ojson()) == id) return json_double(s, "duration", 0.0);
    return 0.0;
}

} // namespace

// Builds the complete settings block for a package that starts from nothing. Bus names and mutes
// come from the routing, or from a default BusRoutingConfig when none is given; everything else is
// fixed.
ojson St4bCompiler::_get_default_settings(const std::optional<BusRoutingConfig> &routing_opt) {
    const BusRoutingConfig routing = routing_opt.value_or(BusRoutingConfig());
    ojson buses = ojson::array();
    for (int b = 0; b < BUS_COUNT; ++b) {
        std::vector<ojson> bands = eq_bands_for_export(std::nullopt);
        // Flat bands with an integer 0, so the value is written without a fraction like the other
        // whole numbers in the block.
        for (ojson &band : bands) band["gain"] = 0;
        ojson speaker = ojson::object();
        speaker["leftChannelIndex"] = 0;
        speaker["name"] = "Speaker";
        speaker["stereo"] = true;
        speaker["uid"] = "Speaker";
        // The key of this object and the "uid" inside the speaker are the same text; change them
        // together.
        ojson outputs = ojson::object();
        outputs["Speaker"] = std::move(speaker);
        ojson bus = ojson::object();
        bus["busIndex"] = b;
        bus["color"] = 9;
        bus["disabledOutputs"] = ojson::array();
        bus["mute"] = routing.get_bus_mute(b);
        bus["name"] = to_json(routing.get_bus_name(b));
        bus["plugins"] = ojson::array();
        bus["volume"] = 0;
        bus["equalizer"] = equalizer(std::move(bands));
        bus["outputAssignments"] = std::move(outputs);
        buses.push_back(std::move(bus));
    }
    // The click settings name bus 0 whatever bus the click tracks use.
    ojson click = ojson::object();
    click["bus"] = 0;
    click["flashColor"] = 3;
    click["mute"] = false;
    click["sound"] = 60;
    click["volume"] = 0;

    // Keys come out in the order they are added here, so a new setting belongs at its proper place
    // and not simply at the end.
    ojson s = ojson::object();
    s["audio_busSettings"] = std::move(buses);
    s["audio_clickSettings"] = std::move(click);
    s["audio_failoverBus"] = 0;
    s["audio_failoverSignal"] = false;
    s["audio_hideUnusedBuses"] = true;
    s["audio_sampleRate"] = 44100;
    s["audio_trackFilenameFormat"] = "";
    s["autoscroll_defaultSpeed"] = 1.2;
    s["autoscroll_manualOverride"] = true;
    s["chords_accidentalPreference"] = 0;
    s["chords_hide"] = false;
    s["chords_sizeModifier"] = 1;
    s["chords_transpose"] = false;
    s["fade_autoplayActive"] = true;
    s["fade_crossfadeIn"] = 0;
    s["fade_crossfadeOut"] = 0;
    s["fade_playFadeIn"] = 0;
    s["fade_playFadeOut"] = 0;
    s["lyrics_adjustEditorSize"] = false;
    s["lyrics_autoscroll"] = true;
    s["lyrics_centered"] = false;
    s["lyrics_defaultSize"] = 22;
    s["lyrics_fixedWidthFont"] = false;
    s["lyrics_highlightActiveLine"] = true;
    s["lyrics_highlightMode"] = 0;
    s["lyrics_highlightPosition"] = 1;
    s["lyrics_hideChordProDirectives"] = false;
    // One blank entry per action slot. The command slots read by _apply_st4_midi_settings are laid
    // over this block afterwards.
    s["midi_actionCommands"] = ojson(std::vector<std::string>(ST4_ACTION_SLOTS));
    s["midi_loadCommand"] = "";
    s["midi_playbackEndsCommand"] = "";
    s["midi_startCommand"] = "";
    s["midi_stopCommand"] = "";
    s["midi_timecodeFramerate"] = 0;
    s["midi_virtualPort"] = true;
    s["pdf_autoscroll"] = true;
    s["pdf_invertColors"] = false;
    s["pdf_scaleMode"] = 0;
    s["playback_allowSeek"] = true;
    s["playback_autoQueueHandling"] = true;
    s["playback_doubleTapAddToQueueTop"] = false;
    s["playback_doubleTapCrossfade"] = false;
    s["playback_doubleTapPlay"] = false;
    s["playback_doubleTapStop"] = false;
    s["playback_doubleTapToEnqueue"] = true;
    s["playback_masterPitch"] = 0;
    s["playback_masterTune"] = 0;
    s["playback_saveMuteChanges"] = true;
    s["playback_seekDelta"] = 10;
    s["playback_showQueue"] = true;
    s["playback_skipDoneSongsInQueue"] = false;
    s["playback_songEndBehavior"] = 0;
    s["playback_speedStepDelta"] = 2;
    s["playback_startDelay"] = 0;
    s["playback_stopBehavior"] = 0;
    s["playback_volumeStepDelta"] = 1;
    s["remote_assignableButtons"] = ojson::array();
    s["ui_chordColor"] = 4;
    s["ui_chordHighlightColor"] = 5;
    s["ui_clockMode"] = 0;
    s["ui_currentSongColor"] = 6;
    s["ui_doneMarkerResetTimestamp"] = "0001-01-01T00:00:00Z";
    s["ui_doubleTapLyricsAction"] = 0;
    s["ui_hideSidebarInPlayback"] = false;
    s["ui_lyricsColor"] = 0;
    s["ui_lyricsHighlightColor"] = 3;
    s["ui_nextSongColor"] = 3;
    s["ui_playedSongColor"] = 12;
    s["ui_progressBarBlinking"] = true;
    s["ui_showDoneMarker"] = true;
    s["ui_showNextSongInTitle"] = false;
    s["ui_showPlaylistSongNumbers"] = false;
    s["ui_showProgressBar"] = true;
    s["ui_songEndFlashTime"] = 30;
    s["ui_songRowVisibleFields"] = 31;
    s["ui_timeDisplayMode"] = 0;
    s["ui_mixerRequireLongPress"] = false;
    s["ui_tintColor"] = 8;
    s["ui_topPanelDisplayMode"] = 1;
    s["ui_waveformRenderMode"] = 0;
    s["waveform_followPlayhead"] = false;
    s["waveform_linkRegionTimes"] = false;
    s["waveform_previewLoopPoints"] = false;
    s["waveform_showBeatGrid"] = false;
    return s;
}

// Lays the stored MIDI commands over the settings block. Any standard exception, including the one
// thrown here for a block that is not an object, is logged and swallowed, so a problem with the
// commands does not stop the package.
void St4bCompiler::_apply_st4_midi_settings(ojson &settings) {
    try {
        if (!settings.is_object()) throw std::invalid_argument("the settings block is not an object");
        apply_global_midi_commands(settings, read_st4_command_slots());
    } catch (const std::exception &e) {
        qCWarning(lcSt4Compiler, "ST4 MIDI settings overlay skipped: %s", e.what());
    }
}

// Creates an empty data object whose lists all exist, so later steps only append to them.
ojson St4bCompiler::_new_data_map(bool with_settings, const std::optional<BusRoutingConfig> &routing) {
    ojson metadata = ojson::object();
    metadata["created"] = to_json(timestamp_now());
    metadata["type"] = "full";
    metadata["version"] = to_json(ST4_PACKAGE_VERSION);
    ojson d = ojson::object();
    d["metadata"] = std::move(metadata);
    for (const char *key : {"folders", "keywords", "playlistKeywords", "playlists", "playlistSongs",
                            "regions"})
        d[key] = ojson::array();
    // The settings sit between "regions" and "songKeywords", which is why the empty lists are
    // created in two loops.
    if (with_settings) {
        ojson settings = _get_default_settings(routing);
        _apply_st4_midi_settings(settings);
        d["settings"] = std::move(settings);
    }
    for (const char *key : {"songKeywords", "songs", "tracks"}) d[key] = ojson::array();
    return d;
}

// Prepares an existing data object for new songs. The checks run before the first change, so a
// refused object is left as it was.
Status St4bCompiler::_update_base_data(ojson &data, const St4bConfig &config) {
    if (!data.is_object()) return fail(QStringLiteral("backup_data.json does not hold an object"));
    const auto metadata = data.find("metadata");
    if (metadata == data.end() || !metadata->is_object())
        return fail(QStringLiteral("backup_data.json has no metadata object"));
    // An absent list is accepted because list_at creates it later. A value of another type is
    // refused here, since list_at would replace it with an empty list and lose its content.
    for (const char *key :
         {"keywords", "playlists", "playlistSongs", "songKeywords", "songs", "tracks"}) {
        const auto it = data.find(key);
        if (it != data.end() && !it->is_array())
            return fail(QStringLiteral("backup_data.json: \"%1\" is not a list").arg(QLatin1String(key)));
    }
    (*metadata)["created"] = to_json(timestamp_now());

    const auto settings = data.find("settings");
    // A data object without settings is valid; it stays without them and the call still succeeds.
    if (settings == data.end() || !settings->is_object()) return {};
    // Without a routing in the config, the bus names and mutes already stored are kept.
    if (config.routing) {
        const auto buses = settings->find("audio_busSettings");
        if (buses != settings->end() && buses->is_array()) {
            for (ojson &bus : *buses) {
                if (!bus.is_object()) continue;
                // The bus is identified by its stored index and not by its place in the list; an
                // entry without one is treated as bus 0.
                const int index = static_cast<int>(json_int(bus, "busIndex", 0));
                bus["name"] = to_json(config.routing->get_bus_name(index));
                bus["mute"] = config.routing->get_bus_mute(index);
            }
        }
    }
    _apply_st4_midi_settings(*settings);
    return {};
}

// Appends one song with its tracks and keywords to the data and returns the new song's ID, which
// callers need to link playlists and keywords. The manifest is checked in full first, so an error
// leaves the data unchanged.
Result<QString> St4bCompiler::_generate_versions(const ojson &manifest, const QString &folder_name,
                                                 const St4bConfig &config, ojson &data,
                                                 const QString &physical_path) {
    const auto tracks_it = manifest.find("tracks");
    if (!manifest.contains("title") || tracks_it == manifest.end() || !tracks_it->is_array())
        return fail(QStringLiteral("The manifest of %1 has no \"title\" or no \"tracks\"").arg(folder_name));
    const ojson &entries = *tracks_it;
    // Each entry is checked before anything is added; a fault found halfway through would
    // otherwise leave a song with only part of its tracks.
    for (const ojson &entry : entries) {
        if (!entry.is_object() || !json_opt_str(entry, "file") || !json_opt_str(entry, "role"))
            return fail(QStringLiteral("The manifest of %1 has a track without \"file\" or \"role\"")
                            .arg(folder_name));
    }

    QString title = json_str(manifest, "title");
    QString artist = json_str(manifest, "artist");
    const auto sanitized = manifest.find("sanitized_info");
    // Display names replace the plain ones only where their key is present, so a title can be
    // overridden while the artist stays.
    if (sanitized != manifest.end() && sanitized->is_object() && !sanitized->empty()) {
        if (sanitized->contains("title_display")) title = json_str(*sanitized, "title_display", title);
        if (sanitized->contains("artist_display")) artist = json_str(*sanitized, "artist_display", artist);
    }
    if (artist.isEmpty()) {
        // Without an artist, the title is split at the first " - ": "Night Road - The Band"
        // becomes the title "Night Road" and the artist "The Band".
        const qsizetype dash = title.indexOf(QLatin1String(" - "));
        if (dash >= 0) {
            // The artist is taken before the title is shortened, as both come from the same
            // string; 3 is the length of the separator.
            artist = title.mid(dash + 3).trimmed();
            title = title.left(dash).trimmed();
        }
    }

    double duration = json_double(manifest, "duration", 0.0);
    // A missing duration reads as 0 too, so both cases are recovered from the stems. The result
    // may still be 0.
    if (duration == 0.0) duration = recovered_duration(entries, physical_path);

    const St4SongDetails details =
        St4SongDetails::from_dict(manifest.value("st4_details", ojson::object()));
    const BusRoutingConfig routing = config.routing.value_or(BusRoutingConfig());
    const QString song_id = new_object_id();
    const QString ts = timestamp_now();
    // The year is the local one, while the timestamps are in UTC; around New Year the two can
    // differ.
    const ojson defaults =
        default_package_song_obj(duration, app_clock().now().toLocalTime().date().year());

    ojson song = ojson::object();
    song["id"] = to_json(song_id);
    song["title"] = to_json(title);
    song["artist"] = to_json(artist);
    const auto bpm = manifest.find("bpm");
    // The JSON value is copied as it stands, so 120 stays an integer and 97.5 keeps its fraction.
    // Anything that is not a number becomes 120.
    song["bpm"] = bpm != manifest.end() && bpm->is_number() ? *bpm : ojson(120);
    song["duration"] = duration;
    song["added"] = to_json(ts);
    song["lastModified"] = to_json(ts);
    // The defaults are copied in two groups with "playCount" between them to keep the key order. A
    // key absent from the defaults makes at() throw.
    for (const char *key : {"volume", "pitch", "speed", "color", "chordTranspose", "endTime", "fadeIn",
                            "fadeOut", "fontSize", "metronomeMode", "metronomeType", "pitchToChords"})
        song[key] = defaults.at(key);
    song["playCount"] = 0;
    for (const char *key : {"scrollSpeed", "startTime", "timecodeOffset", "tune", "year"})
        song[key] = defaults.at(key);
    song["lyrics"] = to_json(json_str(manifest, "lyrics"));
    song["keywords"] = ojson::array();
    song["image"] = "";
    // A song has a single MIDI path, so the first MIDI entry wins and later ones are ignored.
    for (const ojson &entry : entries) {
        if (is_midi_entry(entry)) {
            song["midiPath"] = to_json(folder_name + "/" + json_str(entry, "file"));
            break;
        }
    }
    // Trims go in as the details store them; a live-speed package (speed
    // applied by the device) does not rescale them.
    details.apply_to_song_obj(song, duration, 1.0);
    list_at(data, "songs").push_back(std::move(song));

    // Taken only after the song is stored, because adding a key to the data may move its lists.
    // Nothing in the loop below adds a key, so the reference holds until the last track.
    ojson &tracks = list_at(data, "tracks");
    int number = 0;
    for (const ojson &entry : entries) {
        ++number;  // a MIDI entry keeps its place in the count
        if (is_midi_entry(entry)) continue;
        const QString file = json_str(entry, "file");
        const QString role = json_str(entry, "role");
        // A "comp_main" entry is muted in any case; the entry's own mute counts only when the
        // config asks for it.
        const bool mute = json_bool(entry, "comp_main", false) ||
                          (config.respect_track_mutes && json_bool(entry, "mute", false));
        ojson t = ojson::object();
        t["id"] = to_json(new_object_id());
        t["songID"] = to_json(song_id);
        t["name"] = to_json(without_extension(file));
        t["number"] = number;
        t["filePath"] = to_json(folder_name + "/" + file);
        // Click tracks use the routing's dedicated bus and bypass the role lookup.
        t["bus"] = role == QLatin1String("Click") ? routing.click_bus : routing.get_bus_for_role(role);
        // Held to -60 to 12 dB, so an entry at 20 dB is written as 12. The pan below is limited to
        // -1 to 1 in the same way.
        t["volume"] = clamped(json_double(entry, "volume_db", 0.0), -60.0, 12.0);
        t["mute"] = mute;
        t["pan"] = clamped(json_double(entry, "pan", 0.0), -1.0, 1.0);
        t["equalizer"] = equalizer(eq_bands_for_export(track_gains(entry, details.bake_eq)));
        t["duration"] = duration;
        t["color"] = 0;
        t["hasMarkers"] = false;
        t["lastModified"] = to_json(ts);
        t["muteGroupMask"] = 0;
        t["transpose"] = default_transpose_for_role(role);
        // Applied last, so the user's override for this file can replace the values set above.
        if (const auto o = details.track_override_for(file)) o->apply(t);
        tracks.push_back(std::move(t));
    }

    // Runs after the loop because it may add lists to the data, which would make the tracks
    // reference invalid.
    for (const QString &keyword : details.keywords) _add_song_keyword(data, song_id, keyword, ts);
    return song_id;
}

// Links a keyword to a song, creating the keyword when needed. Names are trimmed and compared
// without regard to case, so "Rock" and " rock" share one entry, which keeps its first spelling.
// Calling it again with the same pair changes nothing.
void St4bCompiler::_add_song_keyword(ojson &data, const QString &song_id, const QString &keyword,
                                     const QString &timestamp) {
    const QString name = keyword.trimmed();
    if (name.isEmpty()) return;
    // Created before the keywords reference is taken: adding this key later could move the list
    // behind that reference.
    list_at(data, "songKeywords");
    ojson &keywords = list_at(data, "keywords");
    QString keyword_id;
    for (const ojson &k : keywords) {
        if (k.is_object() && json_str(k, "name").compare(name, Qt::CaseInsensitive) == 0) {
            keyword_id = json_str(k, "id");
            break;
        }
    }
    // Also reached when an entry has the right name but an empty ID, since a link could not refer
    // to it.
    if (keyword_id.isEmpty()) {
        keyword_id = new_object_id();
        ojson k = ojson::object();
        k["added"] = to_json(timestamp);
        k["id"] = to_json(keyword_id);
        k["lastModified"] = to_json(timestamp);
        k["name"] = to_json(name);
        keywords.push_back(std::move(k));
    }
    ojson &links = data["songKeywords"];
    // One link per song and keyword; a keyword can arrive both from the song's details and from
    // the config.
    for (const ojson &l : links)
        if (l.is_object() && json_str(l, "songID") == song_id && json_str(l, "keywordID") == keyword_id)
            return;
    ojson link = ojson::object();
    link["id"] = to_json(new_object_id());
    link["keywordID"] = to_json(keyword_id);
    link["lastModified"] = to_json(timestamp);
    link["songID"] = to_json(song_id);
    links.push_back(std::move(link));
}

// Writes the config's playlists with links to the exported songs. It must run after the songs are
// in the data, because the total duration is read from them.
void St4bCompiler::_generate_playlists(const St4bConfig &config, ojson &data,
                                       const OrderedMap<QString, QString> &path_to_id) {
    for (const LibraryPlaylist &playlist : config.playlists) {
        const QString ts = timestamp_now();
        const QString playlist_id = new_object_id();
        ojson entries = ojson::array();
        double total = 0.0;
        for (const QString &path : playlist.song_paths) {
            const QString *song_id = path_to_id.find(path);
            // Songs outside this export are left out of the playlist. A path listed twice gives
            // two entries, each with its own ID.
            if (!song_id) continue;
            ojson e = ojson::object();
            e["added"] = to_json(ts);
            e["id"] = to_json(new_object_id());
            e["lastModified"] = to_json(ts);
            e["playbackMode"] = 0;
            e["playlistID"] = to_json(playlist_id);
            e["songID"] = to_json(*song_id);
            // Counts the entries kept so far, so there are no gaps: if the second of three songs
            // is missing, the others get 0 and 1.
            e["sortOrder"] = static_cast<int64_t>(entries.size());
            entries.push_back(std::move(e));
            total += song_duration_by_id(data, *song_id);
        }
        // With no exported song the loop moves on before the replacement below, so an existing
        // playlist of that name is kept.
        if (entries.empty()) continue;

        // A playlist of this name holds only the songs of this export.
        list_at(data, "playlists");
        // Both lists must exist before either reference is taken, since creating the second could
        // move the first.
        list_at(data, "playlistSongs");
        ojson &playlists = data["playlists"];
        ojson &playlist_songs = data["playlistSongs"];
        QStringList replaced;
        ojson kept = ojson::array();
        // Names must match exactly, including case. Every playlist with this name is dropped and
        // its ID remembered, while the others are moved over in their old order.
        for (ojson &p : playlists) {
            if (p.is_object() && json_str(p, "name") == playlist.name)
                replaced << json_str(p, "id");
            else
                kept.push_back(std::move(p));
        }
        playlists = std::move(kept);
        // The song links of the dropped playlists go too; otherwise they would refer to playlist
        // IDs that are no longer there.
        if (!replaced.isEmpty()) {
            ojson kept_songs = ojson::array();
            for (ojson &ps : playlist_songs)
                if (!(ps.is_object() && replaced.contains(json_str(ps, "playlistID"))))
                    kept_songs.push_back(std::move(ps));
            playlist_songs = std::move(kept_songs);
        }

        const auto count = static_cast<int64_t>(entries.size());
        for (ojson &e : entries) playlist_songs.push_back(std::move(e));
        ojson p = ojson::object();
        p["added"] = to_json(ts);
        p["autoplay"] = false;
        p["color"] = playlist.color;
        p["id"] = to_json(playlist_id);
        p["lastModified"] = to_json(ts);
        p["name"] = to_json(playlist.name);
        // Count and total cover only the entries written: two songs of 180 s and 200.5 s give 2
        // and 380.5.
        p["songCount"] = count;
        p["totalDuration"] = total;
        p["volume"] = 0;
        playlists.push_back(std::move(p));
    }
}

// Adds the config's keywords, given per library path, to those taken from the song details. Paths
// that were not exported are skipped, and _add_song_keyword prevents double links.
void St4bCompiler::_generate_keywords(const St4bConfig &config, ojson &data,
                                      const OrderedMap<QString, QString> &path_to_id) {
    const QString ts = timestamp_now();
    for (const auto &[path, keywords] : config.keywords) {
        const QString *song_id = path_to_id.find(path);
        if (!song_id || keywords.isEmpty()) continue;
        for (const QString &keyword : keywords) _add_song_keyword(data, *song_id, keyword, ts);
    }
}

} // namespace qv
