#pragma once
// A host for the Lyrics Studio in tests: a song slot, a transport, a
// pre-roll and an identity song layer (display ms = whole user ms + pre-roll),
// recorded calls, and recovery saves that finish only when the test says so.
// Any operation can be taken away (`missing`) to exercise the fallbacks.
#include "gui/lyrics_studio/lyrics_studio_host.h"
#include "support/lyrics_studio_host_driver.h"

#include <QWidget>

#include <cmath>
#include <optional>
#include <set>

namespace qv::test {

class FakeLyricsStudioHost : public LyricsStudioHost, public LyricsStudioHostDriver {
public:
    // Slot of the loaded song: loads reuse it, so a new song can sit at the
    // very address of the old one.
    std::optional<SongModel> song;
    quint64 generation = 1;
    quint64 epoch = 1;
    double playhead = 0.0;
    std::optional<QString> playhead_error;
    bool playing = false;
    double padding = 0.0;
    std::set<StudioHostOp> missing;
    // Replaces the song layer; the default is whole user ms + padding.
    std::function<Result<double>(double)> user_to_display;
    int display_calls = 0;

    std::vector<qint64> seek_log;
    int toggles = 0;
    std::pair<bool, QString> availability{true, QString()};
    int sync_calls = 0;
    std::vector<std::pair<std::vector<LyricSection>, QString>> section_calls;
    int sections_placed = 0;

    std::vector<SaveDone> pending_saves;
    int save_calls = 0;
    // Lyrics as they were at each save request.
    std::vector<std::optional<SyncedLyrics>> saved_lyrics;
    QWidget *widget = nullptr;

    // LyricsStudioHost
    bool offers(StudioHostOp op) const override { return !missing.count(op); }
    SongModel *current_song() override { return song ? &*song : nullptr; }
    quint64 song_generation() const override { return generation; }
    quint64 display_epoch() const override { return epoch; }
    Result<double> get_playhead_ms() override {
        if (playhead_error) return fail(*playhead_error);
        return playhead;
    }
    bool is_playing() const override { return playing; }
    void toggle_playback() override {
        ++toggles;
        playing = !playing;
    }
    void seek_to(qint64 ms) override {
        seek_log.push_back(ms);
        playhead = double(ms);
    }
    Result<double> _user_to_display_ms(double user_ms) override {
        ++display_calls;
        if (user_to_display) return user_to_display(user_ms);
        return std::round(std::trunc(user_ms) + padding);
    }
    double calculated_negative_padding() const override { return padding; }
    void save_project_only(SaveDone done) override {
        ++save_calls;
        saved_lyrics.push_back(song ? song->synced_lyrics : std::nullopt);
        pending_saves.push_back(std::move(done));
    }
    std::pair<bool, QString> lyric_sync_availability() override { return availability; }
    void _sync_lyrics() override { ++sync_calls; }
    int apply_section_markers(const std::vector<LyricSection> &sections, const QString &description) override {
        section_calls.emplace_back(sections, description);
        return sections_placed;
    }
    QWidget *host_widget() override { return widget; }

    // Finishes every pending save with `status`, oldest first.
    void finish_saves(const Status &status = {}) {
        auto saves = std::move(pending_saves);
        pending_saves.clear();
        for (auto &done : saves) done(status);
    }

    // LyricsStudioHostDriver
    LyricsStudioHost &host() override { return *this; }
    void load_song(SongModel s) override {
        song = std::move(s);
        ++generation;
    }
    void unload_song() override {
        song.reset();
        ++generation;
    }
    void set_playhead(double ms) override { playhead = ms; }
    void set_pre_roll(double ms) override {
        padding = ms;
        ++epoch;
    }
    std::vector<qint64> seeks() const override { return seek_log; }
    int save_requests() const override { return save_calls; }
    void complete_saves() override { finish_saves(); }
};

} // namespace qv::test
