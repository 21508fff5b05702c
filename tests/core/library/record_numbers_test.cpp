// Numbers read from charts and the library index: hostile values come back
// saturated, never with a flipped sign.
#include "core/library/arrangement.h"
#include "core/library/library_index.h"
#include "core/store/state_manager.h"

#include "support/hostile_numbers.h"
#include "support/sample_song.h"
#include "support/temp_env.h"

using namespace qv;
using namespace qv::test;

class LibraryRecordNumbers : public TempEnvTest {};

// Starts from a chart made out of a full sample song, so that many number fields are present to be
// replaced by hostile ones.
TEST_F(LibraryRecordNumbers, ChartsComeBackSaturatedNeverFlipped) {
    const ojson chart =
        Arrangement::from_project_state(StateManager::build_state_dict(full_song(), 500, {}, 250))
            .to_dict();
    // The helper receives the chart and the round trip to apply, from dictionary to record and
    // back. It returns its findings as text, so an empty list is a pass.
    const auto problems = hostile_number_problems(
        chart, [](const ojson &d) { return Arrangement::from_dict(d).to_dict(); });
    EXPECT_TRUE(problems.isEmpty()) << problems.join("\n").toStdString();
}

TEST_F(LibraryRecordNumbers, PlaylistColoursPastTheRangeSaturate) {
    // The second colour is 2 to the power 63, one more than a signed 64-bit integer holds. A plain
    // cast could turn it negative, whereas the record must stop at the largest int.
    write_file("lib/library.json", R"({"playlists": [
        {"id": "a", "name": "A", "color": 1e300},
        {"id": "b", "name": "B", "color": 9223372036854775808},
        {"id": "c", "name": "C", "color": -1e300}]})");
    LibraryIndex lib(path("lib"));
    lib.load();
    ASSERT_TRUE(lib.is_loaded());
    // Records with an impossible colour are kept, not dropped.
    ASSERT_EQ(lib.playlists.size(), 3u);
    EXPECT_EQ(lib.playlists[0].color, std::numeric_limits<int>::max());
    EXPECT_EQ(lib.playlists[1].color, std::numeric_limits<int>::max());
    EXPECT_EQ(lib.playlists[2].color, std::numeric_limits<int>::min());
}
