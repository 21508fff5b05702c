// Rebasing stored paths onto a moved folder: case- and separator-blind
// matching that keeps the remainder's case (with this system's separators), whole-segment matches only,
// object keys, and the library files that are rewritten or passed over.
#include "core/library/path_relocation.h"
#include "support/temp_env.h"

#include <QDir>
#include <QFileInfo>
#include <gtest/gtest.h>

namespace qv {
namespace {

TEST(PathRelocation, Strings) {
    // The first pair has a Windows path as its old root and the second ends both roots in a slash,
    // so matching must ignore separator style, letter case and trailing slashes.
    const RootPairs pairs{{"C:\\Users\\Me\\Downloads\\Quivolt\\Song - A", "/home/me/dl/Song (Live) - A"},
                          {"/old/root/", "/new/root/"}};
    struct Case {
        const char *in;
        const char *out;
    };
    // "Song - AB" begins with the old root's text but continues inside the same segment, so it
    // stays as it is; "/old/rootless" is the same case. In the first row the folder matches in
    // lower case, while "Drums.WAV" keeps its letters. A path equal to the root gives the new root
    // as written, hence "/new/root/" with its slash.
    const Case cases[] = {
        {"c:/users/me/downloads/quivolt/song - a/Drums.WAV", "/home/me/dl/Song (Live) - A/Drums.WAV"},
        {"C:\\Users\\Me\\Downloads\\Quivolt\\Song - A\\STEMS\\Bass.wav", "/home/me/dl/Song (Live) - A/STEMS/Bass.wav"},
        {"C:/Users/Me/Downloads/Quivolt/Song - A/", "/home/me/dl/Song (Live) - A"},
        {"C:/Users/Me/Downloads/Quivolt/Song - AB/x.wav", "C:/Users/Me/Downloads/Quivolt/Song - AB/x.wav"},
        {"/old/root/_StagingDB/x", "/new/root/_StagingDB/x"},
        {"/old/root", "/new/root/"},
        {"/old/rootless", "/old/rootless"},
        {"/", "/"},
        {"", ""},
    };
    for (const Case &c : cases) EXPECT_EQ(relocate_string(QString::fromUtf8(c.in), pairs), QString::fromUtf8(c.out)) << c.in;
    // Without pairs the text comes back unchanged.
    EXPECT_EQ(relocate_string("/old/root/x", {}), "/old/root/x");
}

TEST(PathRelocation, JsonKeysAndValues) {
    // The note in the document below starts with the old root but goes on with a space instead of
    // a separator, so it is ordinary text and must survive.
    const RootPairs pairs{{"/dl/Song - A", "/dl/Song B - A"}};
    const ojson in = ojson::parse(R"({"/dl/Song - A/x.wav": 1, "tracks": [{"filepath": "/dl/song - a/Bass.wav",
        "gain": 0.5, "muted": false, "none": null}], "note": "/dl/Song - A is here"})");
    const ojson out = relocate_json(in, pairs);
    // Comparing the dumped text also checks that members keep their order when a key is renamed
    // and that numbers, booleans and null pass through untouched.
    EXPECT_EQ(out.dump(), R"({"/dl/Song B - A/x.wav":1,"tracks":[{"filepath":"/dl/Song B - A/Bass.wav","gain":0.5,)"
                          R"("muted":false,"none":null}],"note":"/dl/Song - A is here"})");
}

class PathRelocationFiles : public test::TempEnvTest {};

TEST_F(PathRelocationFiles, RewritesOnlyTheLibraryFilesThatChange) {
    // The old song folder is never created. Relocation works on the stored text, so neither the
    // old nor the new place has to exist.
    const QString old_dir = path("dl/Song - A");
    const QString stem = old_dir + "/Drums.wav";
    const QByteArray state = "{\"tracks\": [{\"filepath\": \"" + stem.toUtf8() + "\"}]}";
    // The index is a library file too, but its path lies outside the moved folder, so it must not
    // be counted as rewritten.
    write_file("root/_StagingDB/library.json", "{\"songs\": {\"" + path("root/_StagingDB/Song__1").toUtf8() + "\": {}}}");
    write_file("root/_StagingDB/Song__1/project_state.json", state);
    write_file("root/_StagingDB/Song__1/project_state.autosave.json", state);
    write_file("root/_StagingDB/Song__1/Backups/project_state_1.json", state);
    write_file("root/_StagingDB/Song__1/Backups/notes.txt", state);
    write_file("root/_StagingDB/Other__2/project_state.json", "{\"tracks\": [{\"filepath\": \"/elsewhere/x.wav\"}]}");
    // The text contains the old path but does not parse. It has to be passed over and not
    // replaced, as the check on its first bytes confirms.
    write_file("root/_StagingDB/Broken__3/project_state.json", "{not json " + stem.toUtf8());
    const RootPairs pairs{{old_dir, path("dl/Song B - A")}};
    // The three are the state, its autosave and the JSON backup of Song__1. The text file in
    // Backups holds the same path and is left alone, and Other__2 stores a path that no pair
    // matches.
    EXPECT_EQ(relocate_library(path("root/_StagingDB"), pairs), 3);
    const QString moved = path("dl/Song B - A/Drums.wav");
    for (const char *rel : {"Song__1/project_state.json", "Song__1/project_state.autosave.json",
                            "Song__1/Backups/project_state_1.json"}) {
        const auto doc = read_json_file(path("root/_StagingDB/") + rel);
        ASSERT_TRUE(doc.has_value()) << rel;
        EXPECT_EQ(QString::fromStdString((*doc)["tracks"][0]["filepath"].get<std::string>()), moved) << rel;
        // No temporary file may stay beside a rewritten one.
        EXPECT_FALSE(QFileInfo::exists(path("root/_StagingDB/") + rel + ".tmp"));
    }
    EXPECT_EQ(test::read_all(path("root/_StagingDB/Song__1/Backups/notes.txt")), state);
    EXPECT_TRUE(test::read_all(path("root/_StagingDB/Broken__3/project_state.json")).startsWith("{not json"));
    // Having no pairs and having no library folder both count zero rewritten files.
    EXPECT_EQ(relocate_library(path("root/_StagingDB"), {}), 0);
    EXPECT_EQ(relocate_library(path("nowhere"), pairs), 0);
}

} // namespace
} // namespace qv
