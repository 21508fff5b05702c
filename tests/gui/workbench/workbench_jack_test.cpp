// The workbench on the program's native engine, playing into the JACK server
// on the dummy driver that scripts/headless starts. Skipped elsewhere.
#include "core/app/shortcuts.h"
#include "core/engine/native_warp_audio_engine.h"
#include "core/engine/portaudio_backend.h"
#include "core/store/state_manager.h"
#include "gui/gui_test_kit.h"
#include "gui/timeline/timeline_canvas.h"
#include "gui/workbench/workbench_widget.h"
#include "support/jack_server.h"
#include "support/wav_synth.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QSettings>
#include <QSignalSpy>

#include <atomic>

#include <gtest/gtest.h>

namespace qv {
namespace {

// Counts the frames JACK asked for while the engine's clock moved, and any
// callback that moved the clock by something other than its own block.
class FrameCountingBackend : public IAudioBackend {
public:
    explicit FrameCountingBackend(std::shared_ptr<IAudioBackend> inner) : inner_(std::move(inner)) {}
    DeviceList output_devices() override { return inner_->output_devices(); }
    std::optional<int> default_output_device() override { return inner_->default_output_device(); }
    Result<AudioDeviceInfo> device_info(int index) override { return inner_->device_info(index); }
    Result<std::shared_ptr<IAudioOutputStream>> open_output(const OutputStreamConfig &config,
                                                            AudioCallback callback) override {
        return inner_->open_output(config, [this, callback](float *out, int frames, unsigned flags) {
            const NativeWarpAudioEngine *e = engine.load();
            const INativeStream *s = e ? e->native_stream() : nullptr;
            const int64_t before = s ? s->get_frame() : 0;
            callback(out, frames, flags);
            const int64_t step = (s ? s->get_frame() : 0) - before;
            if (step == frames) played.fetch_add(frames);
            else if (step != 0) odd_steps.fetch_add(1);
        });
    }
    std::atomic<const NativeWarpAudioEngine *> engine{nullptr};
    std::atomic<int64_t> played{0}, odd_steps{0};

private:
    std::shared_ptr<IAudioBackend> inner_;
};

class WorkbenchJackTest : public test::GuiTest {
protected:
    void SetUp() override {
        GuiTest::SetUp();
        detail::reset_shortcut_manager();
    }
    void TearDown() override {
        if (wb) wb->shutdown();
        wb.reset();
        detail::reset_shortcut_manager();
        GuiTest::TearDown();
    }
    std::unique_ptr<WorkbenchWidget> wb;
};

TEST_F(WorkbenchJackTest, ASixteenStemProjectLoadsAndPlaysOnTheJackClock) {
    if (!qEnvironmentVariableIsSet("QUIVOLT_JACK")) GTEST_SKIP() << "no JACK server (run under scripts/headless)";
    const auto turn = test::take_jack_server_turn();
    ASSERT_TRUE(turn) << "another test kept the JACK server";
    auto pa = std::make_shared<PortAudioBackend>();
    std::optional<int> jack;
    for (const AudioDeviceInfo &d : pa->output_devices().devices)
        if (d.host_api.contains("JACK") && d.name == "system" && d.max_output_channels >= 2) jack = d.index;
    if (!jack) GTEST_SKIP() << "PortAudio lists no JACK system output";

    // Sixteen 5-minute stems: one generated file, linked under sixteen names.
    const QString root = path(QStringLiteral("root"));
    const QString folder = root + QStringLiteral("/_StagingDB/Sixteen");
    ASSERT_TRUE(QDir().mkpath(folder));
    const QString source = path(QStringLiteral("tone.wav"));
    ASSERT_TRUE(test::write_wav(source, test::make_tone(110, 5 * 60 * 1000, 44100)));
    SongModel song(QStringLiteral("Sixteen"));
    for (int i = 0; i < 16; ++i) {
        const QString stem = folder + QStringLiteral("/Stem %1.wav").arg(i + 1);
        ASSERT_TRUE(QFile::link(source, stem));
        song.tracks.emplace_back(stem, QStringLiteral("Stem %1").arg(i + 1), i == 0 ? TrackRole::DRUMS : TrackRole::KEYS, i);
    }
    ASSERT_TRUE(StateManager::save_project_state(song, folder, 0));

    QSettings().setValue(QStringLiteral("project_root"), root);
    QSettings().setValue(QStringLiteral("audio_device_index"), *jack);
    QSettings().setValue(QStringLiteral("audio_sample_rate"), 44100);
    QSettings().setValue(QStringLiteral("audio_buffer_size"), 256);
    auto backend = std::make_shared<FrameCountingBackend>(pa);
    EngineCandidates engines = default_engine_candidates();
    engines.build = [backend](EngineKind kind, const EngineConfig &config) -> Result<std::unique_ptr<PlaybackEngine>> {
        if (kind != EngineKind::Native) return fail(QStringLiteral("only the native engine is under test"));
        auto made = NativeWarpAudioEngine::create(config, backend);
        if (!made) return fail(made.error());
        backend->engine.store(made->get());
        return std::unique_ptr<PlaybackEngine>(std::move(*made));
    };
    Result<WorkbenchWidget *> made = WorkbenchWidget::create(nullptr, {engines, nullptr, nullptr});
    ASSERT_TRUE(made) << made.error().toStdString();
    wb.reset(*made);
    ASSERT_EQ(wb->engine_kind, EngineKind::Native);
    wb->resize(1280, 800);
    wb->show();

    QSignalSpy done(wb.get(), &WorkbenchWidget::tracks_finalised);
    wb->load_project(folder);
    ASSERT_TRUE(done.wait(240000)) << "the project did not finish loading";
    ASSERT_EQ(wb->mixer->track_ids().size(), 16u);
    EXPECT_GE(wb->mixer->get_total_ms(), 5 * 60 * 1000 - 1);

    // Five seconds of the song. How long the machine takes is not asserted;
    // the bound only stops a stream that never calls back.
    wb->toggle_playback();
    ASSERT_TRUE(wb->is_playing);
    QElapsedTimer waited;
    waited.start();
    while (wb->mixer->get_time_ms() < 5000) {
        ASSERT_LT(waited.elapsed(), 120000) << "the clock does not advance: " << wb->mixer->get_time_ms();
        QTest::qWait(20);
    }
    QTest::qWait(2 * WorkbenchWidget::PLAYBACK_TICK_MS);  // one more tick of the playhead
    wb->toggle_playback();
    EXPECT_FALSE(wb->is_playing);
    const int64_t clock_ms = wb->mixer->get_time_ms();
    // The engine's clock is the frames JACK took, block by block (the time
    // it reports is that, less the output latency).
    EXPECT_EQ(backend->odd_steps.load(), 0);
    EXPECT_EQ(backend->engine.load()->native_stream()->get_frame(), backend->played.load());
    EXPECT_LE(clock_ms, backend->played.load() * 1000 / 44100);
    EXPECT_GE(qint64(wb->canvas->get_playhead_ms()), 5000);
    EXPECT_LE(qint64(wb->canvas->get_playhead_ms()), clock_ms);
    // Underruns are a matter of speed, which a shared machine cannot promise
    // (the dummy server lags under load); they are recorded, not asserted.
    // The real-time soak in bench/ holds the no-underrun target.
    RecordProperty("underrun_warning_shown", wb->_last_underrun_warning.has_value() ? "yes" : "no");
}

} // namespace
} // namespace qv
