/*
 * Checks where guide cue clips are kept and named, when the guide voice counts as ready, and how
 * the bundled clips are installed. The voice tests share a project root held in QSettings: the
 * cache folder and the self-record folder inside it both derive from that root, and the stored
 * mode picks between them. Mode and readiness also depend on a saved key and an account session,
 * so tests set or clear these before they assert. The pack tests copy from a made-up pack into a
 * cache and make writes fail on purpose, while the asset test reads the real bundled clips.
 */
#include "core/audio/audio_codec.h"
#include "core/guidevoice/guide_pack.h"
#include "core/guidevoice/guide_resolution.h"
#include "core/guidevoice/guide_voice.h"
#include "core/guidevoice/guide_voices.h"
#include "core/net/credits.h"
#include "core/util/atomic_file.h"
#include "../app/log_capture.h"
#include "fakes/account_fixture.h"

#include <QDateTime>
#include <QDirIterator>
#include <QSettings>
#include <gtest/gtest.h>

using namespace qv;
using namespace qv::test;
namespace gv = qv::guide_voice;

namespace {

QStringList files_in(const QString &dir) {
    QStringList out;
    // Hidden files are listed too, so a dot-named temp file left behind by a write would show up
    // in the comparisons.
    QDirIterator it(dir, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) out << QDir(dir).relativeFilePath(it.next());
    // The iterator promises no order, so the list is sorted before it is compared.
    out.sort();
    return out;
}

} // namespace

TEST(CueSlug, KeepsLettersDigitsAndHyphensOfAnyScript) {
    const std::pair<QString, QString> cases[] = {
        {"Pre-Chorus", "Pre-Chorus"},
        {"Big Finish", "BigFinish"},
        {"guitar_solo #2!", "guitarsolo2"},
        {"?! ...", ""},
        {"", ""},
        {QString::fromUtf8("Ça va à l'été"), QString::fromUtf8("Çavaàlété")},
        {QString::fromUtf8("Ωμέγα \xD9\xA3"), QString::fromUtf8("Ωμέγα\xD9\xA3")},  // Arabic-Indic 3
        {QString::fromUtf8("\xF0\x9F\x8E\xB8 Solo"), "Solo"},                     // a symbol outside the BMP
    };
    for (const auto &[text, slug] : cases) {
        EXPECT_EQ(gv::cue_slug(text), slug) << text.toStdString();
        // Both slug functions have to agree: pack clips go into the cache under their pack names
        // and are looked up there by cue_path, so a difference would leave installed clips
        // unfound.
        EXPECT_EQ(guide_pack::guide_slug(text), slug);
    }
}

class GuideVoiceTest : public AccountFixture {
protected:
    void SetUp() override {
        // The base set-up comes first, as the temp paths and the account used here belong to it.
        AccountFixture::SetUp();
        root = path("Projects");
        QSettings().setValue("project_root", root);
        // Put together by hand from the root instead of asking gv, so that the tests can hold
        // these paths against what gv derives.
        cache = QDir(root).filePath("_GlobalCache");
        self = QDir(cache).filePath("self_record");
    }
    void give_key() { store->put("elevenlabs_key", "own-key"); }
    // Makes missing parent folders and replaces what the file held before, which the index tests
    // rely on. The default content is not audio; for the voice tests a cue counts as soon as its
    // file exists.
    QString touch(const QString &abs, const QByteArray &bytes = "mp3") const {
        QDir().mkpath(QFileInfo(abs).absolutePath());
        QFile f(abs);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
        return abs;
    }

    QString root, cache, self;
};

TEST_F(GuideVoiceTest, OneFileNameRuleAcrossEveryStore) {
    EXPECT_EQ(gv::default_global_cache_dir(), cache);
    EXPECT_EQ(gv::self_record_dir(), self);
    // A standard cue has the same name in each store, so the folder alone tells a generated clip
    // from a recorded one. Recorded custom cues carry "_rec" as well.
    EXPECT_EQ(gv::cue_filename("Pre-Chorus"), "guide_Pre-Chorus.mp3");
    EXPECT_EQ(gv::cue_path("Pre-Chorus", cache), QDir(cache).filePath("guide_Pre-Chorus.mp3"));
    EXPECT_EQ(gv::cue_path("Pre-Chorus", self), QDir(self).filePath("guide_Pre-Chorus.mp3"));
    EXPECT_EQ(guide_pack::pack_filename("Pre-Chorus"), "guide_Pre-Chorus.mp3");
    EXPECT_EQ(gv::custom_cue_filename("Big Finish"), "guide_BigFinish_rec.mp3");
    EXPECT_EQ(gv::custom_cue_path("Big Finish"), QDir(self).filePath("guide_BigFinish_rec.mp3"));
    EXPECT_EQ(gv::custom_cue_path("?!"), "");  // no slug, no file

    // The active store follows the mode.
    gv::set_guide_voice_mode(gv::MODE_SELF_RECORD);
    EXPECT_EQ(gv::cue_store_dir(), self);
    EXPECT_EQ(gv::cue_path("Verse"), QDir(self).filePath("guide_Verse.mp3"));
    // A mode passed in overrides the stored one: self-record is still set here, and the answer is
    // the cache.
    EXPECT_EQ(gv::cue_store_dir(gv::MODE_ELEVENLABS), cache);
    gv::set_guide_voice_mode(gv::MODE_ELEVENLABS);
    EXPECT_EQ(gv::cue_store_dir(), cache);
    EXPECT_EQ(gv::self_record_dir(QString("/x/cache")), QDir("/x/cache").filePath("self_record"));

    touch(gv::cue_path("Verse", cache));
    touch(gv::cue_path("Chorus", cache));
    touch(gv::cue_path("Big Finish", cache));  // not a standard text
    EXPECT_TRUE(gv::has_cue("Verse"));
    // A store given by the caller is searched alone. The clip in the cache does not count for the
    // self-record folder.
    EXPECT_FALSE(gv::has_cue("Verse", self));
    // The Big Finish clip is in the folder too, but just the standard texts are reported.
    EXPECT_EQ(gv::recorded_cue_texts(), (QSet<QString>{"Verse", "Chorus"}));
    EXPECT_TRUE(gv::recorded_cue_texts(self).isEmpty());
    touch(gv::custom_cue_path("Big Finish"));
    // The mode is ElevenLabs at this point, yet custom recordings are still looked up in the
    // self-record folder. They do not follow the active store.
    EXPECT_TRUE(gv::has_custom_cue("Big Finish"));
    EXPECT_FALSE(gv::has_custom_cue("Big Finish", cache));
}

TEST_F(GuideVoiceTest, WithoutAProjectRootThereIsNoStore) {
    // Without a root the paths must come out empty. A bare file name would be taken relative to
    // the working directory, and cues would be read or written there.
    QSettings().remove("project_root");
    EXPECT_EQ(gv::default_global_cache_dir(), "");
    EXPECT_EQ(gv::self_record_dir(), "");
    for (const char *mode : {gv::MODE_SELF_RECORD, gv::MODE_ELEVENLABS}) {
        gv::set_guide_voice_mode(mode);
        EXPECT_EQ(gv::cue_store_dir(), "");
        EXPECT_EQ(gv::cue_path("Verse"), "");
        EXPECT_FALSE(gv::has_cue("Verse"));
        EXPECT_FALSE(gv::count_in_ready());
    }
    EXPECT_EQ(gv::custom_cue_path("Big Finish"), "");
    EXPECT_FALSE(gv::has_custom_cue("Big Finish"));
    EXPECT_TRUE(gv::custom_cue_slugs().isEmpty());
    EXPECT_TRUE(gv::custom_cue_index().isEmpty());
    // With no store this has to do nothing, so the whole home folder is searched below for a stray
    // index.
    gv::remember_custom_cue("Big Finish");
    EXPECT_TRUE(files_in(home()).filter("custom_cues").isEmpty());
    // An empty store given explicitly is no store either, whatever the root.
    QSettings().setValue("project_root", root);
    // Leaving the store out means the active one, but passing an empty string means none. The root
    // is set again first, so a fallback to the active store would show up as a non-empty path.
    EXPECT_EQ(gv::cue_path("Verse", QString()), "");
    EXPECT_EQ(gv::self_record_dir(QString()), "");
    EXPECT_TRUE(gv::recorded_cue_texts(QString()).isEmpty());
}

TEST_F(GuideVoiceTest, ModeFollowsTheStoredChoiceElseWhatIsUsable) {
    struct Case {
        const char *stored;  // nullptr: nothing stored
        bool key;
        bool signed_in;
        const char *expected;
    };
    // A stored value that is exactly one of the two modes wins, even when that voice cannot be
    // used yet. Otherwise a key or a signed-in account gives ElevenLabs, and having neither gives
    // self-record.
    const Case cases[] = {
        {nullptr, false, false, gv::MODE_SELF_RECORD},  // a new user
        {nullptr, true, false, gv::MODE_ELEVENLABS},
        {nullptr, false, true, gv::MODE_ELEVENLABS},
        {"ElevenLabs", false, false, gv::MODE_SELF_RECORD},  // other case: not a mode
        {"ElevenLabs", true, false, gv::MODE_ELEVENLABS},
        {"self_record", true, true, gv::MODE_SELF_RECORD},
        {"elevenlabs", false, false, gv::MODE_ELEVENLABS},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.stored ? c.stored : "(none)") + (c.key ? " key" : "") +
                     (c.signed_in ? " signed-in" : ""));
        // Back to a signed-out user without a key or a choice.
        QSettings().remove(gv::GUIDE_VOICE_MODE_SETTING);
        ASSERT_TRUE(set_secret("elevenlabs_key", "").ok());
        ASSERT_TRUE(set_secret("refresh_token", "").ok());
        // The session file goes before the new client is made, and the client is replaced so that
        // a session held in memory from the row before cannot leave this one signed in.
        QFile::remove(client->session_path());
        client = make_client(fake.base_url());
        set_account_client(client);
        if (c.key) give_key();
        if (c.signed_in) sign_in_with();
        if (c.stored) QSettings().setValue(gv::GUIDE_VOICE_MODE_SETTING, c.stored);
        EXPECT_EQ(gv::guide_voice_mode(), c.expected);
        // The rule's answer is never written back.
        EXPECT_EQ(QSettings().value(gv::GUIDE_VOICE_MODE_SETTING).toString(), c.stored ? c.stored : "");
    }
}

TEST_F(GuideVoiceTest, SetModeStoresOnlyTheTwoModes) {
    gv::set_guide_voice_mode(gv::MODE_ELEVENLABS);
    // Near misses count as unknown too: the stored form is "self_record" with an underscore and
    // lower case throughout. A rejected value leaves the former mode in place.
    for (const char *bad : {"", "ElevenLabs", "self-record", "tts"}) {
        gv::set_guide_voice_mode(bad);
        EXPECT_EQ(QSettings().value(gv::GUIDE_VOICE_MODE_SETTING).toString(), gv::MODE_ELEVENLABS);
    }
    gv::set_guide_voice_mode(gv::MODE_SELF_RECORD);
    EXPECT_EQ(QSettings().value(gv::GUIDE_VOICE_MODE_SETTING).toString(), gv::MODE_SELF_RECORD);
}

TEST_F(GuideVoiceTest, SelfRecordReadinessNeedsAStandardCueInTheUsersVoice) {
    gv::set_guide_voice_mode(gv::MODE_SELF_RECORD);
    const QString todo = "Record your guide cues first (Settings → Guide Voice → Record Cues) - or switch to "
                         "ElevenLabs TTS.";
    EXPECT_FALSE(gv::voice_ready());
    EXPECT_EQ(gv::unconfigured_msg(), todo);

    touch(gv::cue_path("Verse", cache));  // generated voice only
    touch(gv::custom_cue_path("Big Finish"));  // custom cues do not count
    EXPECT_FALSE(gv::voice_ready());
    // One standard cue in the self-record folder is enough to be ready; the full set is not
    // required.
    touch(gv::cue_path("Verse", self));
    EXPECT_TRUE(gv::voice_ready());

    // Count-in needs "2", "3" and "4" in the active store.
    touch(gv::cue_path("2", self));
    touch(gv::cue_path("3", self));
    // The cache now holds all three while the self-record folder still lacks "4", so a check that
    // mixed the stores would wrongly pass.
    for (const char *t : {"2", "3", "4"}) touch(gv::cue_path(t, cache));
    EXPECT_FALSE(gv::count_in_ready());
    touch(gv::cue_path("4", self));
    EXPECT_TRUE(gv::count_in_ready());
}

TEST_F(GuideVoiceTest, ElevenLabsReadinessFollowsKeyAndAccount) {
    gv::set_guide_voice_mode(gv::MODE_ELEVENLABS);
    EXPECT_FALSE(gv::voice_ready());
    EXPECT_FALSE(gv::count_in_ready());
    EXPECT_EQ(gv::unconfigured_msg(), elevenlabs_unconfigured_msg());
    // Pack clips of the count-in in the cache are enough for the count-in.
    for (const char *t : {"2", "3", "4"}) touch(gv::cue_path(t, cache));
    // Clips already on disk play without a voice to generate them, so the count-in can be ready
    // while the voice itself is not.
    EXPECT_TRUE(gv::count_in_ready());
    EXPECT_FALSE(gv::voice_ready());
    // The cached clips are removed so that the count-in checks below rest on the key or the
    // account alone.
    QDir(cache).removeRecursively();

    give_key();
    EXPECT_TRUE(gv::voice_ready());
    EXPECT_TRUE(gv::count_in_ready());
    ASSERT_TRUE(set_secret("elevenlabs_key", "").ok());
    // Taking the key away makes the voice unready again, which shows that the sign-in below is
    // enough without a key.
    EXPECT_FALSE(gv::voice_ready());
    sign_in_with();
    EXPECT_TRUE(gv::voice_ready());
    EXPECT_TRUE(gv::count_in_ready());
}

TEST_F(GuideVoiceTest, CustomCuesAreListedBySlugAndNamedFromTheIndex) {
    for (const char *name : {"guide_b_rec.mp3", "guide_A_rec.mp3", "guide_C_rec.mp3", "guide_Verse.mp3",
                             "guide__rec.mp3", "guide_rec.mp3", "notes.txt", "custom_cues.json"})
        touch(QDir(self).filePath(name));
    // A name needs a slug between "guide_" and "_rec.mp3", so "guide__rec.mp3" and "guide_rec.mp3"
    // are left out. The order ignores case; plain character order would put "b" after "C".
    EXPECT_EQ(gv::custom_cue_slugs(), (QStringList{"A", "b", "C"}));
    EXPECT_EQ(gv::custom_cue_texts(), (QStringList{"A", "b", "C"}));  // index is not JSON: slugs stand in

    // Replaces the index that could not be parsed with a new one. "b!" has the slug "b", so it
    // supplies the display text for guide_b_rec.mp3.
    gv::remember_custom_cue("b!");
    gv::remember_custom_cue("Zz top", path("elsewhere"));  // another store's index
    EXPECT_EQ(gv::custom_cue_index(), (QMap<QString, QString>{{"b", "b!"}}));
    EXPECT_EQ(gv::custom_cue_texts(), (QStringList{"A", "b!", "C"}));
    EXPECT_TRUE(gv::custom_cue_slugs(path("no-such-folder")).isEmpty());
}

TEST_F(GuideVoiceTest, IndexIsRewrittenOnlyWhenItChanges) {
    const QString index = QDir(self).filePath("custom_cues.json");
    gv::remember_custom_cue("Big Finish");  // creates the store folder too
    EXPECT_EQ(read_all(index), "{\n  \"BigFinish\": \"Big Finish\"\n}");

    // Same text again: no write (a hand-written compact file stays as it is).
    touch(index, R"({"BigFinish": "Big Finish"})");
    // A rewrite would indent the file as above, so finding it still compact proves that nothing
    // was written.
    gv::remember_custom_cue("Big Finish");
    EXPECT_EQ(read_all(index), R"({"BigFinish": "Big Finish"})");

    // A later text for the same slug replaces it; keys sorted, non-ASCII escaped.
    gv::remember_custom_cue("BigFinish");
    gv::remember_custom_cue(QString::fromUtf8("Ça va"));
    gv::remember_custom_cue("Zed");
    // "BigFinish" has the same slug as "Big Finish" and took over its entry. "Zed" was added last
    // but stands before the Ç key, so keys are in character order and not in order of arrival.
    EXPECT_EQ(read_all(index),
              "{\n  \"BigFinish\": \"BigFinish\",\n  \"Zed\": \"Zed\",\n  \"\\u00c7ava\": \"\\u00c7a va\"\n}");
    EXPECT_EQ(gv::custom_cue_index().value(QString::fromUtf8("Çava")), QString::fromUtf8("Ça va"));
    EXPECT_EQ(files_in(self), (QStringList{"custom_cues.json"}));  // no temp file or backup left
}

TEST_F(GuideVoiceTest, UnreadableIndexFallsBackToSlugs) {
    touch(gv::custom_cue_path("Big Finish"));
    const QString index = QDir(self).filePath("custom_cues.json");
    struct Case {
        QByteArray content;
        bool warns;
    };
    // A JSON array is well formed, so it counts as an empty index without a warning. Text that is
    // cut short or not UTF-8 cannot be read at all and is logged.
    const Case cases[] = {{R"(["BigFinish", "Big Finish"])", false},
                          {R"({"BigFinish": )", true},
                          {"{\"BigFinish\": \"Big \xff Finish\"}", true}};  // not UTF-8
    for (const Case &c : cases) {
        SCOPED_TRACE(c.content.toStdString());
        touch(index, c.content);
        // A new capture for each row, so a warning from the row before cannot satisfy this one.
        LogCapture logs;
        EXPECT_TRUE(gv::custom_cue_index().isEmpty());
        EXPECT_EQ(gv::custom_cue_texts(), (QStringList{"BigFinish"}));
        EXPECT_EQ(logs.text().contains("Unreadable custom-cue index"), c.warns) << logs.text().toStdString();
    }
    // Values that are not text are read as their JSON text.
    touch(index, R"({"BigFinish": 7, "X": "x"})");
    // "X" has no recording in the folder: the index is returned as stored, without checking that
    // the files exist.
    EXPECT_EQ(gv::custom_cue_index(), (QMap<QString, QString>{{"BigFinish", "7"}, {"X", "x"}}));
}

class GuidePackTest : public TempEnvTest {
protected:
    void SetUp() override {
        TempEnvTest::SetUp();
        pack = path("assets/guide_pack");
        for (const char *t : {"Verse", "Chorus", "Pre-Chorus"})
            write_file(QString("assets/guide_pack/guide_%1.mp3").arg(t), QByteArray("pack clip ") + t);
        // Shows that a pack file is offered by its standard text and not just because its name
        // fits the pattern.
        write_file("assets/guide_pack/guide_Foo.mp3", "not a standard text");
        // The folder is named but not created, because installing has to make it when there is
        // something to copy.
        cache = path("root/_GlobalCache");
    }
    QString pack, cache;
};

TEST_F(GuidePackTest, InstallCopiesOnlyWhatTheCacheLacks) {
    const auto available = guide_pack::available_cues(pack);
    EXPECT_EQ(available.keys(), (QStringList{"Chorus", "Pre-Chorus", "Verse"}));
    EXPECT_EQ(available.value("Pre-Chorus"), QDir(pack).filePath("guide_Pre-Chorus.mp3"));

    // A date 30 days back can be told from the time of the copy, so the check below shows that the
    // clip's own modification time is carried over.
    const QDateTime old = QDateTime::currentDateTime().addDays(-30);
    QFile clip(QDir(pack).filePath("guide_Chorus.mp3"));
    ASSERT_TRUE(clip.open(QIODevice::ReadWrite));
    ASSERT_TRUE(clip.setFileTime(old, QFileDevice::FileModificationTime));
    clip.close();
    write_file("root/_GlobalCache/guide_Verse.mp3", "generated");

    // Two of the three: Verse is already in the cache, and a generated clip must not be replaced
    // by the pack's.
    EXPECT_EQ(guide_pack::install_standard_cues(cache, pack), 2);
    EXPECT_EQ(read_all(QDir(cache).filePath("guide_Verse.mp3")), "generated");
    EXPECT_EQ(read_all(QDir(cache).filePath("guide_Pre-Chorus.mp3")), "pack clip Pre-Chorus");
    // Compared in whole seconds, since file systems differ in how finely they store times.
    EXPECT_EQ(QFileInfo(QDir(cache).filePath("guide_Chorus.mp3")).lastModified().toSecsSinceEpoch(),
              old.toSecsSinceEpoch());
    EXPECT_EQ(guide_pack::install_standard_cues(cache, pack), 0);  // idempotent
    EXPECT_EQ(files_in(cache), (QStringList{"guide_Chorus.mp3", "guide_Pre-Chorus.mp3", "guide_Verse.mp3"}));
}

TEST_F(GuidePackTest, NothingToInstallCreatesNothing) {
    EXPECT_EQ(guide_pack::install_standard_cues("", pack), 0);
    EXPECT_TRUE(guide_pack::available_cues(path("missing")).isEmpty());
    EXPECT_EQ(guide_pack::install_standard_cues(cache, path("missing")), 0);
    // With no clips to copy, the cache folder itself is not made either.
    EXPECT_FALSE(QFileInfo::exists(cache));
}

// A full disk in the middle of a copy must not leave a truncated clip that
// every later install would take for present.
TEST_F(GuidePackTest, FailedCopyLeavesNoPartialClip) {
    FileOps ops = default_file_ops();
    // The real writers are kept so that the fakes can leave actual bytes on disk before they
    // report failure. A fake that just returned false would leave nothing to clean up, and the
    // test would prove nothing.
    const auto real_write = ops.write_synced;
    ops.write_synced = [&](const QString &p, const QByteArray &data, int perms, QString *error) {
        real_write(p, data.left(data.size() / 2), perms, nullptr);
        if (error) *error = "No space left on device";
        return false;
    };
    // Copies stream through the chunked writer: the disk fills after the first byte.
    const auto real_stream = ops.write_synced_from;
    ops.write_synced_from = [&](const QString &p, const ChunkSource &read, int perms, QString *error) {
        bool first = true;
        // Hands over one byte and then 0, which means end of data. The real writer therefore
        // finishes a one-byte file, and the wrapper then reports the disk as full.
        const ChunkSource one_byte = [&](char *buffer, qint64 capacity) -> qint64 {
            if (!first) return 0;
            first = false;
            return read(buffer, std::min<qint64>(capacity, 1)) > 0 ? 1 : 0;
        };
        real_stream(p, one_byte, perms, nullptr);
        if (error) *error = "No space left on device";
        return false;
    };
    {
        // The faked disk lasts until the end of this block, so the second install below writes
        // normally.
        ScopedFileOps scoped(ops);
        EXPECT_EQ(guide_pack::install_standard_cues(cache, pack), 0);
    }
    EXPECT_TRUE(files_in(cache).isEmpty()) << files_in(cache).join(", ").toStdString();
    // All three are copied now. A fragment left by the first run would have been taken for present
    // and skipped, giving a lower count.
    EXPECT_EQ(guide_pack::install_standard_cues(cache, pack), 3);
    EXPECT_EQ(read_all(QDir(cache).filePath("guide_Verse.mp3")), "pack clip Verse");
}

TEST(ShippedGuideAssets, EveryStandardCueAndCuratedVoiceHasAClip) {
    const auto pack = guide_pack::available_cues();
    // Equal sizes, together with a non-empty file for each standard text below, mean one clip per
    // text and no extras. A text without a clip gives an empty path, whose size is 0, and fails.
    EXPECT_EQ(pack.size(), STANDARD_GUIDE_TEXTS.size());
    for (const QString &text : STANDARD_GUIDE_TEXTS) EXPECT_GT(QFileInfo(pack.value(text)).size(), 0) << text.toStdString();
    for (const auto &voice : guide_voices::CURATED_VOICES)
        EXPECT_TRUE(guide_voices::bundled_preview_path(voice.voice_id)) << voice.key;
    // They are real audio: short mono cues.
    const auto cue = decode_audio_file(pack.value("Pre-Chorus"));
    ASSERT_TRUE(cue.ok()) << cue.error().toStdString();
    EXPECT_EQ(cue->channels(), 1);
    EXPECT_GT(cue->length_ms(), 200);
    EXPECT_LT(cue->length_ms(), 2000);
    const auto preview = decode_audio_file(*guide_voices::bundled_preview_path(guide_voices::DEFAULT_VOICE_ID));
    ASSERT_TRUE(preview.ok()) << preview.error().toStdString();
    EXPECT_GT(preview->length_ms(), 2000);
}

class CuratedVoicesTest : public TempEnvTest {};

TEST_F(CuratedVoicesTest, VoicesByIdAndPreviewClips) {
    EXPECT_EQ(guide_voices::CURATED_VOICES.size(), 6u);
    EXPECT_STREQ(guide_voices::DEFAULT_VOICE_ID, "mzWoGx79JDEAWoqYKiI1");
    EXPECT_EQ(guide_voices::key_for_voice_id("P4DhdyNCB4Nl6MA0sL45"), "andy");
    EXPECT_EQ(guide_voices::key_for_voice_id("dfeOmy6Uay63tNhyO99j"), "kristen");
    // An unknown id gives no key at all instead of falling back to the default voice.
    EXPECT_EQ(guide_voices::key_for_voice_id("someone-else"), std::nullopt);
    EXPECT_TRUE(guide_voices::is_curated(guide_voices::DEFAULT_VOICE_ID));
    EXPECT_FALSE(guide_voices::is_curated(""));
    EXPECT_EQ(guide_voices::preview_filename("abc"), "abc.mp3");

    const QString dir = path("previews");
    write_file("previews/full.mp3", "clip");
    // An empty file is treated as missing, so a preview without content is not offered.
    write_file("previews/empty.mp3", "");
    // This is the name an empty id would lead to. With the file present, the empty id below has to
    // be refused for itself, not because the file is absent.
    write_file("previews/.mp3", "clip");
    EXPECT_EQ(guide_voices::bundled_preview_path("full", dir), QDir(dir).filePath("full.mp3"));
    EXPECT_EQ(guide_voices::bundled_preview_path("empty", dir), std::nullopt);
    EXPECT_EQ(guide_voices::bundled_preview_path("", dir), std::nullopt);
    EXPECT_EQ(guide_voices::bundled_preview_path("absent", dir), std::nullopt);
}
