#pragma once
// Set-up of the export diagnostics window tests: a project root with staging
// folders, the in-memory codec (files are also written to disk as WAV), the
// diagnostics work replaced by scripted steps that a test can hold at a
// gate, and the audition engine on the fake sound card.
#include "core/engine/audio_engine.h"
#include "core/export/staging_files.h"
#include "core/util/json.h"
#include "fakes/fake_audio_backend.h"
#include "fakes/fake_audio_codec.h"
#include "gui/diagnostics/diagnostics_workers.h"
#include "gui/diagnostics/export_diagnostics_dialog.h"
#include "gui/diagnostics/mass_export_diagnostics_dialog.h"
#include "gui/gui_test_kit.h"
#include "gui/workers/thread_keeper.h"

#include <QSemaphore>
#include <QSettings>

#include <map>
#include <mutex>
#include <set>
#include <stdexcept>

namespace qv::test {

// A worker holds here until the test opens the gate.
struct Gate {
    QSemaphore entered, opened;
    void pass() {
        entered.release();
        opened.acquire();
    }
};

class DiagnosticsTest : public GuiTest {
protected:
    void SetUp() override {
        GuiTest::SetUp();
        codec = std::make_shared<FakeAudioCodec>();
        set_audio_codec(codec);
        backend = std::make_shared<FakeAudioBackend>();
        root = path("root");
        QSettings().setValue("project_root", root);
        set_diagnostics_work({[this](const QString &folder, const QString &cache_dir, PeakCache *cache, bool deep) {
                                  return scripted_analysis(folder, cache_dir, cache, deep);
                              },
                              [this](const QString &folder, const QString &project_root,
                                     const std::optional<QString> &, const RenderProgress &progress) {
                                  return scripted_reexport(folder, project_root, progress);
                              }});
        ExportDiagnosticsDialog::set_seams({[this](const EngineConfig &config) {
                                                auto engine = std::make_unique<AudioEngine>(config, backend);
                                                engines_made++;
                                                return engine;
                                            },
                                            timers, std::nullopt});
    }
    void TearDown() override {
        for (Gate *g : {&analysis_gate, &reexport_gate}) g->opened.release(100);
        EXPECT_TRUE(QTest::qWaitFor([] { return kept_thread_count() == 0; }, 20000));
        set_diagnostics_work({});
        ExportDiagnosticsDialog::set_seams({});
        MassExportDiagnosticsDialog::set_close_waits(std::nullopt, std::nullopt);
        set_audio_codec(nullptr);
        GuiTest::TearDown();
    }

    // A staging folder under the project root with a manifest listing `files`.
    QString staging(const QString &name, const QStringList &manifest_files = {}) {
        const QString folder = root + "/_StagingDB/" + name;
        ojson tracks = ojson::array();
        for (const QString &f : manifest_files) tracks.push_back({{"file", f.toStdString()}});
        write_file("root/_StagingDB/" + name + "/" + SONG_MANIFEST_FILENAME,
                   dump_json_bytes(ojson{{"title", name.toStdString()}, {"tracks", tracks}}));
        return folder;
    }
    // A staged audio file of `ms` milliseconds of a steady tone.
    QString audio(const QString &folder, const QString &file, qint64 ms, float level = 0.25f) {
        const qint64 frames = ms * 44100 / 1000;
        const AudioSegment a = AudioSegment::from_float_interleaved(
            std::vector<float>(static_cast<size_t>(frames * 2), level), 44100, 2, 2);
        const QString p = folder + "/" + file;
        QDir().mkpath(folder);
        EXPECT_TRUE(write_wav_file(a, p).ok());
        codec->put(p, a);
        return p;
    }

    // ---- scripted work ----
    std::mutex mutex;
    std::map<QString, std::deque<QStringList>> problems;  // per folder base name, one entry per analysis
    std::map<QString, QString> analysis_errors;
    std::map<QString, ReexportResult> reexport_results;  // default: ok
    std::string reexport_throws;                          // raised by the re-export when set
    QString gated_analysis, gated_reexport;               // base names held at the gates
    Gate analysis_gate, reexport_gate;
    QStringList analysed, reexported;
    std::vector<std::pair<PeakCache *, bool>> analysis_calls;  // cache, deep

    Result<ExportAnalysis> scripted_analysis(const QString &folder, const QString &, PeakCache *cache, bool deep) {
        const QString name = QFileInfo(folder).fileName();
        if (name == gated_analysis) analysis_gate.pass();
        std::lock_guard l(mutex);
        analysed << name;
        analysis_calls.emplace_back(cache, deep);
        if (analysis_errors.count(name)) return fail(analysis_errors[name]);
        ExportAnalysis a;
        a.song_name = name;
        a.staging_path = folder;
        auto &queue = problems[name];
        if (!queue.empty()) {
            a.problems = queue.front();
            if (queue.size() > 1) queue.pop_front();
        }
        return a;
    }
    Result<ReexportResult> scripted_reexport(const QString &folder, const QString &, const RenderProgress &progress) {
        const QString name = QFileInfo(folder).fileName();
        progress(1, 3, "Drums.mp3", "rendering");
        if (name == gated_reexport) reexport_gate.pass();
        std::lock_guard l(mutex);
        reexported << name;
        if (!reexport_throws.empty()) throw std::runtime_error(reexport_throws);
        if (reexport_results.count(name)) return reexport_results[name];
        return ReexportResult{true, "done"};
    }

    static bool wait_until(const std::function<bool()> &done) { return QTest::qWaitFor(done, 20000); }

    std::shared_ptr<FakeAudioCodec> codec;
    std::shared_ptr<FakeAudioBackend> backend;
    int engines_made = 0;
    QString root;
};

} // namespace qv::test
