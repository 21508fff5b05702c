/*
 * Runs the separation, stereo mix and export workers to their end, with scripted separators and a
 * scripted export target, and checks which result signal came and what it carried. run_worker()
 * starts a worker, waits for its thread and returns the recorded arguments of the two signals as a
 * pair, success first. Error texts are compared in full, so a change of wording in a worker fails
 * here.
 */
#include "gui/workers/song_job_workers.h"

#include "core/plugins/export_target.h"
#include "support/temp_env.h"

#include <QSignalSpy>
#include <gtest/gtest.h>

namespace qv {
namespace {

class ScriptedSeparator : public Separator {
public:
    explicit ScriptedSeparator(Result<SeparationResult> answer)
        : Separator(QStringLiteral("local"), QStringLiteral("m")), answer_(std::move(answer)) {}
    SeparatorAvailability available() const override { return {true, {}}; }
    // Ignores the paths and the cancel flag: two progress calls, if a callback was given, then the
    // scripted answer, be it a result or a failure.
    Result<SeparationResult> separate(const QString &, const QString &, const SeparationProgress &cb,
                                      const std::atomic<bool> *) override {
        if (cb) {
            cb(0.25, QStringLiteral("Separating"));
            cb(1.0, QStringLiteral("Done"));
        }
        return answer_;
    }

private:
    Result<SeparationResult> answer_;
};

class ThrowingSeparator : public ScriptedSeparator {
public:
    // The base needs an answer, but the override throws before one is returned.
    ThrowingSeparator() : ScriptedSeparator(SeparationResult{}) {}
    Result<SeparationResult> separate(const QString &, const QString &, const SeparationProgress &,
                                      const std::atomic<bool> *) override {
        throw std::runtime_error("model file truncated");
    }
};

class AnsweringTarget : public ExportTarget {
public:
    explicit AnsweringTarget(ExportOutcome outcome) : outcome_(std::move(outcome)) {}
    std::string id() const override { return "answering"; }
    std::string display_name() const override { return "Answering"; }
    ExportOutcome export_(const ExportSpec &, const std::string &) const override { return outcome_; }

private:
    ExportOutcome outcome_;
};

class SongJobWorkersTest : public test::TempEnvTest {};

// Every run ends with exactly one of its two result signals.
template <typename W, typename Ok, typename Err>
std::pair<QList<QList<QVariant>>, QList<QList<QVariant>>> run_worker(W &worker, Ok ok, Err err) {
    // Both spies are connected before the start, so a fast worker cannot slip past them.
    QSignalSpy oks(&worker, ok), errs(&worker, err);
    worker.start();
    worker.wait();
    QCoreApplication::processEvents();
    // The spies are locals, so their records are copied out as plain lists.
    return {oks, errs};
}

TEST_F(SongJobWorkersTest, SeparationReportsProgressAndOneResult) {
    SeparationResult stems;
    stems.stems = {{QStringLiteral("vocals"), QStringLiteral("/out/vocals.wav")}};
    stems.backend = QStringLiteral("local");
    SeparationWorker ok(std::make_shared<ScriptedSeparator>(stems), QStringLiteral("/in/song.mp3"), QStringLiteral("/out"));
    // run_worker() watches just the two result signals, so progress needs its own spy, made before
    // the run.
    QSignalSpy progress(&ok, &SeparationWorker::progress);
    auto [good, bad] = run_worker(ok, &SeparationWorker::finished_ok, &SeparationWorker::error);
    ASSERT_EQ(good.size(), 1);
    EXPECT_TRUE(bad.isEmpty());
    EXPECT_EQ(good[0][0].value<SeparationResult>().stems.at(QStringLiteral("vocals")), QStringLiteral("/out/vocals.wav"));
    ASSERT_EQ(progress.size(), 2);
    EXPECT_DOUBLE_EQ(progress[0][0].toDouble(), 0.25);
    EXPECT_EQ(progress[1][1].toString(), QStringLiteral("Done"));

    // The separator's own failure text passes through unchanged, an exception's text gets the
    // prefix "Unexpected error: ", and a null separator is reported as an error of its own.
    const struct {
        std::shared_ptr<Separator> separator;
        QString text;
    } failing[] = {
        {std::make_shared<ScriptedSeparator>(fail(QStringLiteral("Out of credits"))), QStringLiteral("Out of credits")},
        {std::make_shared<ThrowingSeparator>(), QStringLiteral("Unexpected error: model file truncated")},
        {nullptr, QStringLiteral("No stem separator is available.")},
    };
    for (const auto &f : failing) {
        SeparationWorker w(f.separator, QStringLiteral("/in/song.mp3"), QStringLiteral("/out"));
        auto [g, b] = run_worker(w, &SeparationWorker::finished_ok, &SeparationWorker::error);
        EXPECT_TRUE(g.isEmpty());
        ASSERT_EQ(b.size(), 1);
        EXPECT_EQ(b[0][0].toString(), f.text);
    }
}

TEST_F(SongJobWorkersTest, StereoMixesWithNothingEnabledAreAnError) {
    const ProjectManager pm(path(QStringLiteral("root")));
    SongModel song(QStringLiteral("Song"));
    song.staging_dir = path(QStringLiteral("root/_StagingDB/Song"));
    // The song is given no stems and the config is left at its defaults, so no mix is written; the
    // worker must call that an error, not a success with an empty result.
    StereoMixWorker w(AudioProcessor(pm), song, StereoMixConfig{}, path(QStringLiteral("mixes")), 0);
    auto [good, bad] = run_worker(w, &StereoMixWorker::finished_signal, &StereoMixWorker::error_signal);
    EXPECT_TRUE(good.isEmpty());
    ASSERT_EQ(bad.size(), 1);
    EXPECT_EQ(bad[0][0].toString(), QStringLiteral("No stereo mixes were written (all mixes empty?)"));
}

TEST_F(SongJobWorkersTest, AnExportToAnotherFormatEndsWithTheTargetsAnswer) {
    const ProjectManager pm(path(QStringLiteral("root")));
    ASSERT_TRUE(pm.ensure_directories());
    SongModel song(QStringLiteral("Song"));
    ASSERT_TRUE(pm.create_song_staging(song));
    // An outcome with a path and no error text must arrive as finished_signal with the path; an
    // empty path with "Disk full" must arrive as error_signal with that text.
    const struct {
        ExportOutcome outcome;
        bool ok;
        QString text;
    } rows[] = {
        {{"/exports/Song.rpp", ""}, true, QStringLiteral("/exports/Song.rpp")},
        {{"", "Disk full"}, false, QStringLiteral("Disk full")},
    };
    for (const auto &r : rows) {
        MultiFormatExportWorker w(song, 0, pm, std::make_shared<AnsweringTarget>(r.outcome), path(QStringLiteral("out")));
        auto [good, bad] = run_worker(w, &MultiFormatExportWorker::finished_signal, &MultiFormatExportWorker::error_signal);
        // The sum rules out silence and double reports; the next check then shows that the one
        // signal was the kind the row expects.
        ASSERT_EQ(good.size() + bad.size(), 1);
        const auto &hit = r.ok ? good : bad;
        ASSERT_EQ(hit.size(), 1) << r.text.toStdString() << " got " << (bad.isEmpty() ? "" : bad[0][0].toString().toStdString());
        EXPECT_EQ(hit[0][0].toString(), r.text);
    }
}

} // namespace
} // namespace qv
