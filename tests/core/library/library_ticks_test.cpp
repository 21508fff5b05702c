/*
 * Tests how click sounds are found in a library's song folders and how the ticks cut from them are
 * cached. The finder picks one usable click file, and the tick getter harvests from it, stores the
 * result in a cache folder under the root and reads that cache on later calls. The tests add,
 * remove and damage files between calls, so the order of the steps decides which source should be
 * used.
 */
#include "core/library/library_ticks.h"

#include "core/audio/audio_codec.h"

#include "support/click_folder.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

using namespace qv;

namespace {

class LibraryTicksTest : public test::ClickFolderTest {
protected:
    QString cache(const QString &name) const {
        return QDir(root()).filePath("_GlobalCache/kv_ticks/" + name);
    }
};

} // namespace

TEST_F(LibraryTicksTest, FindsUsableLibraryClicks) {
    EXPECT_FALSE(find_library_click(QString()));
    EXPECT_FALSE(find_library_click(root()));
    // Two near misses: a click marked as generated and a file that is not audio. Neither may be
    // picked, although their folders would be reached before D Song.
    put_click("_StagingDB/B Song/Click (generated).wav");
    put_click("_StagingDB/C Song/Click.txt");
    EXPECT_FALSE(find_library_click(root()));
    const QString other = put_click("_StagingDB/D Song/my click track.mp3.wav");
    const QString first = put_click("_StagingDB/C Song/Click.wav");
    // Both files qualify, since the name only has to contain "click" in some case; C Song comes
    // before D Song.
    EXPECT_EQ(find_library_click(root()), first);
    // The excluded folder is spelled with a trailing "/." to show that it is recognised as the
    // same folder despite the different text.
    EXPECT_EQ(find_library_click(root(), QDir(root()).filePath("_StagingDB/C Song/.")), other);
    // Only MP3, WAV, FLAC, OGG and M4A clicks are harvested; extensions in any case.
    put_click("_StagingDB/A Song/Click.aif");
    EXPECT_EQ(find_library_click(root()), first);
    // "0 Song" sorts ahead of "C Song", so this file is chosen as soon as its upper-case extension
    // is accepted.
    const QString upper = put_click("_StagingDB/0 Song/Click.WAV");
    EXPECT_EQ(find_library_click(root()), upper);
}

TEST_F(LibraryTicksTest, CachesAndRereadsTicks) {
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
    // The source now names the cache folder instead of the stem, which shows where the ticks came
    // from.
    EXPECT_EQ(cached->source, QDir(root()).filePath("_GlobalCache/kv_ticks"));
    ASSERT_EQ(cached->bar.size(), first->bar.size());
    // Allows one step of a 16-bit sample, the rounding that storing the ticks as WAV may bring.
    for (size_t i = 0; i < first->bar.size(); ++i) EXPECT_NEAR(cached->bar[i], first->bar[i], 1.0 / 32767);

    // A damaged cache is harvested again.
    QFile bad(cache("bar.wav"));
    // Truncates the file so that no valid header is left and the cache cannot be read as audio.
    ASSERT_TRUE(bad.open(QIODevice::WriteOnly | QIODevice::Truncate));
    bad.write("not a wav");
    bad.close();
    EXPECT_FALSE(get_ticks(root()));  // the stem is gone, so nothing to re-harvest
    put_click("_StagingDB/A/Click.wav");
    const auto again = get_ticks(root());
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->source, path);
}
