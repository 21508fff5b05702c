// The Settings window's Guide Voice page: the source choice and what Save
// keeps of it, the voice list in step with the Voice ID field, and the
// preview (shipped clip, preview cache, generated once through the fake
// account service) with the file played by the page's media player.
#include "core/audio/audio_codec.h"
#include "core/guidevoice/guide_voice.h"
#include "core/guidevoice/guide_voices.h"
#include "gui/workers/tts_worker.h"
#include "fakes/fake_audio_input.h"
#include "gui/guidevoice/guide_recorder_dialog.h"
#include "settings_fixture.h"
#include "support/wav_synth.h"

#include <QDir>
#include <QFileInfo>
#include <QMediaPlayer>
#include <QPushButton>
#include <QRadioButton>
#include <QTemporaryDir>

namespace qv {
namespace {

using test::HttpResponse;
using test::WAIT_MS;
// Index 2 also serves as the row the tests pick or expect in voice_combo, so the list has to show
// the curated voices in the order of this table.
const QString CURATED = QString::fromLatin1(guide_voices::CURATED_VOICES[2].voice_id);

// A real MP3, encoded on the first call and kept in a static for later tests in the same process.
// The bytes are read before the temporary folder is removed on return. An empty result does not
// count as made, so the next call encodes again.
QByteArray service_mp3() {
    static QByteArray made;
    if (!made.isEmpty()) return made;
    QTemporaryDir dir;
    const test::SynthAudio tone = test::make_tone(440, 400, 44100);
    const AudioSegment seg = AudioSegment::from_float_interleaved(tone.samples, 44100, 1, 2);
    const QString file = dir.filePath("answer.mp3");
    EXPECT_TRUE(encode_audio_file(seg, file, {AudioFileFormat::Mp3, "64k"}).ok());
    return made = test::read_all(file);
}

// Previews can come from three places here: the shipped folder, the cache folder and the fake
// service. The tests tell them apart by the file the player was given, by preview_worker and by
// the number of speech requests.
class VoicePageTest : public test::SettingsTest {
protected:
    // The base set-up comes first, because it starts the fake account service. The seams are set
    // before a test opens its window, and the base TearDown clears them again.
    void SetUp() override {
        SettingsTest::SetUp();
        // Only this voice gets a shipped clip. Plain text will do as its content, since the tests
        // compare the player's source path and not the sound.
        write_file("shipped/" + CURATED + ".mp3", "shipped clip");
        SettingsDialog::ConnectionSeams seams;
        seams.bundled_preview_dir = path("shipped");
        seams.preview_cache_dir = path("cache/voice_previews");
        SettingsDialog::set_connection_seams(seams);
        account.set_tts_audio(service_mp3());
        account.set_balance(1000);
    }
    // The file last handed to the player, or an empty string while there is no player or source.
    // It stays set after a clip ends, so an unchanged path shows that a later click played nothing
    // new.
    static QString played(const SettingsDialog &d) {
        return d.preview_player ? d.preview_player->source().toLocalFile() : QString();
    }
    // Shows the Voice ID and Model ID fields (own-keys mode) and types into them.
    void set_ids(SettingsDialog &d, const QString &voice, const QString &model) {
        show_section(d, "AI");
        // The click toggles the box, so it is left alone when already ticked; a second call in one
        // test would otherwise hide the fields again.
        if (!d.advanced_box->isChecked()) click_box(d.advanced_box);
        show_section(d, "Guide Voice");
        type_into(d.voice_id_edit, voice);
        // An empty model clears the field, and the page then uses the default model,
        // eleven_turbo_v2.
        type_into(d.model_id_edit, model);
    }
    void preview_and_wait(SettingsDialog &d) {
        click(d.preview_button);
        // The button is disabled while a preview is generated, so its being enabled again marks
        // the end. A failed generation ends the wait too, so callers check the played file
        // themselves.
        ASSERT_TRUE(QTest::qWaitFor([&] { return d.preview_button->isEnabled(); }, WAIT_MS));
        EXPECT_EQ(d.preview_button->text(), "Preview");
    }
};

// Opened signed in with ElevenLabs chosen, then signed out on the Account
// page: the Guide Voice page keeps its controls, and previews now run with no
// credential at all.
TEST_F(VoicePageTest, SignedOutTheShippedClipPlaysAndAnUnknownVoiceCannotBePreviewed) {
    // Signing in has to come before open(), so that ElevenLabs is available when the window is
    // built and the stored mode can be shown as chosen.
    sign_in_before();
    QSettings().setValue("guide_voice_mode", "elevenlabs");
    auto d = open();
    show_section(*d, "Guide Voice");  // seen while signed in
    show_section(*d, "Account");
    click(d->sign_out_button);
    ASSERT_FALSE(account_client()->is_signed_in());
    show_section(*d, "Guide Voice");
    ASSERT_TRUE(d->elevenlabs_choice->isChecked());

    // The list's curated voice with the default model: the shipped clip.
    pick(d->voice_combo, d->voice_combo->itemText(2));
    EXPECT_EQ(d->voice_id_edit->text(), CURATED);
    click(d->preview_button);
    EXPECT_EQ(played(*d), path("shipped/" + CURATED + ".mp3"));
    // A shipped clip is played within the click itself, without a worker, which is why no wait is
    // needed before these checks.
    EXPECT_EQ(d->preview_worker, nullptr);

    // A voice without a shipped clip or a cache file, and no credential.
    set_ids(*d, "customVoice1", "");
    click(d->preview_button);
    EXPECT_EQ(toasts(), QStringList{"Can't preview this voice | Custom voice ids are generated on demand - sign in on "
                                    "the Account tab, or add an ElevenLabs key in Advanced. The listed voices "
                                    "preview for free."});
    EXPECT_EQ(d->preview_worker, nullptr) << "nothing started";
    EXPECT_TRUE(d->preview_button->isEnabled());
    EXPECT_EQ(played(*d), path("shipped/" + CURATED + ".mp3")) << "nothing new played";
    EXPECT_TRUE(account.tts_requests().empty());
}

// Another model is generated once into the cache (on credits) and played
// from there afterwards; a typed id never leaves the cache folder.
TEST_F(VoicePageTest, AnotherModelIsGeneratedOnceThenPlayedFromTheCache) {
    sign_in_before();
    QSettings().setValue("guide_voice_mode", "elevenlabs");
    auto d = open();
    const QString cache = path("cache/voice_previews");

    // The voice has a shipped clip, but that clip stands for the default model only; naming
    // another model forces a generation.
    set_ids(*d, CURATED, "eleven_multilingual_v2");
    preview_and_wait(*d);
    const QString generated = cache + "/" + CURATED + "__eleven_multilingual_v2.mp3";
    EXPECT_EQ(played(*d), generated);
    EXPECT_GT(QFileInfo(generated).size(), 0);
    ASSERT_EQ(account.tts_requests().size(), 1u);
    EXPECT_TRUE(account.tts_requests()[0].path.endsWith("/" + CURATED)) << account.tts_requests()[0].path.toStdString();

    // No wait here: the cached file must be playing when the click returns, with the request count
    // still at one.
    click(d->preview_button);
    EXPECT_EQ(played(*d), generated) << "played from the cache";
    EXPECT_EQ(d->preview_worker, nullptr);
    EXPECT_EQ(account.tts_requests().size(), 1u) << "one speech request in all";

    // "../x" with the default model: generated as "___x.mp3" in the cache.
    set_ids(*d, "../x", "");
    preview_and_wait(*d);
    EXPECT_EQ(played(*d), cache + "/___x.mp3");
    // Joined to the cache folder unchanged, "../x" would have ended up as this file, one level
    // above voice_previews. The next check covers stray files of any other name there.
    EXPECT_FALSE(QFileInfo::exists(path("cache/x.mp3")));
    EXPECT_EQ(QDir(path("cache")).entryList(QDir::Files), QStringList());
    EXPECT_TRUE(toasts().isEmpty()) << toasts().join("\n").toStdString();
}

// The queued 500 answers the one speech request. The button has to show its busy state straight
// after the click and recover after the failure, so that the user can try again.
TEST_F(VoicePageTest, AFailedGenerationSaysSoAndLeavesNoFile) {
    sign_in_before();
    QSettings().setValue("guide_voice_mode", "elevenlabs");
    account.queue_tts_response(HttpResponse::text(500, "speech service down"));
    auto d = open();
    set_ids(*d, CURATED, "eleven_multilingual_v2");
    click(d->preview_button);
    EXPECT_EQ(d->preview_button->text(), "Generating…");
    EXPECT_FALSE(d->preview_button->isEnabled());
    ASSERT_TRUE(QTest::qWaitFor([&] { return d->preview_button->isEnabled(); }, WAIT_MS));
    EXPECT_EQ(d->preview_button->text(), "Preview");
    EXPECT_EQ(toasts(), QStringList{"Preview unavailable | Couldn't generate the preview - check your credits (or the "
                                    "ElevenLabs billing status if you're on your own key)."});
    EXPECT_EQ(played(*d), QString());
    // A partial file left here could be taken for a finished preview on the next click. The list
    // is also empty if the folder was never created.
    EXPECT_EQ(QDir(path("cache/voice_previews")).entryList(QDir::Files), QStringList());
}

// Letters, digits, "-" and "_" stay, including "ä"; the other characters in these cases each
// become "_". A model other than the default is added after "__". So "a/b\c" gives "a_b_c",
// "../../m" gives six underscores and "m", and with the separator there are eight underscores
// between "c" and "m".
TEST_F(VoicePageTest, TheCacheFileNameNeverLeavesTheFolder) {
    const QString dir = path("previews");
    const struct {
        QString voice, model, name;
    } cases[] = {
        {"abc123", "eleven_turbo_v2", "abc123.mp3"},
        {"abc123", "eleven_multilingual_v2", "abc123__eleven_multilingual_v2.mp3"},
        {"../x", "eleven_turbo_v2", "___x.mp3"},
        {"a/b\\c", "../../m", "a_b_c________m.mp3"},
        {"v", "..", "v____.mp3"},
        {"Stimme-ä_1", "m o", "Stimme-ä_1__m_o.mp3"},
    };
    for (const auto &c : cases) {
        const QString file = SettingsDialog::preview_cache_file(dir, c.voice, c.model);
        EXPECT_EQ(file, dir + "/" + c.name) << c.voice.toStdString() << " " << c.model.toStdString();
        // A separator surviving in the name would change the parent folder, so this catches an
        // escape even if the expected name above were wrong.
        EXPECT_EQ(QFileInfo(file).absolutePath(), dir);
    }
}

TEST_F(VoicePageTest, TheVoiceListFollowsTheVoiceIdField) {
    // An own key with advanced mode makes ElevenLabs available without signing in, and shows the
    // ID fields the test types into.
    secrets->put("elevenlabs_key", "own-key");
    QSettings().setValue("advanced_mode", true);
    QSettings().setValue("guide_voice_mode", "elevenlabs");
    auto d = open();
    show_section(*d, "Guide Voice");
    // Six voices in rows 0 to 5, then the custom entry in row 6.
    ASSERT_EQ(d->voice_combo->count(), 7);
    EXPECT_EQ(d->voice_combo->itemText(0), "Jamie - Upbeat British ad voice - confident, punchy");
    EXPECT_EQ(d->voice_combo->itemText(6), "Custom voice id…");
    EXPECT_EQ(d->voice_combo->currentIndex(), 0) << "the default voice";

    // List and field update each other, so typing must move the list without the list writing
    // back; otherwise the blanks would vanish under the user's cursor.
    type_into(d->voice_id_edit, "  " + CURATED + " ");
    EXPECT_EQ(d->voice_combo->currentIndex(), 2) << "blanks around a curated id still match";
    EXPECT_EQ(d->voice_id_edit->text(), "  " + CURATED + " ") << "the list does not rewrite the field";

    type_into(d->voice_id_edit, "myOwnVoice");
    EXPECT_EQ(d->voice_combo->currentText(), "Custom voice id…");
    // The arrow keys go up from row 6 through row 5, which writes its own id on the way; the field
    // must end with the id of row 4.
    pick(d->voice_combo, d->voice_combo->itemText(4));
    EXPECT_EQ(d->voice_id_edit->text(), QString::fromLatin1(guide_voices::CURATED_VOICES[4].voice_id));
    // Chosen with the mouse: arrow keys would pass over the voice before it.
    d->voice_combo->setCurrentIndex(d->voice_combo->count() - 1);
    ASSERT_EQ(d->voice_combo->currentText(), "Custom voice id…");
    EXPECT_EQ(d->voice_id_edit->text(), QString::fromLatin1(guide_voices::CURATED_VOICES[4].voice_id))
        << "picking Custom keeps the field";

    // The picker follows the source choice.
    click(d->own_voice_choice);
    EXPECT_FALSE(d->voice_combo->isEnabled());
    EXPECT_FALSE(d->preview_button->isEnabled());
    EXPECT_FALSE(d->tts_advanced_container->isEnabled());
    click(d->elevenlabs_choice);
    EXPECT_TRUE(d->voice_combo->isEnabled());

    click(d->save_button);
    QSettings s;
    EXPECT_EQ(s.value("guide_voice_mode").toString(), "elevenlabs");
    EXPECT_EQ(s.value("elevenlabs_voice").toString(), QString::fromLatin1(guide_voices::CURATED_VOICES[4].voice_id));
    // The model was never typed, yet Save stores the default by name.
    EXPECT_EQ(s.value("elevenlabs_model").toString(), "eleven_turbo_v2");
}

TEST_F(VoicePageTest, WithElevenLabsUnavailableTheChoiceIsDisabledAndSaveKeepsTheMode) {
    // There is neither a sign-in nor a key. Both rounds show the own-voice choice ticked, but with
    // "elevenlabs" stored that is only a stand-by display: Save must not turn it into
    // "self_record", or the user's choice would be lost.
    for (const char *stored : {"elevenlabs", "self_record"}) {
        QSettings().setValue("guide_voice_mode", stored);
        auto d = open();
        show_section(*d, "Guide Voice");
        EXPECT_FALSE(d->elevenlabs_choice->isEnabled());
        EXPECT_EQ(d->elevenlabs_choice->toolTip(), "Sign in on the Account tab (credits), or add an ElevenLabs API key "
                                                   "in Settings → AI, to use AI voices.");
        EXPECT_TRUE(d->own_voice_choice->isChecked()) << stored;
        ASSERT_NE(d->elevenlabs_unavailable_label, nullptr);
        EXPECT_TRUE(shown(d->elevenlabs_unavailable_label));
        EXPECT_FALSE(d->voice_combo->isEnabled());
        EXPECT_FALSE(shown(d->tts_advanced_container)) << "credits mode";
        click(d->save_button);
        EXPECT_EQ(QSettings().value("guide_voice_mode").toString(), stored);
    }
}

TEST_F(VoicePageTest, RecordedCuesLabelAndTheRecorder) {
    QSettings().setValue("project_root", path("root"));
    // Starts from the seams already set, so that adding the recorder's fakes keeps the preview
    // folders from SetUp.
    SettingsDialog::ConnectionSeams seams = SettingsDialog::connection_seams();
    seams.recorder = {std::make_shared<test::FakeAudioInput>(), audio, timers};
    SettingsDialog::set_connection_seams(seams);
    const QString store = guide_voice::self_record_dir();
    auto d = open();
    show_section(*d, "Guide Voice");
    EXPECT_EQ(d->recorded_cues_label->text(), "No cues recorded yet");

    // The recorder saves two standard cues and one custom cue.
    dialog_handlers.push_back([&](QDialog &dialog) {
        EXPECT_NE(qobject_cast<GuideRecorderDialog *>(&dialog), nullptr);
        QDir().mkpath(store);
        // The path function decides how a cue is counted: two standard and one custom. One byte
        // per file is enough, as the label does not depend on playable audio.
        for (const QString &file : {guide_voice::cue_path("Verse", store), guide_voice::cue_path("Chorus", store),
                                    guide_voice::custom_cue_path("Big Ending", store)}) {
            QFile f(file);
            ASSERT_TRUE(f.open(QIODevice::WriteOnly));
            f.write("x");
        }
        // Closed by rejecting, and the label must still change: the page counts the files again
        // after the recorder closes, whatever its result.
        dialog.reject();
    });
    click(d->record_cues_button);
    EXPECT_EQ(d->recorded_cues_label->text(), "2 of 27 standard cues recorded in your voice, plus 1 custom");
}

} // namespace
} // namespace qv
