/*
 * Builds small song folders in a temporary home and compares what the library repair functions
 * report with the expected answers. A project state, and in some tests a metadata file, is written
 * as JSON, placeholder files are put where a stem might be found, and a repair function is then
 * called on the folder. The tests cover finding lost stems, listing the missing ones, deciding
 * whether a guide track must be rebuilt, and finding a song's source address. Each case depends on
 * what is on disk at the moment of the call, so the tables clear the folder before they build the
 * next case.
 */
#include "core/library/library_repair.h"
#include "support/temp_env.h"

#include <QDir>
#include <QFileInfo>

using namespace qv;

namespace {

// A null string leaves the key out, while an empty one writes the key with empty text. Both forms
// occur in the tests: QString() gives a track without a "filepath", and track("", "") gives one
// whose two keys are there but say nothing.
ojson track(const QString &filename, const QString &filepath, const QString &role = "Drums") {
    ojson t = ojson::object();
    if (!filename.isNull()) t["filename"] = filename.toStdString();
    if (!filepath.isNull()) t["filepath"] = filepath.toStdString();
    t["role"] = role.toStdString();
    return t;
}

} // namespace

// Fixture whose song folder is only a path until a test creates it or writes a file below it.
// Tests of an absent state depend on this, so nothing is created up front.
class LibraryRepair : public qv::test::TempEnvTest {
protected:
    QString song() const { return path("song"); }
    void write_state(const ojson &state) {
        write_file("song/project_state.json", QByteArray::fromStdString(state.dump()));
    }
    void write_tracks(const std::vector<ojson> &tracks) {
        ojson s = ojson::object();
        s["title"] = "Song";
        s["source_tracks"] = ojson::array();
        for (const auto &t : tracks) s["source_tracks"].push_back(t);
        write_state(s);
    }
    // The content is a single letter and not audio, which is enough because these lookups turn on
    // whether a file is there.
    void touch(const QString &rel) { write_file(rel, "x"); }
    QString rel(const std::optional<QString> &p) const {
        if (!p) return "<none>";
        return QDir(home()).relativeFilePath(QFileInfo(*p).absoluteFilePath());
    }
};

// Where a stem is looked for, and in which order; `files` exist, everything
// else is gone. The stored paths point into "gone/Band - Song".
TEST_F(LibraryRepair, StemLookupTable) {
    // A null filepath means the track never stored a path, and an unset root means no root was
    // given. Both differ from empty text, which has a row of its own.
    struct Case {
        const char *what;
        QString filename, filepath;
        std::optional<QString> root;  // relative to home; "" stays empty
        QStringList files;
        QString expect;
    };
    const QString stored = "gone/Band - Song/drums.mp3";
    const Case cases[] = {
        {"stored path exists", "drums.mp3", stored, {}, {stored, "song/drums.mp3"}, stored},
        {"song folder next", "drums.mp3", stored, "root", {"song/drums.mp3", "root/Band - Song/drums.mp3"},
         "song/drums.mp3"},
        {"root folder named like the one that held it", "drums.mp3", stored, "root",
         {"root/Band - Song/drums.mp3"}, "root/Band - Song/drums.mp3"},
        {"root with the stored base name", "Drum Kit.mp3", stored, "root", {"root/Band - Song/drums.mp3"},
         "root/Band - Song/drums.mp3"},
        {"file name before stored base name", "Drum Kit.mp3", stored, "root",
         {"root/Band - Song/drums.mp3", "root/Band - Song/Drum Kit.mp3"}, "root/Band - Song/Drum Kit.mp3"},
        {"no root: two places only", "drums.mp3", stored, std::nullopt, {"root/Band - Song/drums.mp3"},
         "<none>"},
        {"empty root is no root", "drums.mp3", stored, "", {"Band - Song/drums.mp3"}, "<none>"},
        {"root needs a stored path", "drums.mp3", QString(), "root", {"root/drums.mp3"}, "<none>"},
        {"other folder name under root", "drums.mp3", stored, "root", {"root/Other/drums.mp3"}, "<none>"},
        {"climbing file name stays in the song folder", "../x.mp3", stored, "root",
         {"x.mp3", "root/x.mp3"}, "<none>"},
        {"climbing file name found by its base name", "../../x.mp3", stored, "root", {"song/x.mp3"},
         "song/x.mp3"},
        {"climbing stored folder never leaves the root", "d.mp3", "gone/a/../d.mp3", "root", {"d.mp3"},
         "<none>"},
        {"a folder is no file", "drums.mp3", stored, "root", {"song/drums.mp3/inner"}, "<none>"},
    };
    for (const Case &c : cases) {
        // Everything from the previous row has to go, or a leftover stem could satisfy a lookup
        // that should fail. The song folder is made again because most rows put no file in it.
        QDir(home()).removeRecursively();
        QDir().mkpath(song());
        for (const QString &f : c.files) touch(f);
        // An empty root would read as the working folder: make that the place
        // where the file lies, so treating "" as a folder shows.
        const QString cwd = QDir::currentPath();
        QDir::setCurrent(home());
        // Keeps three inputs apart: unset stays unset, "" is handed over as empty text, and a name
        // becomes a full path below the home.
        const std::optional<QString> root =
            c.root ? std::optional<QString>(c.root->isEmpty() ? QString("") : path(*c.root)) : std::nullopt;
        // A missing stored path must reach the lookup as a null string instead of being joined to
        // the home, otherwise the row for a root without a stored path would test something else.
        const SourceStem stem{c.filename, "Drums", c.filepath.isNull() ? QString() : path(c.filepath)};
        EXPECT_EQ(rel(resolve_stem_path(stem, song(), root)), c.expect) << c.what;
        // The working folder is shared by the whole process, so it is put back before the next row
        // deletes the home. The check above is an EXPECT, so a failing row still gets here.
        QDir::setCurrent(cwd);
    }
}

TEST_F(LibraryRepair, SourceStemsAndMissingList) {
    // Bass can be found in the song folder and keys only below the root. Drums and vocals have no
    // file anywhere, so the two kinds of lookup give different missing lists.
    touch("song/bass.mp3");
    touch("root/Band - Song/keys.mp3");
    write_tracks({track("drums.mp3", path("gone/Band - Song/drums.mp3")),
                  track("bass.mp3", path("gone/Band - Song/bass.mp3"), "Bass"),
                  track(QString(), path("gone/Band - Song/keys.mp3"), "Keys"),
                  track("", ""),  // neither name nor path: no stem
                  track("vox.mp3", QString(), "Vocals")});
    const auto stems = source_stems(song());
    // Five tracks are written and the blank one is dropped, so the vocals move from index 4 to 3.
    // The size is asserted first because the lines below index into the list.
    ASSERT_EQ(stems.size(), 4u);
    // This track stored no file name, so the name is taken from the end of its stored path.
    EXPECT_EQ(stems[2].filename, "keys.mp3");
    EXPECT_EQ(stems[2].role, "Keys");
    EXPECT_TRUE(stems[3].filepath.isEmpty());

    EXPECT_EQ(missing_source_stems(song(), path("root")), (QStringList{"drums.mp3", "vox.mp3"}));
    // Without a root the keys stem can no longer be reached and joins the list, which follows the
    // order of the tracks.
    EXPECT_EQ(missing_source_stems(song(), std::nullopt), (QStringList{"drums.mp3", "keys.mp3", "vox.mp3"}));
    EXPECT_TRUE(has_missing_audio(song(), path("root")));
}

// Absence of a readable state counts as nothing to repair, not as everything missing.
TEST_F(LibraryRepair, UnreadableOrAbsentStateHasNothingMissing) {
    QDir().mkpath(song());
    EXPECT_TRUE(source_stems(song()).empty());
    EXPECT_FALSE(has_missing_audio(song(), path("root")));
    EXPECT_FALSE(guide_needs_regen(song()));
    // Three ways to be unusable: text that does not parse, valid JSON that is not an object, and
    // an object whose "source_tracks" is not an array.
    for (const QByteArray &bad : {QByteArray("{not json"), QByteArray("[1,2]"),
                                  QByteArray(R"({"source_tracks": {"a": 1}})")}) {
        write_file("song/project_state.json", bad);
        EXPECT_FALSE(has_missing_audio(song(), std::nullopt)) << bad.toStdString();
    }
    EXPECT_FALSE(read_project_state(path("nowhere")));
}

// A missing metadata file is no fault; one that is there but cannot be used
// says why.
TEST_F(LibraryRepair, MetadataThatCannotBeUsedSaysWhy) {
    // The expected error has three forms. The wildcard is for the parse failure, where the test
    // asks only that some text is given and does not fix its wording.
    struct Case {
        const char *text;  // null: no file
        bool read;
        const char *error;  // "": none; "*": any text
    };
    const Case cases[] = {
        {nullptr, false, ""},
        {"{not json", false, "*"},
        {"[1,2]", false, "not a JSON object"},
        {R"({"title": "Song"})", true, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text ? c.text : "no file");
        QDir(song()).removeRecursively();
        QDir().mkpath(song());
        if (c.text) write_file("song/metadata.json", c.text);
        // Declared inside the loop so that a message from an earlier row cannot pass for one from
        // this row.
        QString error;
        const std::optional<ojson> meta = read_metadata(song(), &error);
        EXPECT_EQ(meta.has_value(), c.read);
        if (QLatin1String(c.error) == QLatin1String("*")) {
            EXPECT_FALSE(error.isEmpty());
        } else
            EXPECT_EQ(error, QLatin1String(c.error));
    }
}

// A rebuild is wanted only when there is a non-empty array of markers and no guide file. The
// object {"a": 1} is not empty either, but it is no list of markers, so it must not trigger one.
TEST_F(LibraryRepair, GuideRebuildNeedsMarkersWithoutGuideTrack) {
    struct Case {
        const char *markers;  // JSON text, or null for no key
        bool guide_file;
        bool expect;
    };
    const Case cases[] = {
        {nullptr, false, false}, {"[]", false, false},     {R"([{"time": 1}])", false, true},
        {R"([{"time": 1}])", true, false}, {R"({"a": 1})", false, false},
    };
    for (const Case &c : cases) {
        // Clears the guide file made by the fourth row. The fifth row expects false in any case,
        // so a leftover file would let it pass for the wrong reason.
        QDir(song()).removeRecursively();
        ojson s = ojson::object();
        if (c.markers) s["guide_markers"] = ojson::parse(c.markers);
        write_state(s);
        if (c.guide_file) touch("song/guide_track.mp3");
        EXPECT_EQ(guide_needs_regen(song()), c.expect) << (c.markers ? c.markers : "none") << c.guide_file;
    }
}

TEST_F(LibraryRepair, SourceAddressStoredFirstThenResolver) {
    ojson s = ojson::object();
    s["title"] = "Hello World";
    s["artist"] = "The Band";
    write_state(s);
    // Logs each question put to the resolver as "title|artist", so the test can tell a stored
    // address from a resolved one and count the calls.
    QStringList asked;
    const KvUrlResolver resolver = [&](const QString &t, const QString &a) -> std::optional<QString> {
        asked << t + "|" + a;
        return QString("https://kv.example/found");
    };
    // With no stored address and an empty resolver there is nobody to ask, and the result is empty
    // instead of a failed call.
    EXPECT_EQ(resolve_kv_url(song(), {}), std::nullopt);
    EXPECT_EQ(resolve_kv_url(song(), resolver), "https://kv.example/found");
    EXPECT_EQ(asked, QStringList{"Hello World|The Band"});

    // A key with empty text counts as no address, just as if the key were absent.
    write_file("song/metadata.json", R"({"kv_source_url": ""})");
    EXPECT_EQ(stored_kv_url(song()), std::nullopt);
    write_file("song/metadata.json", R"({"kv_source_url": "https://kv.example/stored"})");
    // Emptied so that the check below proves the stored address is returned without the resolver
    // being asked.
    asked.clear();
    EXPECT_EQ(stored_kv_url(song()), "https://kv.example/stored");
    EXPECT_EQ(resolve_kv_url(song(), resolver), "https://kv.example/stored");
    EXPECT_TRUE(asked.isEmpty());

    // No state: the resolver is asked with empty texts.
    QDir(song()).removeRecursively();
    QDir().mkpath(song());
    EXPECT_EQ(resolve_kv_url(song(), resolver), "https://kv.example/found");
    EXPECT_EQ(asked, QStringList{"|"});
}

// Word order and letter case do not count, so "world hello" scores a full 100 against "Hello
// World". An equal score later in the list does not displace the earlier one, which is why u1 wins
// over u2.
TEST_F(LibraryRepair, FuzzyAddressMatch) {
    const std::vector<UrlCandidate> cands = {
        {"Other Song", "Someone", "u0"},
        {"world hello", "the band", ""},  // no address: skipped
        {"world hello", "the band", "u1"},
        {"Hello World", "The Band", "u2"},  // same score: the first stays
        {"Hello Worlds", "The Band", "u3"},
    };
    const auto m = fuzzy_match_url("Hello World", "The Band", cands);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->url, "u1");
    EXPECT_DOUBLE_EQ(m->score, 100.0);

    // "band hello the world" against "band hello the worlds": 1 of 41.
    const auto near = fuzzy_match_url("Hello World", "The Band", {{"Hello Worlds", "The Band", "u3"}});
    ASSERT_TRUE(near);
    // The texts have 20 and 21 letters, 41 together. One added letter leaves 40 of them matched,
    // so the score is about 97.56.
    EXPECT_NEAR(near->score, 100.0 * 40 / 41, 1e-9);
    // The same pair passes with the default minimum above but fails here, since 97.56 is below 98.
    EXPECT_FALSE(fuzzy_match_url("Hello World", "The Band", {{"Hello Worlds", "The Band", "u3"}}, 98.0));
    EXPECT_FALSE(fuzzy_match_url("Hello World", "The Band", {{"Goodbye Moon", "The Band", "u"}}));
    // Blank title and artist match nothing, even though the list holds usable candidates.
    EXPECT_FALSE(fuzzy_match_url("  ", " ", cands));
}
