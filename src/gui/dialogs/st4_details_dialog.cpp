/*
 * Builds an editing form for one song's details, fills it from a record and reads a new record
 * back out of it. The constructor creates the controls and finishes with load, which copies a
 * record into them; result_details makes the return trip. Between the two, the widgets hold the
 * edited values, while copy_ stays as it came and supplies the bake flags that no control shows.
 * Table rows and files_ share one index, which ties an override to its track file. Typing in a
 * time or trigger field runs validate, which shows the problems and switches OK, and accept checks
 * once more before closing.
 */
#include "gui/dialogs/st4_details_dialog.h"

#include "core/model/midi_command_tag.h"
#include "gui/dialogs/midi_commands_dialog.h"
#include "gui/theme/stylesheet.h"
#include "gui/theme/theme.h"
#include "gui/widgets/song_details_section.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QDoubleSpinBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QSpinBox>
#include <QTableWidget>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace qv {

namespace {

// In pixels; build_overrides uses it for the rows and again to work out the table's minimum
// height, so the two stay in step.
constexpr int ROW_HEIGHT = 40;
// The order must match the header labels and the column count of 4 in build_overrides.
enum St4Column { FILE_COL, NAME_COL, COLOR_COL, TRANSPOSE_COL };

// The range also guards loading: setValue clamps, so a stored pitch of 9 appears as 6 in a box
// limited to -6..6.
QSpinBox *int_box(int lo, int hi, const QString &suffix, QWidget *parent) {
    auto *box = new QSpinBox(parent);
    box->setRange(lo, hi);
    box->setSingleStep(1);
    box->setSuffix(suffix);
    return box;
}

// Beyond clamping to the range, the box rounds to the given decimals, so with one decimal a loaded
// -3.26 becomes -3.3 and is read back that way.
QDoubleSpinBox *real_box(double lo, double hi, int decimals, const QString &suffix, QWidget *parent) {
    auto *box = new QDoubleSpinBox(parent);
    box->setRange(lo, hi);
    box->setDecimals(decimals);
    box->setSingleStep(1.0);
    box->setSuffix(suffix);
    return box;
}

// Word wrap lets a long note grow in height instead of forcing the form wider.
QLabel *note_label(const QString &text, QWidget *parent) {
    auto *l = new QLabel(text, parent);
    l->setWordWrap(true);
    l->setStyleSheet(label_style(css(Colors::TEXT_TERTIARY), Fonts::SIZE_SMALL));
    return l;
}

// Replaces NaN and both infinities with the fallback, so a damaged number in a record never
// reaches a spin box.
double finite_or(double v, double fallback) { return std::isfinite(v) ? v : fallback; }

// An unset time becomes empty text, which time_value turns back into an unset time. Seconds are
// scaled to the milliseconds that the formatter is given.
QString time_text(const std::optional<double> &seconds) {
    if (!seconds) return QString();
    return format_timestamp(*seconds * 1000.0);
}

// Returns nothing both for a blank field and for text that does not parse. Telling the two apart
// is left to validation_errors, so the result is meaningful once that list is empty. For example,
// 01:30.500 parses to 90500 ms and yields 90.5.
std::optional<double> time_value(const QLineEdit *edit) {
    const QString t = edit->text().trimmed();
    if (t.isEmpty()) return std::nullopt;
    const std::optional<qint64> ms = _parse_time_field(t);
    if (!ms) return std::nullopt;
    return double(*ms) / 1000.0;
}

// Maps the three states to the combo rows of build_overrides: unset is 0 (Auto), true is 1 (On),
// false is 2 (Off). result_details holds the inverse, so a change to the row order must be made in
// all three places.
int transpose_index(const std::optional<bool> &transpose) {
    if (!transpose) return 0;
    return *transpose ? 1 : 2;
}

} // namespace

// The details pass through their dictionary form to make the dialog's own copy. A duration that is
// negative, NaN or infinite is stored as 0. Creation order matters further down: the controls, the
// error label and the buttons must exist before the closing call to load, which touches them.
St4DetailsDialog::St4DetailsDialog(const St4SongDetails &details, const QStringList &track_files, QWidget *parent,
                                   double duration_s, double bpm)
    : QDialog(parent), copy_(St4SongDetails::from_dict(details.to_dict())), files_(track_files),
      duration_s_(std::max(0.0, finite_or(duration_s, 0.0))) {
    setWindowTitle(QStringLiteral("Stage Rizod Song Details"));
    setMinimumSize(620, 520);
    resize(760, 780);

    auto *outer = new QVBoxLayout(this);
    outer->setSpacing(Spacing::MEDIUM);
    auto *intro = new QLabel(
        QStringLiteral("These are Stage Rizod's own per-song settings (the Edit Song Details screen). They're "
                       "written into the exported backup/share file, so the song arrives in Stage Rizod already "
                       "configured."),
        this);
    intro->setWordWrap(true);
    intro->setStyleSheet(label_style(css(Colors::TEXT_SECONDARY), Fonts::SIZE_SMALL));
    outer->addWidget(intro);

    auto *scroll = new QScrollArea(this);
    scroll->setFrameShape(QFrame::NoFrame);
    // Lets the content follow the width of the scroll area; otherwise it would keep its own size
    // and the groups would not stretch with the dialog.
    scroll->setWidgetResizable(true);
    // Created without a parent because the scroll area takes ownership in setWidget below.
    auto *content = new QWidget;
    auto *groups = new QVBoxLayout(content);
    groups->setSpacing(Spacing::MEDIUM);

    auto *info = new QGroupBox(QStringLiteral("Info"), content);
    // The form pointer is reused: it is pointed at the layout of the next group before that
    // group's rows are added.
    QFormLayout *form = details_form(info);
    year_ = int_box(0, 2100, QString(), info);
    // Qt shows this text in place of the number at the box's minimum, so 0 stands for "no year
    // set"; load and result_details convert between 0 and an unset year.
    year_->setSpecialValueText(QStringLiteral("(export year)"));
    form->addRow(QStringLiteral("Year"), year_);
    color_ = int_box(0, 15, QString(), info);
    color_->setToolTip(QStringLiteral("Stage Rizod color label index for song lists (0 = none)."));
    form->addRow(QStringLiteral("Color"), color_);
    key_ = new QLineEdit(info);
    key_->setPlaceholderText(QStringLiteral("e.g. Am"));
    form->addRow(QStringLiteral("Key"), key_);
    keywords_ = new QLineEdit(info);
    keywords_->setPlaceholderText(QStringLiteral("comma, separated, keywords"));
    form->addRow(QStringLiteral("Keywords"), keywords_);
    notes_ = new QPlainTextEdit(info);
    notes_->setMaximumHeight(64);
    notes_->setPlaceholderText(QStringLiteral("Song notes shown in Stage Rizod lists"));
    form->addRow(QStringLiteral("Notes"), notes_);
    groups->addWidget(info);

    auto *audio = new QGroupBox(QStringLiteral("Audio"), content);
    form = details_form(audio);
    volume_ = real_box(-60.0, 12.0, 1, QStringLiteral(" dB"), audio);
    form->addRow(QStringLiteral("Song volume"), volume_);
    pitch_ = int_box(-6, 6, QStringLiteral(" st"), audio);
    pitch_->setToolTip(QStringLiteral("Transposes tracks that have Transpose enabled (±6 semitones)."));
    form->addRow(QStringLiteral("Pitch"), pitch_);
    tune_ = int_box(-50, 50, QStringLiteral(" cents"), audio);
    form->addRow(QStringLiteral("Fine tune"), tune_);
    speed_ = int_box(50, 150, QStringLiteral(" %"), audio);
    speed_->setToolTip(QStringLiteral("Playback speed (50-150%). Updates the displayed BPM in Stage Rizod."));
    form->addRow(QStringLiteral("Speed"), speed_);
    start_ = new QLineEdit(audio);
    start_->setPlaceholderText(QStringLiteral("MM:SS.mmm (blank = 0)"));
    form->addRow(QStringLiteral("Start time"), start_);
    end_ = new QLineEdit(audio);
    end_->setPlaceholderText(QStringLiteral("MM:SS.mmm (blank = full song)"));
    form->addRow(QStringLiteral("End time"), end_);
    // Both fades share the MAX_FADE_S ceiling, so a longer stored fade is cut to it on load.
    fade_in_ = real_box(0.0, MAX_FADE_S, 1, QStringLiteral(" s"), audio);
    form->addRow(QStringLiteral("Fade in"), fade_in_);
    fade_out_ = real_box(0.0, MAX_FADE_S, 1, QStringLiteral(" s"), audio);
    form->addRow(QStringLiteral("Fade out"), fade_out_);
    form->addRow(note_label(QStringLiteral("Start/End + fades are also editable live on the timeline - Trim / Fade "
                                           "tool. Both edit the same values."),
                            audio));
    groups->addWidget(audio);

    auto *metronome = new QGroupBox(QStringLiteral("Metronome"), content);
    form = details_form(metronome);
    metronome_ = new QComboBox(metronome);
    // The record stores the index of the chosen entry, not its text, so the order of both
    // metronome lists is part of the data's meaning.
    metronome_->addItems(METRONOME_MODES);
    form->addRow(QStringLiteral("Mode"), metronome_);
    click_type_ = new QComboBox(metronome);
    click_type_->addItems(METRONOME_TYPES);
    form->addRow(QStringLiteral("Type"), click_type_);
    // A BPM that is not finite is shown as 120. The 'g' format with 12 digits drops trailing
    // zeros: 120.0 reads "120" and 128.5 reads "128.5".
    metronome_hint_ = note_label(
        QStringLiteral("Uses the song BPM (") + QString::number(finite_or(bpm, 120.0), 'g', 12) + QStringLiteral(")."),
        metronome);
    form->addRow(metronome_hint_);
    groups->addWidget(metronome);

    // The doubled ampersand displays as a single one; a lone ampersand in a group box title would
    // mark a keyboard shortcut.
    auto *chords = new QGroupBox(QStringLiteral("Chords && Lyrics"), content);
    form = details_form(chords);
    chord_transpose_ = int_box(-11, 11, QStringLiteral(" st"), chords);
    form->addRow(QStringLiteral("Transpose chords"), chord_transpose_);
    pitch_to_chords_ = new QCheckBox(QStringLiteral("Apply audio pitch to chords"), chords);
    form->addRow(pitch_to_chords_);
    font_size_ = int_box(8, 96, QStringLiteral(" pt"), chords);
    form->addRow(QStringLiteral("Lyrics font size"), font_size_);
    scroll_speed_ = real_box(0.1, 10.0, 1, QString(), chords);
    form->addRow(QStringLiteral("Scroll speed"), scroll_speed_);
    groups->addWidget(chords);

    auto *midi = new QGroupBox(QStringLiteral("MIDI"), content);
    form = details_form(midi);
    trigger_ = new QLineEdit(midi);
    trigger_->setPlaceholderText(QStringLiteral("e.g. PC5@1 or SS12 (selects this song)"));
    trigger_->setToolTip(QStringLiteral(
        "Incoming MIDI command that makes Stage Rizod select this song (program change or song select)."));
    form->addRow(QStringLiteral("MIDI trigger"), trigger_);
    // The limits are 24 hours in either direction (24 × 3600 = 86400 s), with three decimals for
    // millisecond steps.
    timecode_ = real_box(-86400.0, 86400.0, 3, QStringLiteral(" s"), midi);
    timecode_->setToolTip(QStringLiteral("MIDI Timecode offset for MTC sync."));
    form->addRow(QStringLiteral("Timecode offset"), timecode_);
    groups->addWidget(midi);

    auto *overrides = new QGroupBox(QStringLiteral("Track overrides"), content);
    auto *overrides_layout = new QVBoxLayout(overrides);
    overrides_layout->setSpacing(Spacing::MEDIUM);
    overrides_layout->addWidget(
        note_label(QStringLiteral("Overrides for the exported Stage Rizod tracks. Name shows in the mixer (8 "
                                  "characters fit); Auto keeps quivolt's value."),
                   overrides));
    // Creates table_, so it has to run before the table is added to the layout on the next line.
    build_overrides(track_files);
    overrides_layout->addWidget(table_);
    groups->addWidget(overrides);
    // Takes up spare height at the bottom so that the groups stay packed at the top of a tall
    // window.
    groups->addStretch(1);
    scroll->setWidget(content);
    // The stretch of 1 gives extra height to the scroll area. The error label and the buttons are
    // added outside it and so remain visible while the form scrolls.
    outer->addWidget(scroll, 1);

    error_ = new QLabel(this);
    error_->setWordWrap(true);
    error_->setStyleSheet(label_style(css(Colors::ERROR), Fonts::SIZE_SMALL));
    outer->addWidget(error_);

    buttons_ = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel | QDialogButtonBox::Reset, this);
    // Changes the caption alone; the button keeps its reset role, which triggers neither accepted
    // nor rejected.
    reset_button()->setText(QStringLiteral("Reset all"));
    set_style_class(ok_button(), QStringLiteral("primary"));
    outer->addWidget(buttons_);

    connect(buttons_, &QDialogButtonBox::accepted, this, &St4DetailsDialog::accept);
    connect(buttons_, &QDialogButtonBox::rejected, this, &QDialog::reject);
    // Loads a default record rather than copy_, so the controls go to defaults, not back to the
    // values the dialog opened with. Nothing is committed until the dialog is accepted.
    connect(reset_button(), &QPushButton::clicked, this, [this] { load(St4SongDetails{}); });
    // These three fields take free text that may not parse. The textEdited signal fires for the
    // user's typing but not for setText, which is why load calls validate itself.
    for (QLineEdit *edit : {start_, end_, trigger_})
        connect(edit, &QLineEdit::textEdited, this, &St4DetailsDialog::validate);

    // Comes last because load fills every control and then sets the error label and the OK button.
    load(copy_);
}

// The application's minimum widths and paddings of line edits, spin boxes
// and combos are wider than the table's fixed 72 and 100 px columns.
const QString CELL_STYLE = QStringLiteral(
    "QLineEdit { padding: 2px 6px; }"
    "QSpinBox { min-width: 0; padding: 2px 2px; } QSpinBox QLineEdit { padding: 0; min-height: 0; }"
    "QSpinBox::up-button, QSpinBox::down-button { width: 14px; }"
    "QComboBox { min-width: 0; padding: 2px 18px 2px 6px; } QComboBox::drop-down { width: 18px; }");

// Makes one row per track file, in the order of the list, with live editors placed in the cells.
// The table owns the editors once they are set, and load and result_details reach them by row
// through the override accessors.
void St4DetailsDialog::build_overrides(const QStringList &track_files) {
    table_ = new QTableWidget(int(track_files.size()), 4, this);
    table_->setHorizontalHeaderLabels(
        {QStringLiteral("File"), QStringLiteral("Name"), QStringLiteral("Color"), QStringLiteral("Transpose")});
    table_->verticalHeader()->setVisible(false);
    table_->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    table_->verticalHeader()->setDefaultSectionSize(ROW_HEIGHT);
    table_->setSelectionMode(QAbstractItemView::NoSelection);
    // Turns off the table's own item editing; the editors placed in the cells still accept input.
    table_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    QHeaderView *header = table_->horizontalHeader();
    header->setSectionResizeMode(FILE_COL, QHeaderView::Stretch);
    // The fixed columns take 130 + 72 + 100 = 302 px, and the file name column stretches over what
    // remains.
    const std::pair<int, int> fixed[] = {{NAME_COL, 130}, {COLOR_COL, 72}, {TRANSPOSE_COL, 100}};
    for (const auto &[column, width] : fixed) {
        header->setSectionResizeMode(column, QHeaderView::Fixed);
        table_->setColumnWidth(column, width);
    }
    for (int row = 0; row < track_files.size(); ++row) {
        auto *file = new QTableWidgetItem(track_files[row]);
        // Enabled without the selectable or editable flags, so the file name is plain text that
        // identifies the row.
        file->setFlags(Qt::ItemIsEnabled);
        table_->setItem(row, FILE_COL, file);
        auto *name = new QLineEdit(table_);
        // The limit applies to setText too, so a name loaded from a record is held to 24
        // characters as well.
        name->setMaxLength(24);
        name->setStyleSheet(CELL_STYLE);
        table_->setCellWidget(row, NAME_COL, name);
        QSpinBox *color = int_box(0, 15, QString(), table_);
        color->setStyleSheet(CELL_STYLE);
        table_->setCellWidget(row, COLOR_COL, color);
        auto *transpose = new QComboBox(table_);
        // The row order is fixed by transpose_index and by the reading code in result_details.
        transpose->addItems({QStringLiteral("Auto"), QStringLiteral("On"), QStringLiteral("Off")});
        transpose->setStyleSheet(CELL_STYLE);
        table_->setCellWidget(row, TRANSPOSE_COL, transpose);
        table_->setRowHeight(row, ROW_HEIGHT);
    }
    // Leaves 64 px beyond the rows, counts an empty list as one row and stops at 300. No tracks or
    // one track give 104, five give 264, and six would give 304 but get 300.
    table_->setMinimumHeight(std::min(300, 64 + ROW_HEIGHT * std::max<int>(1, int(track_files.size()))));
}

// This accessor and the two below return null for a row outside the table. load and result_details
// use them unchecked, relying on the table having exactly one row per entry of files_.
QLineEdit *St4DetailsDialog::override_name(int row) const {
    return qobject_cast<QLineEdit *>(table_->cellWidget(row, NAME_COL));
}
QSpinBox *St4DetailsDialog::override_color(int row) const {
    return qobject_cast<QSpinBox *>(table_->cellWidget(row, COLOR_COL));
}
QComboBox *St4DetailsDialog::override_transpose(int row) const {
    return qobject_cast<QComboBox *>(table_->cellWidget(row, TRANSPOSE_COL));
}

// Looks the button up in buttons_, so it can be called only after the constructor has created the
// button box.
QPushButton *St4DetailsDialog::ok_button() const { return buttons_->button(QDialogButtonBox::Ok); }
QPushButton *St4DetailsDialog::reset_button() const { return buttons_->button(QDialogButtonBox::Reset); }

// Overwrites the controls from the record, both at opening and for "Reset all". Values outside a
// control's range are clamped by the control, and numbers that are not finite fall back to a
// default. copy_ is not changed here.
void St4DetailsDialog::load(const St4SongDetails &d) {
    year_->setValue(d.year.value_or(0));
    color_->setValue(d.color);
    key_->setText(d.key);
    keywords_->setText(keywords_text(d.keywords));
    notes_->setPlainText(d.notes);
    volume_->setValue(finite_or(d.volume, 0.0));
    pitch_->setValue(d.pitch);
    tune_->setValue(d.tune);
    // The box works in whole percent while the record holds a factor; result_details divides by
    // 100 to return to it.
    speed_->setValue(speed_percent(d.speed));
    start_->setText(time_text(d.start_time_s));
    end_->setText(time_text(d.end_time_s));
    fade_in_->setValue(finite_or(d.fade_in_s, 0.0));
    fade_out_->setValue(finite_or(d.fade_out_s, 0.0));
    // An index beyond the list would leave the combo with nothing selected, so it is brought to
    // the nearest entry: -1 becomes 0. The clamp needs a list with at least one entry.
    metronome_->setCurrentIndex(std::clamp(d.metronome_mode, 0, int(metronome_->count()) - 1));
    click_type_->setCurrentIndex(std::clamp(d.metronome_type, 0, int(click_type_->count()) - 1));
    chord_transpose_->setValue(d.chord_transpose);
    pitch_to_chords_->setChecked(d.pitch_to_chords);
    font_size_->setValue(d.font_size);
    scroll_speed_->setValue(finite_or(d.scroll_speed, 1.2));
    trigger_->setText(d.midi_trigger);
    timecode_->setValue(finite_or(d.timecode_offset, 0.0));
    // Overrides are looked up by file name, so those in the record for files that are not in
    // files_ get no row.
    for (int row = 0; row < files_.size(); ++row) {
        const St4TrackOverride o = d.tracks.value(files_[row]);
        override_name(row)->setText(o.name);
        override_color(row)->setValue(o.color);
        override_transpose(row)->setCurrentIndex(transpose_index(o.transpose));
    }
    // Programmatic changes do not emit textEdited, so errors left from earlier typing would
    // otherwise stay on screen after a reset.
    validate();
}

// Reads the fields afresh on each call and stores nothing. Blank fields pass, since the times and
// the trigger are optional. Problems come in a fixed order: start, end, trigger.
QStringList St4DetailsDialog::validation_errors() const {
    QStringList errors;
    const std::pair<QLineEdit *, QString> times[] = {{start_, QStringLiteral("Start time")},
                                                     {end_, QStringLiteral("End time")}};
    for (const auto &[edit, label] : times) {
        const QString t = edit->text().trimmed();
        if (!t.isEmpty() && !_parse_time_field(t)) errors << label + QStringLiteral(" must be MM:SS or MM:SS.mmm");
    }
    const QString trigger = trigger_->text().trimmed();
    if (!trigger.isEmpty()) {
        // Checked in two stages: text that cannot be parsed reports the parser's error, and a
        // command that parses is then asked for its own problems, which are joined into a single
        // line.
        const Result<MidiCommand> cmd = parse_command(trigger);
        if (!cmd.ok()) {
            errors << QStringLiteral("MIDI trigger: ") + cmd.error();
        } else if (const QStringList problems = cmd->validate(); !problems.isEmpty()) {
            errors << QStringLiteral("MIDI trigger: ") + problems.join(QStringLiteral("; "));
        }
    }
    return errors;
}

// Keeps the message and the OK button in agreement by deriving both from the same list. An empty
// list clears the label and enables OK.
void St4DetailsDialog::validate() {
    const QStringList errors = validation_errors();
    error_->setText(errors.join(QLatin1Char('\n')));
    ok_button()->setEnabled(errors.isEmpty());
}

// This slot is public and can be called without the OK button, so the fields are checked again
// here. Returning early leaves the dialog open with the errors shown.
void St4DetailsDialog::accept() {
    validate();
    if (!validation_errors().isEmpty()) return;
    QDialog::accept();
}

// Starts from a default record and fills it from the controls. It does not validate: a time that
// cannot be read would come back as unset, the same as a blank one, so call it after acceptance.
St4SongDetails St4DetailsDialog::result_details() const {
    St4SongDetails d;
    // 0 is the "(export year)" entry and leaves the year unset.
    if (year_->value() != 0) d.year = year_->value();
    d.color = color_->value();
    d.key = key_->text().trimmed();
    d.notes = notes_->toPlainText().trimmed();
    d.keywords = keywords_from_text(keywords_->text());
    d.volume = volume_->value();
    d.pitch = pitch_->value();
    d.tune = tune_->value();
    // The floating-point divisor matters: 95 gives 0.95, whereas dividing two integers would give
    // 0.
    d.speed = speed_->value() / 100.0;
    d.start_time_s = time_value(start_);
    d.end_time_s = time_value(end_);
    d.fade_in_s = fade_in_->value();
    d.fade_out_s = fade_out_->value();
    d.metronome_mode = metronome_->currentIndex();
    d.metronome_type = click_type_->currentIndex();
    d.chord_transpose = chord_transpose_->value();
    d.pitch_to_chords = pitch_to_chords_->isChecked();
    d.font_size = font_size_->value();
    d.scroll_speed = scroll_speed_->value();
    d.timecode_offset = timecode_->value();
    d.midi_trigger = trigger_->text().trimmed();
    // No control edits these; "Reset all" leaves them as they came.
    d.bake_performance = copy_.bake_performance;
    d.bake_eq = copy_.bake_eq;
    // Gathers overrides from the table rows alone, so the result refers to no file outside files_.
    for (int row = 0; row < files_.size(); ++row) {
        St4TrackOverride o;
        o.name = override_name(row)->text().trimmed();
        o.color = override_color(row)->value();
        const int transpose = override_transpose(row)->currentIndex();
        // Index 0 (Auto) leaves the value unset, 1 stores true and 2 stores false, undoing
        // transpose_index.
        if (transpose > 0) o.transpose = transpose == 1;
        // A row equal to the default override is left out, so an untouched track adds no entry to
        // the record.
        if (!(o == St4TrackOverride{})) d.tracks.set(files_[row], o);
    }
    return d;
}

} // namespace qv
