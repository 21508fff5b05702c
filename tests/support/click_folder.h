#pragma once
// A fixture for code that finds click tracks under a library folder: a fresh
// temporary root and real synthesised clicks written into it.
#include "core/audio/audio_codec.h"
#include "core/dsp/click_synth.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>

namespace qv::test {

class ClickFolderTest : public ::testing::Test {
protected:
    QString root() const { return dir.path(); }
    // A click at `bpm`: one 4/4 bar of count-in, then 12 s; written to `rel` under the root.
    QString put_click(const QString &rel, double bpm = 120.0) {
        const QString path = QDir(root()).filePath(rel);
        QDir().mkpath(QFileInfo(path).absolutePath());
        EXPECT_TRUE(write_wav_file(generate_click(bpm, 12000, 1, 4), path).ok());
        return path;
    }
    QTemporaryDir dir;
};

} // namespace qv::test
