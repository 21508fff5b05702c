/*
 * Feeds file names to the role detector and checks the track role and output bus it returns for
 * each. Many names contain keywords of two roles, so the table pins down which rule wins as well
 * as the keywords themselves.
 */
#include "core/store/role_detector.h"

#include <gtest/gtest.h>

using namespace qv;

// The first matching rule decides. "Guide Vocal.mp3" has a vocal keyword too but gives CLICK on
// bus 0, and "Sub.wav.Beat.wav" gives PERCUSSION although "Sub" alone means bass. Moving a rule
// can therefore change names that its own keywords do not seem to touch.
TEST(RoleDetector, KeywordRulesInOrder) {
    struct Case { const char *file; TrackRole role; int bus; };
    const Case cases[] = {
        {"Drum Loop.wav", TrackRole::DRUMS, 1},        // percussion yields to "drum"
        {"Shaker.wav", TrackRole::PERCUSSION, 1},
        {"Synth Bass.wav", TrackRole::BASS, 2},        // bass before keys
        {"Guide Vocal.mp3", TrackRole::CLICK, 0},
        {"Sub Pad.wav", TrackRole::BASS, 2},
        {"Rhythm Guitar.wav", TrackRole::GUITAR_2, 3},
        {"Acoustic.wav", TrackRole::GUITAR, 3},
        {"Backing Vocals.wav", TrackRole::BACKING_VOCALS, 5},
        {"Lead Vox.wav", TrackRole::VOCALS, 5},
        {"Strings.wav", TrackRole::OTHER, 5},
        {"Theremin.wav", TrackRole::OTHER, 5},
        {"Count In.wav", TrackRole::CLICK, 0},
        {"KICK.FLAC", TrackRole::DRUMS, 1},
        {"Hand Drum.wav", TrackRole::DRUMS, 1},
        {"Trumpet.aiff", TrackRole::BRASS, 5},
        {"Rhodes.m4a", TrackRole::KEYS, 4},
        {"Choir.ogg", TrackRole::BACKING_VOCALS, 5},
        // Both ".wav" go before matching: "wav" must not hide anything, and
        // the name "my.wav.mix" keeps no extension to match "mix" against.
        {"my.wav.mix.wav", TrackRole::OTHER, 5},
        {"Sub.wav.Beat.wav", TrackRole::PERCUSSION, 1},
        // Accents are folded for matching only.
        {"B\u00e4ss \u65e5\u672c\u8a9e.wav", TrackRole::BASS, 2},
        {"Dr\u00fcms & Percussion (final).wav", TrackRole::DRUMS, 1},
        {"V\u00f6cals 'lead'.mp3", TrackRole::VOCALS, 5},
        {"Ba\u0308ss.WAV", TrackRole::BASS, 2},
    };
    for (const auto &c : cases) {
        const auto [role, bus] = RoleDetector::detect_role(c.file);
        EXPECT_EQ(role_value(role), role_value(c.role)) << c.file;
        EXPECT_EQ(bus, c.bus) << c.file;
    }
    EXPECT_EQ(RoleDetector::get_all_roles().size(), 11u);
    EXPECT_EQ(RoleDetector::get_routable_roles().front(), TrackRole::DRUMS);
    // One role fewer than the full list, so a new role changes one or both of these counts.
    EXPECT_EQ(RoleDetector::get_routable_roles().size(), 10u);
}
