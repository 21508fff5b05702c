/*
 * Runs stem separation at two levels: the chunked model run with an in-memory model whose answers
 * are known, and LocalSeparator with an installed test engine. In both, the expected output
 * follows from the input by arithmetic, as a multiple of it or as stems that add back up to it.
 * The in-memory model counts its calls and can fail on a chosen one, which shows when a run is
 * repeated. The engine is steered through environment variables, set before the separator call
 * they are meant for.
 */
#include "core/audio/audio_codec.h"
#include "core/audio/resample.h"
#include "core/components/components.h"
#include "core/separation/local_separator.h"
#include "fakes/fake_package_index.h"
#include "support/temp_env.h"
#include "support/wav_synth.h"

#include <QDir>
#include <atomic>
#include <cmath>
#include <gtest/gtest.h>

using namespace qv;
using namespace qv::test;

namespace {

constexpr int kSegment = 8000;  // frames per engine chunk in these tests

// Each source is the input times its index + 1.
class ScalingModel : public SeparationModel {
public:
    explicit ScalingModel(int64_t segment) { info_ = {44100, {"a", "b"}, segment}; }
    const SeparationModelInfo &info() const override { return info_; }
    Result<std::vector<std::vector<float>>> apply_segment(std::span<const float> stereo) override {
        ++applied;
        // Failed calls are counted too. The test is for equality, so the failure comes once: by
        // default on call 2, after one good chunk. Call 3 then passes unless restart() has moved
        // fail_at.
        if (fail_runs > 0 && applied == fail_at) return fail("engine crashed");
        std::vector<float> a(stereo.begin(), stereo.end()), b = a;
        for (float &v : b) v *= 2;
        return std::vector<std::vector<float>>{a, b};
    }
    Status restart() override {
        ++restarts;
        // With fail_runs at 2, a failure on call 2 sets fail_at to 3 here and the repeated run
        // fails on its first chunk. With fail_runs at 1, fail_at stays at 2, which is already
        // passed, and the repeat completes.
        if (fail_runs > 1) fail_at = applied + 1;  // the next run fails too
        return {};
    }
    SeparationModelInfo info_;
    int applied = 0;
    int restarts = 0;
    int fail_runs = 0;
    int fail_at = 2;
};

std::vector<float> stereo_signal(int64_t frames) {
    std::vector<float> s(size_t(frames) * 2);
    for (int64_t i = 0; i < frames; ++i) {
        s[size_t(i) * 2] = float(std::sin(0.01 * double(i)) * 0.5);
        s[size_t(i) * 2 + 1] = float(std::cos(0.003 * double(i)) * 0.25);
    }
    return s;
}

// Largest absolute difference between a times scale and b. Unequal lengths start at 1e9, so a
// wrong length fails the limit even when the shared part matches.
double max_difference(const std::vector<float> &a, const std::vector<float> &b, float scale = 1.0f) {
    double worst = a.size() == b.size() ? 0.0 : 1e9;
    for (size_t i = 0; i < std::min(a.size(), b.size()); ++i)
        worst = std::max(worst, std::abs(double(a[i]) * scale - double(b[i])));
    return worst;
}

class LocalSeparatorTest : public TempEnvTest {
protected:
    void SetUp() override {
        TempEnvTest::SetUp();
        // The search path is not tied to the fixture object, so it is cleared before and after
        // each test to keep one test's folders from serving the next.
        clear_component_search_path();
        ASSERT_TRUE(install_test_engine());
        env.set("QV_TEST_ENGINE_SEGMENT", QString::number(kSegment));
        env.unset("QV_TEST_ENGINE_CUDA");
        out = path("stems");
    }
    void TearDown() override {
        clear_component_search_path();
        TempEnvTest::TearDown();
    }

    // Interleaved samples of a written stem.
    static AudioSegment stem(const SeparationResult &r, const QString &name) {
        // An absent or unreadable stem comes back as an empty segment, so the helper does not stop
        // the test and the caller's length check fails instead.
        const auto it = r.stems.find(name);
        if (it == r.stems.end()) return {};
        const auto wav = read_wav_file(it->second);
        return wav ? *wav : AudioSegment{};
    }
    // The stems added up, one float vector per channel.
    static std::vector<std::vector<float>> summed(const SeparationResult &r) {
        std::vector<std::vector<float>> sum;
        for (const auto &[name, file] : r.stems) {
            const auto channels = stem(r, name).to_float_channels();
            // The first stem sets the channel count and length, and the later ones must have the
            // same shape. With no stems the sum stays empty.
            if (sum.empty()) sum = channels;
            else
                for (size_t c = 0; c < channels.size(); ++c)
                    for (size_t i = 0; i < channels[c].size(); ++i) sum[c][i] += channels[c][i];
        }
        return sum;
    }

    QString out;
};

} // namespace

TEST(ApplyModelTest, OverlappingChunksJoinBackToTheSignal) {
    // 10'000 frames make 13.3 strides of 750, so the last chunk is a partial one and the count
    // rounds up to 14.
    const std::vector<float> signal = stereo_signal(10'000);
    for (const int shifts : {0, 1}) {
        ScalingModel model(1000);
        std::vector<std::pair<int64_t, int64_t>> progress;
        ApplyOptions options;
        options.shifts = shifts;
        options.seed = 7;
        const auto r = apply_model(model, signal, options, [&](int64_t d, int64_t t) { progress.push_back({d, t}); });
        ASSERT_TRUE(r.ok()) << r.error().toStdString();
        ASSERT_EQ(r->size(), 2u);
        // Frames in an overlap get a share from more than one chunk, so the signal comes back at
        // its own level only if those shares are evened out. The second source is compared with
        // the signal doubled.
        EXPECT_LT(max_difference(signal, (*r)[0]), 1e-5) << "shifts " << shifts;
        EXPECT_LT(max_difference(signal, (*r)[1], 2.0f), 1e-5) << "shifts " << shifts;

        // stride 750: 14 chunks unshifted; with the shift up to 22050 frames more
        ASSERT_FALSE(progress.empty());
        // With a shift the total depends on the offset drawn, so it is read from the first report
        // instead of being written down here.
        const int64_t total = progress.front().second;
        EXPECT_EQ(progress.front().first, 0);
        EXPECT_EQ(int64_t(progress.size()), total + 1) << "once at start, then once per chunk";
        EXPECT_EQ(progress.back(), (std::pair<int64_t, int64_t>{total, total}));
        EXPECT_EQ(model.applied, total);
        if (shifts == 0) {
            EXPECT_EQ(total, 14);
        }
    }
    ScalingModel model(1000);
    const auto empty = apply_model(model, {}, {});
    ASSERT_TRUE(empty.ok());
    EXPECT_TRUE((*empty)[0].empty());
}

TEST(ApplyModelTest, AFailedRunWithProgressIsRepeatedOnceWithout) {
    const std::vector<float> signal = stereo_signal(5000);
    ScalingModel flaky(1000);
    flaky.fail_runs = 1;
    std::vector<double> seen;
    const auto r = LocalSeparator::separate_with_progress(flaky, signal, [&](double f) { seen.push_back(f); });
    ASSERT_TRUE(r.ok()) << r.error().toStdString();
    EXPECT_EQ(flaky.restarts, 1);
    EXPECT_LT(max_difference(signal, (*r)[0]), 1e-5);
    ASSERT_EQ(seen.size(), 2u) << "the start and the one chunk done; the second run reports nothing";
    EXPECT_EQ(seen[0], 0.0);

    ScalingModel broken(1000);
    broken.fail_runs = 2;
    EXPECT_EQ(LocalSeparator::separate_with_progress(broken, signal, [](double) {}).error(), "engine crashed");
    EXPECT_EQ(broken.restarts, 1);

    ScalingModel quiet(1000);
    quiet.fail_runs = 1;
    EXPECT_FALSE(LocalSeparator::separate_with_progress(quiet, signal, {}).ok()) << "without a callback it runs once";
    EXPECT_EQ(quiet.restarts, 0);

    // Stopped after its first chunk: no chunk more, and no second run.
    ScalingModel stopped(1000);
    std::atomic<bool> stop{false};
    ApplyOptions options;
    options.stop = &stop;
    // The opening report of 0.0 leaves the flag down, so one chunk runs. The report after that
    // chunk raises it, in time for the next one.
    const auto cut = LocalSeparator::separate_with_progress(stopped, signal, [&](double f) { stop = f > 0.0; }, options);
    EXPECT_EQ(cut.error(), SEPARATION_STOPPED);
    EXPECT_EQ(stopped.applied, 1);
    EXPECT_EQ(stopped.restarts, 0);
}

TEST_F(LocalSeparatorTest, TestEngineWritesSixStemsOfTheInputsLength) {
    SynthAudio song = make_tone(110, 1300, 44100, 2, 0.3f);
    const SynthAudio high = make_tone(3000, 1300, 44100, 2, 0.2f);
    for (size_t i = 0; i < song.samples.size(); ++i) song.samples[i] += high.samples[i] * (i % 2 ? 0.5f : 1.0f);
    const QString input = path("song.wav");
    ASSERT_TRUE(write_wav(input, song));

    std::vector<std::pair<double, QString>> progress;
    const auto r = LocalSeparator().separate(input, out, [&](double f, const QString &s) { progress.push_back({f, s}); });
    ASSERT_TRUE(r.ok()) << r.error().toStdString();
    EXPECT_EQ(r->backend, "local");
    EXPECT_EQ(r->model, "htdemucs_6s");
    ASSERT_EQ(r->stems.size(), 6u);
    for (const QString &name : STEMS_6) {
        const AudioSegment s = stem(*r, name);
        EXPECT_EQ(r->stems.at(name), out + "/" + name + ".wav");
        EXPECT_EQ(s.frame_count(), song.frames()) << name.toStdString();
        EXPECT_EQ(s.channels(), 2);
        EXPECT_EQ(s.frame_rate(), 44100);
        EXPECT_EQ(s.sample_width(), 2);
    }
    // The engine's bands add up to what it was given: the whole run around it
    // (normalising, chunking, the shift, undoing) gives the song back.
    const auto sum = summed(*r);
    // The input takes the same 16-bit conversion as the stems. Each of the six stems adds its own
    // rounding, in steps of about 0.00003, so the limit is wider than the 1e-5 used for in-memory
    // results.
    const auto original = AudioSegment::from_float_interleaved(song.samples, 44100, 2, 2).to_float_channels();
    EXPECT_LT(max_difference(original[0], sum[0]), 2e-3);
    EXPECT_LT(max_difference(original[1], sum[1]), 2e-3);

    ASSERT_GE(progress.size(), 4u);
    EXPECT_EQ(progress.front(), (std::pair<double, QString>{0.05, "Loading Demucs model (cpu)…"}));
    EXPECT_EQ(progress[1], (std::pair<double, QString>{0.1, "Separating…"}));
    EXPECT_NEAR(progress[progress.size() - 2].first, 0.95, 1e-9);
    EXPECT_EQ(progress.back(), (std::pair<double, QString>{1.0, "Done"}));
    for (size_t i = 1; i < progress.size(); ++i) EXPECT_GE(progress[i].first, progress[i - 1].first);
}

TEST_F(LocalSeparatorTest, ChannelsAndRatesAreBroughtToTheModelsInput) {
    struct Case {
        const char *what;
        int channels;
        int rate;
    };
    for (const Case &c : {Case{"mono", 1, 44100}, Case{"six channels", 6, 44100}, Case{"48 kHz", 2, 48000}}) {
        SynthAudio audio = make_tone(220, 700, c.rate, c.channels, 0.3f);
        // Distinct content per channel: 0 and 1 differ, the rest is loud.
        for (int64_t f = 0; f < audio.frames(); ++f)
            for (int ch = 1; ch < c.channels; ++ch)
                audio.samples[size_t(f * c.channels + ch)] *= ch == 1 ? -0.5f : 2.5f;
        const QString input = path(QString("%1.wav").arg(c.what).replace(' ', '_'));
        ASSERT_TRUE(write_wav(input, audio));
        const auto r = LocalSeparator().separate(input, out + "/" + c.what);
        ASSERT_TRUE(r.ok()) << c.what << ": " << r.error().toStdString();
        const auto sum = summed(*r);
        ASSERT_EQ(sum.size(), 2u);
        const int64_t frames = resampled_frames(audio.frames(), c.rate, 44100);
        EXPECT_EQ(int64_t(sum[0].size()), frames) << c.what;
        EXPECT_EQ(stem(*r, "vocals").frame_rate(), 44100) << c.what;
        std::vector<float> left(audio.frames()), right(audio.frames());
        for (int64_t f = 0; f < audio.frames(); ++f) {
            left[size_t(f)] = audio.samples[size_t(f * c.channels)];
            // Mono has no second channel, so channel 0 is expected on both sides. With six
            // channels, the other four are 2.5 times as loud as the first and would break the
            // match if they were mixed in.
            right[size_t(f)] = audio.samples[size_t(f * c.channels + (c.channels > 1 ? 1 : 0))];
        }
        if (c.rate != 44100) {
            left = resample_interleaved(left, 1, c.rate, 44100);
            right = resample_interleaved(right, 1, c.rate, 44100);
        }
        EXPECT_LT(max_difference(left, sum[0]), 3e-3) << c.what;
        EXPECT_LT(max_difference(right, sum[1]), 3e-3) << c.what << ": only the first two channels are separated";
    }
}

TEST_F(LocalSeparatorTest, SilenceFourSourceModelsAndACrashedRun) {
    const QString silence = path("silence.wav");
    ASSERT_TRUE(write_wav(silence, make_silence(500, 44100, 2)));
    const auto quiet = LocalSeparator().separate(silence, out + "/silence");
    ASSERT_TRUE(quiet.ok()) << quiet.error().toStdString();
    // Silence gives the normalising step no level to scale by. The stems must still be exact
    // zeros, not noise.
    for (const auto &[name, file] : quiet->stems) EXPECT_EQ(stem(*quiet, name).max_abs(), 0) << name.toStdString();

    const QString song = path("song.wav");
    ASSERT_TRUE(write_wav(song, make_tone(440, 600, 44100, 2)));
    const auto four = LocalSeparator("htdemucs").separate(song, out + "/four");
    ASSERT_TRUE(four.ok()) << four.error().toStdString();
    EXPECT_EQ(four->ordered_paths(), (QStringList{out + "/four/vocals.wav", out + "/four/drums.wav",
                                                  out + "/four/bass.wav", out + "/four/other.wav"}));
    EXPECT_EQ(four->model, "htdemucs");

    // Names a marker file that exists once the engine has crashed. It is set after the runs above
    // so that they cannot use up the single failure. The call below passes no callback and still
    // recovers, unlike separate_with_progress without one.
    env.set("QV_TEST_ENGINE_FAIL_ONCE", path("crashed-once"));
    const auto retried = LocalSeparator().separate(song, out + "/retried");
    ASSERT_TRUE(retried.ok()) << retried.error().toStdString();
    EXPECT_TRUE(QFileInfo::exists(path("crashed-once"))) << "the first run did crash";
    EXPECT_EQ(retried->stems.size(), 6u);
}

TEST_F(LocalSeparatorTest, DeviceAndFailuresAreReported) {
    const QString song = path("song.wav");
    ASSERT_TRUE(write_wav(song, make_tone(440, 300, 44100, 2)));
    env.set("QV_TEST_ENGINE_ARGS", path("engine-args.txt"));

    // With this set the default device is cuda, while a device given to the constructor wins, as
    // mps does below.
    env.set("QV_TEST_ENGINE_CUDA", "1");
    EXPECT_EQ(LocalSeparator().device(), "cuda");
    QStringList statuses;
    ASSERT_TRUE(LocalSeparator().separate(song, out, [&](double, const QString &s) { statuses << s; }).ok());
    EXPECT_EQ(statuses.first(), "Loading Demucs model (cuda)…");
    EXPECT_EQ(LocalSeparator("htdemucs_6s", QString("mps")).device(), "mps");
    ASSERT_TRUE(LocalSeparator("htdemucs_6s", QString("mps")).separate(song, out).ok());
    EXPECT_TRUE(read_all(path("engine-args.txt")).contains("serve --model htdemucs_6s --device mps"));

    EXPECT_EQ(LocalSeparator("no_such_model").separate(song, out).error(),
              "Could not load the Demucs model 'no_such_model': Unknown model 'no_such_model'");
    EXPECT_EQ(LocalSeparator().separate(path("missing.wav"), out).error(), "File not found: " + path("missing.wav"));
    // Stopped while the engine runs, or once it has run: the job ends with no stem written.
    for (const double stop_at : {0.11, 0.95}) {
        SCOPED_TRACE(stop_at);
        std::atomic<bool> stop{false};
        const QString into = out + QStringLiteral("/stopped%1").arg(stop_at);
        // The flag stays up once raised, and the small margin lets a computed 0.95 that falls just
        // short still count.
        const auto stopped = LocalSeparator().separate(
            song, into, [&](double f, const QString &) { stop = stop || f >= stop_at - 1e-9; }, &stop);
        EXPECT_EQ(stopped.error(), SEPARATION_STOPPED);
        EXPECT_TRUE(QDir(into).entryList(QDir::Files).isEmpty());
    }

    // A stem that cannot be written ends the job with none of its stems left.
    const QString blocked = out + "/blocked";
    // A folder in the place of vocals.wav makes that stem impossible to write. It has to be there
    // still after the clean-up, which is why the list of leftovers counts files only.
    ASSERT_TRUE(QDir().mkpath(blocked + "/vocals.wav"));
    const auto unwritten = LocalSeparator().separate(song, blocked);
    EXPECT_TRUE(unwritten.error().startsWith("Could not ")) << unwritten.error().toStdString();
    EXPECT_EQ(QDir(blocked).entryList(QDir::Files).join(", ").toStdString(), "");
    EXPECT_TRUE(QFileInfo(blocked + "/vocals.wav").isDir());

    // Comes last because the runs above need the engine. Without it, separate() fails with the
    // reason that available() gives, and the device is cpu although QV_TEST_ENGINE_CUDA is still
    // 1.
    QDir(ml_engine::engine_dir()).removeRecursively();
    const LocalSeparator uninstalled;
    EXPECT_FALSE(uninstalled.available().usable);
    EXPECT_EQ(LocalSeparator().separate(song, out).error(), uninstalled.available().reason);
    EXPECT_EQ(uninstalled.device(), "cpu");
}
