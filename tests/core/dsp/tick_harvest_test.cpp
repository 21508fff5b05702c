#include "core/audio/audio_codec.h"
#include "core/dsp/click_tools.h"
#include "core/dsp/tick_harvest.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

using namespace qv;

namespace {

class TickHarvestTest : public ::testing::Test {
protected:
    QString root() const { return dir.path(); }
    QString put_click(const QString &rel, double bpm = 120.0) {
        const QString path = QDir(root()).filePath(rel);
        QDir().mkpath(QFileInfo(path).absolutePath());
        EXPECT_TRUE(write_wav_file(generate_click(bpm, 12000, 1, 4), path).ok());
        return path;
    }
    QString cache(const QString &name) const {
        return QDir(root()).filePath("_GlobalCache/kv_ticks/" + name);
    }
    QTemporaryDir dir;
};

} // namespace

TEST_F(TickHarvestTest, FindsUsableLibraryClicks) {
    EXPECT_FALSE(find_library_click(QString()));
    EXPECT_FALSE(find_library_click(root()));
    put_click("_StagingDB/B Song/Click (generated).wav");
    put_click("_StagingDB/C Song/Click.txt");
    EXPECT_FALSE(find_library_click(root()));
    const QString other = put_click("_StagingDB/D Song/my click track.mp3.wav");
    const QString first = put_click("_StagingDB/C Song/Click.wav");
    EXPECT_EQ(find_library_click(root()), first);
    EXPECT_EQ(find_library_click(root(), QDir(root()).filePath("_StagingDB/C Song/.")), other);
    // Only MP3, WAV, FLAC, OGG and M4A clicks are harvested; extensions in any case.
    put_click("_StagingDB/A Song/Click.aif");
    EXPECT_EQ(find_library_click(root()), first);
    const QString upper = put_click("_StagingDB/0 Song/Click.WAV");
    EXPECT_EQ(find_library_click(root()), upper);
}

TEST_F(TickHarvestTest, HarvestsTwoTiersFromARealClick) {
    const QString path = put_click("_StagingDB/A/Click.wav");
    const auto ticks = harvest_ticks(path);
    ASSERT_TRUE(ticks.has_value());
    EXPECT_EQ(ticks->sample_rate, 44100);
    EXPECT_EQ(ticks->source, path);
    auto peak = [](const std::vector<float> &x) {
        float p = 0.0f;
        for (float v : x) p = std::max(p, std::abs(v));
        return p;
    };
    EXPECT_NEAR(peak(ticks->bar), std::pow(10.0, -2.0 / 20), 1e-5);
    EXPECT_NEAR(peak(ticks->beat), std::pow(10.0, -8.0 / 20), 1e-5);
    EXPECT_GE(ticks->bar.size(), 882u);
    EXPECT_LE(ticks->bar.size(), 6174u);
    // A click built from them is detected with both tiers.
    const auto clicks = detect_bar_boundaries(generate_click(120, 4000, 1, 4, 44100, ticks));
    ASSERT_EQ(clicks.size(), 12u);
    for (size_t i = 0; i < clicks.size(); ++i) EXPECT_EQ(clicks[i].is_bar, i % 4 == 0) << i;

    EXPECT_FALSE(harvest_ticks(QDir(root()).filePath("nothing.wav")));
    const QString sparse = QDir(root()).filePath("sparse.wav");
    ASSERT_TRUE(write_wav_file(generate_click(120, 1000, 0, 4), sparse).ok());
    EXPECT_FALSE(harvest_ticks(sparse));  // fewer than 8 clicks
}

TEST_F(TickHarvestTest, CachesAndRereadsTicks) {
    EXPECT_FALSE(get_ticks(QString()));
    EXPECT_FALSE(get_ticks(QDir(root()).filePath("no-such-root")));
    EXPECT_FALSE(get_ticks(root()));  // nothing to harvest

    const QString path = put_click("_StagingDB/A/Click.wav");
    const auto first = get_ticks(root());
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->source, path);
    QFile source(cache("source.txt"));
    ASSERT_TRUE(source.open(QIODevice::ReadOnly));
    EXPECT_EQ(QString::fromUtf8(source.readAll()), path);

    // With the cache in place the stems are not consulted.
    QFile::remove(path);
    const auto cached = get_ticks(root());
    ASSERT_TRUE(cached.has_value());
    EXPECT_EQ(cached->source, QDir(root()).filePath("_GlobalCache/kv_ticks"));
    ASSERT_EQ(cached->bar.size(), first->bar.size());
    for (size_t i = 0; i < first->bar.size(); ++i) EXPECT_NEAR(cached->bar[i], first->bar[i], 1.0 / 32767);

    // A damaged cache is harvested again.
    QFile bad(cache("bar.wav"));
    ASSERT_TRUE(bad.open(QIODevice::WriteOnly | QIODevice::Truncate));
    bad.write("not a wav");
    bad.close();
    EXPECT_FALSE(get_ticks(root()));  // the stem is gone, so nothing to re-harvest
    put_click("_StagingDB/A/Click.wav");
    const auto again = get_ticks(root());
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->source, path);
}
