/*
 * Checks that harvest_ticks pulls a bar tick and a beat tick out of a click recording at fixed
 * peak levels, and that a click generated from those ticks is read back with its bars in the right
 * places.
 */
#include "core/audio/audio_codec.h"
#include "core/dsp/click_tools.h"
#include "core/dsp/tick_harvest.h"

#include "support/click_folder.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

using namespace qv;

namespace {

class TickHarvestTest : public test::ClickFolderTest {};

} // namespace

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
    // The two tiers peak at -2 dB and -8 dB of full scale, about 0.794 and 0.398.
    EXPECT_NEAR(peak(ticks->bar), std::pow(10.0, -2.0 / 20), 1e-5);
    EXPECT_NEAR(peak(ticks->beat), std::pow(10.0, -8.0 / 20), 1e-5);
    // At 44100 Hz these bounds are 20 ms and 140 ms.
    EXPECT_GE(ticks->bar.size(), 882u);
    EXPECT_LE(ticks->bar.size(), 6174u);
    // A click built from them is detected with both tiers.
    const auto clicks = detect_bar_boundaries(generate_click(120, 4000, 1, 4, 44100, ticks));
    // At 120 BPM, 4000 ms holds 8 beats, and one more bar of four makes 12.
    ASSERT_EQ(clicks.size(), 12u);
    for (size_t i = 0; i < clicks.size(); ++i) EXPECT_EQ(clicks[i].is_bar, i % 4 == 0) << i;

    EXPECT_FALSE(harvest_ticks(QDir(root()).filePath("nothing.wav")));
    const QString sparse = QDir(root()).filePath("sparse.wav");
    ASSERT_TRUE(write_wav_file(generate_click(120, 1000, 0, 4), sparse).ok());
    EXPECT_FALSE(harvest_ticks(sparse));  // fewer than 8 clicks
}
