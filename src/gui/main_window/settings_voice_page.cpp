// The Guide Voice page of the Settings window: where guide cues come from,
// the curated voice list kept in step with the Voice ID field, and the voice
// preview (shipped clip, else the preview cache, else generated once into it).
#include "gui/main_window/settings_dialog.h"

#include "core/guidevoice/guide_resolution.h"
#include "core/guidevoice/guide_voice.h"
#include "core/guidevoice/guide_voices.h"
#include "core/guidevoice/tts_engine.h"
#include "core/net/credits.h"
#include "gui/guidevoice/guide_recorder_dialog.h"
#include "gui/main_window/settings_page_kit.h"
#include "gui/theme/icons.h"
#include "gui/theme/theme.h"
#include "gui/widgets/notify.h"
#include "gui/workers/tts_worker.h"

#include <QAudioOutput>
#include <QComboBox>
#include <QDir>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMediaPlayer>
#include <QPushButton>
#include <QRadioButton>
#include <QSignalBlocker>
#include <QStandardPaths>
#include <QUrl>
#include <QVBoxLayout>

namespace qv {

using namespace settings_kit;

namespace {

constexpr int INDENT = 24;
// Added as the last entry of the voice list and without data. _sync_voice_combo relies on the
// position, _on_voice_combo_changed on the missing data.
const char *const CUSTOM_VOICE_TEXT = "Custom voice id…";

// Letters, digits, "_" and "-" stay; anything else (a path separator, a dot)
// becomes "_".
QString cache_name_part(const QString &text) {
    // Each character is replaced on its own, so the length stays the same: "../a.b" becomes
    // "___a_b".
    QString out = text;
    for (QChar &c : out)
        if (!c.isLetterOrNumber() && c != QLatin1Char('_') && c != QLatin1Char('-')) c = QLatin1Char('_');
    return out;
}

// An empty file counts as missing, so a zero-byte leftover in the cache is generated again instead
// of being handed to the player. The same test checks the worker's result.
bool present(const QString &path) {
    const QFileInfo info(path);
    return info.isFile() && info.size() > 0;
}

// A folder set through the connection seams wins; otherwise the clips go to "voice_previews" in
// the platform's cache location. The folder may not exist yet, so _preview_guide_voice creates it
// before use.
QString preview_cache_dir() {
    const QString seam = SettingsDialog::connection_seams().preview_cache_dir;
    if (!seam.isEmpty()) return seam;
    return QDir(QStandardPaths::writableLocation(QStandardPaths::CacheLocation))
        .filePath(QStringLiteral("voice_previews"));
}

} // namespace

// Voice "ab-1" gives "ab-1.mp3" with the preview model and "ab-1__m_2.mp3" with a model "m.2". The
// extension is added after the cleaning, which would turn its dot into "_". Changing this naming
// orphans the clips already cached.
QString SettingsDialog::preview_cache_file(const QString &dir, const QString &voice_id, const QString &model_id) {
    QString name = cache_name_part(voice_id);
    if (model_id != QLatin1String(guide_voices::PREVIEW_MODEL_ID)) name += QStringLiteral("__") + cache_name_part(model_id);
    return QDir(dir).filePath(name + QStringLiteral(".mp3"));
}

// Builds the controls, fills them from the settings and only then connects them. The signals form
// a loop between the voice list and the Voice ID field, so the field is filled first and the list
// is set from it.
QWidget *SettingsDialog::_create_tts_tab(QWidget *parent) {
    auto *page = new QWidget(parent);
    QVBoxLayout *layout = page_layout(page);
    // Read before the source choice below, which depends on it, and kept for the life of the page:
    // a sign-in made while the window is open does not change this value here.
    elevenlabs_usable_ = elevenlabs_available();

    layout->addWidget(_create_label(QStringLiteral("Guide Voice Source")));
    own_voice_choice = new QRadioButton(QStringLiteral("Record my own voice (free)"), page);
    layout->addWidget(own_voice_choice);
    auto *own = new QWidget(page);
    QVBoxLayout *own_layout = bare_column(own, INDENT);
    auto *record_row = new QHBoxLayout;
    record_row->setSpacing(Spacing::MEDIUM);
    record_cues_button = _create_secondary_button(QStringLiteral("Record Guide Cues…"));
    record_cues_button->setToolTip(QStringLiteral(
        "Record the standard cue set (count-ins, section names) in your own voice - takes a couple of minutes."));
    connect(record_cues_button, &QPushButton::clicked, this, &SettingsDialog::_open_cue_recorder);
    recorded_cues_label = new QLabel(own);
    recorded_cues_label->setStyleSheet(label_style(css(Colors::TEXT_TERTIARY), Fonts::SIZE_SMALL));
    record_row->addWidget(record_cues_button);
    record_row->addWidget(recorded_cues_label, 1);
    own_layout->addLayout(record_row);
    layout->addWidget(own);

    elevenlabs_choice = new QRadioButton(QStringLiteral("ElevenLabs AI voice (credits or API key)"), page);
    layout->addWidget(elevenlabs_choice);
    // A stored ElevenLabs mode is shown only when the service can be used. Otherwise the page
    // falls back to the user's own voice, so a disabled choice is never the ticked one at the
    // start.
    const bool eleven = elevenlabs_usable_ && guide_voice::guide_voice_mode() == QLatin1String(guide_voice::MODE_ELEVENLABS);
    (eleven ? elevenlabs_choice : own_voice_choice)->setChecked(true);
    // Only this branch creates elevenlabs_unavailable_label. It stays null when the service is
    // usable, so other code has to test it first.
    if (!elevenlabs_usable_) {
        elevenlabs_choice->setEnabled(false);
        elevenlabs_choice->setToolTip(QStringLiteral("Sign in on the Account tab (credits), or add an ElevenLabs API "
                                                     "key in Settings → AI, to use AI voices."));
        auto *note = new QWidget(page);
        elevenlabs_unavailable_label = small_text(
            QStringLiteral("ElevenLabs AI voice is unavailable - sign in on the Account tab, or add an ElevenLabs "
                           "API key in Settings → AI. Using your own recorded voice in the meantime."),
            Colors::WARNING);
        bare_column(note, INDENT)->addWidget(elevenlabs_unavailable_label);
        layout->addWidget(note);
    }

    section_gap(layout);
    voice_caption = _create_label(QStringLiteral("Voice"));
    layout->addWidget(voice_caption);
    auto *voice_row = new QHBoxLayout;
    voice_row->setSpacing(Spacing::MEDIUM);
    voice_combo = new QComboBox(page);
    // The voice id travels as the entry's data, and the visible text is for reading only.
    // _sync_voice_combo matches on the data.
    for (const guide_voices::CuratedVoice &v : guide_voices::CURATED_VOICES)
        voice_combo->addItem(QStringLiteral("%1 - %2").arg(QString::fromUtf8(v.display_name),
                                                           QString::fromUtf8(v.description)),
                             QString::fromLatin1(v.voice_id));
    voice_combo->addItem(QString::fromUtf8(CUSTOM_VOICE_TEXT));
    voice_combo->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    preview_button = _create_secondary_button(QStringLiteral("Preview"));
    preview_button->setIcon(icons::icon(QStringLiteral("play"), css(Colors::TEXT_PRIMARY), 14));
    preview_button->setToolTip(QStringLiteral("Hear this voice say a sample cue"));
    connect(preview_button, &QPushButton::clicked, this, &SettingsDialog::_preview_guide_voice);
    voice_row->addWidget(voice_combo, 1);
    voice_row->addWidget(preview_button);
    layout->addLayout(voice_row);

    tts_advanced_container = new QWidget(page);
    QVBoxLayout *advanced = bare_column(tts_advanced_container);
    advanced->addWidget(small_text(QStringLiteral("The ElevenLabs API key (for bring-your-own-key voice and "
                                                  "transcription) is set in Settings → AI.")));
    advanced->addWidget(_create_label(QStringLiteral("Model ID")));
    model_id_edit = new QLineEdit(tts_advanced_container);
    model_id_edit->setPlaceholderText(QString::fromLatin1(TTS_DEFAULT_MODEL_ID));
    // The default applies only when nothing was ever stored. An empty stored value shows as an
    // empty field with the placeholder.
    model_id_edit->setText(settings.value(QLatin1String(guide_voice::ELEVENLABS_MODEL_SETTING),
                                          QString::fromLatin1(TTS_DEFAULT_MODEL_ID))
                               .toString());
    advanced->addWidget(model_id_edit);
    advanced->addWidget(_create_label(QStringLiteral("Voice ID (any ElevenLabs voice)")));
    voice_id_edit = new QLineEdit(tts_advanced_container);
    voice_id_edit->setPlaceholderText(QStringLiteral("Voice ID from ElevenLabs"));
    voice_id_edit->setText(settings.value(QLatin1String(guide_voice::ELEVENLABS_VOICE_SETTING),
                                          QString::fromLatin1(guide_voices::DEFAULT_VOICE_ID))
                               .toString());
    advanced->addWidget(voice_id_edit);
    layout->addWidget(tts_advanced_container);
    layout->addStretch(1);

    // Called once by hand because the field was filled before its signal was connected. The
    // connections follow, so this first match has no effect on the field.
    _sync_voice_combo();
    connect(voice_id_edit, &QLineEdit::textChanged, this, &SettingsDialog::_sync_voice_combo);
    connect(voice_combo, &QComboBox::currentIndexChanged, this, &SettingsDialog::_on_voice_combo_changed);
    // Both buttons share a parent, so ticking one unticks the other and the slot runs for each.
    // That is harmless, as it just reads the current state.
    connect(own_voice_choice, &QRadioButton::toggled, this, &SettingsDialog::_update_voice_picker_enabled);
    connect(elevenlabs_choice, &QRadioButton::toggled, this, &SettingsDialog::_update_voice_picker_enabled);
    _update_voice_picker_enabled();
    _refresh_recorded_cues_label();
    return page;
}

// Counts what is on disk now, so it has to be called after each recording session. With no
// standard cue and two custom ones the line still gives the count, starting "0 of" and ending ",
// plus 2 custom".
void SettingsDialog::_refresh_recorded_cues_label() {
    const QString store = guide_voice::self_record_dir();
    const int done = static_cast<int>(guide_voice::recorded_cue_texts(store).size());
    const int total = static_cast<int>(STANDARD_GUIDE_TEXTS.size());
    const int custom = static_cast<int>(guide_voice::custom_cue_slugs(store).size());
    if (done == 0 && custom == 0) {
        recorded_cues_label->setText(QStringLiteral("No cues recorded yet"));
        return;
    }
    QString text = QStringLiteral("%1 of %2 standard cues recorded in your voice").arg(done).arg(total);
    if (custom > 0) text += QStringLiteral(", plus %1 custom").arg(custom);
    recorded_cues_label->setText(text);
}

void SettingsDialog::_open_cue_recorder() {
    GuideRecorderDialog recorder(this, guide_voice::self_record_dir(), {}, std::nullopt, std::nullopt,
                                 connection_seams().recorder);
    run_dialog(recorder);
    // Saving at least one cue selects the user's own voice, which through the toggled signal also
    // disables the ElevenLabs controls. Closing the recorder without saving leaves the choice
    // alone.
    if (recorder.saved_any()) own_voice_choice->setChecked(true);
    _refresh_recorded_cues_label();
}

// Follows the ElevenLabs button alone. Disabling the container disables the model and voice fields
// inside it too, so they need no entry of their own; the casts give the list one common type.
void SettingsDialog::_update_voice_picker_enabled() {
    const bool on = elevenlabs_choice->isChecked();
    for (QWidget *w : {static_cast<QWidget *>(voice_caption), static_cast<QWidget *>(voice_combo),
                       static_cast<QWidget *>(preview_button), tts_advanced_container})
        w->setEnabled(on);
}

void SettingsDialog::_sync_voice_combo() {
    const QString id = voice_id_edit->text().trimmed();
    // Starts at the last entry, "Custom voice id…", and moves only when a listed voice has exactly
    // this id. A half-typed or empty id therefore shows as custom.
    int at = voice_combo->count() - 1;
    for (int i = 0; i < voice_combo->count() - 1; ++i)
        if (voice_combo->itemData(i).toString() == id) at = i;
    // Without the block, moving the list would call _on_voice_combo_changed, which writes to the
    // field this call came from, in the middle of the user's typing.
    const QSignalBlocker block(voice_combo);
    voice_combo->setCurrentIndex(at);
}

void SettingsDialog::_on_voice_combo_changed(int index) {
    const QString id = voice_combo->itemData(index).toString();
    // Setting the text calls _sync_voice_combo, which finds the same entry and changes nothing, so
    // the loop ends there.
    if (!id.isEmpty()) voice_id_edit->setText(id);  // "Custom voice id…" keeps the field
}

// Tries the sources from cheapest to dearest: a shipped clip, a cached one, then a generated one,
// which alone needs a key. It uses the fields as they stand, saved or not.
void SettingsDialog::_preview_guide_voice() {
    QString voice = voice_id_edit->text().trimmed();
    if (voice.isEmpty()) voice = QString::fromLatin1(guide_voices::DEFAULT_VOICE_ID);
    QString model = model_id_edit->text().trimmed();
    if (model.isEmpty()) model = QString::fromLatin1(guide_voices::PREVIEW_MODEL_ID);

    // Shipped clips are looked up for the preview model only. With any other model the user wants
    // to hear that model, so the search starts at the cache.
    if (model == QLatin1String(guide_voices::PREVIEW_MODEL_ID)) {
        const QString shipped_dir = connection_seams().bundled_preview_dir;
        const auto shipped = shipped_dir.isEmpty() ? guide_voices::bundled_preview_path(voice)
                                                   : guide_voices::bundled_preview_path(voice, shipped_dir);
        if (shipped) {
            _play_preview(*shipped);
            return;
        }
    }
    const QString dir = preview_cache_dir();
    (void)QDir().mkpath(dir);  // a failure shows when the worker writes
    // The worker writes to this same path, so the next press finds the clip here. The name covers
    // voice and model only: after a change to PREVIEW_TEXT or PREVIEW_SPEED, clips already cached
    // would still play as they were.
    const QString cached = preview_cache_file(dir, voice, model);
    if (present(cached)) {
        _play_preview(cached);
        return;
    }
    const QString key = elevenlabs_worker_key();
    if (key.isEmpty()) {
        toast_warning(QStringLiteral("Can't preview this voice"),
                      QStringLiteral("Custom voice ids are generated on demand - sign in on the Account tab, or "
                                     "add an ElevenLabs key in Advanced. The listed voices preview for free."));
        return;
    }
    // _on_preview_generated undoes both changes, for success and failure alike. A new early return
    // placed after this point would leave the button stuck on "Generating…".
    preview_button->setEnabled(false);
    preview_button->setText(QStringLiteral("Generating…"));
    auto *worker = new TTSWorker(key, QString::fromUtf8(guide_voices::PREVIEW_TEXT), cached, model, voice,
                                 guide_voices::PREVIEW_SPEED, this);
    // Runs the same job against another service root when the seams set one. The root is copied
    // into the callback, since this local is gone by the time the worker runs it.
    if (const QString root = connection_seams().elevenlabs_api_root; !root.isEmpty()) {
        worker->set_speech([root](const TTSJob &job, const QString &write_to) -> Status {
            TTSEngine engine(job.api_key, root);
            const Status s = engine.generate_guide_cue(job.text, write_to, job.model_id, job.voice_id,
                                                       TTS_TARGET_SAMPLE_RATE, job.speed);
            // Passes on the engine's own last error text in place of the returned status.
            if (!s) return fail(engine.last_error());
            return {};
        });
    }
    // The worker's own finished signal carries the path and result, and is a different signal from
    // QThread::finished below. Deletion hangs on the latter because a QThread must not be
    // destroyed while it still runs.
    connect(worker, &TTSWorker::finished, this, &SettingsDialog::_on_preview_generated);
    connect(worker, &QThread::finished, worker, &QObject::deleteLater);
    // Clears the member so it never points at a deleted worker. The comparison protects a newer
    // worker that has taken its place in the meantime.
    connect(worker, &QObject::destroyed, this, [this, worker] {
        if (preview_worker == worker) preview_worker = nullptr;
    });
    preview_worker = worker;
    worker->start();
}

void SettingsDialog::_on_preview_generated(const QString &path, qint64, bool ok) {
    preview_button->setEnabled(true);
    preview_button->setText(QStringLiteral("Preview"));
    preview_button->setIcon(icons::icon(QStringLiteral("play"), css(Colors::TEXT_PRIMARY), 14));
    // The report of success is not enough: the file must also exist and hold something before the
    // player gets it.
    if (ok && present(path)) {
        _play_preview(path);
        return;
    }
    toast_error(QStringLiteral("Preview unavailable"),
                QStringLiteral("Couldn't generate the preview - check your credits (or the ElevenLabs billing status "
                               "if you're on your own key)."));
}

void SettingsDialog::_play_preview(const QString &path) {
    // A fresh pair per preview; the previous one stops as it goes.
    delete preview_player;
    // The player was deleted first because it is the one using this output. Both pointers are null
    // on the first preview, where delete does nothing.
    delete preview_output;
    preview_output = new QAudioOutput(this);
    preview_player = new QMediaPlayer(this);
    const auto failed = [] {
        toast_error(QStringLiteral("Playback failed"), QStringLiteral("Couldn't play the preview on this system."));
    };
    if (!preview_player->isAvailable()) {
        failed();
        return;
    }
    // Connected before setSource, so an error raised while the file is being opened also reaches
    // the user.
    connect(preview_player, &QMediaPlayer::errorOccurred, this,
            [failed](QMediaPlayer::Error error, const QString &) {
                if (error != QMediaPlayer::NoError) failed();
            });
    preview_player->setAudioOutput(preview_output);
    preview_player->setSource(QUrl::fromLocalFile(path));
    preview_player->play();
}

} // namespace qv
