/*
 * Exercises the marker file that a downloaded song folder carries: who the song is by, where it
 * came from, the hashes of its stems and which stems are lacking. Tests write a marker, stamp
 * hashes into it, change files on disk and then ask whether the folder still matches its record.
 * Writing and stamping update the same file and must each keep what the other stored, so the last
 * tests run them on separate threads. Parsing and settling the lines about missing stems needs no
 * folder and is tested with tables.
 */
#include "core/library/song_folder_marker.h"
#include "core/util/path_lock.h"
#include "support/temp_env.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

using namespace qv;
using qv::test::read_all;

namespace {
// The address is padded with spaces on purpose, so a written marker shows whether it was trimmed.
SongInfo info(const char *title, const char *artist, const char *source, bool renamed = false) {
    SongInfo s;
    s.title = title;
    s.artist = artist;
    s.source = source;
    s.url = " https://example.invalid/song ";
    s.renamed_by_user = renamed;
    return s;
}

// Rewrites a file with other bytes of the same size and keeps its time.
void alter_keeping_size_and_time(const QString &path) {
    // Read before the file is opened for writing, since truncating it would already change the
    // time.
    const QDateTime mtime = QFileInfo(path).lastModified();
    QByteArray bytes = read_all(path);
    // Changes only the first byte, so the file must not be empty. "original" becomes "Xriginal",
    // still eight bytes long.
    bytes[0] = bytes[0] == 'X' ? 'Y' : 'X';
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(bytes);
    f.flush();  // a write flushed after setFileTime would bump the time again
    f.setFileTime(mtime, QFileDevice::FileModificationTime);
}
} // namespace

class MarkerTest : public qv::test::TempEnvTest {
protected:
    // Keys are paths relative to the song folder and may contain a subfolder, as in
    // "STEMS/Bass.opus". The folder is also made explicitly, so an empty map still gives a real
    // one.
    QString song_folder(const QString &name, const QMap<QString, QByteArray> &files) {
        for (auto it = files.begin(); it != files.end(); ++it) write_file("dl/" + name + "/" + it.key(), it.value());
        QDir().mkpath(path("dl/" + name));
        return path("dl/" + name);
    }
};

TEST_F(MarkerTest, HashesAndFingerprints) {
    const QString a = song_folder("A", {{"Drums.mp3", "drum bytes"}, {"Bass.wav", "bass bytes"}, {"n.txt", "x"}});
    const QString b = song_folder("B", {{"x1.MP3", "drum bytes"}, {"x2.flac", "bass bytes"}});
    const auto h = hash_file(a + "/Drums.mp3");
    ASSERT_TRUE(h);
    // The stored form is the algorithm's name, a colon and the digest in lower-case hex.
    EXPECT_EQ(*h, "sha256:" + QCryptographicHash::hash("drum bytes", QCryptographicHash::Sha256).toHex());
    const HashMap ha = hash_folder(a), hb = hash_folder(b);
    // The text file is left out because only audio is hashed, and the names come back sorted.
    EXPECT_EQ(ha.keys(), (QStringList{"Bass.wav", "Drums.mp3"}));
    // The fingerprint depends neither on names nor on order. Folder A lists the bass hash first,
    // while B lists the drum hash first, because x1 holds the drum bytes.
    EXPECT_EQ(content_fingerprint(ha.values()), content_fingerprint(hb.values()));  // renamed stems
    write_file("dl/B/x3.wav", "keys");
    EXPECT_NE(content_fingerprint(hash_folder(b).values()), content_fingerprint(ha.values()));
    // Empty hashes count for nothing, so a list with no real hash gives an empty fingerprint.
    EXPECT_EQ(content_fingerprint({"", ""}), "");
    QString error;
    EXPECT_FALSE(hash_file(path("missing.wav"), &error));
    EXPECT_FALSE(error.isEmpty());
}

TEST_F(MarkerTest, WriteMarkerKeepsOtherMembersAndIsInline) {
    const QString dir = song_folder("Song - Band", {{"a.mp3", "aaa"}});
    // The title carries a shop suffix and a trailing space, and the artist has spaces on both
    // sides. The exact text compared below shows both cleaned.
    write_marker(dir, info("Song - Custom Backing Track MP3 ", " Band ", "kv"));
    EXPECT_EQ(read_all(dir + "/" + MARKER_NAME),
              R"({"title": "Song", "artist": "Band", "source": "kv", "url": "https://example.invalid/song", "renamed_by_user": false})");
    EXPECT_EQ(stamp_marker_hashes(dir).size(), 1);
    // This second write replaces the title, but the hashes stamped in between must remain.
    write_marker(dir, info("Renamed", "Band", "kv", true));
    const auto marker = read_marker(dir);
    ASSERT_TRUE(marker);
    EXPECT_EQ(json_str(*marker, "title"), "Renamed");
    EXPECT_TRUE((*marker)["stems"].contains("a.mp3"));
    EXPECT_EQ(json_str(*marker, "stems_provenance"), "download");
    // Writing a marker must not bring a folder into being that is not there.
    write_marker(path("dl/none"), info("x", "y", "kv"));
    EXPECT_FALSE(QFileInfo::exists(path("dl/none")));
}

// What a folder lacks, as its marker says: the failures recorded, settled
// by the record of a download that never ended. A marker written before
// these members existed reads as lacking nothing.
TEST_F(MarkerTest, MissingStemsOfAMarker) {
    // The marker is raw JSON text, so rows can hold shapes that the writing functions may not
    // produce, such as a run record that is a number.
    struct Case {
        const char *name;
        const char *marker;
        QStringList missing;
    };
    // In the corrected run both stems had failed before. Keys is listed as saved, so its line
    // goes; Bass is still pending, so its old reason gives way to the cut-short text. An empty run
    // record means the stems were never listed, which is reported as a line of its own and not as
    // a complete folder. A run record of the wrong type is ignored, and the recorded failures
    // stand.
    const Case cases[] = {
        {"an older marker", R"({"title": "T", "artist": "A", "source": "direct", "url": ""})", {}},
        {"failures recorded", R"({"failed_stems": ["Keys: HTTP 404", "Bass: HTTP 404"]})",
         {"Keys: HTTP 404", "Bass: HTTP 404"}},
        {"a run cut short before its stems were known", R"({"download_run": {}})",
         {"Stems not listed yet: the download was cut short"}},
        {"a run cut short in its second stem",
         R"({"download_run": {"pending": ["Keys", "Bass"], "saved": ["Drums"], "failed": [], "parts": ["Keys.wav.part"]}})",
         {"Keys: the download was cut short", "Bass: the download was cut short"}},
        {"a corrected run cut short after it saved one stem",
         R"({"failed_stems": ["Keys: HTTP 404", "Bass: HTTP 404"],
             "download_run": {"pending": ["Bass"], "saved": ["Keys"], "failed": []}})",
         {"Bass: the download was cut short"}},
        {"a run whose stem failed again",
         R"({"failed_stems": ["Bass: HTTP 404"], "download_run": {"pending": [], "saved": [], "failed": ["Bass: HTTP 500"]}})",
         {"Bass: HTTP 500"}},
        {"a run record that is no object", R"({"failed_stems": ["Bass: HTTP 404"], "download_run": 3})",
         {"Bass: HTTP 404"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const auto marker = parse_json(QByteArray(c.marker));
        ASSERT_TRUE(marker.has_value());
        EXPECT_EQ(missing_stems_of(*marker), c.missing);
    }
}

// A stem a later download saved settles the line of its name, else (a
// corrected link named otherwise) the first line no stem of that download
// names; a stem that failed again replaces its line.
TEST_F(MarkerTest, SettlingMissingStems) {
    // The fields before and failed hold lines of the form "name: reason", while saved holds bare
    // names.
    struct Case {
        const char *name;
        QStringList before, saved, failed, after;
    };
    // "Track 1" matches no line, so it settles the first one, "Track 2", and "Track 3" remains.
    // When "Track 2" itself failed again, that line belongs to the failed stem and cannot be
    // settled by "Track 1"; it only gets the new reason. Names match regardless of case, and a
    // saved stem with no line left to settle has no effect.
    const Case cases[] = {
        {"a first download", {}, {"Drums"}, {"Bass: HTTP 404"}, {"Bass: HTTP 404"}},
        {"the stem of that name", {"Keys: HTTP 404", "Bass: HTTP 404"}, {"keys"}, {}, {"Bass: HTTP 404"}},
        {"a link named by its position", {"Track 2: HTTP 404", "Track 3: HTTP 404"}, {"Track 1"}, {}, {"Track 3: HTTP 404"}},
        {"a stem that failed again", {"Bass: HTTP 404"}, {}, {"Bass: HTTP 500"}, {"Bass: HTTP 500"}},
        {"one saved, one failed again", {"Track 2: HTTP 404"}, {"Track 1"}, {"Track 2: HTTP 500"}, {"Track 2: HTTP 500"}},
        {"more saved than missing", {"Bass: HTTP 404"}, {"Keys", "Vox"}, {}, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(settle_missing_stems(c.before, c.saved, c.failed), c.after);
    }
}

TEST_F(MarkerTest, StampWithoutAudioLeavesMarkerAlone) {
    const QString dir = song_folder("S", {{"readme.txt", "x"}});
    write_marker(dir, info("S", "", "direct"));
    // The whole file is compared byte by byte, so even an empty list of stems added to it would be
    // noticed.
    const QByteArray before = read_all(dir + "/" + MARKER_NAME);
    EXPECT_TRUE(stamp_marker_hashes(dir).isEmpty());
    EXPECT_EQ(read_all(dir + "/" + MARKER_NAME), before);
}

TEST_F(MarkerTest, CachedHashesAreReusedWhenSizeAndTimeMatch) {
    const QString dir = song_folder("C", {{"a.wav", "original"}});
    const HashMap stamped = stamp_marker_hashes(dir);
    alter_keeping_size_and_time(dir + "/a.wav");
    // Size and time match the stamped record, so the old hash is returned although the content
    // differs. This is the price of not reading large files again, and the direct hashing below
    // does see the change.
    EXPECT_EQ(folder_hashes(dir), stamped);  // not re-read
    EXPECT_NE(hash_folder(dir), stamped);     // the bytes did change
}

TEST_F(MarkerTest, PristineReportTable) {
    const QString dir = song_folder("P", {{"a.wav", "aaa"}, {"b.wav", "bbb"}, {"c.wav", "ccc"}});
    write_marker(dir, info("P", "", "gdrive"));
    // The hashes stamped here are the reference for the reports that follow, so this must come
    // before files are changed.
    stamp_marker_hashes(dir);
    auto r = verify_pristine(dir);
    EXPECT_TRUE(r.verified);
    EXPECT_EQ(r.summary(), "Stems verified: byte-identical to the original download.");

    write_file("dl/P/new.wav", "nnn");
    r = verify_pristine(dir);
    // An extra file is reported but does not spoil the result, because the original stems are all
    // still there unchanged.
    EXPECT_TRUE(r.verified);
    EXPECT_EQ(r.added, QStringList{"new.wav"});

    // The new content is longer than the original three bytes. A different size rules out reuse of
    // the stored hash, however close together the two writes are in time.
    write_file("dl/P/a.wav", "re-exported longer");
    QFile::remove(dir + "/c.wav");
    r = verify_pristine(dir);
    EXPECT_FALSE(r.verified);
    EXPECT_EQ(r.altered, QStringList{"a.wav"});
    EXPECT_EQ(r.missing, QStringList{"c.wav"});
    EXPECT_EQ(r.matched, QStringList{"b.wav"});
    // The added file is new.wav from the step before, since the folder carries on from one report
    // to the next.
    EXPECT_EQ(r.summary(), "Stems differ from the original download (1 altered, 1 missing, 1 added).");
}

TEST_F(MarkerTest, BackfillOnlyForKaraokeVersionFolders) {
    // This folder has no marker. Its metadata names the source, and that is what allows a record
    // to be made afterwards.
    const QString kv = song_folder("KV", {{"a.mp3", "1"}, {"b.mp3", "2"},
                                          {"metadata.json", R"({"source":"Karaoke Version"})"}});
    const QString gd = song_folder("GD", {{"a.mp3", "1"}});
    write_marker(gd, info("GD", "", "gdrive"));

    // Asked first without backfill, to show that a plain check finds no reference and does not
    // make one up.
    EXPECT_FALSE(verify_pristine(kv).has_reference);  // no backfill asked
    auto r = verify_pristine(kv, true);
    EXPECT_TRUE(r.verified);
    EXPECT_EQ(r.provenance, "backfill");
    EXPECT_EQ(r.summary(), "Stems verified from your Karaoke Version download (2 tracks fingerprinted).");

    // The marker names another source, so even an explicit request leaves this folder without a
    // reference. Hashing it now would only prove that the files equal themselves.
    r = verify_pristine(gd, true);
    EXPECT_FALSE(r.has_reference);
    EXPECT_FALSE(r.verified);
    EXPECT_TRUE(r.summary().startsWith("These stems have no download record"));
}

TEST_F(MarkerTest, ScanAndRestamp) {
    song_folder("Song - Band", {{"Drums.mp3", "d"}});
    // The only audio lies in a subfolder, and the folder must still be listed as a song.
    song_folder("Stemmed - Act", {{"STEMS/Bass.opus", "b"}});
    // Holds no audio at all, so it is the one folder absent from the three rows.
    song_folder("Nothing - Here", {{"notes.txt", "x"}});
    const QString marked = song_folder("folder-x", {{"a.wav", "a"}, {"metadata.json",
        R"({"title":"Old","artist":"Old","sanitized_info":{"title_display":"Old","title_search":"old"}})"}});
    // The marker's names must win over both the folder name and the "Old" in the metadata.
    write_marker(marked, info("Real Title", "Real Artist", "kv", true));

    const auto rows = scan(path("dl"));
    // Asserted because the rows are read by index. Their order is not by title, as "Real Title"
    // comes last.
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].title, "Song");
    EXPECT_EQ(rows[0].artist, "Band");
    EXPECT_EQ(rows[1].title, "Stemmed");
    EXPECT_EQ(rows[2].title, "Real Title");
    EXPECT_EQ(rows[2].source, "kv");
    EXPECT_TRUE(rows[2].renamed_by_user);
    EXPECT_TRUE(scan("").empty());

    restamp_metadata(marked, info("New - Custom Backing Track MP3", "Artist ", "kv"));
    const auto meta = read_json_file(marked + "/metadata.json");
    EXPECT_EQ(json_str(*meta, "title"), "New");
    EXPECT_EQ(json_str((*meta)["sanitized_info"], "artist_display_short"), "Artist");
    // Only the display names are renewed; members that restamping does not own, like this search
    // text, keep their value.
    EXPECT_EQ(json_str((*meta)["sanitized_info"], "title_search"), "old");
}

TEST_F(MarkerTest, ConcurrentRenameAndHashingKeepBothChanges) {
    // Three mebibytes give the hashing some length, which makes it likely that the rename falls in
    // the middle of it.
    const QString dir = song_folder("R", {{"a.wav", QByteArray(3 << 20, 'a')}, {"b.wav", "b"}});
    write_marker(dir, info("First", "", "kv"));
    std::thread hasher([&] { stamp_marker_hashes(dir); });
    // Runs while the other thread may be hashing. Whichever one writes last has to start from the
    // marker as it then stands, otherwise the new title or the stems would be lost.
    write_marker(dir, info("Second", "", "kv", true));
    hasher.join();
    const auto marker = read_marker(dir);
    EXPECT_EQ(json_str(*marker, "title"), "Second");
    EXPECT_EQ((*marker)["stems"].size(), 2u);
}

TEST_F(MarkerTest, MarkerWritesTakeTurnsWithOtherWritersOfTheFile) {
    const QString dir = song_folder("L", {{"a.wav", "a"}});
    std::atomic<bool> waited{false};
    // Declared outside the block so that it can be joined after the lock is released. Joining it
    // while the lock is held would wait forever.
    std::thread writer;
    {
        // Another writer of the marker holds its lock: the marker writer queues up.
        const PathLock held(dir + "/" + MARKER_NAME);
        // The promise and the hook are declared after the lock, so they are destroyed before it is
        // released. The hook refers to the promise, which therefore has to outlive it.
        std::promise<void> queued;
        ScopedPathLockWaitHook hook([&](const QString &) {
            waited = true;
            queued.set_value();
        });
        writer = std::thread([&] { write_marker(dir, info("Queued", "", "kv")); });
        // Waits until the writer reports that it is queuing, instead of sleeping for a guessed
        // time. The ten seconds only limit how long a failing run can take.
        ASSERT_EQ(queued.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
        // The writer is queued but not through, so there must be no marker yet.
        EXPECT_FALSE(read_marker(dir));
    }
    // The lock is free from here on, so the writer can finish; the marker is read only after the
    // join.
    writer.join();
    EXPECT_TRUE(waited);
    EXPECT_EQ(json_str(*read_marker(dir), "title"), "Queued");
}
