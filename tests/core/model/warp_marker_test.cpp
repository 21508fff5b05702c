/*
 * Checks that a warp marker writes both times in order, accepts numbers in quotes and reads a
 * missing one as 0.
 */
#include "core/model/warp_marker.h"

#include <gtest/gtest.h>

using namespace qv;

TEST(WarpMarkerRecord, DictFormIsLenient) {
    const WarpMarker m{1000.0, 1500.5};
    EXPECT_EQ(dump_json(m.to_dict(), -1), R"({"source_ms":1000.0,"dest_ms":1500.5})");
    EXPECT_EQ(WarpMarker::from_dict(ojson::parse(R"({"source_ms":"12.5"})")),
              (WarpMarker{12.5, 0.0}));
}
