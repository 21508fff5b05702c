#pragma once
// A playback engine without audio: a virtual clock the test advances, an
// output that is ready or not as the test says, an underrun counter and a
// log of every call, in order. It answers the warp controls unless built as
// the plain kind.
#include "core/engine/engine_choice.h"
#include "core/audio/resample.h"
#include "core/engine/playback_engine.h"
#include "core/timing/warp_map.h"

#include <QHash>
#include <QStringList>

#include <algorithm>
#include <functional>
#include <mutex>

namespace qv::test {

class FakePlaybackEngine final : public PlaybackEngine, public WarpControls {
public:
    explicit FakePlaybackEngine(QString name = QStringLiteral("WarpAudioEngine"), bool warp = true)
        : name_(std::move(name)), warp_(warp) {}
    ~FakePlaybackEngine() override {
        if (on_destroyed) on_destroyed();
    }
    // Runs as the engine is destroyed (a test watches its lifetime).
    std::function<void()> on_destroyed;

    // ---- test side ----
    void advance(int64_t ms) {
        if (playing_) time_ms_ += ms;
    }
    void set_output_ready(bool ready) { ready_ = ready; }
    void add_underruns(int n) { underruns_ += n; }
    void set_total_ms(int64_t ms) { total_ms_ = ms; }
    // Start fails on a ready output (a device that will not start).
    void set_play_fails(bool fails) { play_fails_ = fails; }
    // The log is written from the pool too (a non-live engine's warp renders).
    QStringList calls() const {
        std::lock_guard l(calls_mutex_);
        return calls_;
    }
    // Calls whose text starts with `prefix`.
    QStringList calls_starting(const QString &prefix) const {
        QStringList out;
        for (const QString &c : calls())
            if (c.startsWith(prefix)) out << c;
        return out;
    }
    double tempo_ratio = 1.0;
    double pitch = 0.0;
    int rate = 44100;  // the engine's sample rate
    bool guide_muted = false;
    // The loaded guide clips, in the order added (offset_frames at `rate`).
    std::vector<GuideClip> guide_clips;
    // EQ requests ("id g0 g1 g2 g3"), from any thread; `before_eq` runs first
    // on the calling thread (a test can hold a request there).
    std::function<void(const QString &id)> before_eq;
    QStringList eq_calls() const {
        std::lock_guard l(eq_mutex_);
        return eq_calls_;
    }

    // ---- engine ----
    QString engine_name() const override { return name_; }
    WarpControls *warp_controls() override { return warp_ ? this : nullptr; }
    bool output_ready() const override { return ready_; }
    bool is_playing() const override { return playing_; }
    int sample_rate() const override { return rate; }
    void apply_settings(std::optional<int> d, std::optional<int> r, std::optional<int> b) override {
        log(QStringLiteral("apply_settings %1 %2 %3").arg(d.value_or(-1)).arg(r.value_or(-1)).arg(b.value_or(-1)));
    }
    int get_underrun_count() const override { return underruns_; }
    int reset_underrun_count() override { return std::exchange(underruns_, 0); }
    // Refuses, as the engine does, a stem whose audio cannot be brought to its rate.
    Status add_track(const TrackModel &track, const AudioSegment &segment, bool apply_extra_bar = true,
                     bool baked = false, SharedFloatAudio prepared_array = nullptr) override {
        if (!prepared_array && !segment.empty() && segment.frame_rate() != sample_rate())
            if (Result<AudioSegment> at_rate = resample_segment(segment, sample_rate()); !at_rate)
                return fail(stem_conversion_error(track.filename, sample_rate(), at_rate.error()));
        log(QStringLiteral("add_track %1 offset=%2").arg(track.id).arg(track.initial_offset_ms));
        if (on_add_track) on_add_track(track.id);
        prebaked[track.id] = baked;
        segments[track.id] = segment;
        prepared[track.id] = std::move(prepared_array);
        extra_bar_applied[track.id] = apply_extra_bar;
        live[track.id] = StemLiveState{};
        ids_.push_back(track.id);
        return {};
    }
    void remove_track(const QString &id) override {
        log(QStringLiteral("remove_track ") + id);
        ids_.erase(std::remove(ids_.begin(), ids_.end(), id), ids_.end());
        live.remove(id);
        segments.remove(id);
    }
    // Runs first in every add_track, with the stem's id.
    std::function<void(const QString &id)> on_add_track;
    // The buffer each stem was added with, the engine-ready float buffer it
    // came with (null: none), and whether the click edits were to be applied to it.
    QHash<QString, AudioSegment> segments;
    QHash<QString, SharedFloatAudio> prepared;
    QHash<QString, bool> extra_bar_applied;
    QHash<QString, StemLiveState> live;
    std::optional<StemLiveState> track_live_state(const QString &id) const override {
        const auto it = live.constFind(id);
        if (it == live.constEnd()) return std::nullopt;
        return *it;
    }
    void update_track_offset(const QString &id, double offset_ms) override {
        log(QStringLiteral("update_track_offset %1 %2").arg(id).arg(offset_ms));
        offsets[id] = offset_ms;
    }
    QHash<QString, double> offsets;  // the latest offset per stem
    void clear() override {
        log(QStringLiteral("clear"));
        ids_.clear();
        live.clear();
        playing_ = false;
    }
    std::vector<QString> track_ids() const override { return ids_; }
    void play() override {
        log(QStringLiteral("play"));
        playing_ = ready_ && !play_fails_;
    }
    void pause() override {
        log(QStringLiteral("pause"));
        playing_ = false;
    }
    void stop() override {
        log(QStringLiteral("stop"));
        playing_ = false;
        time_ms_ = 0;
    }
    void close() override {
        log(QStringLiteral("close"));
        {
            std::lock_guard l(render_mutex_);
            renders_at_close_ = int(renders_.size());
        }
        playing_ = false;
        ids_.clear();
        guide_clips.clear();
    }
    void seek(double ms) override {
        log(QStringLiteral("seek %1").arg(ms));
        time_ms_ = std::max<int64_t>(0, int64_t(ms));
    }
    int64_t get_time_ms() const override { return time_ms_; }
    int64_t get_total_ms() const override { return total_ms_; }
    int blocksize() const override { return 512; }
    void set_track_state(const QString &id, bool mute, bool solo, std::optional<double> volume,
                         std::optional<double> pan) override {
        log(QStringLiteral("set_track_state %1 mute=%2 solo=%3 gain=%4 pan=%5")
                .arg(id)
                .arg(mute)
                .arg(solo)
                .arg(volume.value_or(-1.0))
                .arg(pan.value_or(0.0)));
        if (!live.contains(id)) return;
        live[id].mute = mute;
        live[id].solo = solo;
        if (volume) live[id].volume = *volume;
        if (pan) live[id].pan = *pan;
    }
    void set_track_comp_muted(const QString &id, bool muted) override {
        log(QStringLiteral("set_track_comp_muted %1 %2").arg(id).arg(muted));
        if (live.contains(id)) live[id].comp_muted = muted;
    }
    void set_dim_state(bool enabled, double level_db) override {
        log(QStringLiteral("set_dim_state %1 %2").arg(enabled).arg(level_db));
    }
    void set_dim_click(bool dim_click) override { log(QStringLiteral("set_dim_click %1").arg(dim_click)); }
    void set_output_envelope(double start, double end, double fade_in, double fade_out, bool enabled) override {
        log(QStringLiteral("set_output_envelope %1 %2 %3 %4 %5").arg(start).arg(end).arg(fade_in).arg(fade_out).arg(enabled));
    }
    void clear_output_envelope() override { log(QStringLiteral("clear_output_envelope")); }
    // Stems added with the prebaked flag, by id.
    QHash<QString, bool> prebaked;
    void set_track_eq(const QString &id, const EqGains &gains) override {
        if (before_eq) before_eq(id);
        QStringList parts{id};
        for (double g : gains) parts << QString::number(g);
        std::lock_guard l(eq_mutex_);
        eq_calls_ << parts.join(QLatin1Char(' '));
    }

    // ---- guide clips ----
    GuideClip add_guide_clip_raw(const QString &id, SharedFloatAudio samples, double offset_ms) override {
        log(QStringLiteral("add_guide_clip_raw %1 %2").arg(id).arg(offset_ms));
        GuideClip c;
        c.clip_id = id;
        c.data = std::move(samples);
        c.sample_rate = rate;
        c.offset_frames = static_cast<int64_t>(offset_ms * rate / 1000.0);
        c.length_frames = c.data ? c.data->frames() : 0;
        guide_clips.push_back(c);
        return c;
    }
    void update_guide_clip_offset(const QString &id, double offset_ms) override {
        log(QStringLiteral("update_guide_clip_offset %1 %2").arg(id).arg(offset_ms));
        for (GuideClip &c : guide_clips)
            if (c.clip_id == id) c.offset_frames = static_cast<int64_t>(offset_ms * rate / 1000.0);
    }
    void clear_guide_clips() override {
        log(QStringLiteral("clear_guide_clips"));
        guide_clips.clear();
    }
    void set_guide_track_muted(bool muted) override {
        log(QStringLiteral("set_guide_track_muted %1").arg(muted));
        guide_muted = muted;
    }
    std::vector<GuideClip> guide_clip_list() const override { return guide_clips; }

    // ---- warp ----
    void load_song_tempo_pitch(double r, double p) override {
        log(QStringLiteral("load_song_tempo_pitch %1 %2").arg(r).arg(p));
        tempo_ratio = r;
        pitch = p;
        std::lock_guard l(render_mutex_);
        tempo_ratio_now_ = r;
    }
    // A non-live engine re-renders on set_tempo_ratio, from any thread:
    // those calls are counted apart from the GUI-thread log. `before_render`
    // runs first on the calling thread (a test can hold a render there), and
    // so before a song-layer render (song markers, normalisation).
    bool instant = false;
    std::function<void(double ratio)> before_render;
    bool instant_tempo() const override { return instant; }
    void set_tempo_ratio(double r) override {
        if (before_render) before_render(r);
        std::lock_guard l(render_mutex_);
        renders_ << r;
        tempo_ratio_now_ = r;
    }
    // Progress as a render reports it (a test calls it from before_render).
    void report_render_progress(std::function<void(int, int)> report) override {
        std::lock_guard l(render_mutex_);
        progress_ = std::move(report);
    }
    void report_progress(int done, int total) {
        std::function<void(int, int)> report;
        {
            std::lock_guard l(render_mutex_);
            report = progress_;
        }
        if (report) report(done, total);
    }
    // The tempo and the song layer of the last render applied.
    SongTimeline clock_timeline() const override {
        std::lock_guard l(render_mutex_);
        return SongTimeline::make(tempo_ratio_now_, merge_marker_layers(norm_now_, song_now_), sample_rate());
    }
    // The ratios set, in order, and the latest one.
    QList<double> tempo_renders() const {
        std::lock_guard l(render_mutex_);
        return renders_;
    }
    // How many renders had returned when the engine closed (-1: not closed).
    int renders_at_close() const {
        std::lock_guard l(render_mutex_);
        return renders_at_close_;
    }
    double engine_tempo_ratio() const {
        std::lock_guard l(render_mutex_);
        return tempo_ratio_now_;
    }
    void set_track_ratio(const QString &id, double r) override {
        log(QStringLiteral("set_track_ratio %1 %2").arg(id).arg(r));
    }
    void set_pitch_semitones(double s) override {
        log(QStringLiteral("set_pitch_semitones %1").arg(s));
        pitch = s;
    }
    void set_song_warp_markers(const std::vector<WarpMarker> &m) override {
        log(QStringLiteral("set_song_warp_markers %1").arg(m.size()));
        song_markers = m;
        hold_layer_render();
        std::lock_guard l(render_mutex_);
        song_now_ = m;
    }
    void set_track_warp_markers(const QString &id, const std::vector<WarpMarker> &m) override {
        log(QStringLiteral("set_track_warp_markers %1 %2").arg(id).arg(m.size()));
        track_markers[id] = m;
    }
    void set_tempo_norm(const std::vector<WarpMarker> &m, std::optional<QString> exempt_id) override {
        log(QStringLiteral("set_tempo_norm %1 %2").arg(m.size()).arg(exempt_id.value_or(QString())));
        norm_markers = m;
        norm_exempt = exempt_id;
        hold_layer_render();
        std::lock_guard l(render_mutex_);
        norm_now_ = m;
    }
    // The latest warp lists the engine was given.
    std::vector<WarpMarker> song_markers;
    QHash<QString, std::vector<WarpMarker>> track_markers;
    std::vector<WarpMarker> norm_markers;
    std::optional<QString> norm_exempt;
    void set_track_pitch_follow(const QString &id, bool f) override {
        log(QStringLiteral("set_track_pitch_follow %1 %2").arg(id).arg(f));
    }
    void set_track_role(const QString &id, TrackRole role) override {
        log(QStringLiteral("set_track_role %1 %2").arg(id, role_value(role)));
    }

    // Runs with every logged call, first, on the thread that makes it.
    std::function<void(const QString &call)> on_call;

private:
    // A render of the song layer waits where a tempo render would.
    void hold_layer_render() {
        if (instant || !before_render) return;
        double r;
        {
            std::lock_guard l(render_mutex_);
            r = tempo_ratio_now_;
        }
        before_render(r);
    }
    void log(const QString &c) {
        if (on_call) on_call(c);
        std::lock_guard l(calls_mutex_);
        calls_ << c;
    }
    QString name_;
    bool warp_;
    bool ready_ = true;
    bool playing_ = false;
    int64_t time_ms_ = 0;
    int64_t total_ms_ = 0;
    bool play_fails_ = false;
    int underruns_ = 0;
    std::vector<QString> ids_;
    mutable std::mutex calls_mutex_;
    QStringList calls_;
    mutable std::mutex eq_mutex_;
    QStringList eq_calls_;
    mutable std::mutex render_mutex_;
    QList<double> renders_;
    std::function<void(int, int)> progress_;
    double tempo_ratio_now_ = 1.0;
    std::vector<WarpMarker> song_now_, norm_now_;  // the song layer rendered
    int renders_at_close_ = -1;
};

// Engine candidates that build a fake engine: windows under test that hold a
// workbench open no audio device. Without `warp_engine` only the plain engine
// can be built, as on a machine without a stretcher.
inline EngineCandidates fake_engine_candidates(bool warp_engine = true) {
    EngineCandidates c;
    c.native_present = []() -> Result<bool> { return false; };
    c.build = [warp_engine](EngineKind kind, const EngineConfig &) -> Result<std::unique_ptr<PlaybackEngine>> {
        if (!warp_engine && kind != EngineKind::Plain) return fail(QStringLiteral("plain only"));
        return std::unique_ptr<PlaybackEngine>(std::make_unique<FakePlaybackEngine>(
            warp_engine ? QStringLiteral("WarpAudioEngine") : QStringLiteral("AudioEngine"), warp_engine));
    };
    c.stretch_backend = [] { return QStringLiteral("fake"); };
    return c;
}

} // namespace qv::test
