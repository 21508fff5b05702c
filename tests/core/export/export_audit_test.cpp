/*
 * Checks the export audit, which compares a song's saved state with the audio files staged for it
 * and reports where they disagree. Most tests write a state and matching or deliberately wrong
 * audio into one staging folder, run the audit on it, then check the rows, flags and problem texts
 * it returns. Others call the clip search directly with synthetic bounces, or render a song
 * through the real pipeline before auditing it. Audio goes both to disk and to the fake codec, so
 * the two have to be written together. Expected positions follow from marker time plus pre-roll,
 * less the clip's peak or length where the alignment asks for it.
 */
#include "core/export/export_audit.h"
#include "core/store/state_manager.h"
#include "export_fixture.h"
#include "golden_file.h"

#include <gtest/gtest.h>

#include <cmath>

namespace qv {
namespace {

// At 8 samples per millisecond every whole millisecond falls on a sample, so limits such as 60
// against 61 ms can be tested without rounding.
constexpr int SR = 8000;

// Deterministic noise in -amp..amp.
std::vector<float> audit_noise(size_t n, uint32_t seed, float amp = 0.3f) {
    // A linear congruential generator on wrapping 32-bit arithmetic, so a seed gives the same
    // samples on each run. Tests use different seeds for clips that must not be mistaken for each
    // other.
    std::vector<float> out(n);
    uint32_t x = seed * 2654435761u + 1u;
    for (float &v : out) {
        x = x * 1664525u + 1013904223u;
        // The low 8 bits are dropped because the remaining 24 fit a float exactly. The quotient
        // lies in [0, 1), which is then stretched to [-1, 1) and scaled by amp.
        v = amp * (static_cast<float>(x >> 8) / static_cast<float>(1u << 24) * 2.0f - 1.0f);
    }
    return out;
}

AudioSegment mono_segment(const std::vector<float> &samples, int rate = SR) {
    return AudioSegment::from_float_interleaved(samples, rate, 1, 2);
}

// A noise clip whose loudest sample is at `peak_ms`.
AudioSegment clip_with_peak(qint64 ms, qint64 peak_ms, uint32_t seed) {
    std::vector<float> s = audit_noise(static_cast<size_t>(ms * SR / 1000), seed);
    // The noise stays within 0.3, so 0.9 is the one loudest sample. peak_ms must be less than ms,
    // or the index runs past the clip; 128 ms is sample 1024.
    s[static_cast<size_t>(peak_ms * SR / 1000)] = 0.9f;
    return mono_segment(s);
}

// The source path points to a directory the tests do not create, so the expected length has to
// come from duration_ms and the offset, not from the source audio.
ojson track(const char *file, qint64 dur, qint64 offset) {
    return ojson{{"filepath", std::string("/gone/") + file}, {"filename", file}, {"role", "Other"},
                 {"bus_id", 0}, {"duration_ms", dur}, {"initial_offset_ms", offset}};
}

// Adds a fixed staging folder and state writer to the render fixture. A test typically calls put()
// and write_state() first and analyze() or report() last, since the audit reads what is in the
// folder at that moment.
class ExportAuditTest : public test::ExportTest {
protected:
    QString folder() const { return path("root/_StagingDB/Song__abc123"); }
    QString in_folder(const QString &name) const { return QDir(folder()).filePath(name); }

    // A file the fake codec decodes as `audio`, present on disk.
    QString put(const QString &file, const AudioSegment &audio) {
        // The WAV writer needs the directory to exist. The content is WAV even for names ending in
        // .mp3; decoding goes through the codec entry registered for the same path.
        QDir().mkpath(QFileInfo(file).absolutePath());
        EXPECT_TRUE(write_wav_file(audio, file).ok());
        codec->put(file, audio);
        return file;
    }
    void write_state(const ojson &state) {
        QDir().mkpath(folder());
        QFile f(StateManager::working_path(folder()));
        // A failed assertion here leaves just this helper; the calling test carries on, though it
        // is already marked as failed.
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(dump_json_bytes(state));
    }
    ExportAnalysis analyze(bool deep = false, PeakCache *cache = nullptr) {
        auto r = analyze_export(folder(), path("cache"), cache, deep);
        EXPECT_TRUE(r.ok()) << r.error().toStdString();
        // A failed audit becomes an empty analysis, so the caller goes on to its own checks
        // instead of reading a value that is not there. Tests that expect failure call
        // analyze_export directly.
        return r.ok() ? r.value() : ExportAnalysis{};
    }
    QByteArray report(bool deep) {
        QByteArray text = format_report(analyze(deep)).toUtf8();
        // The temp home differs between runs, so it is replaced by a fixed word before the text is
        // compared with a golden file.
        text.replace(home().toUtf8(), "$HOME");
        return text;
    }
};

// Every kind of row: padded, trimmed and untouched stems, a missing render,
// a stale peak, a clip baked before 0, a missing clip, a stale guide track.
TEST_F(ExportAuditTest, ReportOfAFolderWithEveryKindOfFinding) {
    const AudioSegment count = clip_with_peak(300, 128, 1);
    const AudioSegment verse = mono_segment(audit_noise(400 * SR / 1000, 2));
    const AudioSegment chorus = mono_segment(audit_noise(200 * SR / 1000, 3));
    const AudioSegment two = mono_segment(audit_noise(250 * SR / 1000, 4));
    // The clips lie in three places: the cache, raw_guides in the staging folder, and the marker's
    // own path. The /old/ paths in the markers do not exist, so those clips have to be found by
    // file name.
    put(path("cache/guide_1.wav"), count);
    put(in_folder("raw_guides/guide_Verse_900.wav"), verse);
    put(in_folder("raw_guides/guide_Chorus_-600.wav"), chorus);
    put(path("cues/guide_2.wav"), two);

    ojson markers = ojson::array();
    // The clip's real peak is at 128 ms, 28 ms from the saved 100, which makes it stale. It
    // belongs at 0 + 500 - 128 = 372 ms, where the bounce below has it.
    markers.push_back({{"text", "1"}, {"alignment", "peak"}, {"time_ms", 0}, {"peak_offset_ms", 100.0},
                       {"file", "/old/guide_1.wav"}, {"type", "guide"}});
    // Ends at 900 + 500 = 1400 ms and lasts 400, so it should start at 1000; the bounce has it at
    // 1200.
    markers.push_back({{"text", "Verse"}, {"is_end_aligned", true}, {"time_ms", 900}, {"duration", 400},
                       {"file", "/old/guide_Verse_900.wav"}});
    // Starts at -600 + 500 = -100 ms, before the beginning of the render.
    markers.push_back({{"text", "Chorus"}, {"alignment", "start"}, {"time_ms", -600},
                       {"file", "/old/guide_Chorus_-600.wav"}, {"type", "guide"}});
    markers.push_back({{"text", "Bridge"}, {"alignment", "end"}, {"time_ms", 2500}, {"file", "/old/none.wav"}});
    markers.push_back({{"text", "Fuzz on"}, {"type", "device"}, {"time_ms", 1000}});
    markers.push_back({{"text", "2"}, {"time_ms", 1500}, {"peak_offset_ms", 0},
                       {"file", path("cues/guide_2.wav").toStdString()}, {"type", "guide"}});
    // With 500 ms of pre-roll the offsets become +500 (padded), -300 (trimmed), 0 (untouched) and
    // -500 (trimmed). Expected lengths are therefore 4500, 2700, 3500 and 500 ms. Bass gets no
    // staged file, which makes it the missing render.
    ojson tracks = ojson::array({track("Drums.wav", 4000, 0), track("Click_extended.wav", 3000, -800),
                                 track("Bass.wav", 3500, -500),
                                 track("A very long stem file name that is cut.wav", 1000, -1000)});
    write_state({{"bpm", 96.0}, {"padding_setting_ms", 500}, {"extra_bar_padding_ms", 0},
                 {"source_tracks", tracks}, {"guide_markers", markers}});

    put(in_folder("Drums.mp3"), mono_segment(audit_noise(4500 * SR / 1000, 5)));
    put(in_folder("Click.mp3"), mono_segment(audit_noise((2700 + 61) * SR / 1000, 6)));  // 61 ms too long
    put(in_folder("A very long stem file name that is cut.mp3"), mono_segment(audit_noise(560 * SR / 1000, 7)));  // 60: passes

    // The bounce has "1" and "2" where they belong and "Verse" 200 ms late
    // (all on the 4 ms grid the search tries: white noise has no slack).
    const AudioSegment bounce = AudioSegment::silent(4500, SR, 1, 2)
                                    .overlay(count, 372)
                                    .overlay(verse, 1200)
                                    .overlay(two, 2000);
    put(in_folder("guide_track.mp3"), bounce);

    // Both reports come from the same folder. The second run also searches the bounce for the
    // clips, which is how the late "Verse" can show.
    test::expect_matches_golden("audit_report.txt", report(false));
    test::expect_matches_golden("audit_report_deep.txt", report(true));
}

TEST_F(ExportAuditTest, NegativelyOffsetStemLongerThanExpectedByMoreThan60MsWasNotTrimmed) {
    // The effective offset is -800 + 500 = -300, so a 2000 ms stem should render to 1700 ms. 1760
    // ms still passes and 1761 ms is reported, which pins the limit between the two. The second
    // round overwrites the state and the stem of the first.
    for (const qint64 excess : {60, 61}) {
        write_state({{"padding_setting_ms", 500},
                     {"source_tracks", ojson::array({track("Keys.wav", 2000, -800)})}});
        put(in_folder("Keys.mp3"), mono_segment(audit_noise(static_cast<size_t>((1700 + excess) * SR / 1000), 1)));
        const ExportAnalysis r = analyze();
        ASSERT_EQ(r.tracks.size(), 1u);
        EXPECT_EQ(r.tracks[0].eff, -300);
        EXPECT_EQ(r.tracks[0].action, "TRIM 300");
        if (excess == 61) {
            EXPECT_EQ(r.tracks[0].problem, QString("not trimmed (+61ms)"));
            ASSERT_EQ(r.problems.size(), 1);
        } else {
            EXPECT_FALSE(r.tracks[0].problem);
            EXPECT_TRUE(r.problems.isEmpty());
        }
    }
}

TEST_F(ExportAuditTest, PeaksAlignmentsAndBakePositionsOfGuideRows) {
    put(path("cache/guide_peak.wav"), clip_with_peak(300, 130, 1));
    put(path("cache/guide_clip.wav"), mono_segment(audit_noise(700 * SR / 1000, 2)));
    const auto marker = [](const char *text, ojson extra) {
        ojson m = {{"text", text}, {"file", "/old/guide_peak.wav"}};
        // Keys in extra win over the defaults, so a row can replace the text or file as well as
        // add fields.
        for (auto it = extra.begin(); it != extra.end(); ++it) m[it.key()] = it.value();
        return m;
    };
    // Pre-roll is 200 ms. Peak rows start at 1000 + 200 - 130 = 1070 whatever peak was saved,
    // because the measured one counts. End rows start at 900 + 200 less the length: 700 for 400
    // ms, 400 for the 700 ms clip. The light marker yields no row, so ten markers give nine
    // guides.
    ojson markers = ojson::array({
        marker("saved 0", {{"alignment", "peak"}, {"time_ms", 1000}, {"peak_offset_ms", 0}}),
        marker("saved 100", {{"alignment", "peak"}, {"time_ms", 1000}, {"peak_offset_ms", 100.0}}),
        marker("saved 150", {{"alignment", "peak"}, {"time_ms", 1000}, {"peak_offset_ms", 150.0}}),
        marker("end 400", {{"alignment", "end"}, {"time_ms", 900}, {"duration", 400}}),
        {{"text", "end measured"}, {"alignment", "end"}, {"time_ms", 900}, {"file", "/old/guide_clip.wav"}},
        marker("start", {{"alignment", "start"}, {"time_ms", 900}}),
        marker("flag end", {{"is_end_aligned", true}, {"time_ms", 900}, {"duration", 400}}),
        marker("4", {{"time_ms", 900}}),
        marker("early", {{"alignment", "start"}, {"time_ms", -300}}),
        marker("light", {{"type", "light"}, {"time_ms", 0}}),
    });
    write_state({{"padding_setting_ms", 200}, {"source_tracks", ojson::array()}, {"guide_markers", markers}});
    PeakCache cache;
    const ExportAnalysis r = analyze(false, &cache);
    const struct {
        const char *text;
        const char *align;
        std::optional<qint64> start;
        QStringList flags;
    } expected[] = {
        {"saved 0", "peak", 1070, {}},  // a saved 0 is never stale
        {"saved 100", "peak", 1070, {"STALE PEAK (100->130)"}},
        {"saved 150", "peak", 1070, {}},  // 20 ms off: within tolerance
        {"end 400", "end", 700, {}},
        {"end measured", "end", 400, {}},  // no saved duration: the clip's own length
        {"start", "start", 1100, {}},
        {"flag end", "end", 700, {}},
        {"4", "start", 1100, {}},  // a count-in text alone does not make a peak clip
        {"early", "start", -100, {"NEGATIVE BAKE"}},
    };
    // Rows keep the order of the markers and are compared by index; the size must match first or
    // the loop could read past the expected table.
    ASSERT_EQ(r.guides.size(), std::size(expected));
    for (size_t i = 0; i < r.guides.size(); ++i) {
        EXPECT_EQ(r.guides[i].text, expected[i].text);
        EXPECT_EQ(r.guides[i].align, expected[i].align) << expected[i].text;
        EXPECT_EQ(r.guides[i].export_start, expected[i].start) << expected[i].text;
        EXPECT_EQ(r.guides[i].flags, expected[i].flags) << expected[i].text;
    }
    // "early" carries a NEGATIVE BAKE flag without adding a problem: flags and problems are
    // separate lists, and here just the stale peak reaches the second.
    ASSERT_EQ(r.problems.size(), 1);
    EXPECT_EQ(r.problems[0], "Guide 'saved 100' saved peak (100ms) differs from the actual audio (130ms). A "
                             "render made before the peak-recompute fix placed it ~30ms late; re-export to "
                             "correct.");
    // The measured peak is stored under the clip's full path, in milliseconds.
    EXPECT_EQ(cache.value(path("cache/guide_peak.wav")), 130.0);

    // The shared cache is read, not measured again.
    cache[path("cache/guide_peak.wav")] = 200.0;
    EXPECT_EQ(analyze(false, &cache).guides[0].real_pk, 200.0);
}

TEST_F(ExportAuditTest, MissingOrUnreadableStateReportsNothingAndABadNumberFails) {
    QDir().mkpath(folder());
    // The empty entry stands for no state file at all and has to come first, because the second
    // round leaves a broken file behind.
    for (const QByteArray &content : {QByteArray(), QByteArray("{not json")}) {
        if (!content.isEmpty()) write_file("root/_StagingDB/Song__abc123/project_state.json", content);
        const ExportAnalysis r = analyze();
        EXPECT_EQ(r.bpm, "?");
        EXPECT_TRUE(r.tracks.empty());
        EXPECT_TRUE(r.guides.empty());
        EXPECT_FALSE(r.expected_song_len);
        EXPECT_TRUE(format_report(r).endsWith(
            "  No parity problems detected. The staged output matches the workbench."));
    }
    // Well-formed JSON with text where a number belongs is an error that names the key, whereas a
    // missing or unparsable state gives an empty analysis.
    write_state({{"padding_setting_ms", "soon"}, {"source_tracks", ojson::array()}});
    const auto bad = analyze_export(folder());
    ASSERT_FALSE(bad.ok());
    EXPECT_TRUE(bad.error().contains("padding_setting_ms"));
}

TEST(ClipLocation, WindowLimitsAndClipsThatAreNeverLocated) {
    const std::vector<float> clip = audit_noise(200 * SR / 1000, 9);
    // The clip lasts 200 ms in an 8000 ms bounce, so ms may be at most 7800 or the copy would run
    // past the end.
    const auto bounce_with_clip_at = [&](qint64 ms) {
        std::vector<float> g(8000 * SR / 1000, 0.0f);
        std::copy(clip.begin(), clip.end(), g.begin() + ms * SR / 1000);
        return g;
    };
    // Expected at 1000 ms: starts from sample 0 up to (not at) 4000 ms are tried.
    const ClipLocation inside = _locate_clip(bounce_with_clip_at(3996), SR, clip, 1000.0);
    ASSERT_TRUE(inside.start_ms);
    EXPECT_DOUBLE_EQ(*inside.start_ms, 3996.0);
    EXPECT_NEAR(inside.confidence, 1.0, 1e-9);
    const ClipLocation outside = _locate_clip(bounce_with_clip_at(4000), SR, clip, 1000.0);
    ASSERT_TRUE(outside.start_ms);
    // The search still returns its best position inside the window, but that is a chance match
    // with low confidence. Callers have to look at the confidence as well as the start.
    EXPECT_LT(*outside.start_ms, 4000.0);
    EXPECT_LT(outside.confidence, 0.5);

    // A window where every position is silent keeps its first start at -2.
    const std::vector<float> silent(8000 * SR / 1000, 0.0f);
    // The first start is 4000 - 3000 = 1000 ms. A correlation cannot fall below -1, so -2 marks
    // that no position was comparable.
    const ClipLocation quiet = _locate_clip(silent, SR, clip, 4000.0);
    EXPECT_EQ(quiet.start_ms, std::optional<double>(1000.0));
    EXPECT_EQ(quiet.confidence, -2.0);

    // Clips the search turns down before giving a position: too short, no shorter than the bounce,
    // or without variation, for which a correlation is undefined. They return no start and
    // confidence 0, unlike the silent window above.
    const struct {
        const char *name;
        std::vector<float> clip;
    } never[] = {
        {"40 ms", audit_noise(40 * SR / 1000, 1)},
        {"as long as the bounce", audit_noise(8000 * SR / 1000, 1)},
        {"constant", std::vector<float>(200 * SR / 1000, 0.5f)},
    };
    for (const auto &c : never) {
        const ClipLocation r = _locate_clip(bounce_with_clip_at(1000), SR, c.clip, 1000.0);
        EXPECT_FALSE(r.start_ms) << c.name;
        EXPECT_EQ(r.confidence, 0.0) << c.name;
    }
}

// The clip is found where the bounce holds it mixed with noise that does not
// correlate with it, so the located confidence is 1 / sqrt(1 + k^2).
TEST_F(ExportAuditTest, LocatedStartCountsFromConfidence06AndFlagsBeyond60Ms) {
    const std::vector<float> clip = audit_noise(300 * SR / 1000, 11, 0.2f);
    // Correlation ignores a constant level, so the means must go before dot products can stand for
    // it.
    const auto centred = [](std::vector<double> v) {
        double mean = 0.0;
        for (double x : v) mean += x;
        mean /= static_cast<double>(v.size());
        for (double &x : v) x -= mean;
        return v;
    };
    const auto dot = [](const std::vector<double> &a, const std::vector<double> &b) {
        double sum = 0.0;
        for (size_t i = 0; i < a.size(); ++i) sum += a[i] * b[i];
        return sum;
    };
    const std::vector<double> c = centred({clip.begin(), clip.end()});
    const std::vector<float> raw_other = audit_noise(clip.size(), 12, 0.2f);
    std::vector<double> other = centred({raw_other.begin(), raw_other.end()});
    // Subtracts the part of the second noise that runs along the clip. What is left has a zero dot
    // product with the clip, so adding it lowers the confidence by a computable amount.
    const double along = dot(other, c) / dot(c, c);
    for (size_t i = 0; i < other.size(); ++i) other[i] -= along * c[i];
    // Brings the second noise to the same energy as the clip, so that k alone sets the mix ratio.
    const double unit = std::sqrt(dot(c, c) / dot(other, other));
    put(path("cache/guide_Hit.wav"), mono_segment(clip));

    // 0.59 and 0.61 lie 0.01 either side of the limit, well beyond the 0.003 allowed for the
    // measured confidence. The first case is also 61 ms off, yet raises nothing, because a start
    // below the limit does not count.
    const struct {
        double confidence;
        qint64 expected_start;  // the marker time: start-aligned, no pre-roll
        bool measured;
        bool flagged;
    } cases[] = {
        {0.59, 1003, false, false},
        {0.61, 1003, true, true},   // 61 ms from the expected start
        {0.61, 1004, true, false},  // 60 ms
    };
    for (const auto &c : cases) {
        // Solves confidence = 1 / sqrt(1 + k^2) for k: 0.61 gives about 1.30 and 0.59 about 1.37.
        // With both noises within about 0.2, the mix stays clear of full scale and is not clipped.
        const double k = std::sqrt(1.0 / (c.confidence * c.confidence) - 1.0) * unit;
        std::vector<float> bounce(4000 * SR / 1000, 0.0f);
        const size_t at = 1064 * SR / 1000;  // a multiple of the 4 ms search step
        for (size_t i = 0; i < clip.size(); ++i)
            bounce[at + i] = clip[i] + static_cast<float>(k) * other[i];
        put(in_folder("guide_track.mp3"), mono_segment(bounce));
        write_state({{"padding_setting_ms", 0},
                     {"source_tracks", ojson::array()},
                     {"guide_markers", ojson::array({{{"text", "Hit"},
                                                      {"alignment", "start"},
                                                      {"time_ms", c.expected_start},
                                                      {"file", "guide_Hit.wav"}}})}});
        const ExportAnalysis r = analyze(true);
        ASSERT_EQ(r.guides.size(), 1u);
        const AuditGuideRow &row = r.guides[0];
        // The confidence is kept in the row even when it is too low for a measured start.
        EXPECT_NEAR(row.measure_conf, c.confidence, 0.003) << c.confidence << " " << c.expected_start;
        EXPECT_EQ(row.measured_start.has_value(), c.measured) << c.confidence;
        if (c.measured) { EXPECT_DOUBLE_EQ(*row.measured_start, 1064.0); }
        EXPECT_EQ(!r.problems.isEmpty(), c.flagged) << c.confidence << " " << c.expected_start;
        if (c.flagged) {
            EXPECT_EQ(row.flags, QStringList{"RENDER@1064 (\u0394+61ms)"});
            EXPECT_EQ(r.problems[0], "Guide 'Hit' is baked at ~1064ms in guide_track.mp3 but should be at "
                                     "1003ms (\u0394+61ms) - the rendered guide is stale; re-export.");
        }
    }
}

// A song rendered by the render pipeline and then audited: whatever the cuts,
// tempo, extra bars or colliding names did to the staged files, a correct
// render raises no finding, and a guide that moved since does.
TEST_F(ExportAuditTest, ACorrectRenderOfAnEditedSongHasNoFindings) {
    const AudioSegment cue = AudioSegment::from_float_interleaved(audit_noise(300 * 44100 / 1000, 21), 44100, 1, 2);
    const QString cue_file = add_clip("guide_Hook.wav", cue);
    // Builds a fresh song for each case, so one case's edits cannot leak into the next.
    const auto base_song = [&] {
        SongModel song("Edited");
        GuideMarker hook;
        hook.text = "Hook";
        hook.alignment = "start";
        hook.time_ms = 1300;
        hook.file = cue_file;
        song.guide_markers = {hook};
        // Without a crossfade the cut shifts later audio by exactly its own length, which the 1300
        // ms expected below relies on.
        song.crossfade_ms = 0;
        return song;
    };
    struct Case {
        const char *name;
        std::function<void(SongModel &)> edit;
    } cases[] = {
        {"a cut before the guide",
         [](SongModel &s) {
             SongCut cut;
             cut.start_ms = 500;
             cut.end_ms = 1000;
             s.song_cuts = {cut};
         }},
        {"baked tempo",
         [](SongModel &s) {
             s.tempo_ratio = 1.25;
             s.st4_details.bake_performance = true;
         }},
        {"extra bars", [](SongModel &s) { s.tracks[0].extra_bar = ExtraBarEdit{1, 500, 0}; }},
        {"colliding names", [](SongModel &) {}},
    };
    // Each case has two stems named Bass.wav from different directories; "colliding names" is the
    // case with no other edit on top.
    for (const Case &c : cases) {
        SongModel song = base_song();
        add_stem(song, "a/Bass.wav", test::ramp_audio(3000, SR), TrackRole::BASS);
        add_stem(song, "b/Bass.wav", test::ramp_audio(1000, SR), TrackRole::BASS);
        // With 500 ms of pre-roll this leaves -300 ms, so both stems have to be trimmed.
        for (TrackModel &t : song.tracks) t.initial_offset_ms = -800;
        // The edit comes after the stems are added, since the extra-bar case changes tracks[0].
        c.edit(song);
        AudioProcessor p = processor();
        ASSERT_TRUE(p.process_song(song, 500).ok()) << c.name;
        // The state is saved after the render, once staging_dir can be relied on, and with the
        // same 500 ms pre-roll; another value would shift every position the audit expects.
        ASSERT_TRUE(StateManager::save_project_state(song, *song.staging_dir, 500).ok());
        auto r = analyze_export(*song.staging_dir, {}, nullptr, true);
        ASSERT_TRUE(r.ok()) << c.name;
        // Comparing the joined text rather than a count prints the unexpected problems when this
        // fails.
        EXPECT_EQ(r->problems.join("\n").toStdString(), "") << c.name;
        ASSERT_EQ(r->tracks.size(), 2u);
        // Both rows must have found a rendered file although their names are the same.
        EXPECT_TRUE(r->tracks[0].render_len && r->tracks[1].render_len) << c.name;
        if (std::string(c.name) == "a cut before the guide") {
            EXPECT_EQ(r->guides[0].export_start, 1300);  // 1300 - 500 cut + 500 pre-roll
            EXPECT_TRUE(r->guides[0].measured_start) << c.name;
        }

        // The same guide track no longer matches a marker moved since.
        song.guide_markers[0].time_ms += 400;
        ASSERT_TRUE(StateManager::save_project_state(song, *song.staging_dir, 500).ok());
        r = analyze_export(*song.staging_dir, {}, nullptr, true);
        ASSERT_TRUE(r.ok());
        // A stale render can be reported only if the cue was located. The cut case has already
        // asserted that it was, so at least that one reaches these checks.
        if (r->guides[0].measured_start) {
            EXPECT_EQ(r->problems.size(), 1) << c.name;
            EXPECT_TRUE(r->problems.join("").contains("the rendered guide is stale")) << c.name;
        }
        // Each case uses the same song name, so its staged files are removed to keep them from
        // standing in for the next case's output.
        QDir(*song.staging_dir).removeRecursively();
    }
}

} // namespace
} // namespace qv
