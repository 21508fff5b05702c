#pragma once
// A song holding every kind of record, each field away from its default where
// it can be: the fixture of round-trip and reader tests.
#include "core/model/song_model.h"

namespace qv::test {

SongModel full_song();

// The project state of song number `i` as the workbench saves a 16-stem
// import (16 source stems in `folder` with their mix fields, 40 guide
// markers, 60 lyric lines): 10-19 KB, as a real Library holds them. The
// stems are named "Stem <n> of <title>.mp3".
QByteArray library_song_state(int i, const QString &folder, const QString &title, const QString &artist);

} // namespace qv::test
