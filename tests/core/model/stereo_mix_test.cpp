/*
 * Covers the stored form of stereo mixes and the choice of which ones to render. A config holds
 * mixes, and each mix holds a send per stem with a flag for either ear. Reading fills gaps with
 * audible defaults, and enabled_mixes then passes on only mixes that are switched on and have
 * something to hear.
 */
#include "core/model/stereo_mix.h"

#include <gtest/gtest.h>

using namespace qv;

TEST(StemSend, ReadsMissingAndNullAsAudibleInBothEars) {
    struct Case { const char *json; bool left; bool right; };
    // A side counts as off only when it is explicitly false; a null send equals an empty one.
    const Case cases[] = {
        {"null", true, true},
        {"{}", true, true},
        {R"({"left": false})", false, true},
        {R"({"right": false})", true, false},
        {R"({"left": false, "right": false})", false, false},
    };
    for (const auto &c : cases) {
        const StemSend s = StemSend::from_dict(ojson::parse(c.json));
        EXPECT_EQ(s.left, c.left) << c.json;
        EXPECT_EQ(s.right, c.right) << c.json;
        EXPECT_EQ(s.is_audible(), c.left || c.right) << c.json;
    }
}

TEST(StereoMixConfig, EnabledMixesSkipDisabledAndSilentMixes) {
    StereoMixConfig cfg;
    // This mix is enabled and has sends, but none of them reaches an ear.
    StereoMixDef silent{"Silent", true, {}};
    silent.sends.set("t1", StemSend{false, false});
    silent.sends.set(GUIDE_KEY, StemSend{false, false});
    StereoMixDef off{"Off", false, {}};
    off.sends.set("t1", StemSend{});
    StereoMixDef band{DEFAULT_BAND_MIX_NAME, true, {}};
    band.sends.set("t1", StemSend{false, false});
    // One audible send is enough, even if it is the guide in one ear.
    band.sends.set(GUIDE_KEY, StemSend{true, false});
    // Enabled but without sends, so there is nothing to hear and it is skipped as well.
    StereoMixDef empty{"Empty", true, {}};
    cfg.mixes = {silent, off, band, empty};

    const auto mixes = cfg.enabled_mixes();
    ASSERT_EQ(mixes.size(), 1u);
    EXPECT_EQ(mixes[0].name, "Band Mix");
}

TEST(StereoMixConfig, DictFormRoundTripsAndCoercesFormat) {
    StereoMixConfig cfg;
    cfg.enabled = true;
    cfg.format = "wav";
    cfg.output_folder = "/tmp/mixes";
    StereoMixDef m{DEFAULT_FULL_MIX_NAME, true, {}};
    // Added as b before a to show that sends keep their insertion order and are not sorted.
    m.sends.set("b", StemSend{true, false});
    m.sends.set("a", StemSend{});
    cfg.mixes = {m};
    const ojson d = cfg.to_dict();
    EXPECT_EQ(dump_json(d, -1),
              R"({"enabled":true,"format":"wav","output_folder":"/tmp/mixes","mixes":[{"name":"All In","enabled":true,"sends":{"b":{"left":true,"right":false},"a":{"left":true,"right":true}}}]})");
    EXPECT_EQ(StereoMixConfig::from_dict(d), cfg);

    // The format is matched exactly, so even WAV in capitals falls back to mp3.
    for (const char *fmt : {"flac", "WAV", "", "ogg"}) {
        ojson bad = d;
        bad["format"] = fmt;
        EXPECT_EQ(StereoMixConfig::from_dict(bad).format, "mp3") << fmt;
    }
    // Null mixes read as an empty list, and the missing keys take their defaults.
    ojson nulls = ojson::parse(R"({"mixes": null})");
    const auto c = StereoMixConfig::from_dict(nulls);
    EXPECT_TRUE(c.mixes.empty());
    EXPECT_FALSE(c.enabled);
    EXPECT_EQ(c.format, "mp3");

    // The null send reads as both ears, which makes this mix audible although its map names
    // neither side.
    const auto def = StereoMixDef::from_dict(ojson::parse(R"({"sends": {"x": null}})"));
    EXPECT_EQ(def.name, "Mix");
    EXPECT_TRUE(def.enabled);
    ASSERT_TRUE(def.sends.find("x"));
    EXPECT_TRUE(def.has_audible_send());
}
