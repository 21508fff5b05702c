/*
 * Builds the top bar of playback, undo, speed, pitch, title and tempo controls, and adapts it to
 * the width available. User input leaves as signals, while the set_ methods bring state in; those
 * for speed, pitch and tempo block the spin box's signals, so a value pushed in is not reported
 * back as an edit. The bar keeps the full title and artist and derives the shortened labels from
 * them whenever the song or the density changes. Density is a string, "full", "compact" or "mini",
 * that apply_density picks on resize and the title helpers read.
 */
#include "gui/workbench/transport_bar.h"

#include "gui/theme/icons.h"
#include "gui/theme/theme.h"

#include <QFontMetrics>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QPushButton>
#include <QResizeEvent>
#include <QSignalBlocker>
#include <QSpinBox>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace qv {

// ------------------------------------------------------------- BPM spin box --

BpmSpinBox::BpmSpinBox(QWidget *parent) : QDoubleSpinBox(parent) {
    setDecimals(1);
    setRange(20.0, 320.0);
    setSingleStep(1.0);
    setValue(120.0);
}

// Drops the decimal from whole tempos, so 120.0 shows as "120" and 120.5 as "120.5".
// QString::number writes a dot whatever the locale, which is what validate and valueFromText
// expect to read.
QString BpmSpinBox::textFromValue(double value) const {
    const double whole = std::round(value);
    if (std::abs(value - whole) < 0.05) return QString::number(qint64(whole));
    return QString::number(value, 'f', 1);
}

// Text that isn't a number leaves the current value in place instead of turning into 0.
double BpmSpinBox::valueFromText(const QString &text) const {
    bool ok = false;
    const double v = text.trimmed().toDouble(&ok);
    return ok ? v : value();
}

// Separates text that could still become a tempo from text that can't. "1" is below the minimum
// but may grow into "120", so it is Intermediate; more digits can't bring "321" back into range,
// so it is Invalid and the keystroke is refused.
QValidator::State BpmSpinBox::validate(QString &text, int &) const {
    const QString t = text.trimmed();
    if (t.isEmpty() || t == QLatin1String(".")) return QValidator::Intermediate;
    bool ok = false;
    const double v = t.toDouble(&ok);
    if (!ok) return QValidator::Invalid;
    const int dot = t.indexOf(QLatin1Char('.'));
    // Counts the characters after the dot: "120.5" has one and passes, "120.55" has two and is
    // refused.
    if (dot >= 0 && t.size() - dot - 1 > 1) return QValidator::Invalid;  // one decimal at most
    if (v < minimum() || v > maximum()) return v > maximum() ? QValidator::Invalid : QValidator::Intermediate;
    return QValidator::Acceptable;
}

// ------------------------------------------------------------------- the bar --

namespace {

// Stylesheet sizes win over setFixedSize; they count the content box, so the
// border comes off the outer size.
QString box(QSize outer, int border) {
    return QStringLiteral("padding: 0; min-width: %1px; max-width: %1px; min-height: %2px; max-height: %2px;")
        .arg(outer.width() - 2 * border)
        .arg(outer.height() - 2 * border);
}

// With font_px at 0 no font rule is written and the button keeps its inherited font; the weight
// counts only together with a size. The 1 given to box is the 1 px border declared here.
QString raised_button_style(QSize size, int font_px = 0, int weight = 0) {
    QString font;
    if (font_px > 0) font = QStringLiteral("font-size: %1px; font-weight: %2;").arg(font_px).arg(weight);
    return QStringLiteral("QPushButton { background: %1; color: %2; border: 1px solid %3; border-radius: 6px; %4 }"
                          "QPushButton:hover { background: %5; color: %6; border-color: %7; }"
                          "QPushButton:disabled { background: %8; color: %9; border-color: transparent; }")
        .arg(css(Colors::SURFACE_ELEVATED), css(Colors::TEXT_SECONDARY), css(Colors::BORDER), font + box(size, 1),
             css(Colors::BG_HOVER), css(Colors::TEXT_PRIMARY), css(Colors::ACCENT_PRIMARY), css(Colors::BG_MID),
             css(Colors::TEXT_DISABLED));
}

// There is no border here, so box gets 0 and the content box equals the outer size.
QString flat_button_style(QSize size) {
    return QStringLiteral("QPushButton { background: transparent; border: none; border-radius: 6px; %2 }"
                          "QPushButton:hover { background: %1; }")
        .arg(css(Colors::BG_HOVER), box(size, 0));
}

// The parent owns the returned button. Callers that give it a stylesheet repeat the size there
// through box, since stylesheet sizes override the fixed size set here.
QPushButton *icon_button(QWidget *parent, const QString &icon, const char *tint, int icon_px, QSize size,
                         const QString &tooltip) {
    auto *b = new QPushButton(parent);
    b->setIcon(icons::icon(icon, css(tint), icon_px));
    b->setIconSize(QSize(icon_px, icon_px));
    b->setFixedSize(size);
    b->setToolTip(tooltip);
    return b;
}

} // namespace

// Creates the controls from left to right in the order they appear, wraps some of them in
// captioned chips, and connects the signals last. Since the spin boxes get their starting values
// before the connections exist, building the bar reports no changes.
TransportBar::TransportBar(QWidget *parent) : QFrame(parent) {
    setObjectName(QStringLiteral("transportBar"));
    setFixedHeight(HEIGHT);
    // The selectors name the object, so these rules reach the bar and its chips but not the other
    // frames inside it, such as the divider. The first arg call fills %1 to %3 and the second
    // fills the remaining %4.
    setStyleSheet(QStringLiteral("QFrame#transportBar { background: %1; border: none; border-bottom: 1px solid %2; }"
                                 "QFrame#transportChip { background: %3; border: 1px solid %2; border-radius: %4px; }")
                      .arg(css(Colors::BG_DARKEST), css(Colors::BORDER), css(Colors::BG_DARK))
                      .arg(Radii::MEDIUM));
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(Spacing::LARGE, Spacing::MEDIUM, Spacing::LARGE, Spacing::MEDIUM);
    row->setSpacing(Spacing::MEDIUM);
    // Keeps the layout from imposing a minimum size on the bar, which has to be able to shrink for
    // the narrower densities to apply.
    row->setSizeConstraint(QLayout::SetNoConstraint);

    btn_return_to_start = icon_button(this, QStringLiteral("skip-back"), Colors::TEXT_PRIMARY, 20,
                                      QSize(Sizes::TRANSPORT_BTN + 4, Sizes::TRANSPORT_BTN + 4),
                                      QStringLiteral("Return to beginning (Home)"));
    btn_return_to_start->setProperty("class", QStringLiteral("transport"));
    // The transport look pads for text; these two carry icons at fixed sizes.
    btn_return_to_start->setStyleSheet(QStringLiteral("QPushButton { %1 }")
                                           .arg(box(QSize(Sizes::TRANSPORT_BTN + 4, Sizes::TRANSPORT_BTN + 4), 1)));
    row->addWidget(btn_return_to_start);

    btn_play = icon_button(this, QStringLiteral("play"), Colors::BG_DARKEST, 20,
                           QSize(Sizes::TRANSPORT_BTN + 12, Sizes::TRANSPORT_BTN + 4), QStringLiteral("Play/Pause (Space)"));
    btn_play->setProperty("class", QStringLiteral("transport"));
    btn_play->setStyleSheet(QStringLiteral("QPushButton { background: %1; border: none; border-radius: 8px; %5 }"
                                           "QPushButton:hover { background: %2; }"
                                           "QPushButton:disabled { background: %3; color: %4; }")
                                .arg(css(Colors::ACCENT_PRIMARY), css(Colors::ACCENT_PRIMARY_HOVER), css(Colors::BG_MID),
                                     css(Colors::TEXT_DISABLED))
                                .arg(box(QSize(Sizes::TRANSPORT_BTN + 12, Sizes::TRANSPORT_BTN + 4), 0)));
    row->addWidget(btn_play);

    row->addSpacing(Spacing::MEDIUM);
    auto *rule = new QFrame(this);
    rule->setFixedSize(1, 32);
    rule->setStyleSheet(QStringLiteral("background: %1; border: none;").arg(css(Colors::BORDER)));
    row->addWidget(rule);
    row->addSpacing(Spacing::MEDIUM);

    const QSize lg(Sizes::ICON_BTN_LG, Sizes::ICON_BTN_LG);
    btn_undo = icon_button(this, QStringLiteral("undo"), Colors::TEXT_SECONDARY, 16, lg, QStringLiteral("Undo (Ctrl+Z)"));
    btn_redo = icon_button(this, QStringLiteral("redo"), Colors::TEXT_SECONDARY, 16, lg,
                           QStringLiteral("Redo (Ctrl+Shift+Z)"));
    // Both start disabled, and the code below doesn't enable them: whoever tracks the undo history
    // has to switch them on and off.
    for (QPushButton *b : {btn_undo, btn_redo}) {
        b->setStyleSheet(raised_button_style(lg));
        b->setEnabled(false);
        row->addWidget(b);
    }
    row->addSpacing(Spacing::LARGE);

    // The same text format_time gives for 0, so the display doesn't change form at the first
    // set_time.
    time_display = new QLabel(QStringLiteral("0:00.00"), this);
    QFont mono;
    mono.setFamilies(Fonts::families(Fonts::FAMILY_MONO));
    mono.setPixelSize(Fonts::SIZE_HEADER);
    mono.setWeight(QFont::DemiBold);
    time_display->setFont(mono);
    // In the stylesheet too: the application's label rule would set its own size.
    time_display->setStyleSheet(QStringLiteral("color: %1; background: transparent; border: none; font-family: \"%2\"; "
                                               "font-size: %3px; font-weight: 600;")
                                    .arg(css(Colors::ACCENT_PRIMARY), Fonts::families(Fonts::FAMILY_MONO).first())
                                    .arg(Fonts::SIZE_HEADER));
    time_chip = make_chip(QStringLiteral("TIME"), time_display);
    // A fixed width keeps the controls to the right from shifting as the digits change.
    time_chip->setFixedWidth(150);
    row->addWidget(time_chip);

    speed_spin = new QSpinBox(this);
    // The range comes before the value here too, because a QSpinBox starts with a maximum of 99
    // and would cut 100 down. set_speed_value repeats these limits as literals, so change both
    // together.
    speed_spin->setRange(50, 150);
    speed_spin->setSingleStep(1);
    speed_spin->setValue(100);
    speed_spin->setSuffix(QStringLiteral("%"));
    speed_spin->setFixedWidth(76);
    speed_spin->setKeyboardTracking(true);
    speed_spin->setToolTip(QStringLiteral(
        "Playback speed (50–150%, pitch preserved) - the Stage Rizod song Speed. Heard live here; exported as the "
        "device setting (or baked into the audio - see Song Details)."));
    speed_chip = make_chip(QStringLiteral("SPEED"), speed_spin);
    row->addWidget(speed_chip);

    pitch_spin = new QSpinBox(this);
    // set_pitch_value clamps to the same literals; keep the two in step.
    pitch_spin->setRange(-6, 6);
    pitch_spin->setSingleStep(1);
    pitch_spin->setValue(0);
    pitch_spin->setSuffix(QStringLiteral(" st"));
    pitch_spin->setFixedWidth(72);
    pitch_spin->setKeyboardTracking(true);
    pitch_spin->setToolTip(QStringLiteral(
        "Transpose (±6 semitones) - the Stage Rizod song Pitch. Tracks like click/drums/guides don't follow it "
        "(per-track 'Follows pitch' in the channel strip). Fine tune lives in Song Details."));
    pitch_chip = make_chip(QStringLiteral("PITCH"), pitch_spin);
    row->addWidget(pitch_chip);

    // This stretch and the one after the import button share the spare width equally, which
    // centres the title, tempo and import group between the left-hand controls and the bar's right
    // edge.
    row->addStretch(1);

    title_block = new QWidget(this);
    auto *title_row = new QHBoxLayout(title_block);
    title_row->setContentsMargins(8, 0, 8, 0);
    title_row->setSpacing(Spacing::SMALL);
    auto *texts = new QVBoxLayout;
    texts->setContentsMargins(0, 0, 0, 0);
    texts->setSpacing(0);
    info_label = new QLabel(title_block);
    info_label->setAlignment(Qt::AlignCenter);
    info_label->setStyleSheet(label_style(css(Colors::TEXT_PRIMARY), Fonts::SIZE_LARGE, 600));
    artist_label = new QLabel(title_block);
    artist_label->setAlignment(Qt::AlignCenter);
    artist_label->setStyleSheet(label_style(css(Colors::TEXT_SECONDARY), Fonts::SIZE_SMALL));
    artist_label->hide();
    // The elided texts set the labels' widths; the bar's own minimum must not
    // follow the full-density text, or a narrow bar could never go compact.
    info_label->setMinimumWidth(1);
    artist_label->setMinimumWidth(1);
    texts->addWidget(info_label);
    texts->addWidget(artist_label);
    title_row->addLayout(texts);
    btn_rename = icon_button(title_block, QStringLiteral("pencil"), Colors::TEXT_TERTIARY, 14,
                             QSize(Sizes::ICON_BTN_SM, Sizes::ICON_BTN_SM), QStringLiteral("Rename song title"));
    btn_rename->setCursor(Qt::PointingHandCursor);
    btn_rename->setStyleSheet(flat_button_style(QSize(Sizes::ICON_BTN_SM, Sizes::ICON_BTN_SM)));
    btn_rename->hide();
    title_row->addWidget(btn_rename);
    row->addWidget(title_block);

    auto *tempo_value = new QWidget(this);
    auto *tempo_row = new QHBoxLayout(tempo_value);
    tempo_row->setContentsMargins(0, 0, 0, 0);
    tempo_row->setSpacing(4);
    bpm_spin = new BpmSpinBox(tempo_value);
    bpm_spin->setFixedWidth(84);
    // With tracking on, each acceptable text is reported while typing, not just the confirmed one.
    // Typing "200" passes through "20", which is in range, so bpm_changed fires for 20 and then
    // for 200.
    bpm_spin->setKeyboardTracking(true);
    bpm_spin->setToolTip(QStringLiteral(
        "Song tempo in BPM. Sets the default for Add Click and is exported to StageRizod song details / the DAW "
        "project tempo. Click the wand to estimate it from the song audio."));
    tempo_row->addWidget(bpm_spin);
    btn_half = new QPushButton(QStringLiteral("½"), tempo_value);
    btn_half->setToolTip(QStringLiteral("Halve the tempo"));
    btn_double = new QPushButton(QStringLiteral("×2"), tempo_value);
    btn_double->setToolTip(QStringLiteral("Double the tempo"));
    for (QPushButton *b : {btn_half, btn_double}) {
        b->setFixedSize(Sizes::ICON_BTN_SM, Sizes::ICON_BTN_SM);
        b->setCursor(Qt::PointingHandCursor);
        b->setStyleSheet(raised_button_style(QSize(Sizes::ICON_BTN_SM, Sizes::ICON_BTN_SM), Fonts::SIZE_SMALL, 700));
        tempo_row->addWidget(b);
    }
    btn_detect_bpm = icon_button(tempo_value, QStringLiteral("sparkles"), Colors::TEXT_SECONDARY, 14,
                                 QSize(Sizes::ICON_BTN_SM, Sizes::ICON_BTN_SM),
                                 QStringLiteral("Detect tempo from the song audio"));
    btn_detect_bpm->setCursor(Qt::PointingHandCursor);
    btn_detect_bpm->setStyleSheet(flat_button_style(QSize(Sizes::ICON_BTN_SM, Sizes::ICON_BTN_SM)));
    tempo_row->addWidget(btn_detect_bpm);
    tempo_chip = make_chip(QStringLiteral("TEMPO"), tempo_value);
    row->addWidget(tempo_chip);

    btn_load_import = new QPushButton(QStringLiteral("Load / Import"), this);
    btn_load_import->setIcon(icons::icon(QStringLiteral("folder-open"), css(Colors::TEXT_PRIMARY), 16));
    btn_load_import->setToolTip(QStringLiteral("Load a project or import new stems"));
    btn_load_import->setStyleSheet(
        QStringLiteral("QPushButton { background: %1; color: %2; border: 1px solid %3; border-radius: 6px; padding: 6px 12px; }"
                       "QPushButton:hover { border-color: %4; }"
                       "QPushButton:pressed { background: %4; color: %5; }")
            .arg(css(Colors::SURFACE_ELEVATED), css(Colors::TEXT_PRIMARY), css(Colors::BORDER),
                 css(Colors::ACCENT_PRIMARY), css(Colors::BG_DARKEST)));
    row->addWidget(btn_load_import);
    row->addStretch(1);

    // Speed and pitch stay hidden until set_warp_enabled(true), and tempo until set_track_info
    // brings a title.
    speed_chip->hide();
    pitch_chip->hide();
    tempo_chip->hide();

    connect(btn_play, &QPushButton::clicked, this, &TransportBar::play_clicked);
    connect(btn_return_to_start, &QPushButton::clicked, this, &TransportBar::return_to_start_clicked);
    connect(btn_load_import, &QPushButton::clicked, this, &TransportBar::load_import_clicked);
    connect(btn_undo, &QPushButton::clicked, this, &TransportBar::undo_clicked);
    connect(btn_redo, &QPushButton::clicked, this, &TransportBar::redo_clicked);
    connect(btn_rename, &QPushButton::clicked, this, &TransportBar::rename_requested);
    connect(btn_detect_bpm, &QPushButton::clicked, this, &TransportBar::detect_bpm_requested);
    connect(btn_half, &QPushButton::clicked, this, [this] { scale_bpm(0.5); });
    connect(btn_double, &QPushButton::clicked, this, [this] { scale_bpm(2.0); });
    // The box counts in percent but the signal carries a rate, so 85 goes out as 0.85.
    // set_speed_value does the reverse.
    connect(speed_spin, &QSpinBox::valueChanged, this, [this](int v) { emit speed_changed(v / 100.0); });
    connect(pitch_spin, &QSpinBox::valueChanged, this, &TransportBar::pitch_changed);
    connect(bpm_spin, &QDoubleSpinBox::valueChanged, this, &TransportBar::bpm_changed);
    // A value confirmed with Enter is a step of the song's undo, not typing the box can undo.
    speed_spin->installEventFilter(this);
    pitch_spin->installEventFilter(this);
}

// Handles undo and redo keys pressed in the speed and pitch boxes. While the box's editor still
// has typing of its own to undo or redo, the key goes to the box; otherwise it is kept from the
// box and offered to the parent widgets. The tempo box has no such filter.
bool TransportBar::eventFilter(QObject *watched, QEvent *event) {
    if (event->type() != QEvent::KeyPress || (watched != speed_spin && watched != pitch_spin))
        return QFrame::eventFilter(watched, event);
    auto *key = static_cast<QKeyEvent *>(event);
    // QAbstractSpinBox keeps its lineEdit accessor protected, so the editor is looked up as a
    // child. The cast holds because the test above lets just the two spin boxes through.
    const QLineEdit *edit = static_cast<QSpinBox *>(watched)->findChild<QLineEdit *>();
    const bool undo = key->matches(QKeySequence::Undo), redo = key->matches(QKeySequence::Redo);
    if (!edit || (!undo && !redo) || (undo ? edit->isUndoAvailable() : edit->isRedoAvailable()))
        return QFrame::eventFilter(watched, event);
    // Not the box's: the key goes on up to the window's shortcuts.
    event->ignore();
    // Returning true keeps the event from the box, and the ignore before it is what lets Qt carry
    // the key on to the parent. Without the ignore the key would stop here.
    return true;
}

// Puts a small caption above the value widget in a framed box. The value is moved under the chip,
// so hiding the chip hides it too, and the chip owns it from then on. The caller still has to
// place the chip in a layout.
QFrame *TransportBar::make_chip(const QString &caption, QWidget *value) {
    auto *chip = new QFrame(this);
    chip->setObjectName(QStringLiteral("transportChip"));
    auto *col = new QVBoxLayout(chip);
    col->setContentsMargins(12, 5, 12, 6);
    col->setSpacing(1);
    auto *cap = new QLabel(caption, chip);
    cap->setStyleSheet(label_style(css(Colors::TEXT_TERTIARY), Fonts::SIZE_TINY, 600) +
                       QStringLiteral("letter-spacing: 1px;"));
    col->addWidget(cap);
    value->setParent(chip);
    col->addWidget(value);
    return chip;
}

// Cuts off instead of rounding, so the display doesn't run ahead of the position: 65437.9 ms
// becomes 65437 and reads "1:05.43". Negative and NaN input both fail the ms > 0 test and show as
// zero. Minutes are not split into hours, so one hour reads "60:00.00".
QString TransportBar::format_time(double ms) {
    const qint64 total = ms > 0 ? qint64(std::floor(ms)) : 0;
    const qint64 minutes = total / 60000;
    const qint64 seconds = (total % 60000) / 1000;
    const qint64 hundredths = (total % 1000) / 10;
    return QStringLiteral("%1:%2.%3")
        .arg(minutes)
        .arg(seconds, 2, 10, QLatin1Char('0'))
        .arg(hundredths, 2, 10, QLatin1Char('0'));
}

// The icon shows what a click will do next, so it is "pause" during playback. This changes the
// look alone and emits nothing; a click on the button doesn't call it, so the owner must report
// the new state here.
void TransportBar::set_playing(bool playing) {
    showing_play_ = !playing;
    btn_play->setIcon(icons::icon(playing ? QStringLiteral("pause") : QStringLiteral("play"), css(Colors::BG_DARKEST), 20));
}

void TransportBar::set_time(double ms) { time_display->setText(format_time(ms)); }

void TransportBar::set_warp_enabled(bool enabled) {
    speed_chip->setVisible(enabled);
    pitch_chip->setVisible(enabled);
}

// Takes a rate where 1.0 is normal speed: 0.85 shows 85%, and 2.0 is clamped to 150%.
void TransportBar::set_speed_value(double rate) {
    const QSignalBlocker block(speed_spin);
    // Infinity and NaN are replaced before the conversion to int, which is undefined for values an
    // int can't hold. The clamp below covers large finite rates for the same reason.
    const double pct = std::isfinite(rate) ? std::round(rate * 100.0) : 100.0;
    speed_spin->setValue(int(std::clamp(pct, 50.0, 150.0)));
}

void TransportBar::set_pitch_value(int semitones) {
    const QSignalBlocker block(pitch_spin);
    pitch_spin->setValue(std::clamp(semitones, -6, 6));
}

// A missing, zero or non-finite tempo shows as 120. Other values are clamped, so 400 shows as 320
// and 10 as 20. The fallback appears in the box without a bpm_changed, so the song isn't told of
// it.
void TransportBar::set_bpm_value(std::optional<double> bpm) {
    const QSignalBlocker block(bpm_spin);
    double v = bpm.value_or(0.0);
    if (!std::isfinite(v) || v == 0.0) v = 120.0;
    bpm_spin->setValue(std::clamp(v, 20.0, 320.0));
}

// Serves the half and double buttons. 93 halves to 46.5, while 200 doubled stops at 320. After
// such a clamp the opposite button doesn't restore the old tempo: halving 320 gives 160.
void TransportBar::scale_bpm(double factor) {
    // Through setValue, so the change reports like a typed one; no change, no report.
    bpm_spin->setValue(std::clamp(bpm_spin->value() * factor, bpm_spin->minimum(), bpm_spin->maximum()));
}

// The artist comes before the title, and as both are strings a swapped call still compiles. An
// empty title means no song: the rename button, tempo chip and artist line are hidden, even if an
// artist is given.
void TransportBar::set_track_info(const QString &artist, const QString &title) {
    const bool song = !title.isEmpty();
    // Both texts are stored first because the two helpers below read them from the members.
    full_title_ = title;
    full_artist_ = artist;
    apply_title_text();
    update_artist_visibility();
    btn_rename->setVisible(song);
    tempo_chip->setVisible(song);
}

// Gives the width in pixels at which title and artist are cut. Any density other than "full" or
// "compact" falls through to the narrowest cap.
int TransportBar::title_cap() const {
    if (density_ == QLatin1String("full")) return 320;
    if (density_ == QLatin1String("compact")) return 220;
    return 150;
}

// Starts from the stored full texts, not from what the labels show, so a title shortened in a
// narrow bar comes back when the bar widens. Run it after any change to the texts or to density_.
void TransportBar::apply_title_text() {
    const int cap = title_cap();
    info_label->ensurePolished();  // the stylesheet's font is the one measured
    artist_label->ensurePolished();
    info_label->setText(QFontMetrics(info_label->font()).elidedText(full_title_, Qt::ElideRight, cap));
    artist_label->setText(QFontMetrics(artist_label->font()).elidedText(full_artist_, Qt::ElideRight, cap));
    // The tooltip carries the uncut texts, so a shortened title can still be read in full.
    const QString tip = full_artist_.isEmpty() ? full_title_ : full_title_ + QLatin1Char('\n') + full_artist_;
    title_block->setToolTip(tip);
    info_label->setToolTip(tip);
    artist_label->setToolTip(tip);
}

// The artist line needs an artist, a title and a density above "mini". Both set_track_info and
// apply_density call this, since either can change the outcome.
void TransportBar::update_artist_visibility() {
    artist_label->setVisible(!full_artist_.isEmpty() && !full_title_.isEmpty() && density_ != QLatin1String("mini"));
}

// Picks the density from the bar's width and restyles just when it changes, so a resize within one
// density costs a comparison and no text is measured again.
void TransportBar::apply_density(int width) {
    const QString d = width >= FULL_MIN_WIDTH    ? QStringLiteral("full")
                      : width >= COMPACT_MIN_WIDTH ? QStringLiteral("compact")
                                                   : QStringLiteral("mini");
    if (d == density_) return;
    // Has to be stored before the helpers at the end run, because title_cap and
    // update_artist_visibility read density_ and not the local value.
    density_ = d;
    // Below "full" the button shrinks to its icon, and its tooltip still says what it does.
    btn_load_import->setText(d == QLatin1String("full") ? QStringLiteral("Load / Import") : QString());
    btn_half->setVisible(d != QLatin1String("mini"));
    btn_double->setVisible(d != QLatin1String("mini"));
    update_artist_visibility();
    apply_title_text();
}

// The single place here that starts a density change. The new width is taken from the event, after
// the base class has handled it.
void TransportBar::resizeEvent(QResizeEvent *event) {
    QFrame::resizeEvent(event);
    apply_density(event->size().width());
}

} // namespace qv
