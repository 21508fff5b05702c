// Random input for every reader of data from outside the program: files the
// user opens, archives, lyrics and the replies of services. Each row starts
// from a small valid input and feeds a fixed-seed stream of mutations (random
// bytes, changed bytes, cuts, spliced slices, hostile tokens) plus a few
// hostile documents (deep nesting, huge numbers). A reader must return its
// value or its failure, and what it returns must hold together.
#include "core/ai/model_catalogue.h"
#include "core/browser/webdriver_driver.h"
#include "core/charts/charts_client.h"
#include "core/cloud/mirror_restore.h"
#include "core/components/component_installer.h"
#include "core/export/package_archive.h"
#include "core/export/qxw_generator.h"
#include "core/export/st4b_compiler.h"
#include "core/library/arrangement.h"
#include "core/library/library_index.h"
#include "core/lyrics/lyric_text.h"
#include "core/net/http_client.h"
#include "core/net/http_connection.h"
#include "core/net/llm_client.h"
#include "core/ossicsync/lrclib_client.h"
#include "core/ossicsync/section_sync.h"
#include "core/plugins/plugin_installer.h"
#include "core/plugins/plugin_manifest.h"
#include "core/store/state_manager.h"
#include "core/util/gzip.h"
#include "fakes/fake_package_index.h"
#include "support/build_paths.h"
#include "support/loopback_http_server.h"
#include "support/sample_song.h"
#include "support/temp_env.h"

#include <QCryptographicHash>
#include <QDirIterator>
#include <gtest/gtest.h>

#include <cmath>
#include <future>
#include <mutex>
#include <random>

namespace qv::test {
namespace {

using Feed = std::function<void(const QByteArray &)>;

// Tokens that break parsers: structure, escapes, extreme numbers, paths.
const std::vector<QByteArray> &hostile_tokens() {
    // Built once, on the first call, and handed out by reference. The integers sit on the edges of
    // 64 bits: 9223372036854775807 is the largest signed value, -9223372036854775809 is one below
    // the smallest, and 18446744073709551616 is one above the largest unsigned value. The zero
    // byte is made with QByteArray(1, '\0') because a string literal would end at it.
    static const std::vector<QByteArray> tokens{
        "\"", "{", "}", "[", "]", ":", ",", "null", "true", "-1", "0", "1e308", "-1e400", "NaN",
        "9223372036854775807", "-9223372036854775809", "18446744073709551616", "\"\\u0000\"", "\"\\ud800\"",
        "\xff\xfe", "\xc3", "../", "/", "\\", "..\\..\\", "<", ">", "&amp;", "&#0;", "]]>", "<!--", "<![CDATA[",
        "\r\n", "\n\n", "data: ", "[DONE]", "[99:99.99]", "[-1:00.00]", "[00:00.00]", "\t", QByteArray(1, '\0')};
    return tokens;
}

// Every choice is drawn from one generator, so the same seed and the same order of calls give the
// same inputs again. Adding or removing a draw anywhere changes all that follows in that stream.
class Mutator {
public:
    explicit Mutator(std::uint32_t seed) : rng_(seed) {}

    // Gives 0 to n - 1, since the distribution includes both its ends. An n of zero or less
    // returns 0 without a draw, because a distribution from 0 to -1 is undefined. Callers that
    // want n itself as a possible result pass n + 1.
    int below(int n) { return n <= 0 ? 0 : std::uniform_int_distribution<int>(0, n - 1)(rng_); }

    QByteArray random_bytes(int max_len) {
        // The + 1 makes max_len itself a possible length; an empty result is possible too.
        QByteArray out(below(max_len + 1), '\0');
        for (char &c : out) c = static_cast<char>(below(256));
        return out;
    }

    QByteArray mutate(const QByteArray &seed) {
        QByteArray out = seed;
        // One to three steps, each working on the result of the one before. The untouched seed
        // goes along so that a step can still splice in good slices after an earlier step has
        // wrecked the text.
        const int steps = 1 + below(3);
        for (int i = 0; i < steps; ++i) out = step(out, seed);
        return out;
    }

    // Chunks of `data` cut at random places (how a stream may arrive).
    std::vector<QByteArray> split(const QByteArray &data) {
        std::vector<QByteArray> out;
        qsizetype at = 0;
        while (at < data.size()) {
            // A chunk has 1 to 512 bytes and never runs past the end: with 5 bytes left it is 1 to
            // 5 long. The minimum of 1 keeps the loop moving, and the chunks joined together give
            // back `data` exactly. Empty data gives no chunks.
            const qsizetype n = 1 + below(static_cast<int>(std::min<qsizetype>(data.size() - at, 512)));
            out.push_back(data.mid(at, n));
            at += n;
        }
        return out;
    }

private:
    // Takes `out` by value, so the single-byte changes below can work in place without touching
    // the caller's copy. `size` may be 0 after an earlier cut, and each case has to cope with
    // that.
    QByteArray step(QByteArray out, const QByteArray &seed) {
        const int size = static_cast<int>(out.size());
        switch (below(6)) {
        case 0:
            // Throws the input away. The upper limit of the length is twice the current size, held
            // between 64 and 4096: size 10 gives 64, size 300 gives 600, size 5000 gives 4096.
            return random_bytes(std::max(64, std::min(2 * size, 4096)));
        case 1:  // change a few bytes
            // One to eight changes. The size check keeps the loop from indexing into an empty
            // array.
            for (int n = 1 + below(8); n > 0 && size > 0; --n) {
                const int at = below(size);
                // Either flips a single bit, which leaves a byte close to the old one, or puts in
                // a random byte, which may happen to equal the old one.
                out[at] = below(2) ? static_cast<char>(out[at] ^ (1 << below(8))) : static_cast<char>(below(256));
            }
            return out;
        case 2:
            return out.left(below(size + 1));
        case 3: {  // a slice of the seed put somewhere else, or a slice dropped
            const int s = static_cast<int>(seed.size());
            // The slice is measured on the seed and the position on `out`, which may differ in
            // length by now. For a seed of 10 bytes and from = 4, len is 0 to 6.
            const int from = below(s + 1), len = below(s - from + 1), at = below(size + 1);
            if (below(2)) return out.left(at) + seed.mid(from, len) + out.mid(at);
            // Here len still comes from the seed, so the end of the dropped part is held to the
            // size of `out`: with size 5, at 3 and len 9 the tail starts at 5 and is empty.
            return out.left(at) + out.mid(std::min(size, at + len));
        }
        case 4: {
            const auto &tokens = hostile_tokens();
            const int at = below(size + 1);
            // The token goes in between two bytes without replacing one; position 0 puts it in
            // front and position `size` at the end.
            return out.left(at) + tokens[below(static_cast<int>(tokens.size()))] + out.mid(at);
        }
        default: {  // one byte repeated, or a slice doubled many times
            const int at = below(size + 1);
            // A piece of 1 to 8 bytes, shorter when it starts near the end because mid() stops
            // there. An empty input has nothing to copy, so "x" stands in. With up to 64 repeats a
            // step adds at most 512 bytes.
            const QByteArray piece = size ? out.mid(below(size), 1 + below(8)) : QByteArray("x");
            return out.left(at) + piece.repeated(1 + below(64)) + out.mid(at);
        }
        }
    }

    std::mt19937 rng_;
};

// Documents that only a reader with a depth or size limit survives.
std::vector<QByteArray> hostile_json() {
    // The unclosed lists and objects are malformed as well as deep, while the balanced list is
    // correct JSON and differs from ordinary input in its depth alone. The "entries" document is
    // wide instead: 20001 empty records. The bytes ed a0 80 are a lone surrogate written as UTF-8,
    // which valid UTF-8 does not allow.
    return {"",
            QByteArray(200000, '['),
            QByteArray("{\"a\":").repeated(100000),
            QByteArray("[").repeated(100000) + QByteArray("]").repeated(100000),
            "{\"entries\": [" + QByteArray("{},").repeated(20000) + "{}]}",
            "[1e999999, -1e999999, 123456789012345678901234567890]",
            "\"\xed\xa0\x80\"",
            "{\"\":{\"\":{\"\":null}}}"};
}

// The seed with one value at a time, at the top and inside the first record
// of each list, replaced by a list nested far deeper than any real document.
std::vector<QByteArray> deep_json(const QByteArray &seed) {
    // A seed that is not JSON still gets the fixed documents; the ones built from its own fields
    // are left out.
    std::vector<QByteArray> out = hostile_json();
    const auto doc = parse_json(seed);
    if (!doc) return out;
    const QByteArray deep = QByteArray(100000, '[') + QByteArray(100000, ']');
    // Puts a marker string into a fresh copy, dumps it and swaps the marker for the deep list in
    // the text: {"a":1} becomes {"a":"@deep@"} and then {"a":[[[...]]]}. The quotes are part of
    // what is replaced, otherwise the list would end up inside a string. Working on the text means
    // that no value this deep has to be built or dumped here.
    const auto with_deep = [&](const std::function<void(ojson &)> &place) {
        ojson copy = *doc;
        place(copy);
        out.push_back(dump_json_bytes(copy, -1).replace("\"@deep@\"", deep));
    };
    // `value` is read from the original to list the keys, and `at` finds the same place in the
    // copy that is changed. An object gives one document per key; a list gives one, with its first
    // element replaced; an empty list or a plain value gives none.
    const auto inside = [&](const std::function<ojson &(ojson &)> &at, const ojson &value) {
        if (value.is_object()) {
            for (const auto &item : value.items())
                with_deep([&, key = item.key()](ojson &d) { at(d)[key] = "@deep@"; });
        } else if (value.is_array() && !value.empty()) {
            with_deep([&](ojson &d) { at(d)[0] = "@deep@"; });
        }
    };
    inside([](ojson &d) -> ojson & { return d; }, *doc);
    // Only lists directly under the top object are entered, and only their first record. The
    // plugin catalog seed gives 3 documents for its top keys and 6 each for the first plugin and
    // the first device, 15 in all, on top of the 8 fixed ones. A seed that is itself a list gets
    // just the one made above.
    if (doc->is_object()) {
        for (const auto &item : doc->items())
            if (item.value().is_array() && !item.value().empty())
                inside([key = item.key()](ojson &d) -> ojson & { return d[key][0]; }, item.value()[0]);
    }
    return out;
}

// Two documents nest 200000 elements, one closed properly and one cut off. The entity document is
// small: b stands for ten times a, so the attribute grows to 100 characters if entities are
// expanded. The last one uses a control character as its namespace.
std::vector<QByteArray> hostile_xml() {
    return {"",
            "<Workspace><Engine>" + QByteArray("<a>").repeated(200000) + QByteArray("</a>").repeated(200000) +
                "</Engine></Workspace>",
            "<Workspace><Engine>" + QByteArray("<a>").repeated(200000),
            "<!DOCTYPE w [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\">]>"
            "<Workspace><Engine n=\"&b;\"/></Workspace>",
            "<Workspace xmlns=\"\x01\"><Engine/></Workspace>"};
}

// Picks the extra documents that run_rows adds after the mutations; Bytes adds none.
enum class Form { Bytes, Json, Xml };

// One reader under test. `seed` must be an input the reader accepts, `rounds` is the number of
// mutated inputs, and `feed` runs the reader once and checks the result. The feeds capture locals
// of their test by reference, so rows have to run before that test returns.
struct Row {
    const char *what;
    QByteArray seed;
    int rounds;
    Feed feed;
    Form form = Form::Bytes;  // JSON and XML rows get deeply nested documents too
};

// Set by a feed when the reader returned a value (not its failure).
bool g_read = false;
// A feed calls this at the point where the input counts as really read. Only the call made for the
// plain seed is looked at; marks set during the mutations have no effect.
void mark_read() { g_read = true; }

// Feeds the seed as it is (the reader must take it: otherwise the row fuzzes
// nothing), then the mutations and the hostile documents.
void run_rows(const std::vector<Row> &rows) {
    // Each row takes the next number, so its stream depends on its position: a row put in front of
    // others shifts the inputs of all rows after it. Every test starts again from 75.
    std::uint32_t seed = 75;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        // An ASSERT in a feed only leaves that feed, so the loop below has to ask for fatal
        // failures itself, and it stops at the first one. The flag covers the whole test, so once
        // an earlier row has failed the question is dropped; otherwise the later rows would get no
        // mutations.
        const bool failed_before = ::testing::Test::HasFatalFailure();
        // Cleared here so that a mark left by the row before cannot pass for this one.
        g_read = false;
        row.feed(row.seed);
        // An EXPECT, so the mutations still run when the seed is refused.
        EXPECT_TRUE(g_read) << "the seed itself is refused";
        Mutator m(seed++);
        for (int i = 0; i < row.rounds && (failed_before || !::testing::Test::HasFatalFailure()); ++i)
            row.feed(m.mutate(row.seed));
        // These are fed even when the mutations stopped at a failure.
        const std::vector<QByteArray> extras = row.form == Form::Json  ? deep_json(row.seed)
                                               : row.form == Form::Xml ? hostile_xml()
                                                                       : std::vector<QByteArray>{};
        for (const QByteArray &extra : extras) row.feed(extra);
    }
}

bool write_bytes(const QString &path, const QByteArray &bytes) {
    QFile f(path);
    // A short write counts as failure, and an empty array succeeds with 0 bytes written. The file
    // is closed when `f` goes out of scope, so the reader called next sees all of it. The folder
    // must exist already.
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(bytes) == bytes.size();
}

// Every file and folder below `dir`, relative to it.
QStringList tree(const QString &dir) {
    QStringList out;
    // Hidden and system entries are included so that a stray dot file shows up as well. Links to
    // folders are listed but not followed.
    QDirIterator it(dir, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) out << QDir(dir).relativeFilePath(it.next());
    // The iterator promises no order, so the list is sorted to make it stable.
    out.sort();
    return out;
}

bool inside(const QString &path, const QString &root) {
    // Works on the text of the paths, so neither has to exist and links are not resolved.
    // cleanPath folds the dots first: /r/project/../x becomes /r/x and is not inside /r/project.
    const QString p = QDir::cleanPath(QFileInfo(path).absoluteFilePath());
    const QString r = QDir::cleanPath(QFileInfo(root).absoluteFilePath());
    // The added slash keeps /r/project2 from counting as inside /r/project. The root itself counts
    // as inside.
    return p == r || p.startsWith(r + QLatin1Char('/'));
}

// The time must be finite before the comparison means anything: infinity would pass >= 0. An
// ASSERT here only leaves this helper, so the calling feed carries on, and run_rows stops the row
// afterwards.
void expect_finite_lyrics(const SyncedLyrics &lyrics) {
    for (const LyricLine &line : lyrics.lines)
        ASSERT_TRUE(std::isfinite(line.timestamp_ms) && line.timestamp_ms >= 0) << line.timestamp_ms;
}

// Answers every call with the body the row gives; a streamed call gets the
// body in random chunks, as a network would hand it over.
class ScriptedHttp : public IHttpClient {
public:
    HttpResult send(const HttpCall &call) override {
        // Some tests call their client from another thread, so the count and the answer are
        // handled under a lock. `route` runs while the lock is held and must not send a call
        // itself, or it would wait for itself.
        std::lock_guard lock(mutex_);
        ++calls;
        // A route wins over `status` and `body`. A feed that sets those two has to clear `route`
        // first.
        const HttpReply reply = route ? route(call) : HttpReply{status, {}, body};
        // Only 2xx replies are streamed. An error reply comes back whole even to a caller that
        // gave on_data.
        if (call.on_data && reply.status / 100 == 2) {
            if (call.on_headers && !call.on_headers(reply.status, reply.headers, reply.body.size())) return fail(QStringLiteral("refused"));
            // Seeding with the call count makes the cuts differ from call to call and still repeat
            // from run to run. A caller can stop the stream at any chunk by returning false.
            for (const QByteArray &chunk : Mutator(calls).split(reply.body))
                if (!call.on_data(chunk)) return fail(QStringLiteral("stream stopped"));
            // The body is left empty because the callbacks have had it all.
            return HttpReply{reply.status, reply.headers, {}};
        }
        // A body of exactly the cap passes; a longer one is a failure and is not cut to fit.
        if (reply.body.size() > call.max_body_bytes) return fail(QStringLiteral("body over the cap"));
        return reply;
    }

    int status = 200;
    QByteArray body;
    std::function<HttpReply(const HttpCall &)> route;
    // Lets a test check that its requests really came through here.
    int calls = 0;

private:
    std::mutex mutex_;
};

class OutsideInputTest : public TempEnvTest {
protected:
    void SetUp() override {
        TempEnvTest::SetUp();
        // A new fake for every test, so no route, body or count carries over. The fixture keeps
        // its own pointer so that tests can change the answers while the fake is installed.
        http = std::make_shared<ScriptedHttp>();
        set_http_client(http);
    }
    void TearDown() override {
        // Done before the base class cleans up, the reverse of SetUp. Routes capture locals of the
        // test body, which are gone by now.
        set_http_client(nullptr);
        TempEnvTest::TearDown();
    }
    QString folder(const QString &rel) {
        // mkpath makes missing parents as well and accepts a folder that is there already.
        QDir().mkpath(path(rel));
        return path(rel);
    }
    std::shared_ptr<ScriptedHttp> http;
};

// ---- files the user opens -------------------------------------------------

TEST_F(OutsideInputTest, FilesFromOutsideReadOrFailCleanly) {
    // The state, chart and lyrics seeds all come from one sample song through the program's own
    // writers, so they follow the current format when it changes.
    const SongModel song = full_song();
    const ojson state = StateManager::build_state_dict(song, 500);
    const QByteArray state_seed = dump_json_bytes(state);
    const QByteArray chart_seed = dump_json_bytes(Arrangement::from_project_state(state).to_dict());
    // The two lyrics rows count as read only when lines come back, so these seeds rely on
    // full_song() carrying synced lyrics. With none, value_or gives an empty record and the rows
    // would report a refused seed.
    const QByteArray lrc_seed = song.synced_lyrics.value_or(SyncedLyrics{}).to_lrc_string().toUtf8();
    const QByteArray lyrics_seed = dump_json_bytes(song.synced_lyrics.value_or(SyncedLyrics{}).to_dict());
    PluginManifest manifest;
    manifest.id = "org.example.device";
    manifest.name = "Device";
    manifest.version = "1.4.2";
    manifest.description = "A device";
    manifest.requires_ = {"mido"};
    manifest.category = "device";
    const QByteArray manifest_seed = dump_json_bytes(manifest_to_dict(manifest));
    cloud::Manifest mirror;
    mirror.created = 1700000000;
    mirror.device = "desk";
    mirror.platform = "linux";
    mirror.project_root = "/home/a/Quivolt";
    mirror.downloads_root = "/home/a/Downloads";
    mirror.has_roots = true;
    const QString hash = QString(64, QLatin1Char('a'));
    // The paths differ in their first part (project, downloads, appdata, and a bare file name), so
    // the restore row takes dest_for through each of these forms.
    mirror.entries = {{"project/Song/project_state.json", hash, 10}, {"downloads/Song/drums.wav", hash, 2},
                      {"appdata/tracks.db", hash, 1}, {"settings.json", hash, 3}};
    const QByteArray mirror_json = dump_json_bytes(cloud::manifest_to_json(mirror), -1);
    const QByteArray template_seed = read_all(source_path("/tests/core/export/golden/template_plain.qxw"));

    const QString chart_file = path("chart.varr.json");
    const QString stems = folder("stems");
    // The stems are four bytes each, not playable audio; the chart row needs only files with these
    // names in the folder.
    for (const char *name : {"Drums.wav", "Bass.wav", "Lead Vocal.wav"}) write_bytes(stems + "/" + name, "RIFF");
    const QString song_dir = folder("song");
    const QString staging = folder("staging");
    const QString tpl = path("template.qxw");
    const QString project_root = folder("root/project"), downloads_root = folder("root/downloads");

    // The library index reads the staging folder's "library.json".
    ojson index_doc = ojson::object();
    // The song paths are absolute because the feed requires an absolute staging_path for every
    // song that comes back.
    const std::string song_a = (staging + "/a").toStdString(), song_b = (staging + "/b").toStdString();
    index_doc["folders"] = ojson::array({{{"id", "f1"}, {"name", "Live"}, {"song_paths", {song_a}}}});
    index_doc["playlists"] =
        ojson::array({{{"id", "p1"}, {"name", "Set"}, {"color", 3}, {"song_paths", {song_a, song_b}}}});
    // A brace list of key and value pairs turns into an object, here keyed by the song's path. The
    // folders and playlists above must be lists, so they say ojson::array.
    index_doc["songs"] = {{song_a,
                           {{"project_name", "A"}, {"song_title", "A"}, {"artist", "X"}, {"keywords", {"rock"}}}}};
    index_doc["keywords_migrated"] = true;

    const std::vector<Row> rows{
        {"chart file", chart_seed, 120,
         [&](const QByteArray &bytes) {
             ASSERT_TRUE(write_bytes(chart_file, bytes));
             QString error;
             const auto chart = Arrangement::load(chart_file, &error);
             if (!chart) {
                 EXPECT_FALSE(error.isEmpty());
                 return;
             }
             mark_read();
             ASSERT_LE(chart->tracks.size(), ChartLimits::max_tracks);
             // The first read may clean the input up, so the result is not compared with the
             // bytes. What must hold is that the cleaned form stays as it is when read again. The
             // dumps are compared as text, so the order of the keys counts too.
             const ojson once = chart->to_dict();
             ASSERT_EQ(dump_json(Arrangement::from_dict(once).to_dict()), dump_json(once))
                 << "a chart read back from its own form changes";
             const AppliedArrangement applied = apply_arrangement(*chart, stems);
             // The limit is checked again because applying the chart brings in the stems folder as
             // well.
             ASSERT_LE(applied.song.tracks.size(), ChartLimits::max_tracks);
         },
         Form::Json},
        {"project state", state_seed, 100,
         [&](const QByteArray &bytes) {
             ASSERT_TRUE(write_bytes(StateManager::working_path(song_dir), bytes));
             QString error;
             const auto loaded = StateManager::load_project_state(song_dir, false, &error);
             if (!loaded) {
                 EXPECT_FALSE(error.isEmpty());
                 return;
             }
             mark_read();
             // The song is then turned into a state and dumped once more. That result is thrown
             // away: the point is that whatever was loaded can also be saved.
             if (loaded->song.synced_lyrics) expect_finite_lyrics(*loaded->song.synced_lyrics);
             (void)dump_json_bytes(StateManager::build_state_dict(loaded->song, loaded->padding_ms));
         },
         Form::Json},
        {"library index", dump_json_bytes(index_doc), 50,
         [&](const QByteArray &bytes) {
             ASSERT_TRUE(write_bytes(QDir(staging).filePath(LIBRARY_INDEX_FILENAME), bytes));
             LibraryIndex index(staging);
             index.load();
             // load() gives nothing back here, so is_loaded() tells the two outcomes apart. An
             // index that was not loaded must hold nothing, not the part read before the fault.
             if (!index.is_loaded()) {
                 ASSERT_TRUE(index.songs().empty() && index.folders.empty() && index.playlists.empty());
             } else if (!index.songs().empty()) {
                 // An index that loads with no songs is a fair result for a damaged file, but the
                 // seed has one song and must give it back.
                 mark_read();
             }
             for (const SongEntry &e : index.songs()) ASSERT_TRUE(QFileInfo(e.staging_path).isAbsolute());
             for (const auto &f : index.folders) ASSERT_FALSE(f.id.isEmpty());
             for (const auto &p : index.playlists) ASSERT_FALSE(p.id.isEmpty());
             // A damaged index is kept aside for the user; keep the folder small.
             for (const QString &name : QDir(staging).entryList({"library.json.corrupt-*"}, QDir::Files))
                 QFile::remove(staging + "/" + name);
         },
         Form::Json},
        {"lighting template", template_seed, 150,
         [&](const QByteArray &bytes) {
             // Checks the XML layer by itself first: what parses must still parse after being
             // written. Input that is not XML goes on to the loaders all the same, since they have
             // to refuse it themselves.
             if (const auto doc = parse_xml_document(bytes, "t: ")) {
                 ASSERT_TRUE(parse_xml_document(write_xml_document(*doc), "t: ")) << "a written document does not read";
             }
             ASSERT_TRUE(write_bytes(tpl, bytes));
             (void)TemplateWorkspaceLoader(tpl).load();
             auto generator = QXWGenerator::load(tpl);
             if (!generator) {
                 EXPECT_FALSE(generator.error().isEmpty());
                 return;
             }
             const auto info = generator->extract_template_info();
             if (!info) return;
             const auto next = generator->next_function_id();
             // A failure to find an id is accepted and does not end the round; an id that is given
             // must be at least 1.
             if (next) {
                 ASSERT_GE(*next, 1);
             }
             std::vector<LightingCue> cues{{0, 1000, 0, "Intro", 100, 100}, {1000, 500, 7, "Chorus"}};
             auto show = generator->create_show("Song", cues, true);
             if (!show || !generator->add_show_to_template(*show)) return;
             const QString out = path("out.qxw");
             if (!generator->save(out)) return;
             // Set only after loading, reading the template's info, building the show, adding it
             // and saving. The seed therefore has to pass the whole path, while a mutated template
             // may drop out at any step.
             mark_read();
             const auto again = TemplateWorkspaceLoader(out).load();
             ASSERT_TRUE(again.ok()) << "a written workspace cannot be read back: " << again.error().toStdString();
         },
         Form::Xml},
        {"plugin manifest", manifest_seed, 2000,
         [&](const QByteArray &bytes) {
             const auto table = parse_json(bytes);
             if (!table) return;
             QString error;
             const auto m = manifest_from_table(*table, &error);
             if (!m) return;
             mark_read();
             // Written out and read again, the manifest must still be accepted, with the same id
             // and version. The other fields are not compared.
             const auto again = manifest_from_table(manifest_to_dict(*m));
             ASSERT_TRUE(again);
             ASSERT_EQ(again->id, m->id);
             ASSERT_EQ(again->version, m->version);
         },
         Form::Json},
        {"restore manifest (compressed bytes)", gzip_compress(mirror_json), 2000,
         [&](const QByteArray &bytes) {
             // The mutations hit the compressed bytes, so this row mostly exercises the unpacking.
             // The limit of 1 << 20 is 1048576.
             const auto m = cloud::parse_manifest_gzip(bytes, 1 << 20);
             if (!m) {
                 ASSERT_FALSE(m.error().isEmpty());
             } else {
                 mark_read();
             }
         }},
        {"restore manifest", mirror_json, 1500,
         [&](const QByteArray &bytes) {
             // Here the mutated text is compressed afterwards, so the gzip layer is intact and the
             // damage reaches the JSON reader behind it.
             const auto m = cloud::parse_manifest_gzip(gzip_compress(bytes), 1 << 20);
             if (!m) {
                 ASSERT_FALSE(m.error().isEmpty());
                 return;
             }
             mark_read();
             for (const auto &e : m->entries) {
                 ASSERT_FALSE(e.p.isEmpty());
                 ASSERT_GE(e.s, 0);
                 const auto dest = cloud::dest_for(e.p, project_root, downloads_root);
                 // An entry may have no destination. The tracks database has a fixed place of its
                 // own and is excepted; all other destinations must lie in one of the two roots. A
                 // name such as project/../../x must give either nothing or a path inside.
                 if (dest && *dest != cloud::tracks_db_path()) {
                     ASSERT_TRUE(inside(*dest, project_root) || inside(*dest, downloads_root))
                         << qPrintable(e.p) << " -> " << qPrintable(*dest);
                 }
             }
             (void)cloud::root_pairs(*m, project_root, downloads_root);
         },
         Form::Json},
        {"LRC text", lrc_seed, 3000,
         [&](const QByteArray &bytes) {
             // fromUtf8 puts a replacement character where bytes are not valid UTF-8, so the
             // lyrics readers get proper text for any input.
             const QString text = QString::fromUtf8(bytes);
             const SyncedLyrics lyrics = SyncedLyrics::from_lrc_string(text);
             // This reader has no failure value: text without usable lines gives an empty record.
             if (!lyrics.lines.empty()) mark_read();
             expect_finite_lyrics(lyrics);
             (void)lrc_to_plain_text(text);
             for (const auto &line : parse_lrc_lines(text)) (void)line;
             // The same text also goes through the plain-text path, timed against the song's
             // lyrics, and the parsed lyrics are written as LRC and read again. Times must stay
             // finite and not negative on each of these ways.
             expect_finite_lyrics(text_to_synced(text, song.synced_lyrics, 180000));
             expect_finite_lyrics(SyncedLyrics::from_lrc_string(lyrics.to_lrc_string()));
         }},
        {"synced lyrics record", lyrics_seed, 1500,
         [&](const QByteArray &bytes) {
             const auto doc = parse_json(bytes);
             if (!doc) return;
             // Any JSON value gets this far, including numbers and lists, so from_dict has to cope
             // with input that is not an object.
             const SyncedLyrics lyrics = SyncedLyrics::from_dict(*doc);
             if (!lyrics.lines.empty()) mark_read();
             expect_finite_lyrics(lyrics);
         },
         Form::Json},
    };
    run_rows(rows);
}

// ---- archives ---------------------------------------------------------------

TEST_F(OutsideInputTest, ArchivesFromOutsideNeverWriteOutsideTheirFolder) {
    const QByteArray package_seed = FakePackageIndex::make_zip(
        {{"backup_data.json", "{\"songs\": [{\"title\": \"A\"}]}"}, {"Song/stems/drums.wav", QByteArray(300, 'd')},
         {"Song/project_state.json", "{}"}});
    const QByteArray component_seed = FakePackageIndex::make_zip(
        {{"demucs/__init__.py", "x = 1\n"}, {"demucs/bin/run", "#!/bin/sh\n", true}, {"demucs/data/w.bin", QByteArray(200, 'w')}});
    const QString zip = path("in.zip");
    const QString box = folder("box");
    const QString merge_parent = folder("merge");

    // Unpacks into box/dest: nothing may appear in box beside dest.
    const auto unpack = [&](const QByteArray &bytes) {
        ASSERT_TRUE(write_bytes(zip, bytes));
        // Emptied every round, so a file found below comes from this input and not from an earlier
        // one.
        QDir(box).removeRecursively();
        const QString dest = box + "/dest";
        ASSERT_TRUE(QDir().mkpath(dest));
        const auto entries = read_package_entries(zip);
        if (entries) {
            mark_read();
            // Names in a listing that was accepted must already have passed the name check; an
            // archive with a bad name has to fail as a whole or leave that name out.
            for (const PackageEntry &e : *entries) ASSERT_TRUE(unsafe_entry_name_reason(e.name).isEmpty());
        } else {
            ASSERT_FALSE(entries.error().isEmpty());
        }
        // Runs even when the listing failed, so extraction has to stand on its own. It may fail
        // where the listing succeeded, for instance on damaged contents.
        const Status s = extract_package(zip, dest);
        if (!s) {
            ASSERT_FALSE(s.error().isEmpty());
        }
        // An entry that climbs out by one step, such as ../x, would show up as "x" next to dest.
        // The entry "dest" is allowed because tree() lists folders too.
        for (const QString &rel : tree(box)) ASSERT_TRUE(rel == "dest" || rel.startsWith("dest/")) << qPrintable(rel);
    };
    const std::vector<Row> rows{
        {"package", package_seed, 50, unpack},
        {"component archive", component_seed, 50, unpack},
        {"package read for a merge", package_seed, 60,
         [&](const QByteArray &bytes) {
             ASSERT_TRUE(write_bytes(zip, bytes));
             const auto backup = St4bCompiler::read_existing_backup(zip, merge_parent);
             if (!backup) {
                 ASSERT_FALSE(backup.error().isEmpty());
                 // Only the extraction folder of a successful read may remain, so after a failure
                 // the parent must be empty.
                 ASSERT_TRUE(tree(merge_parent).isEmpty()) << "a failed read leaves its folder";
                 return;
             }
             mark_read();
             ASSERT_TRUE(inside(backup->extraction_dir, merge_parent));
             // On success the folder is left to the caller. Removing it must leave the parent
             // empty, which shows that nothing was written beside it and also clears the way for
             // the next round.
             QDir(backup->extraction_dir).removeRecursively();
             ASSERT_TRUE(tree(merge_parent).isEmpty()) << "unpacked outside its folder";
         }},
    };
    run_rows(rows);
}

TEST_F(OutsideInputTest, ComponentIndexDocumentsInstallOrFailCleanly) {
    const QByteArray artefact = FakePackageIndex::make_zip({{"demucs/__init__.py", "x = 1\n"}});
    // Worked out from the archive built above, so the seed's checksum matches what the route
    // serves.
    const QString sha = QString::fromLatin1(QCryptographicHash::hash(artefact, QCryptographicHash::Sha256).toHex());
    ojson release = {{"version", "4.0.1"}, {"platform", "any"}, {"url", "files/demucs-4.0.1.zip"},
                     {"sha256", sha.toStdString()}, {"size", artefact.size()}};
    // The second release has no url, checksum or size, so the installer meets an incomplete record
    // even in the plain seed.
    const QByteArray index_seed =
        dump_json_bytes({{"name", "demucs"}, {"releases", {release, {{"version", "3.0"}, {"platform", "any"}}}}});
    const QString target = folder("engine/target");
    QByteArray index_body;
    // Reads `index_body` at the time of the call, so each round only has to set the variable. Any
    // address not ending in .json gets the intact archive: only the index is damaged here.
    http->route = [&](const HttpCall &call) {
        if (call.url.endsWith(".json")) return HttpReply{200, {}, index_body};
        return HttpReply{200, {}, artefact};
    };
    const std::vector<Row> rows{
        {"component index", index_seed, 30,
         [&](const QByteArray &bytes) {
             index_body = bytes;
             QStringList lines;
             const int status = run_installer({"install", "--target", target, "--upgrade", "--index-url",
                                               "http://127.0.0.1:9/simple", "demucs"},
                                              [&](const QString &l) { lines << l; });
             ASSERT_TRUE(status == 0 || status == 1) << status;
             // Must come before last(), which may not be called on an empty list.
             ASSERT_FALSE(lines.isEmpty());
             const QString last = lines.last();
             if (status == 0) {
                 mark_read();
                 // The target folder is kept between rounds, so a later round can find the
                 // component in place already. Both closing lines are therefore a success.
                 ASSERT_TRUE(last.startsWith("Successfully installed") || last.startsWith("Requirement already satisfied"))
                     << qPrintable(lines.join('\n'));
             } else {
                 ASSERT_TRUE(last.startsWith("ERROR: ")) << qPrintable(lines.join('\n'));
             }
             // Siblings are allowed only when their name starts with "target."; any other entry
             // beside the target folder fails the round.
             for (const QString &rel : tree(path("engine")))
                 ASSERT_TRUE(rel == "target" || rel.startsWith("target/") || rel.startsWith("target.")) << qPrintable(rel);
         },
         Form::Json},
    };
    run_rows(rows);
    EXPECT_GT(http->calls, 0);
}

// ---- replies of services ----------------------------------------------------

template <class F>
auto off_gui(F &&f) {
    // Runs the call on a thread of its own and waits for it, so what `f` captures stays alive.
    // launch::async is needed: with the default policy the call could be put off and then run on
    // this thread inside get().
    return std::async(std::launch::async, std::forward<F>(f)).get();
}

TEST_F(OutsideInputTest, ServiceRepliesReadOrFailCleanly) {
    const QByteArray sse_seed =
        "data: {\"choices\":[{\"delta\":{\"content\":\"Hel\"}}]}\n\n"
        ": keep-alive\r\n"
        "data: {\"choices\":[{\"delta\":{\"content\":\"lo \\u00e9\"}}]}\n\n"
        "data:{\"choices\":[{\"delta\":{\"role\":\"assistant\"}}]}\n\n"
        "data: [DONE]\n\n";
    const QByteArray chat_seed = R"({"id":"x","choices":[{"message":{"role":"assistant","content":"{\"a\": 1}"}}],
        "usage":{"prompt_tokens":3,"completion_tokens":4,"cost":0.0001}})";
    const QByteArray models_seed = R"({"data":[{"id":"a/b","name":"B","created":1700000000,"context_length":8192,
        "pricing":{"prompt":"0.000001","completion":"0.000002"},"architecture":{"output_modalities":["text"]}},
        {"id":"c/d:free","pricing":{"prompt":"0","completion":"-1"}}]})";
    const QByteArray frontend_seed = R"({"data":{"models":[{"slug":"a/b","name":"B","created_at":"2024-01-01",
        "context_length":0,"output_modalities":["text"],"endpoint":{"is_disabled":false,"context_length":4096,
        "pricing":{"prompt":"0.000001","completion":"0.000003"},"routing_heuristics":{"request_count":12,
        "p50_latency":300,"p50_throughput":80,"benchmark_scores":{"mmlu":0.8}}}}]}})";
    const QByteArray aa_seed = R"({"data":[{"slug":"b","name":"B","creator_slug":"a","intelligence_index":55.5}]})";
    const QByteArray lrclib_seed = R"([{"id":7,"trackName":"Song","artistName":"Artist","albumName":"Album",
        "duration":200,"instrumental":false,"plainLyrics":"One\nTwo","syncedLyrics":"[00:01.00]One\n[00:02.50]Two"}])";
    const QByteArray catalog_seed = R"({"schema":1,"plugins":[{"id":"p","name":"P","version":"1.2.0","api_version":1,
        "file":{"linux":"p.so","macos":"p.dylib","windows":"p.dll"},"sha256":{"linux":"ab"}}],
        "devices":[{"id":"d","name":"D","manufacturer":"M","file":"d.json","sha256":"cd","requires_plugin":"p"}]})";
    const QByteArray chart_reply_seed =
        dump_json_bytes({{"id", "c1"}, {"title", "Song"}, {"track_count", 2}, {"badges", {{"has_warp", true}}},
                         {"avg_stars", 4.5},
                         {"data", Arrangement::from_project_state(StateManager::build_state_dict(full_song(), 0)).to_dict()}});
    const QByteArray webdriver_seed = R"({"value":{"error":"no such element","message":"gone\nstack","data":[1,2]}})";

    const auto chat = [&](bool streamed) {
        // `streamed` is captured by value because the feed outlives the call to chat() that made
        // it.
        return [this, streamed](const QByteArray &bytes) {
            http->route = {};
            // Streamed rounds get 200. Otherwise a body whose length is a multiple of 5 is sent as
            // a 500, which mixes error replies in without another draw. The seed's own length must
            // stay off those multiples, or the row would start with an error reply.
            http->status = streamed || bytes.size() % 5 ? 200 : 500;
            http->body = bytes;
            ChatOptions options;
            options.base_url = "http://127.0.0.1:9/v1";
            options.timeout_s = 5;
            QString pieces;
            if (streamed) options.token_callback = [&](const QString &piece) { pieces += piece; };
            const ChatResult r = chat_completion("key", "a/b", ojson::array({{{"role", "user"}, {"content", "Hi"}}}), options);
            if (!r) {
                ASSERT_FALSE(r.error().isEmpty());
                return;
            }
            mark_read();
            // An empty answer has to be reported as a failure, and the pieces given to the
            // callback must add up to exactly the text returned, with nothing lost at a chunk
            // border.
            ASSERT_FALSE(r->isEmpty());
            ASSERT_LE(r->size(), MAX_STREAMED_ANSWER_CHARS);
            if (streamed) {
                ASSERT_EQ(pieces, *r) << "the pieces handed on are not the answer";
            }
        };
    };
    // Shared by the catalogue and benchmark rows. An empty list is accepted but does not count as
    // read; the sorting and scale checks run on it all the same.
    const auto check_models = [](const ModelList &models) {
        if (!models.empty()) mark_read();
        for (const ModelInfo &m : models) {
            ASSERT_FALSE(m.id.isEmpty());
            if (m.benchmark) {
                ASSERT_TRUE(*m.benchmark >= 0 && *m.benchmark <= 1) << *m.benchmark;
            }
            if (m.cost()) {
                // A NaN compares false with every number, so an order by cost would no longer
                // hold. That is why it may not get into a model or into the scale below.
                ASSERT_FALSE(std::isnan(*m.cost()));
            }
        }
        // Sorting may only reorder: each sort option must keep every model, including those that
        // lack the value it sorts by.
        for (const SortOption &o : SORT_OPTIONS) ASSERT_EQ(sort_models(models, o.key).size(), models.size());
        ASSERT_LE(recommended(models).size(), models.size());
        ASSERT_FALSE(std::isnan(cost_scale_max(models)));
    };
    const auto answer = [this](int status, const QByteArray &bytes) {
        // Needed because a route left in place would be used instead of the status and body set
        // here.
        http->route = {};
        http->status = status;
        http->body = bytes;
    };
    const std::vector<Row> rows{
        {"streamed model answer", sse_seed, 1500, chat(true)},
        {"model answer", chat_seed, 1000, chat(false), Form::Json},
        {"model catalogue", models_seed, 1000,
         [&](const QByteArray &bytes) {
             // Both readers get the same document. Input that is not JSON ends the round quietly,
             // as these two take a parsed value.
             if (const auto doc = parse_json(bytes)) {
                 check_models(parse_models(*doc));
                 check_models(parse_simple_models(*doc));
             }
         },
         Form::Json},
        {"model catalogue of the site", frontend_seed, 1000,
         [&](const QByteArray &bytes) {
             if (const auto doc = parse_json(bytes)) check_models(parse_frontend_models(*doc));
         },
         Form::Json},
        {"benchmark list", aa_seed, 1000,
         [&](const QByteArray &bytes) {
             const auto doc = parse_json(bytes);
             // The key is checked before it is used because [] on a constant object requires it to
             // exist. The records themselves are not checked and may be of any JSON type.
             if (!doc || !doc->is_object() || !doc->contains("data") || !(*doc)["data"].is_array()) return;
             const std::vector<ojson> aa((*doc)["data"].begin(), (*doc)["data"].end());
             // The models come from the untouched seed, so only the benchmark records vary.
             const auto base = parse_frontend_models(*parse_json(frontend_seed));
             check_models(apply_aa_benchmarks(base, aa));
         }},
        {"lyrics search", lrclib_seed, 300,
         [&](const QByteArray &bytes) {
             // A length that is a multiple of 7 is answered with 404. The seed's own length must
             // not be one, or it would not be read.
             answer(bytes.size() % 7 ? 200 : 404, bytes);
             LRCLIBClient client("http://127.0.0.1:9/api", http);
             // There are three outcomes: a failure with its text, success without a match, and a
             // match, which must carry lyrics that can be used.
             const auto best = client.get_best_match("Song", "Artist", 200);
             if (!best) {
                 ASSERT_FALSE(best.error().isEmpty());
             } else if (*best) {
                 mark_read();
                 ASSERT_TRUE(has_usable_lyrics(**best));
             }
             const auto found = client.search_lyrics(QStringLiteral("Song Artist"));
             if (found)
                 for (const auto &r : *found) (void)r.has_non_latin_lyrics();
         },
         Form::Json},
        {"plugin catalog", catalog_seed, 500,
         [&](const QByteArray &bytes) {
             answer(200, bytes);
             const auto plugins = plugin_installer::fetch_index("http://127.0.0.1:9/index.json", {});
             if (!plugins) {
                 // The same opening words are required whatever went wrong, including a reply that
                 // arrived but could not be read.
                 ASSERT_TRUE(plugins.error().startsWith("Could not reach the plugin database:"));
                 return;
             }
             if (!plugins->empty()) mark_read();
             for (const auto &p : *plugins) ASSERT_FALSE(p.manifest.id.empty() || p.file.isEmpty());
             // The device list is read from the same body, which holds both lists in the seed. Its
             // failure is accepted, as damage may hit one list and spare the other.
             const auto devices = plugin_installer::fetch_device_index("http://127.0.0.1:9/index.json");
             if (devices) {
                 for (const auto &d : *devices) ASSERT_FALSE(d.id.isEmpty());
             }
         },
         Form::Json},
        {"chart from the charts service", chart_reply_seed, 50,
         [&](const QByteArray &bytes) {
             answer(200, bytes);
             const auto fetched = off_gui([] { return fetch_chart("c1"); });
             if (!fetched) {
                 ASSERT_FALSE(fetched.error().isEmpty());
             } else {
                 mark_read();
                 ASSERT_LE(fetched->chart.tracks.size(), ChartLimits::max_tracks);
             }
             // The search gets the same body, though that is the reply for a single chart. Either
             // outcome will do, as long as a failure says why.
             const auto found = off_gui([] { return search_charts(); });
             if (!found) {
                 ASSERT_FALSE(found.error().isEmpty());
             }
         },
         Form::Json},
        {"browser driver answer", webdriver_seed, 600,
         [&](const QByteArray &bytes) {
             // The same body is read under a success and two error statuses, since the status may
             // change how it is taken. The seed passes if at least one of them reads it.
             for (int status : {200, 404, 500}) {
                 const auto r = browser::webdriver_reply(status, bytes);
                 if (!r) {
                     ASSERT_TRUE(r.error().contains(": ")) << qPrintable(r.error());
                 } else {
                     mark_read();
                 }
             }
         },
         Form::Json},
    };
    run_rows(rows);
    EXPECT_GT(http->calls, 0);
}

// A peer on the local network answering with anything at all.
TEST_F(OutsideInputTest, RawHttpRepliesEndWithinTheDeadline) {
    LoopbackHttpServer server;
    ASSERT_TRUE(server.start());
    QByteArray reply;
    // The handler reads `reply` on the server's side while the test thread sets it, so both take
    // this lock.
    std::mutex mutex;
    server.route("GET", "/x", [&](const HttpRequest &) {
        std::lock_guard lock(mutex);
        HttpResponse r;
        // An empty mutation is sent as a single space, so `raw` is never empty.
        r.raw = reply.isEmpty() ? QByteArray(" ") : reply;
        return r;
    });
    // An interim 100 reply comes first and has to be skipped. The chunk sizes are hexadecimal:
    // "3;x=y" is 3 bytes with an extension to ignore, and "A" is 10 bytes, so the body is
    // abc0123456789, 13 bytes long.
    const QByteArray seed =
        "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nX-A: b\r\n\r\n"
        "3;x=y\r\nabc\r\nA\r\n0123456789\r\n0\r\n\r\n";
    constexpr qint64 kMaxBody = 4096;
    const std::vector<Row> rows{
        {"keep-alive connection reply", seed, 20,
         [&](const QByteArray &bytes) {
             {
                 // Held only inside these braces. If it were still held during the request, the
                 // handler would wait for it while the test waited for the reply.
                 std::lock_guard lock(mutex);
                 reply = bytes;
             }
             // The request runs on another thread so that this one can measure the time; a reply
             // that is cut short must not keep the reader waiting for the rest. Each round opens a
             // new connection, so leftovers of one reply cannot reach the next.
             auto done = std::async(std::launch::async, [&] {
                 HttpConnection connection;
                 if (Status opened = connection.open("127.0.0.1", server.port(), 5000); !opened)
                     return Result<HttpConnection::Reply>(opened.failure());
                 return connection.request("GET", "/x", "127.0.0.1", {}, {}, 40, kMaxBody);
             });
             ASSERT_EQ(done.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "the request never ended";
             const auto r = done.get();
             if (!r) {
                 ASSERT_FALSE(r.error().isEmpty());
             } else {
                 mark_read();
                 // The chunk sizes come from the peer and may claim any length, so the cap must
                 // hold for the body that was really put together.
                 ASSERT_LE(r->body.size(), kMaxBody);
             }
         }},
    };
    run_rows(rows);
}

} // namespace
} // namespace qv::test
