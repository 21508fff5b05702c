/*
 * Covers the default stereo mixes of a song, which decide for each stem, keyed by track id,
 * whether it plays in the left ear, the right ear, both or neither. The band mix puts click and
 * guide on the left and the other stems on the right, and silences muted stems and those on a live
 * bus. Default configs are built from a song and later synced with it as stems come and go. The
 * rest covers export names and the stored bus routing that the live bus rule can draw on.
 */
#include "core/model/stereo_mix_defaults.h"

#include "print_qt.h"
#include "support/temp_env.h"

#include <QSettings>
#include <gtest/gtest.h>

using namespace qv;

namespace {

// Replaces the generated id with a fixed one, because the mixes key their sends by track id and
// the tests look them up by it.
TrackModel track(const QString &id, const QString &file, TrackRole role, bool mute = false) {
    TrackModel t("/s/" + file, file, role, 0);
    t.id = id;
    t.mute = mute;
    return t;
}

// The second keys stem is muted, so the pair shows that mute and not the role silences it.
SongModel band_song() {
    SongModel s("AC/DC: Live!");
    s.tracks = {track("click", "Click.wav", TrackRole::CLICK), track("bass", "Bass.wav", TrackRole::BASS),
                track("keys", "Keys.wav", TrackRole::KEYS), track("keys2", "Pad.wav", TrackRole::KEYS, true)};
    return s;
}

} // namespace

TEST(StereoMixDefaults, BandMixWithMinimalRouting) {
    // Index 2 is the preset named Minimal; reordering the presets would break this test.
    const BusRoutingConfig minimal = BusRoutingConfig::create_factory_presets()[2];
    const StereoMixDef band = build_band_mix(band_song(), true, &minimal);
    EXPECT_EQ(band.name, "Band Mix");
    std::vector<QString> keys;
    for (const auto &[k, v] : band.sends) keys.push_back(k);
    // The guide comes first, then the stems in song order, with silent ones still listed.
    EXPECT_EQ(keys, (std::vector<QString>{GUIDE_KEY, "click", "bass", "keys", "keys2"}));
    EXPECT_EQ(*band.sends.find(GUIDE_KEY), (StemSend{true, false}));
    EXPECT_EQ(*band.sends.find("click"), (StemSend{true, false}));
    EXPECT_EQ(*band.sends.find("bass"), (StemSend{false, false}));  // bus 1 "Live Instruments"
    EXPECT_EQ(*band.sends.find("keys"), (StemSend{false, true}));
    EXPECT_EQ(*band.sends.find("keys2"), (StemSend{false, false}));  // muted

    // Without a routing nothing counts as live.
    EXPECT_EQ(*build_band_mix(band_song(), false).sends.find("bass"), (StemSend{false, true}));
    EXPECT_FALSE(build_band_mix(band_song(), false).sends.contains(GUIDE_KEY));
}

TEST(StereoMixDefaults, ClickLikeAndLiveBuses) {
    // With the role set to OTHER only the file name can mark these as clicks, and letter case does
    // not matter.
    EXPECT_TRUE(is_click_like(track("a", "Count In.wav", TrackRole::OTHER)));
    EXPECT_TRUE(is_click_like(track("a", "CLICKTRACK.wav", TrackRole::OTHER)));
    EXPECT_FALSE(is_click_like(track("a", "Bass.wav", TrackRole::BASS)));

    BusRoutingConfig grouped;
    EXPECT_FALSE(is_live_bus(nullptr, 2));
    // A bus of the default config is not live by itself. Either a mute or a name containing "live"
    // in any letter case makes it so.
    EXPECT_FALSE(is_live_bus(&grouped, 2));
    grouped.set_bus_mute(2, true);  // default name, but muted
    EXPECT_TRUE(is_live_bus(&grouped, 2));
    grouped.set_bus_name(4, "LIVE keys");
    EXPECT_TRUE(is_live_bus(&grouped, 4));
    EXPECT_TRUE(routes_to_live_bus(track("b", "Bass.wav", TrackRole::BASS), &grouped));
    // A click is never sent to a live bus, whatever its routing.
    grouped.set_bus_mute(5, true);
    EXPECT_FALSE(routes_to_live_bus(track("c", "Click.wav", TrackRole::CLICK), &grouped));
}

TEST(StereoMixDefaults, SyncAddsNewStemsDropsOldOnesAndKeepsChoices) {
    SongModel s = band_song();
    // Null routing means no stem counts as live, so only click rules and mutes shape the sends.
    StereoMixConfig cfg = build_default_config(s, true, nullptr);
    EXPECT_TRUE(cfg.enabled);
    EXPECT_EQ(cfg.format, "mp3");
    ASSERT_EQ(cfg.mixes.size(), 2u);
    EXPECT_EQ(cfg.mixes[1].name, "All In");
    cfg.mixes[0].sends.set("keys", StemSend{true, true});  // the user's choice

    s.tracks.erase(s.tracks.begin() + 1);  // bass removed
    s.tracks.push_back(track("gtr", "Guitar.wav", TrackRole::GUITAR));
    // A new stem gets the send that suits each mix: right ear only in the band mix, both ears in
    // All In. Sends of removed stems go, and the changed keys send must survive.
    sync_config_with_song(cfg, s, true, nullptr);
    EXPECT_FALSE(cfg.mixes[0].sends.contains("bass"));
    EXPECT_FALSE(cfg.mixes[1].sends.contains("bass"));
    EXPECT_EQ(*cfg.mixes[0].sends.find("gtr"), (StemSend{false, true}));
    EXPECT_EQ(*cfg.mixes[1].sends.find("gtr"), (StemSend{true, true}));
    EXPECT_EQ(*cfg.mixes[0].sends.find("keys"), (StemSend{true, true}));

    // The guide entry follows the flag: it is dropped here, and the next sync restores it with the
    // send that fits each mix.
    sync_config_with_song(cfg, s, false, nullptr);  // no guide track any more
    EXPECT_FALSE(cfg.mixes[0].sends.contains(GUIDE_KEY));
    EXPECT_FALSE(cfg.mixes[1].sends.contains(GUIDE_KEY));
    sync_config_with_song(cfg, s, true, nullptr);
    EXPECT_EQ(*cfg.mixes[0].sends.find(GUIDE_KEY), (StemSend{true, false}));
    EXPECT_EQ(*cfg.mixes[1].sends.find(GUIDE_KEY), (StemSend{true, true}));

    // A mix without sends is not all-in: its stems get band sends.
    StereoMixConfig empty;
    empty.mixes = {StereoMixDef{}};
    sync_config_with_song(empty, s, true, nullptr);
    EXPECT_EQ(*empty.mixes[0].sends.find("click"), (StemSend{true, false}));
}

TEST(StereoMixDefaults, FileAndFolderNames) {
    // Forbidden characters are dropped, not replaced, so AC/DC becomes ACDC.
    EXPECT_EQ(safe_mix_filename("AC/DC: Live!", "Band Mix", "mp3"), "ACDC Live - Band Mix.mp3");
    EXPECT_EQ(safe_mix_filename("", "", "mp3"), "Song - Mix.mp3");
    // Nothing is left of this title after cleaning, so the word Song stands in. Underscores,
    // apostrophes and dots are kept.
    EXPECT_EQ(safe_mix_filename("  ?? ", "a_b's.v2", "wav"), "Song - a_b's.v2.wav");
    EXPECT_EQ(safe_mix_filename(QString::fromUtf8("Caf\u00e9 \u6771\u4eac"), "All In", "wav"),
              QString::fromUtf8("Caf\u00e9 \u6771\u4eac - All In.wav"));
    SongModel s("Intro");
    s.id = "abcdef12-0000-4000-8000-000000000000";
    // The folder name ends in the first six characters of the song id, which keeps songs with the
    // same title apart.
    EXPECT_EQ(default_output_folder("/p/Exports", s), "/p/Exports/Stereo Mixes/Intro__abcdef");
}

class CurrentRouting : public qv::test::TempEnvTest {};

TEST_F(CurrentRouting, UnsetGroupedBadNothing) {
    // A missing setting means the default routing, while text that cannot be parsed gives no
    // routing at all. Callers have to handle the two differently.
    EXPECT_EQ(load_current_routing(), BusRoutingConfig());
    QSettings().setValue("bus_routing_config", "{broken");
    EXPECT_FALSE(load_current_routing());
    save_bus_routing_setting(BusRoutingConfig::create_factory_presets()[2]);
    ASSERT_TRUE(load_current_routing());
    EXPECT_EQ(load_current_routing()->name, "Minimal");
    QSettings().setValue("bus_routing_config", "");
    EXPECT_EQ(load_current_routing(), BusRoutingConfig());
}
