#pragma once
// A song holding every kind of record, each field away from its default where
// it can be: the fixture of round-trip and reader tests.
#include "core/model/song_model.h"

namespace qv::test {

SongModel full_song();

} // namespace qv::test
