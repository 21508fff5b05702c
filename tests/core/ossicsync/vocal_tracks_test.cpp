/*
 * Feeds lists of track names and roles to the vocal search and compares the file names that come
 * back, in order. Three questions are kept apart: which tracks to choose, where a lead or the
 * singers of a duet pass; which singer a name ends in, which tells a duet from several takes; and
 * which tracks could hold a voice at all, where backing parts count too.
 */
#include "core/ossicsync/vocal_tracks.h"

#include <gtest/gtest.h>

using namespace qv;

namespace {

// The role defaults to OTHER, so a row that gives just a name tests what the name alone brings
// about.
struct Stem {
    QString file;
    TrackRole role = TrackRole::OTHER;
};

std::vector<TrackModel> tracks(const std::vector<Stem> &stems) {
    std::vector<TrackModel> out;
    for (const Stem &s : stems) out.emplace_back("/song/" + s.file, s.file, s.role, 0);
    return out;
}

QStringList names(const std::vector<TrackModel> &list) {
    QStringList out;
    for (const auto &t : list) out << t.filename;
    return out;
}

} // namespace

TEST(VocalTracks, LeadVocalOrEverySingerOfADuetIsChosen) {
    const auto V = TrackRole::VOCALS;
    // An empty chosen list means that no track may be picked. In the first row the names end in
    // two different singers, so both tracks are taken; Dry and Wet name no singer, so just the
    // first of those two is.
    const struct {
        const char *why;
        std::vector<Stem> stems;
        QStringList chosen;
    } cases[] = {
        {"two named singers are a duet, in track order",
         {{"Drums.wav"}, {"Lead Vocals (Singer B).wav"}, {"Lead Vocals (Singer A).wav"}},
         {"Lead Vocals (Singer B).wav", "Lead Vocals (Singer A).wav"}},
        {"the exact lead beats an ad lib", {{"Lead Vocals (Ad Lib).wav"}, {"Lead Vocals.wav"}}, {"Lead Vocals.wav"}},
        {"an ad lib alone is used", {{"Vocals (Adlibs).wav"}}, {"Vocals (Adlibs).wav"}},
        {"one named singer loses to the exact lead", {{"Lead Vocal Singer A.wav"}, {"Lead Vocal.wav"}}, {"Lead Vocal.wav"}},
        {"\"mix\" is no singer", {{"Lead Vocal Mix.wav"}}, {"Lead Vocal Mix.wav"}},
        {"backing stems are never chosen, whatever their role",
         {{"BGV 1.wav", V}, {"Backing Vocals.wav", TrackRole::BACKING_VOCALS}, {"Lead Vocals Harmony.wav", V}},
         {}},
        {"a name without a dot is used whole", {{"Vocals Anna", V}, {"Vocals Ben", V}}, {"Vocals Anna", "Vocals Ben"}},
        {"the role alone makes a candidate", {{"Guitar.wav"}, {"Track 05.wav", V}}, {"Track 05.wav"}},
        {"lead with sing or voc is a candidate", {{"Keys.wav"}, {"Lead Singer.flac"}}, {"Lead Singer.flac"}},
        {"nothing that sounds like a voice", {{"Drums.wav"}, {"Bass.wav"}}, {}},
        // A plural prefix that matched is not tried again as its singular
        // ("lead vocals dry" never yields the singer "s dry").
        {"dry and wet takes are no duet", {{"Lead Vocals Dry.wav"}, {"Lead Vocals Wet.wav"}}, {"Lead Vocals Dry.wav"}},
        {"a take number is no singer", {{"Lead Vocals 2.wav"}, {"Lead Vocals (Singer B).wav"}},
         {"Lead Vocals (Singer B).wav"}},
        {"a mix is no singer beside a real one", {{"Vocals Mix.wav"}, {"Vocals Anna.wav"}}, {"Vocals Anna.wav"}},
    };
    for (const auto &c : cases) {
        // All rows run in one test, so this trace is what tells which row failed.
        SCOPED_TRACE(c.why);
        EXPECT_EQ(names(find_vocal_tracks(tracks(c.stems))), c.chosen);
    }
}

TEST(VocalTracks, ArtistSuffixFollowsTheLongestPrefix) {
    // Names come in lower case and without an extension. In "lead vocals anna" the longest prefix
    // is "lead vocals" and leaves "anna"; the shorter "lead vocal" would leave "s anna".
    // Separators are trimmed at both ends, so "vox - jo_" gives "jo". There is no suffix when
    // nothing is left, when no prefix fits, or when the rest is a number or a word such as dry,
    // mix or final.
    const struct {
        QString name;
        std::optional<QString> suffix;
    } cases[] = {
        {"lead vocals anna", "anna"},   {"main vocal_kim", "kim"},    {"vox - jo_", "jo"},
        {"lead vocals dry", std::nullopt}, {"lead vocals 2", std::nullopt}, {"vocals mix", std::nullopt},
        {"lead vocals", std::nullopt},  {"vocal final", std::nullopt}, {"guitar solo", std::nullopt},
    };
    for (const auto &c : cases) EXPECT_EQ(_extract_artist_suffix(c.name), c.suffix) << c.name.toStdString();
}

TEST(VocalTracks, EveryPossibleVocalIsListedWithoutExclusions) {
    // Singalong and Harmony Vox have no vocal role and get in by name. Backing and harmony parts,
    // which find_vocal_tracks rejects, stay in this list, in track order.
    const auto list = tracks({{"Drums.wav", TrackRole::DRUMS},
                              {"BGV 1.wav", TrackRole::VOCALS},
                              {"Backing Vocals.wav", TrackRole::BACKING_VOCALS},
                              {"Keys.wav", TrackRole::KEYS},
                              {"Singalong.wav"},
                              {"Harmony Vox.wav"},
                              {"Lead Vocals.wav"}});
    EXPECT_EQ(names(find_all_vocal_candidates(list)),
              (QStringList{"BGV 1.wav", "Backing Vocals.wav", "Singalong.wav", "Harmony Vox.wav", "Lead Vocals.wav"}));
    EXPECT_TRUE(find_all_vocal_candidates({}).empty());
}
