/*
 * Checks how a guide marker is read from JSON and written back. Reading settles the alignment,
 * also for data that has only the is_end_aligned flag, and keeps keys it does not know. Writing
 * puts out a fixed set of basic keys and adds the optional ones only when they are set, in a set
 * order.
 */
#include "core/model/guide_marker.h"

#include "print_qt.h"

#include <gtest/gtest.h>

using namespace qv;

// A given alignment wins over the flag. Without one, a true or missing flag means "end"; a false
// flag means "peak" for counts such as "3" and "8", and "start" for other text, "9" included.
TEST(GuideMarker, InfersAlignmentFromFormerFlag) {
    struct Case { const char *json; const char *alignment; bool end_flag; };
    const Case cases[] = {
        {R"({"text": "3", "time_ms": 10, "is_end_aligned": false})", "peak", false},
        {R"({"text": "8", "time_ms": 10, "is_end_aligned": false})", "peak", false},
        {R"({"text": "9", "time_ms": 10, "is_end_aligned": false})", "start", false},
        {R"({"text": "Verse", "time_ms": 10, "is_end_aligned": false})", "start", false},
        {R"({"text": "3", "time_ms": 10, "is_end_aligned": true})", "end", true},
        {R"({"text": "Verse", "time_ms": 10})", "end", true},
        {R"({"text": "Verse", "alignment": "start"})", "start", false},
        {R"({"text": "Verse", "alignment": "end"})", "end", true},
        {R"({"text": "Verse", "alignment": "peak", "is_end_aligned": false})", "peak", false},
    };
    for (const auto &c : cases) {
        const auto m = GuideMarker::from_dict(ojson::parse(c.json));
        EXPECT_EQ(m.alignment, c.alignment) << c.json;
        EXPECT_EQ(m.is_end_aligned, c.end_flag) << c.json;
    }
    // After a change to the fields, normalize_alignment sets the flag from the alignment, not the
    // other way round, so the two agree again.
    GuideMarker m;
    m.alignment = "peak";
    m.is_end_aligned = true;
    m.normalize_alignment();
    EXPECT_FALSE(m.is_end_aligned);
    m.alignment = "end";
    m.normalize_alignment();
    EXPECT_TRUE(m.is_end_aligned);
}

TEST(GuideMarker, OptionalKeysAreWrittenOnlyWhenSet) {
    GuideMarker m;
    m.text = "Verse";
    m.time_ms = 1200;
    m.raw_channel = 3;  // no raw kind: none of the raw keys
    // Zero is a valid id here, so being set is what counts, not being non-zero; the key must
    // appear in the output.
    m.qlc_function_id = 0;
    EXPECT_EQ(dump_json(m.to_dict(), -1),
              R"({"text":"Verse","time_ms":1200,"duration":1000,"alignment":"end",)"
              R"("is_end_aligned":true,"file":"","type":"guide","value":0,)"
              R"("peak_offset_ms":0.0,"qlc_function_id":0})");

    // Fills the optional fields except qlc_function_id, whose key is then missing from the list
    // between "commands" and "qlc_function_name".
    GuideMarker dev;
    dev.text = "Drive";
    dev.type = "device";
    dev.value = 64;
    dev.profile = "helix";
    dev.control = "Drive";
    dev.glide = true;
    dev.raw_kind = "cc";
    dev.raw_channel = 2;
    dev.raw_number = 11;
    dev.commands = {ojson::parse(R"({"kind": "pc", "value": 3})")};
    dev.qlc_function_name = "Wash";
    dev.fade_in_ms = 100;
    dev.fade_out_ms = 200;
    dev.video_file = "clip.mp4";
    dev.crossfade_duration_ms = 50;
    const ojson d = dev.to_dict();
    // Collects the keys as they stand in the object, so the comparison checks their order as well
    // as their presence.
    std::vector<std::string> keys;
    for (auto it = d.begin(); it != d.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{
                        "text", "time_ms", "duration", "alignment", "is_end_aligned", "file",
                        "type", "value", "peak_offset_ms", "profile", "control", "glide",
                        "raw_kind", "raw_channel", "raw_number", "commands", "qlc_function_name",
                        "fade_in_ms", "fade_out_ms", "video_file", "crossfade_duration_ms"}));
    EXPECT_EQ(GuideMarker::from_dict(d), dev);
}

// Unknown keys, nested values included, are written after the known ones. The empty commands list
// is dropped, so the output differs from the input in that one key.
TEST(GuideMarker, UnknownKeysSurviveRoundTripAndEmptyCommandsAreAbsent) {
    const char *text =
        R"({"text":"1","time_ms":500,"duration":800,"alignment":"peak","is_end_aligned":false,)"
        R"("file":"/c/1.wav","type":"guide","value":0,"peak_offset_ms":12.5,)"
        R"("_selected":true,"_lane":{"y":3},"commands":[]})";
    const auto m = GuideMarker::from_dict(ojson::parse(text));
    EXPECT_TRUE(m.commands.empty());
    EXPECT_EQ(dump_json(m.to_dict(), -1),
              R"({"text":"1","time_ms":500,"duration":800,"alignment":"peak","is_end_aligned":false,)"
              R"("file":"/c/1.wav","type":"guide","value":0,"peak_offset_ms":12.5,)"
              R"("_selected":true,"_lane":{"y":3}})");
    // A fractional control value keeps its fraction.
    EXPECT_EQ(GuideMarker::from_dict(ojson::parse(R"({"value": 2.5})")).to_dict()["value"], 2.5);
}
