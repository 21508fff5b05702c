/*
 * Records spoken guide cues: the user picks a cue in the list, captures a take, trims and
 * processes it, and saves it to the voice store. A take travels from MicRecorder through on_take
 * into live_take_ and live_trim_, is copied into parked_ under its cue's key, and reaches disk
 * through process_cue and write_cue_file in on_save. live_cue_ is the cue being edited and
 * recording_for_ the one a running capture belongs to, so a new selection does not move a take to
 * another cue. Closing goes through done(), which lets close_guard ask about missing or unsaved
 * cues before tear_down releases the devices.
 */
#include "gui/guidevoice/guide_recorder_dialog.h"

#include "core/audio/audio_codec.h"
#include "core/engine/buffer_player.h"
#include "core/engine/portaudio_input.h"
#include "core/guidevoice/cue_dsp.h"
#include "core/guidevoice/guide_resolution.h"
#include "core/guidevoice/guide_voice.h"
#include "core/guidevoice/mic_recorder.h"
#include "core/util/atomic_file.h"
#include "gui/guidevoice/level_meter.h"
#include "gui/guidevoice/take_view.h"
#include "gui/theme/icons.h"
#include "gui/theme/theme.h"
#include "gui/widgets/notify.h"
#include "gui/widgets/window_frame.h"

#include <QAbstractButton>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QLoggingCategory>
#include <QMessageBox>
#include <QPushButton>
#include <QSettings>
#include <QSlider>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace qv {

namespace {
Q_LOGGING_CATEGORY(lcRecorder, "guide_recorder")

namespace gv = guide_voice;

constexpr const char *LOW_CUT_KEY = "cue_rec_low_cut";
constexpr const char *TONE_KEY = "cue_rec_tone";
// Holds the value of the Comp slider. The string has to stay as it is, or settings already stored
// are no longer found.
constexpr const char *PUNCH_KEY = "cue_rec_punch";
constexpr const char *DEVICE_KEY = "cue_rec_device_name";
constexpr const char *CHANNEL_KEY = "cue_rec_channel";

// Headers and notes share the list widget with the cues, so each row carries its type in ROLE_ROW,
// and cue_of reads that before it trusts the other roles.
constexpr int ROLE_TEXT = Qt::UserRole;
constexpr int ROLE_KIND = Qt::UserRole + 1;  // 0 standard, 1 custom
constexpr int ROLE_ROW = Qt::UserRole + 2;   // ROW_*
constexpr int ROW_CUE = 0;
constexpr int ROW_HEADER = 1;
constexpr int ROW_NOTE = 2;

// These reuse the numbers of the cue roles without a clash, because they are set on the device box
// and not on list rows.
constexpr int ROLE_DEVICE_INDEX = Qt::UserRole;
constexpr int ROLE_DEVICE_CHANNELS = Qt::UserRole + 1;

// A shorter capture is treated by on_take as if nothing had been recorded.
constexpr int64_t MIN_TAKE_SAMPLES = RECORD_SR / 20;       // 50 ms
// Applies to the processed cue in on_save, after trimming, so a long take with a tiny trim range
// is refused as well.
constexpr int64_t MIN_CUE_SAMPLES = RECORD_SR / 50;        // 20 ms
// The file has to be larger than this to count as written: 100 bytes fail, 101 pass.
constexpr qint64 MIN_SAVED_BYTES = 100;

QString quoted(const QString &text) { return QStringLiteral("\u201C%1\u201D").arg(text); }

QColor token(const char *colour) { return QColor(QLatin1String(colour)); }

QLabel *caption_label(const QString &text, QWidget *parent) {
    auto *l = new QLabel(text, parent);
    l->setStyleSheet(label_style(css(Colors::TEXT_TERTIARY), Fonts::SIZE_SMALL));
    return l;
}

// Writes the cue to a temp file beside `target` and moves it over the target
// only when it holds more than MIN_SAVED_BYTES, so a failed save never
// replaces a good cue. The temp file is gone afterwards either way.
bool write_cue_file(const QString &target, const std::function<Status(const QString &)> &write, QString *why) {
    const QString temp = temp_path_for(target);
    const Status written = write(temp);
    // QFileInfo reports 0 for a file that does not exist, so a writer that claims success but
    // leaves nothing behind fails the size test.
    const qint64 size = QFileInfo(temp).size();
    bool ok = false;
    if (!written) *why = written.error();
    else if (size <= MIN_SAVED_BYTES) *why = QStringLiteral("%1 bytes written").arg(size);
    else ok = file_ops().rename(temp, target, why);
    QFile::remove(temp);
    return ok;
}
} // namespace

// The fixed order decides only the position, while STANDARD_GUIDE_TEXTS decides what is listed. A
// name in the order that is not in that set is left out; a set entry missing from the order is
// appended alphabetically, so a newly added standard cue still gets a row.
QStringList ordered_standard_cues() {
    static const QStringList order = {"1",     "2",     "3",      "4",      "5",     "6",
                                      "7",     "8",     "Intro",  "Verse",  "Pre-Chorus",
                                      "Chorus", "Bridge", "Riff",  "Fill",   "Solo",  "Instrumental",
                                      "Outro", "In",    "Out",    "Stop",   "Vocals", "Guitar",
                                      "Bass",  "Drums", "Piano",  "Keys"};
    QStringList out;
    for (const QString &t : order)
        if (STANDARD_GUIDE_TEXTS.contains(t)) out << t;
    QStringList rest;
    for (const QString &t : STANDARD_GUIDE_TEXTS)
        if (!out.contains(t)) rest << t;
    rest.sort();
    return out + rest;
}

// Identifies a cue in parked_ and in row lookups by kind and slug, so spellings that share a slug
// share one entry. The prefix keeps a custom cue apart from a standard one with the same slug.
// close_guard reads the prefix back to recover the kind, so the two must change together.
QString GuideRecorderDialog::key_of(const Cue &cue) {
    return (cue.kind == Kind::Standard ? QStringLiteral("standard/") : QStringLiteral("custom/")) +
           gv::cue_slug(cue.text);
}

// Trimming comes first, so spaces around the text affect neither the kind nor the stored name.
GuideRecorderDialog::Cue GuideRecorderDialog::cue_for_text(const QString &text) {
    const QString t = text.trimmed();
    return {t, is_standard_guide(t) ? Kind::Standard : Kind::Custom};
}

GuideRecorderDialog::GuideRecorderDialog(QWidget *parent, const QString &store_dir,
                                         const QString &song_raw_guides_dir, std::optional<QString> focus,
                                         std::optional<QStringList> known_custom_texts, RecorderDevices devices)
    : QDialog(parent), store_dir_(store_dir), raw_guides_dir_(song_raw_guides_dir),
      requested_(focus ? focus->trimmed() : QString()), input_(std::move(devices.input)),
      timers_(std::move(devices.timers)) {
    // Callers may hand in their own devices; whatever is left null gets the PortAudio and Qt
    // versions. This has to precede build_layout, which lists the microphones through input_.
    if (!input_) input_ = std::make_shared<PortAudioInputBackend>();
    if (!timers_) timers_ = std::make_shared<QtTimerScheduler>();
    player_ = std::make_unique<BufferPlayer>(std::move(devices.output));
    if (known_custom_texts)
        for (const QString &t : *known_custom_texts)
            if (!t.trimmed().isEmpty()) known_custom_ << t.trimmed();

    setWindowTitle(QStringLiteral("Record Guide Cues"));
    setMinimumSize(780, 540);
    build_layout();
    // Restored before the signals are connected. Otherwise the first restored control would
    // trigger write_settings while the others still hold their defaults, and the stored values
    // would be overwritten.
    restore_settings();

    connect(record_button_, &QPushButton::clicked, this, &GuideRecorderDialog::on_record);
    connect(preview_button_, &QPushButton::clicked, this, &GuideRecorderDialog::on_preview);
    connect(save_button_, &QPushButton::clicked, this, &GuideRecorderDialog::on_save);
    connect(done_button_, &QPushButton::clicked, this, &QDialog::accept);
    connect(cue_list_, &QListWidget::itemSelectionChanged, this, &GuideRecorderDialog::on_selection_changed);
    connect(custom_edit_, &QLineEdit::returnPressed, this, &GuideRecorderDialog::on_add_custom);
    connect(add_button_, &QPushButton::clicked, this, &GuideRecorderDialog::on_add_custom);
    // The channel list is rebuilt first, because both write_settings and open_monitor read the
    // current channel. fill_channels blocks the channel box's signal, so the monitor is opened
    // once and not twice.
    connect(device_choice_, &QComboBox::currentIndexChanged, this, [this] {
        device_choice_->setToolTip(device_choice_->currentText());
        fill_channels();
        write_settings();
        open_monitor();
    });
    connect(channel_choice_, &QComboBox::currentIndexChanged, this, [this] {
        write_settings();
        open_monitor();
    });
    connect(tone_, &QSlider::valueChanged, this, &GuideRecorderDialog::on_processing_changed);
    connect(comp_, &QSlider::valueChanged, this, &GuideRecorderDialog::on_processing_changed);
    connect(low_cut_, &QCheckBox::toggled, this, &GuideRecorderDialog::on_processing_changed);
    connect(take_view_, &TakeView::trim_changed, this, &GuideRecorderDialog::on_trim_changed);

    poll_timer_ = timers_->repeating(POLL_MS, [this] { poll(); });

    // The rows must exist before one can be selected. A requested text without a usable slug could
    // not be named as a file, so the first unrecorded cue is chosen in that case, as when nothing
    // was requested.
    rebuild_list();
    if (!requested_.isEmpty() && !gv::cue_slug(requested_).isEmpty()) focus_text(requested_);
    else select_next_unrecorded(-1);

    refresh_badge();
    refresh_title();
    open_monitor();
    apply_dialog_chrome(this);
}

// Covers a dialog that is deleted without done(); after a normal close tear_down returns at once.
GuideRecorderDialog::~GuideRecorderDialog() { tear_down(); }

// ---- layout and settings ----------------------------------------------------

void GuideRecorderDialog::build_layout() {
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);
    auto *body = new QWidget(this);
    outer->addWidget(body, 1);
    auto *columns = new QHBoxLayout(body);
    columns->setContentsMargins(12, 12, 12, 12);
    columns->setSpacing(Spacing::LARGE);

    auto *left = new QVBoxLayout;
    left->setSpacing(Spacing::SMALL);
    left->addWidget(new QLabel(QStringLiteral("Cues"), body));
    cue_list_ = new QListWidget(body);
    cue_list_->setObjectName(QStringLiteral("cue_list"));
    cue_list_->setFixedWidth(190);
    cue_list_->setSelectionMode(QAbstractItemView::SingleSelection);
    left->addWidget(cue_list_, 1);
    auto *add_row = new QHBoxLayout;
    custom_edit_ = new QLineEdit(body);
    custom_edit_->setObjectName(QStringLiteral("custom_cue_edit"));
    custom_edit_->setPlaceholderText(QStringLiteral("Add a custom cue…"));
    custom_edit_->setToolTip(QStringLiteral("Record any phrase - a song title, \u201CBig Finish\u201D, whatever you "
                                            "shout at the band.\nCustom cues join your voice library and work in "
                                            "every song."));
    add_button_ = new QPushButton(body);
    add_button_->setObjectName(QStringLiteral("add_cue_button"));
    add_button_->setIcon(icons::icon(QStringLiteral("plus")));
    add_button_->setFixedWidth(32);
    add_button_->setToolTip(QStringLiteral("Add this cue to the list"));
    add_row->addWidget(custom_edit_, 1);
    add_row->addWidget(add_button_);
    left->addLayout(add_row);
    columns->addLayout(left);

    auto *right = new QVBoxLayout;
    right->setSpacing(Spacing::MEDIUM);
    auto *mic_row = new QHBoxLayout;
    mic_row->addWidget(new QLabel(QStringLiteral("Microphone"), body));
    device_choice_ = new QComboBox(body);
    device_choice_->setObjectName(QStringLiteral("device_choice"));
    device_choice_->setMinimumWidth(200);
    // Each entry keeps the backend's own device index, which need not equal its row in the box,
    // and the channel count that fill_channels needs.
    for (const InputDevice &d : input_devices(input_.get())) {
        device_choice_->addItem(d.name);
        device_choice_->setItemData(device_choice_->count() - 1, d.index, ROLE_DEVICE_INDEX);
        device_choice_->setItemData(device_choice_->count() - 1, d.channels, ROLE_DEVICE_CHANNELS);
    }
    device_choice_->setToolTip(device_choice_->currentText());
    channel_choice_ = new QComboBox(body);
    channel_choice_->setObjectName(QStringLiteral("channel_choice"));
    channel_choice_->setToolTip(QStringLiteral(
        "Which input of the device to record - e.g. the mic plugged into input 2 of your interface."));
    meter_ = new LevelMeter(body);
    meter_->setObjectName(QStringLiteral("level_meter"));
    mic_row->addWidget(device_choice_, 1);
    mic_row->addWidget(channel_choice_);
    mic_row->addWidget(meter_);
    right->addLayout(mic_row);

    badge_ = new QLabel(body);
    badge_->setObjectName(QStringLiteral("request_badge"));
    badge_->setWordWrap(true);
    badge_->setStyleSheet(QStringLiteral("QLabel { color: %1; background-color: %2; font-size: %3px; "
                                         "font-weight: 600; border-radius: 4px; padding: 5px 8px; }")
                              .arg(css(Colors::WARNING), Colors::alpha(css(Colors::WARNING), 0.12))
                              .arg(Fonts::SIZE_SMALL));
    badge_->hide();
    right->addWidget(badge_);

    cue_title_ = new QLabel(body);
    cue_title_->setObjectName(QStringLiteral("cue_title"));
    cue_title_->setStyleSheet(label_style(css(Colors::TEXT_PRIMARY), Fonts::SIZE_LARGE, 600));
    cue_subtitle_ = caption_label(QString(), body);
    cue_subtitle_->setObjectName(QStringLiteral("cue_subtitle"));
    right->addWidget(cue_title_);
    right->addWidget(cue_subtitle_);

    take_view_ = new TakeView(body);
    take_view_->setObjectName(QStringLiteral("take_view"));
    right->addWidget(take_view_, 1);

    auto *controls = new QHBoxLayout;
    low_cut_ = new QCheckBox(QStringLiteral("Low cut"), body);
    low_cut_->setObjectName(QStringLiteral("low_cut"));
    low_cut_->setToolTip(
        QStringLiteral("Remove rumble and plosive boom below %1 Hz").arg(int(std::lround(cue_dsp::LOW_CUT_HZ))));
    controls->addWidget(low_cut_);
    // Captures the layout and parent by reference, so it can be used only while build_layout runs;
    // the slider it returns is owned by body.
    auto add_slider = [&](const QString &label, const char *name, int lo, int hi, const QString &tip) {
        controls->addSpacing(12);
        controls->addWidget(new QLabel(label, body));
        auto *s = new QSlider(Qt::Horizontal, body);
        s->setObjectName(QLatin1String(name));
        s->setRange(lo, hi);
        s->setFixedWidth(110);
        s->setToolTip(tip);
        controls->addWidget(s);
        return s;
    };
    // Sliders hold whole numbers, and process_cue gets Tone divided by 10 and Comp divided by 100:
    // 60 becomes 6.0 and 35 becomes 0.35.
    tone_ = add_slider(QStringLiteral("Tone"), "tone", -60, 60, QStringLiteral("Darker … brighter (high shelf)"));
    comp_ = add_slider(QStringLiteral("Comp"), "comp", 0, 100,
                       QStringLiteral("Compression: evens out the loudness so every word cuts through in-ears. "
                                      "Higher = more even."));
    controls->addStretch(1);
    right->addLayout(controls);

    auto *buttons = new QHBoxLayout;
    record_button_ = new QPushButton(body);
    record_button_->setObjectName(QStringLiteral("record_button"));
    record_button_->setProperty("class", "primary");
    preview_button_ = new QPushButton(icons::icon(QStringLiteral("play")), QStringLiteral("Preview"), body);
    preview_button_->setObjectName(QStringLiteral("preview_button"));
    preview_button_->setEnabled(false);
    // The doubled ampersand shows as a single one; alone it would mark a keyboard shortcut.
    save_button_ = new QPushButton(QStringLiteral("Save && Next"), body);
    save_button_->setObjectName(QStringLiteral("save_button"));
    save_button_->setProperty("class", "primary");
    save_button_->setEnabled(false);
    buttons->addWidget(record_button_);
    buttons->addWidget(preview_button_);
    buttons->addWidget(save_button_);
    buttons->addStretch(1);
    right->addLayout(buttons);
    // Gives the Record button its text and icon. It also touches the device and channel boxes, so
    // it can run only after they have been created.
    set_recording_ui(false);

    auto *hint = caption_label(
        QStringLiteral("Pick a cue, record, then drag the handles to trim. \u2713 = recorded in your voice."), body);
    hint->setWordWrap(true);
    hint->setToolTip(QStringLiteral(
        "The take is trimmed to the word automatically; the bright waveform is the processed result that gets "
        "saved.\nA take stays with the cue you recorded it for, so switching cues never saves it under the "
        "wrong name.\nYour recordings are kept separate from any ElevenLabs audio; saving again replaces the "
        "cue."));
    right->addWidget(hint);

    auto *done_row = new QHBoxLayout;
    done_row->addStretch(1);
    done_button_ = new QPushButton(QStringLiteral("Done"), body);
    done_button_->setObjectName(QStringLiteral("done_button"));
    done_row->addWidget(done_button_);
    right->addLayout(done_row);
    columns->addLayout(right, 1);
}

// The device is remembered by name, since its index can change when hardware is added or removed;
// an unknown name leaves the box as it is. Channels are filled after the device is chosen because
// their number depends on it. A stored channel outside the new range is ignored: a stored 3 on a
// device with two inputs leaves Input 1 selected.
void GuideRecorderDialog::restore_settings() {
    QSettings s;
    low_cut_->setChecked(s.value(LOW_CUT_KEY, true).toBool());
    tone_->setValue(s.value(TONE_KEY, 0).toInt());
    comp_->setValue(s.value(PUNCH_KEY, 35).toInt());
    const QString device = s.value(DEVICE_KEY, QString()).toString();
    const int at = device.isEmpty() ? -1 : device_choice_->findText(device, Qt::MatchExactly);
    if (at >= 0) device_choice_->setCurrentIndex(at);
    device_choice_->setToolTip(device_choice_->currentText());
    fill_channels();
    const int channel = s.value(CHANNEL_KEY, 0).toInt();
    if (channel >= 0 && channel < channel_choice_->count()) channel_choice_->setCurrentIndex(channel);
}

void GuideRecorderDialog::write_settings() const {
    QSettings s;
    s.setValue(LOW_CUT_KEY, low_cut_->isChecked());
    s.setValue(TONE_KEY, tone_->value());
    s.setValue(PUNCH_KEY, comp_->value());
    s.setValue(DEVICE_KEY, device_choice_->currentText());
    // With no channel selected, the empty variant converts to 0, so the first channel is stored.
    s.setValue(CHANNEL_KEY, std::max(0, channel_choice_->currentData().toInt()));
}

// Clearing and refilling the box would emit currentIndexChanged and make the dialog write settings
// and reopen the microphone halfway through. The blocker prevents that, and callers do those steps
// themselves where they are needed.
void GuideRecorderDialog::fill_channels() {
    const QSignalBlocker hold(channel_choice_);
    channel_choice_->clear();
    // At least one input is offered, even with no device or a reported count of 0. Labels count
    // from 1, the stored data from 0.
    const int n = device_choice_->currentIndex() >= 0
                      ? std::max(1, device_choice_->currentData(ROLE_DEVICE_CHANNELS).toInt())
                      : 1;
    for (int c = 0; c < n; ++c) channel_choice_->addItem(QStringLiteral("Input %1").arg(c + 1), c);
    const bool busy = recorder_ && recorder_->recording();
    channel_choice_->setEnabled(!busy && n > 1);
}

// ---- microphone ----------------------------------------------------------------

void GuideRecorderDialog::open_monitor() {
    // Replaces the recorder with one for the current device and channel. A capture still running
    // is dropped, because close_recorder disconnects before it closes. Its state therefore has to
    // be read first, so that the Record button and recording_for_ can be reset afterwards.
    const bool was_capturing = recorder_ && recorder_->recording();
    close_recorder();
    std::optional<int> device;
    if (device_choice_->currentIndex() >= 0) device = device_choice_->currentData(ROLE_DEVICE_INDEX).toInt();
    recorder_ = std::make_unique<MicRecorder>(device, std::max(0, channel_choice_->currentData().toInt()), nullptr,
                                              input_);
    connect(recorder_.get(), &MicRecorder::stopped, this, &GuideRecorderDialog::on_take);
    connect(recorder_.get(), &MicRecorder::error, this,
            [](const QString &message) { toast_error(QStringLiteral("Microphone"), message); });
    recorder_->open_monitor();
    if (was_capturing) {
        recording_for_ = {};
        set_recording_ui(false);
    }
}

// Disconnecting comes first, so that a take or an error emitted by close() does not reach a dialog
// that is switching devices or shutting down.
void GuideRecorderDialog::close_recorder() {
    if (!recorder_) return;
    recorder_->disconnect(this);
    recorder_->close();
    recorder_.reset();
}

// The regular tick of the dialog: it moves the meter, ends finished playback and enforces the
// recording limit. Decay comes before the new peak, so a loud input lifts the meter again within
// the same tick.
void GuideRecorderDialog::poll() {
    meter_->decay();
    // Nothing else in the dialog watches for the end of a preview, so a player that has run out is
    // stopped here.
    if (player_->playing() && player_->finished()) (void)player_->stop();
    if (!recorder_) return;
    const float v = recorder_->peak_level();
    // The threshold keeps the logarithm away from zero. It lies at -100 dB; a peak of 0.5 gives
    // about -6 dB.
    if (v > 1e-5f) meter_->push_db(20.0 * std::log10(double(v)));
    // stop() delivers the take once: it does nothing without an active capture.
    if (recorder_->limit_reached()) recorder_->stop();
}

// Both boxes are locked during a capture, because changing either one reopens the monitor and
// would lose the take.
void GuideRecorderDialog::set_recording_ui(bool recording) {
    record_button_->setText(recording ? QStringLiteral("Stop") : QStringLiteral("Record"));
    record_button_->setIcon(icons::icon(recording ? QStringLiteral("stop") : QStringLiteral("mic"),
                                        css(Colors::BG_DARKEST)));
    device_choice_->setEnabled(!recording);
    channel_choice_->setEnabled(!recording && channel_choice_->count() > 1);
}

// ---- cue list -----------------------------------------------------------------

std::vector<std::pair<QString, QString>> GuideRecorderDialog::custom_names() const {
    // Collects custom cues keyed by slug, so a cue found in several places gives one row. The
    // order of the sources sets the displayed name: slugs from the store and from the song's
    // folder come first, the names in the index then replace them, and texts known to this dialog
    // win last.
    const gv::Store store(store_dir_);
    QHash<QString, QString> names;  // slug -> name
    for (const QString &slug : gv::custom_cue_slugs(store)) names.insert(slug, slug);

    if (!raw_guides_dir_.isEmpty()) {
        const QDir dir(raw_guides_dir_);
        // A song with no generated cues yet has no folder: nothing to list, no fault.
        if (dir.exists() && !dir.isReadable()) {
            qCWarning(lcRecorder, "Could not list %s", qUtf8Printable(raw_guides_dir_));
        } else {
            // The song's folder can hold files of standard cues too; their slugs are gathered here
            // to keep them out of the custom rows.
            QSet<QString> standard_slugs;
            for (const QString &t : STANDARD_GUIDE_TEXTS) standard_slugs.insert(gv::cue_slug(t));
            const QString prefix = QStringLiteral("guide_"), suffix = QStringLiteral(".mp3");
            for (const QString &name : dir.entryList(QDir::Files)) {
                if (!name.startsWith(prefix) || !name.endsWith(suffix)) continue;
                const QString middle = name.mid(prefix.size(), name.size() - prefix.size() - suffix.size());
                // The slug ends at the last underscore, because it may contain underscores itself:
                // guide_big_finish_a1.mp3 gives the middle big_finish_a1 and the slug big_finish.
                // A name with no underscore left is skipped.
                const qsizetype cut = middle.lastIndexOf(QLatin1Char('_'));
                if (cut < 0) continue;
                const QString slug = middle.left(cut);
                if (slug.isEmpty() || standard_slugs.contains(slug) || names.contains(slug)) continue;
                names.insert(slug, slug);
            }
        }
    }

    const QMap<QString, QString> index = gv::custom_cue_index(store);
    // An index entry with an empty name leaves the slug on display.
    for (auto it = names.begin(); it != names.end(); ++it)
        if (const auto typed = index.constFind(it.key()); typed != index.constEnd() && !typed->isEmpty())
            it.value() = *typed;
    for (const QString &text : known_custom_) {
        if (is_standard_guide(text)) continue;  // it has its standard row
        const QString slug = gv::cue_slug(text);
        if (!slug.isEmpty()) names.insert(slug, text);
    }

    std::vector<std::pair<QString, QString>> out;
    for (auto it = names.cbegin(); it != names.cend(); ++it) out.emplace_back(it.key(), it.value());
    // Names that differ only in case are ordered by case, so the result does not depend on the
    // hash's iteration order.
    std::sort(out.begin(), out.end(), [](const auto &a, const auto &b) {
        const int c = a.second.compare(b.second, Qt::CaseInsensitive);
        return c != 0 ? c < 0 : a.second < b.second;
    });
    return out;
}

// The selected cue is noted before clear() removes its row. Signals stay blocked throughout, since
// the momentary loss of selection would otherwise run on_selection_changed and reset the editor in
// the middle of the rebuild.
void GuideRecorderDialog::rebuild_list() {
    const Cue remembered = cue_of(cue_list_->selectedItems().value(0));
    const QSignalBlocker hold(cue_list_);
    cue_list_->clear();

    QFont header_font = cue_list_->font();
    header_font.setBold(true);
    // One point smaller than the list font, but at least 7. QFontInfo gives a real point size even
    // for a font set in pixels, where QFont itself returns -1.
    header_font.setPointSizeF(std::max(7.0, QFontInfo(cue_list_->font()).pointSizeF() - 1.0));
    header_font.setLetterSpacing(QFont::AbsoluteSpacing, 1.0);
    auto add_header = [&](const QString &title) {
        auto *item = new QListWidgetItem(title.toUpper(), cue_list_);
        item->setFont(header_font);
        item->setForeground(token(Colors::TEXT_TERTIARY));
        // Leaving out the selectable flag keeps a header from becoming the live cue.
        item->setFlags(Qt::ItemIsEnabled);
        item->setData(ROLE_ROW, ROW_HEADER);
    };
    auto add_cue = [&](const QString &text, Kind kind) {
        auto *item = new QListWidgetItem(text, cue_list_);
        item->setData(ROLE_TEXT, text);
        item->setData(ROLE_KIND, kind == Kind::Standard ? 0 : 1);
        item->setData(ROLE_ROW, ROW_CUE);
    };

    add_header(QStringLiteral("Standard"));
    for (const QString &text : ordered_standard_cues()) add_cue(text, Kind::Standard);
    add_header(QStringLiteral("Custom"));
    const auto customs = custom_names();
    for (const auto &[slug, name] : customs) add_cue(name, Kind::Custom);
    if (customs.empty()) {
        auto *note = new QListWidgetItem(QStringLiteral("Add one below \u2193"), cue_list_);
        note->setForeground(token(Colors::TEXT_TERTIARY));
        note->setFlags(Qt::ItemIsEnabled);
        note->setData(ROLE_ROW, ROW_NOTE);
    }

    // The live cue stays what it was: select its row again without a change.
    if (remembered.valid())
        if (QListWidgetItem *row = find_row(remembered)) row->setSelected(true);
    refresh_row_looks();
}

// A null item, a header and a note all give an empty Cue, so callers can pass the result of an
// empty selection straight in.
GuideRecorderDialog::Cue GuideRecorderDialog::cue_of(const QListWidgetItem *item) const {
    if (!item || item->data(ROLE_ROW).toInt() != ROW_CUE) return {};
    return {item->data(ROLE_TEXT).toString(), item->data(ROLE_KIND).toInt() == 0 ? Kind::Standard : Kind::Custom};
}

// Compares keys and not texts, so a cue is found even when its row shows another spelling with the
// same slug. Returns null when the cue has no row.
QListWidgetItem *GuideRecorderDialog::find_row(const Cue &cue) const {
    const QString key = key_of(cue);
    for (int i = 0; i < cue_list_->count(); ++i) {
        QListWidgetItem *item = cue_list_->item(i);
        const Cue c = cue_of(item);
        if (c.valid() && key_of(c) == key) return item;
    }
    return nullptr;
}

// Builds a Store on each call and keeps no result of its own, so a cue that has just been saved
// counts at the next redraw. A standard cue must be in the store; a custom cue also counts when
// the song's raw guides folder holds its file.
bool GuideRecorderDialog::recorded(const Cue &cue) const {
    if (cue.text.isEmpty()) return false;
    const gv::Store store(store_dir_);
    if (cue.kind == Kind::Standard) return gv::has_cue(cue.text, store);
    if (gv::has_custom_cue(cue.text, store)) return true;
    return !raw_guides_dir_.isEmpty() &&
           QFileInfo::exists(QDir(raw_guides_dir_).filePath(gv::custom_cue_filename(cue.text)));
}

// Turns false without further action once the requested cue is saved, because it asks recorded()
// each time.
bool GuideRecorderDialog::request_waiting() const {
    return marker_waiting_ && !requested_.isEmpty() && !recorded(cue_for_text(requested_));
}

// Row icons and the badge both depend on request_waiting(), so both are redrawn.
void GuideRecorderDialog::set_marker_waiting(bool waiting) {
    marker_waiting_ = waiting;
    refresh_row_looks();
    refresh_badge();
}

void GuideRecorderDialog::refresh_row_looks() {
    const QString requested_key = requested_.isEmpty() ? QString() : key_of(cue_for_text(requested_));
    // Worked out once before the loop, because it looks the cue up in the store.
    const bool requested_missing = request_waiting();
    for (int i = 0; i < cue_list_->count(); ++i) {
        QListWidgetItem *item = cue_list_->item(i);
        const Cue cue = cue_of(item);
        if (!cue.valid()) continue;
        const QString key = key_of(cue);
        const char *icon = "dot";
        const char *colour = Colors::TEXT_TERTIARY;
        QString tip = QStringLiteral("Not recorded yet");
        // The order of these tests is the order of urgency. A requested cue keeps its pin even
        // with an unsaved take, since only saving it satisfies the marker; an unsaved take in turn
        // hides the check mark of an older recording.
        if (requested_missing && key == requested_key) {
            icon = "pin";
            colour = Colors::WARNING;
            tip = QStringLiteral("A marker is waiting on this cue");
        } else if (parked_.contains(key)) {
            colour = Colors::WARNING;
            tip = QStringLiteral("Recorded but not saved yet");
        } else if (recorded(cue)) {
            icon = "check-circle";
            colour = Colors::ACCENT_PRIMARY;
            tip = QStringLiteral("Recorded in your voice - save again to replace");
        }
        item->setIcon(icons::icon(QLatin1String(icon), css(colour), 14));
        item->setToolTip(tip);
    }
}

void GuideRecorderDialog::refresh_title() {
    if (!live_cue_.valid()) {
        cue_title_->setText(QStringLiteral("Pick a cue"));
        cue_subtitle_->setText(QStringLiteral("Choose one on the left, or add your own."));
        return;
    }
    cue_title_->setText(quoted(live_cue_.text));
    const QString kind = live_cue_.kind == Kind::Custom
                             ? QStringLiteral("Custom cue - saved to your voice library, usable in every song")
                             : QStringLiteral("Standard cue");
    QString state = QStringLiteral("not recorded yet");
    // An unsaved take is mentioned ahead of an older saved cue, matching the order used for the
    // row icons.
    if (parked_.contains(key_of(live_cue_))) state = QStringLiteral("recorded, not saved yet");
    else if (recorded(live_cue_)) state = QStringLiteral("recorded - save again to replace");
    cue_subtitle_->setText(kind + QStringLiteral(" \u00B7 ") + state);
}

void GuideRecorderDialog::refresh_badge() {
    const bool waiting = request_waiting();
    badge_->setText(QStringLiteral("A marker is waiting on \u201C%1\u201D \u2014 record it here, or the marker "
                                   "won't be created.")
                        .arg(requested_));
    badge_->setVisible(waiting);
}

// Selects the row for a text and adds a custom one when it is missing: the text joins
// known_custom_, and the rebuilt list then contains it. A text without a slug is ignored, since
// nothing could be stored under it.
void GuideRecorderDialog::focus_text(const QString &text) {
    const Cue cue = cue_for_text(text);
    if (gv::cue_slug(cue.text).isEmpty()) return;
    QListWidgetItem *row = find_row(cue);
    if (!row && cue.kind == Kind::Custom) {
        known_custom_ << cue.text;
        rebuild_list();
        row = find_row(cue);
    }
    if (!row) return;
    // Selecting the row runs on_selection_changed, which makes the cue live and loads its unsaved
    // take.
    cue_list_->setCurrentItem(row);
    row->setSelected(true);
    cue_list_->scrollToItem(row);
}

// Looks for an unrecorded cue below from_row first, then wraps to the top and ends with from_row
// itself. With cues in rows 1 to 5 and from_row 3, the order is 4, 5, 1, 2, 3; -1 searches from
// top to bottom.
void GuideRecorderDialog::select_next_unrecorded(int from_row) {
    std::vector<int> rows;
    for (int i = 0; i < cue_list_->count(); ++i)
        if (cue_of(cue_list_->item(i)).valid()) rows.push_back(i);
    if (rows.empty()) return;
    std::vector<int> order;
    for (int r : rows)
        if (r > from_row) order.push_back(r);
    for (int r : rows)
        if (r <= from_row) order.push_back(r);
    for (int r : order) {
        if (!recorded(cue_of(cue_list_->item(r)))) {
            cue_list_->setCurrentRow(r);
            return;
        }
    }
    // Everything is recorded. The selection then stays where it is, unless the search began above
    // the first cue, as it does when the dialog opens; that first cue is then selected.
    if (from_row < rows.front()) cue_list_->setCurrentRow(rows.front());
}

// ---- takes ----------------------------------------------------------------------

void GuideRecorderDialog::park_live() {
    // Files the live take under its cue so that it survives a change of selection. An empty take
    // removes the entry instead, which keeps parked_ limited to cues with an unsaved recording.
    if (!live_cue_.valid()) return;
    const QString key = key_of(live_cue_);
    if (live_take_.empty()) parked_.remove(key);
    else parked_[key] = {live_take_, live_trim_, live_cue_.text};
}

// The old take has to be parked before live_cue_ changes, or it would be filed under the new cue.
// The live state is then emptied and refilled from parked_ if the new cue has an unsaved take.
void GuideRecorderDialog::on_selection_changed() {
    park_live();
    live_cue_ = cue_of(cue_list_->selectedItems().value(0));
    live_take_.clear();
    live_trim_ = {0, 0};
    if (live_cue_.valid()) {
        if (auto it = parked_.constFind(key_of(live_cue_)); it != parked_.constEnd()) {
            live_take_ = it->take;
            live_trim_ = it->trim;
        }
    }
    // A pending render was meant for the previous take; the new one is rendered directly below.
    timers_->cancel(debounce_timer_);
    take_view_->set_take(live_take_, live_trim_);
    preview_button_->setEnabled(!live_take_.empty());
    save_button_->setEnabled(!live_take_.empty());
    if (!live_take_.empty()) refresh_processed();
    refresh_title();
}

void GuideRecorderDialog::on_add_custom() {
    const QString text = custom_edit_->text().trimmed();
    if (text.isEmpty()) return;
    if (gv::cue_slug(text).isEmpty()) {
        toast_warning(QStringLiteral("Name that cue"),
                      QStringLiteral("Use some letters or numbers - \u201C%1\u201D gives us nothing to name the "
                                     "file with.")
                          .arg(text));
        return;
    }
    // Cleared only after the name has been accepted, so a refused one stays in the field to be
    // corrected.
    custom_edit_->clear();
    // Typing the name of a standard cue leads to its existing row and does not create a custom cue
    // beside it.
    if (is_standard_guide(text)) {
        focus_text(text);
        toast_info(QStringLiteral("\u201C%1\u201D is a standard cue").arg(text),
                   QStringLiteral("Jumped to it in the Standard list."));
        return;
    }
    focus_text(text);
}

// Works as a toggle: during a capture it only stops the recorder, and the take then arrives in
// on_take through the stopped signal.
void GuideRecorderDialog::on_record() {
    if (recorder_ && recorder_->recording()) {
        recorder_->stop();
        return;
    }
    if (!live_cue_.valid()) {
        toast_warning(QStringLiteral("Pick a cue first"),
                      QStringLiteral("Select a cue on the left, or add your own underneath the list."));
        return;
    }
    // A monitor that did not open earlier gets another attempt here. open_monitor always leaves a
    // recorder in place, so the test after it needs no null check.
    if (!recorder_ || !recorder_->monitoring()) {
        open_monitor();
        // The recorder has said why in its own toast.
        if (!recorder_->monitoring()) return;
    }
    if (!recorder_->begin_capture()) {
        toast_error(QStringLiteral("Microphone"), QStringLiteral("Could not start recording."));
        return;
    }
    // Noted at the start, because the user may select another cue while the capture runs.
    recording_for_ = live_cue_;
    set_recording_ui(true);
}

// Files a finished take under the cue it was recorded for. If that cue is still live, the take
// goes into the editor and is parked as well; if not, it goes only into parked_ and the editor
// keeps what it shows.
void GuideRecorderDialog::on_take(const std::vector<float> &take) {
    set_recording_ui(false);
    const Cue for_cue = recording_for_.valid() ? recording_for_ : live_cue_;
    // Cleared ahead of the early returns, so the next take cannot inherit this owner.
    recording_for_ = {};
    // A capture that is too short leaves an earlier take of the cue untouched.
    if (int64_t(take.size()) < MIN_TAKE_SAMPLES) {
        toast_warning(QStringLiteral("Nothing recorded"), QStringLiteral("The take was empty - check the microphone."));
        return;
    }
    const Trim trim = cue_dsp::trim_bounds(take, RECORD_SR);
    if (!for_cue.valid()) return;
    if (!live_cue_.valid() || key_of(for_cue) != key_of(live_cue_)) {
        // Replaces any unsaved take that this cue already had.
        parked_[key_of(for_cue)] = {take, trim, for_cue.text};
        refresh_row_looks();
        toast_info(QStringLiteral("Take kept with \u201C%1\u201D").arg(for_cue.text),
                   QStringLiteral("Select it to trim and save."));
        return;
    }
    live_take_ = take;
    live_trim_ = trim;
    // Parked before the redraws below, because rows and title look in parked_ to show a cue as
    // unsaved.
    park_live();
    timers_->cancel(debounce_timer_);
    take_view_->set_take(live_take_, live_trim_);
    preview_button_->setEnabled(true);
    save_button_->setEnabled(true);
    refresh_row_looks();
    refresh_title();
    refresh_processed();
}

// The new trim is parked at once, so switching cues right after a drag keeps it; only the costlier
// render waits for the debounce.
void GuideRecorderDialog::on_trim_changed(qint64 start, qint64 end) {
    live_trim_ = {start, end};
    park_live();
    restart_debounce();
}

// Settings are stored on each change, even without a take, while a render needs something to
// process.
void GuideRecorderDialog::on_processing_changed() {
    write_settings();
    if (!live_take_.empty()) restart_debounce();
}

// Each call replaces the pending timer, so a run of quick slider steps leads to one render,
// DEBOUNCE_MS after the last step.
void GuideRecorderDialog::restart_debounce() {
    timers_->cancel(debounce_timer_);
    debounce_timer_ = timers_->single_shot(DEBOUNCE_MS, [this] { refresh_processed(); });
}

// Draws the processed waveform over the take. A failure is only logged and the previous picture
// stays, because this runs without the user having asked for it; on_preview and on_save show a
// message instead.
void GuideRecorderDialog::refresh_processed() {
    if (live_take_.empty()) return;
    // on_preview and on_save pass the same arguments. A change to the scaling here has to be made
    // there too, or the waveform would differ from what is heard and saved.
    Result<std::vector<float>> processed = cue_dsp::process_cue(
        live_take_, RECORD_SR, live_trim_, low_cut_->isChecked(), tone_->value() / 10.0, comp_->value() / 100.0);
    if (!processed) {
        qCWarning(lcRecorder, "Processed-preview render failed: %s", qUtf8Printable(processed.error()));
        return;
    }
    take_view_->set_processed(std::move(processed).value());
}

// Processes the take again and does not reuse the drawn waveform, which can lag behind the
// controls by the debounce time.
void GuideRecorderDialog::on_preview() {
    if (live_take_.empty()) return;
    Result<std::vector<float>> processed = cue_dsp::process_cue(
        live_take_, RECORD_SR, live_trim_, low_cut_->isChecked(), tone_->value() / 10.0, comp_->value() / 100.0);
    if (!processed) {
        toast_warning(QStringLiteral("Nothing recorded"), processed.error());
        return;
    }
    if (Status played = player_->play(std::move(processed).value(), RECORD_SR); !played) {
        qCWarning(lcRecorder, "Cue preview failed: %s", qUtf8Printable(played.error()));
        toast_error(QStringLiteral("Preview failed"), QStringLiteral("Could not open the output device."));
    }
}

// Renders the live take, writes it under its cue's file name and moves on to the next unrecorded
// cue. The failure paths return before the live state is touched, so the take remains available
// for another attempt.
void GuideRecorderDialog::on_save() {
    if (!live_cue_.valid() || live_take_.empty()) return;
    Result<std::vector<float>> processed = cue_dsp::process_cue(
        live_take_, RECORD_SR, live_trim_, low_cut_->isChecked(), tone_->value() / 10.0, comp_->value() / 100.0);
    if (!processed) {
        toast_warning(QStringLiteral("Nothing recorded"), processed.error());
        return;
    }
    if (int64_t(processed->size()) < MIN_CUE_SAMPLES) {
        toast_warning(QStringLiteral("Take too short"), QStringLiteral("Record the cue again."));
        return;
    }
    if (store_dir_.isEmpty()) {
        toast_error(QStringLiteral("No project root set"),
                    QStringLiteral("Set the Project Root in Settings \u2192 General first."));
        return;
    }
    // The result is not needed here: a folder that could not be created shows up as a failed write
    // below.
    QDir().mkpath(store_dir_);
    const Cue cue = live_cue_;
    const gv::Store store(store_dir_);
    const QString target =
        cue.kind == Kind::Custom ? gv::custom_cue_path(cue.text, store) : gv::cue_path(cue.text, store);
    const AudioSegment seg = cue_dsp::float_to_seg(*processed, RECORD_SR);

    QString why;
    bool saved = write_cue_file(
        target, [&](const QString &temp) { return encode_audio_file(seg, temp, {AudioFileFormat::Mp3, "128k"}); },
        &why);
    if (!saved) {
        // Logged before the second attempt, which puts its own reason into why.
        qCWarning(lcRecorder, "mp3 export failed for cue %s: %s", qUtf8Printable(cue.text), qUtf8Printable(why));
        // 16-bit WAV under the ".mp3" name every lookup uses; readers decode by content.
        saved = write_cue_file(target, [&](const QString &temp) { return write_wav_file(seg, temp); }, &why);
        if (!saved)
            qCWarning(lcRecorder, "WAV fallback also failed for cue %s: %s", qUtf8Printable(cue.text),
                      qUtf8Printable(why));
    }
    if (!saved) {
        toast_error(QStringLiteral("Couldn't save the cue"),
                    QStringLiteral("Nothing was written to:\n%1\n\nCheck the folder is writable.").arg(target));
        return;
    }
    qCInfo(lcRecorder, "Saved guide cue -> %s (%lld bytes)", qUtf8Printable(target),
           static_cast<long long>(QFileInfo(target).size()));
    // Files are named by slug, so the text as typed is remembered separately; custom_names reads
    // it back for the list.
    if (cue.kind == Kind::Custom) gv::remember_custom_cue(cue.text, store);

    saved_any_ = true;
    // The parked copy and the live take both have to go before the selection moves on.
    // on_selection_changed parks the live take first, and would otherwise list the saved cue as
    // unsaved again.
    parked_.remove(key_of(cue));
    live_take_.clear();
    live_trim_ = {0, 0};
    timers_->cancel(debounce_timer_);
    take_view_->set_take({}, {0, 0});
    preview_button_->setEnabled(false);
    save_button_->setEnabled(false);
    toast_success(QStringLiteral("Saved \u201C%1\u201D").arg(cue.text), QFileInfo(target).fileName());

    refresh_badge();
    // The saved row is the starting point, so the search continues below it; without a row it
    // starts at the top.
    const QListWidgetItem *row = find_row(cue);
    select_next_unrecorded(row ? cue_list_->row(row) : -1);
    // Redrawn explicitly, because the selection does not change when no unrecorded cue is left,
    // and the saved cue still needs its new state.
    refresh_row_looks();
    refresh_title();
}

// ---- closing ------------------------------------------------------------------

bool GuideRecorderDialog::close_guard() {
    // Returns whether the dialog may close. The requested cue comes first, because the marker
    // depends on it; choosing to record it selects its row and keeps the dialog open.
    if (request_waiting()) {
        QMessageBox box(QMessageBox::Warning, QStringLiteral("Cue Not Recorded"),
                        QStringLiteral("You haven't recorded \u201C%1\u201D yet.").arg(requested_), QMessageBox::NoButton,
                        this);
        box.setInformativeText(QStringLiteral(
            "That's the cue your marker is waiting on - without it, the marker won't be created."));
        QPushButton *record_it = box.addButton(QStringLiteral("Record It"), QMessageBox::AcceptRole);
        box.addButton(QStringLiteral("Close Anyway"), QMessageBox::DestructiveRole);
        box.setDefaultButton(record_it);
        run_modal(box);
        if (box.clickedButton() == record_it) {
            focus_text(requested_);
            return false;
        }
        return true;
    }

    // Brings parked_ up to date with the live take, so the loop below covers it along with the
    // takes of other cues.
    park_live();
    struct Named {
        QString key, name;
    };
    std::vector<Named> unsaved;
    for (auto it = parked_.cbegin(); it != parked_.cend(); ++it) {
        QString name = it->text;
        // The text of the matching row is preferred over the one stored with the take, so the
        // message uses the name the user sees in the list.
        for (int i = 0; i < cue_list_->count(); ++i) {
            const Cue c = cue_of(cue_list_->item(i));
            if (c.valid() && key_of(c) == it.key()) name = c.text;
        }
        // Falls back to the slug in the key: custom/big_finish gives big_finish.
        if (name.isEmpty()) name = it.key().section(QLatin1Char('/'), 1);
        unsaved.push_back({it.key(), name});
    }
    if (unsaved.empty()) return true;
    // Sorted as in the custom list, which also fixes the cue that Go Back selects: the first name
    // in the message.
    std::sort(unsaved.begin(), unsaved.end(), [](const Named &a, const Named &b) {
        const int c = a.name.compare(b.name, Qt::CaseInsensitive);
        return c != 0 ? c < 0 : a.name < b.name;
    });
    QStringList names;
    for (const Named &n : unsaved) names << quoted(n.name);
    const qsizetype count = qsizetype(unsaved.size());
    QMessageBox box(QMessageBox::Warning, QStringLiteral("Unsaved Recordings"),
                    QStringLiteral("%1 recording%2 haven't been saved.")
                        .arg(count)
                        .arg(count > 1 ? QStringLiteral("s") : QString()),
                    QMessageBox::NoButton, this);
    box.setInformativeText(QStringLiteral("%1 will be discarded if you close now.").arg(names.join(QStringLiteral(", "))));
    QPushButton *go_back = box.addButton(QStringLiteral("Go Back"), QMessageBox::AcceptRole);
    box.addButton(QStringLiteral("Discard"), QMessageBox::DestructiveRole);
    box.setDefaultButton(go_back);
    run_modal(box);
    if (box.clickedButton() == go_back) {
        const Named &first = unsaved.front();
        // The kind is recovered from the prefix that key_of wrote, since Named carries only the
        // key and the name.
        const Cue cue{first.name, first.key.startsWith(QLatin1String("standard/")) ? Kind::Standard : Kind::Custom};
        if (QListWidgetItem *row = find_row(cue)) {
            cue_list_->setCurrentItem(row);
            cue_list_->scrollToItem(row);
        }
        return false;
    }
    return true;
}

// Runs its steps once, whether done() or the destructor comes first. Timers are cancelled before
// the recorder closes, so no tick or delayed render starts during shutdown. write_settings reads
// the controls, which still exist in the destructor because Qt deletes child widgets after its
// body has run.
void GuideRecorderDialog::tear_down() {
    if (torn_down_) return;
    torn_down_ = true;
    timers_->cancel(poll_timer_);
    timers_->cancel(debounce_timer_);
    close_recorder();
    write_settings();
    (void)player_->stop();
}

void GuideRecorderDialog::done(int result) {
    if (!torn_down_) {
        // Stopping first hands the running take to on_take, so close_guard can count it among the
        // unsaved recordings.
        if (recorder_ && recorder_->recording()) recorder_->stop();
        // Returning without QDialog::done keeps the dialog open, with microphone and timers still
        // running.
        if (!close_guard()) return;
        tear_down();
    }
    QDialog::done(result);
}

} // namespace qv
