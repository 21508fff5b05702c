/*
 * Builds a wrapping toolbar for choosing the editor mode and the tool and for adding or clearing
 * markers; requests leave as signals, and no marker is changed here. Two pairs must stay in step:
 * mode_items_ with the rows of combo_mode, and four hidden toggles with the visible tool segments.
 * The hidden toggles hold the tool state: a segment click sets them through _select_tool, their
 * signals go out, and mirror_tools updates the segments. Features and device profiles come through
 * deps_, so the mode list must be rebuilt when they change.
 */
#include "gui/workbench/marker_toolbar.h"

#include "core/midi/device_profile.h"
#include "core/midi/rig.h"
#include "core/plugins/plugin_manager.h"
#include "gui/theme/icons.h"
#include "gui/theme/theme.h"
#include "gui/timeline/canvas_menus.h"
#include "gui/widgets/flow_layout.h"

#include <QAction>
#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QDesktopServices>
#include <QHBoxLayout>
#include <QLayout>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QSettings>
#include <QSignalBlocker>
#include <QUrl>

#include <algorithm>
#include <exception>

namespace qv {

namespace {

constexpr int MODE_COMBO_WIDTH = 104;

// A drop-down that asks for its fixed width: a style sheet's min-width (here
// undoing the theme's wider one) replaces a fixed width's minimum when it is
// polished, and a layout would then place the box at its narrower size hint.
class FixedWidthCombo : public QComboBox {
public:
    FixedWidthCombo(int width, QWidget *parent) : QComboBox(parent), width_(width) { setFixedWidth(width); }
    // Only the width is overridden; the height still follows the font and style sheet through the
    // base class.
    QSize sizeHint() const override { return {width_, QComboBox::sizeHint().height()}; }
    QSize minimumSizeHint() const override { return {width_, QComboBox::minimumSizeHint().height()}; }

private:
    int width_;
};

// One visible tool button. The key is what _select_tool compares against, and the accent colours
// both the icon and the checked state.
struct ToolSegment {
    const char *label;
    const char *key;
    const char *accent;
    const char *icon;
};

// The order is shared with the tips and members arrays in build_tool_selector, which are read by
// the same index. A new tool needs an entry in all three, a larger loop bound there, and a toggle
// handled in _select_tool and mirror_tools.
constexpr ToolSegment SEGMENTS[] = {
    {"Markers", "markers", Colors::ACCENT_PRIMARY, "pencil"},
    {"Cut", "cut", Colors::TOOL_CUT, "scissors"},
    {"Warp", "warp", Colors::TOOL_WARP, "audio-lines"},
    {"Time Shift", "shift", Colors::TOOL_SHIFT, "nudge-right"},
    {"Trim / Fade", "trim", Colors::TOOL_TRIM, "crop"},
};

const QString CUT_TIP = QStringLiteral(
    "Song Cut mode:\n• Drag across the timeline to remove a section from the WHOLE song\n  (snapped to click "
    "transients)\n• Click a cut to remove it\nCuts stay active (and visible in the bar) even when this is off.");
const QString WARP_TIP = QStringLiteral(
    "Warp mode (warp engine):\n• Double-click the timeline to drop a warp anchor\n• Drag a handle to stretch between "
    "anchors\n• Right-click a handle to remove it\nThe warp scope beside the tool decides what moves - the whole song "
    "(every stem stays locked together) or just a group of stems.");
const QString SHIFT_TIP = QStringLiteral(
    "Time Shift tool:\n• Drag a track left/right to move it in time\n• Hold Shift while dragging to snap to whole "
    "bars\n• Right-click a track to reset its shift\n• Use it to line the click up by hand, then press Align Click to "
    "snap it tight");
const QString TRIM_TIP = QStringLiteral(
    "Trim / Fade tool:\n• Drag the start / end handles to set where the song plays\n• Drag the fade dots to set fade "
    "in / out (0-10 s)\nThese are the Stage Rizod start/end + fade settings written into the\nbackup - the preview "
    "auditions exactly what the device will do.");

// Creates a button that only carries state and signals. The explicit hide() is needed because Qt
// would otherwise show the child together with its parent.
QPushButton *hidden_toggle(const QString &text, const QString &tip, QWidget *parent) {
    auto *b = new QPushButton(text, parent);
    b->setCheckable(true);
    b->setToolTip(tip);
    b->hide();
    return b;
}

QPushButton *display_toggle(const QString &text, const QString &icon, const QString &tip, QWidget *parent) {
    auto *b = new QPushButton(icons::icon(icon), text, parent);
    b->setCheckable(true);
    b->setToolTip(tip);
    // The tool segments' inner spacing rather than the theme's wider one, so
    // the row fits a window at its default width.
    b->setStyleSheet(QStringLiteral("QPushButton { padding: 6px 12px; }"));
    return b;
}

// The checked background is the accent at 20 % opacity under text in the full accent. All five
// values go into one arg() call, so text already inserted is not searched for placeholders again.
QString segment_style(const char *accent) {
    return QStringLiteral("QPushButton { background: transparent; color: %1; border: none; border-radius: 4px; "
                          "padding: 6px 12px; }"
                          "QPushButton:hover { color: %2; background: %3; }"
                          "QPushButton:checked { background: %4; color: %5; font-weight: 600; }")
        .arg(css(Colors::TEXT_SECONDARY), css(Colors::TEXT_PRIMARY), css(Colors::BG_HOVER),
             Colors::alpha(css(accent), 0.20), css(accent));
}

// Default source of profiles. Disabled profiles are returned too, with the flag cleared, and
// filtering is left to rebuild_mode_items. A profile without an integration keeps an empty mode
// label and an empty set of owned types.
std::vector<ToolbarProfile> program_profiles() {
    std::vector<ToolbarProfile> out;
    const std::set<QString> enabled = enabled_device_profile_ids();
    for (const DeviceProfile &p : list_device_profiles()) {
        ToolbarProfile t{p.id, p.name, enabled.count(p.id) > 0, {}, {}};
        if (auto integ = get_device_integration(p.id.toStdString())) {
            t.mode_label = QString::fromStdString(integ->mode_label);
            for (const std::string &type : integ->marker_types) t.owned_types.insert(QString::fromStdString(type));
        }
        out.push_back(std::move(t));
    }
    return out;
}

} // namespace

MarkerToolbar::MarkerToolbar(QWidget *parent, MarkerToolbarDeps deps) : QFrame(parent), deps_(std::move(deps)) {
    // Each dependency left empty gets the program's own implementation, so a caller can replace
    // one of them and keep the rest.
    if (!deps_.feature_enabled)
        deps_.feature_enabled = [](const QString &f) { return is_feature_enabled(f.toStdString()); };
    if (!deps_.profiles) deps_.profiles = program_profiles;
    if (!deps_.open_url) deps_.open_url = [](const QString &url) { QDesktopServices::openUrl(QUrl(url)); };

    setObjectName(QStringLiteral("markerToolbar"));
    setStyleSheet(QStringLiteral("QFrame#markerToolbar { background: %1; border: none; border-bottom: 1px solid %2; }")
                      .arg(css(Colors::SURFACE), css(Colors::BORDER)));
    // The controls wrap, so the height depends on the width. Without the height-for-width flag a
    // parent layout would not ask for the taller size when a second row is needed.
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Minimum);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);

    // The order is required: restore_settings ticks widgets the first two calls create, and its
    // set_editor_mode searches the rows that rebuild_mode_items fills. Signals sent during these
    // calls come before the code constructing the toolbar can connect to it.
    build_row();
    build_groups();
    rebuild_mode_items();
    restore_settings();
    // Styled now, so the flow places each control at its final size on the first layout.
    for (QWidget *w : findChildren<QWidget *>()) w->ensurePolished();
}

MarkerToolbar::~MarkerToolbar() = default;

// A feature query that throws a standard exception counts as off, so a failing lookup leaves out
// an entry instead of stopping the toolbar from being built.
bool MarkerToolbar::feature(const QString &name) const {
    try {
        return deps_.feature_enabled(name);
    } catch (const std::exception &) {
        return false;
    }
}

// On a standard exception the list is empty. The mode box then still offers Guide, and Light if
// its feature is on.
std::vector<ToolbarProfile> MarkerToolbar::profiles() const {
    try {
        return deps_.profiles();
    } catch (const std::exception &) {
        return {};
    }
}

// Creates the controls in the order the flow shows them. The four hidden toggles get a parent but
// are not added to the flow, so they take no space.
void MarkerToolbar::build_row() {
    auto *flow = new FlowLayout(this, 0, 10, 8);
    flow->setContentsMargins(16, 12, 16, 12);

    btn_add_marker = new QPushButton(icons::icon(QStringLiteral("plus"), css(Colors::BG_DARKEST)),
                                     QStringLiteral("Add Marker"), this);
    btn_add_marker->setObjectName(QStringLiteral("btnAddMarker"));
    btn_add_marker->setStyleSheet(
        QStringLiteral("QPushButton { background: %1; color: %2; border: none; border-radius: %3px; padding: 6px 14px; "
                       "min-height: 20px; font-weight: 600; }"
                       "QPushButton:hover { background: %4; } QPushButton:pressed { background: %5; }"
                       "QPushButton::menu-indicator { width: 0; image: none; }")
            .arg(css(Colors::ACCENT_PRIMARY), css(Colors::BG_DARKEST))
            .arg(Radii::MEDIUM)
            .arg(css(Colors::ACCENT_PRIMARY_HOVER), css(Colors::ACCENT_PRIMARY_PRESSED)));
    connect(btn_add_marker, &QPushButton::clicked, this, &MarkerToolbar::_show_marker_menu);
    flow->addWidget(btn_add_marker);

    combo_mode = new FixedWidthCombo(MODE_COMBO_WIDTH, this);
    // A long device name elides in the 104 px box rather than widening it.
    combo_mode->setStyleSheet(QStringLiteral("QComboBox { min-width: 0px; padding: 5px 24px 5px 8px; }"));
    combo_mode->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    combo_mode->setMinimumContentsLength(3);
    combo_mode->setIconSize(QSize(0, 0));
    combo_mode->setToolTip(QStringLiteral("Editor mode - the marker type you're editing.\nThe preview track follows "
                                          "it, and only its markers can be moved."));
    connect(combo_mode, &QComboBox::currentIndexChanged, this, [this](int i) {
        // Rows and mode_items_ share their index; the check covers -1, which the box reports when
        // it has no current row.
        if (i < 0 || i >= mode_items_.size()) return;
        // Both fields are stored before the signal, so a listener that asks the toolbar for its
        // mode already gets the new one.
        _editor_mode = mode_items_[i].mode;
        _active_profile = mode_items_[i].profile;
        emit editor_mode_changed(_editor_mode, _active_profile);
    });
    flow->addWidget(combo_mode);

    btn_show_others = display_toggle(QStringLiteral("Show All"), QStringLiteral("eye"),
                                     QStringLiteral("Also show the other modes' markers, greyed out, for context.\n"
                                                    "They stay read-only - switch mode to edit them."),
                                     this);
    btn_snap = display_toggle(QStringLiteral("Snap"), QStringLiteral("pin"),
                              QStringLiteral("Snap newly placed markers to the nearest click-track transient"), this);
    btn_nudge_transient = display_toggle(
        QStringLiteral("Beat Nudge"), QStringLiteral("nudge-right"),
        QStringLiteral("Nudge mode for ←/→ arrows:\n• Off - fine steps (10 ms, Shift = 100 ms)\n• On - step by the gap "
                       "to the next/previous click transient"),
        this);
    // These use toggled, not clicked, so a change made in code, such as restoring a saved setting,
    // is announced as well.
    connect(btn_show_others, &QPushButton::toggled, this, &MarkerToolbar::show_others_toggled);
    connect(btn_snap, &QPushButton::toggled, this, &MarkerToolbar::snap_toggled);
    connect(btn_nudge_transient, &QPushButton::toggled, this, &MarkerToolbar::nudge_mode_changed);
    flow->addWidget(btn_show_others);
    flow->addWidget(btn_snap);
    flow->addWidget(btn_nudge_transient);

    btn_cut_mode = hidden_toggle(QStringLiteral("Song Cut"), CUT_TIP, this);
    btn_cut_mode->setIcon(icons::icon(QStringLiteral("scissors")));
    btn_song_warp = hidden_toggle(QStringLiteral("Song Warp"), WARP_TIP, this);
    btn_song_warp->setIcon(icons::icon(QStringLiteral("audio-lines")));
    btn_time_shift = hidden_toggle(QStringLiteral("Time Shift"), QString(), this);
    btn_trim_mode = hidden_toggle(QStringLiteral("Trim / Fade"), QString(), this);
    // The signal goes out before the mirroring. If a directly connected listener flips another
    // toggle in response, mirror_tools still reads the final state.
    connect(btn_cut_mode, &QPushButton::toggled, this, [this](bool on) {
        emit cut_mode_toggled(on);
        mirror_tools();
    });
    connect(btn_song_warp, &QPushButton::toggled, this, [this](bool on) {
        emit song_warp_mode_toggled(on);
        mirror_tools();
    });
    connect(btn_time_shift, &QPushButton::toggled, this, [this](bool on) {
        emit time_shift_mode_toggled(on);
        mirror_tools();
    });
    connect(btn_trim_mode, &QPushButton::toggled, this, [this](bool on) {
        emit trim_mode_toggled(on);
        mirror_tools();
    });

    // Must run before any hidden toggle changes, because their handlers call mirror_tools, which
    // uses the segments and the scope box created here.
    build_tool_selector();
    flow->addWidget(tool_selector);

    btn_clear_guides = new QPushButton(icons::icon(QStringLiteral("trash")), QStringLiteral("Clear"), this);
    btn_clear_guides->setToolTip(QStringLiteral("Remove markers - by type or all at once"));
    // No menu arrow, as on Add Marker: the style draws it in the corner of the
    // padding yet widens the button for it.
    btn_clear_guides->setStyleSheet(QStringLiteral("QPushButton::menu-indicator { width: 0; image: none; }"));
    // Creates clear_menu, so it has to come before setMenu.
    build_clear_menu();
    btn_clear_guides->setMenu(clear_menu);
    flow->addWidget(btn_clear_guides);
}

// Builds the visible segments and the warp scope box beside them. The segments hold no tool state
// of their own; they pass clicks to _select_tool and are ticked again by mirror_tools.
void MarkerToolbar::build_tool_selector() {
    tool_selector = new QFrame(this);
    tool_selector->setObjectName(QStringLiteral("toolSelector"));
    tool_selector->setStyleSheet(
        QStringLiteral("QFrame#toolSelector { background: %1; border: 1px solid %2; border-radius: 6px; }")
            .arg(css(Colors::BG_INPUT), css(Colors::BORDER)));
    auto *row = new QHBoxLayout(tool_selector);
    row->setContentsMargins(2, 2, 2, 2);
    row->setSpacing(2);
    tool_group_ = new QButtonGroup(this);
    // Exclusive, so ticking one segment unticks the previous one; mirror_tools relies on this and
    // only ever ticks.
    tool_group_->setExclusive(true);
    const QString tips[] = {QStringLiteral("Marker editing tool"), CUT_TIP, WARP_TIP, SHIFT_TIP, TRIM_TIP};
    // Holds the addresses of the member pointers, so the loop can fill the named fields by index.
    QPushButton **members[] = {&btn_tool_markers, &btn_tool_cut, &btn_tool_warp, &btn_tool_shift, &btn_tool_trim};
    for (int i = 0; i < 5; ++i) {
        const ToolSegment &s = SEGMENTS[i];
        auto *b = new QPushButton(icons::icon(QString::fromLatin1(s.icon), css(s.accent)), QString::fromLatin1(s.label),
                                  tool_selector);
        b->setCheckable(true);
        b->setCursor(Qt::PointingHandCursor);
        b->setToolTip(tips[i]);
        b->setStyleSheet(segment_style(s.accent));
        b->setProperty("tool_key", QString::fromLatin1(s.key));
        tool_group_->addButton(b);
        row->addWidget(b);
        *members[i] = b;
        const QString key = QString::fromLatin1(s.key);
        // Connected to clicked because mirror_tools calls setChecked, which emits toggled but not
        // clicked. With toggled, every mirroring would run _select_tool again.
        connect(b, &QPushButton::clicked, this, [this, key] { _select_tool(key); });
    }
    // Matches the starting state, in which all four hidden toggles are off.
    btn_tool_markers->setChecked(true);
    // Stays hidden until set_warp_tool_available(true) is called.
    btn_tool_warp->hide();

    combo_warp_scope = new QComboBox(tool_selector);
    combo_warp_scope->setToolTip(QStringLiteral(
        "Warp scope:\n• Whole song - one warp over every stem (stays locked together)\n• Warp to click - warp all "
        "other stems onto the click's grid\n• Warp to track… - pick any stem as the fixed reference\n• Custom group… - "
        "pick the stems to warp together"));
    // The second argument is the stable key: it is what warp_scope_selected sends and what
    // set_warp_scope_selection looks up, so the visible text can change freely.
    combo_warp_scope->addItem(QStringLiteral("Whole song"), QStringLiteral("song"));
    combo_warp_scope->addItem(QStringLiteral("Warp to click"), QStringLiteral("click"));
    combo_warp_scope->addItem(QStringLiteral("Warp to track…"), QStringLiteral("track"));
    combo_warp_scope->addItem(QStringLiteral("Custom group…"), QStringLiteral("custom"));
    // `activated` fires for a re-pick of the shown entry as well.
    connect(combo_warp_scope, &QComboBox::activated, this,
            [this](int i) { emit warp_scope_selected(combo_warp_scope->itemData(i).toString()); });
    combo_warp_scope->hide();
    row->addWidget(combo_warp_scope);
}

void MarkerToolbar::build_clear_menu() {
    clear_menu = new QMenu(this);
    clear_menu->setStyleSheet(_menu_style());
    QMenu *guides = clear_menu->addMenu(icons::icon(QStringLiteral("mic")), QStringLiteral("Guide Markers"));
    action_clear_preset_guides = guides->addAction(QStringLiteral("Preset Markers"));
    action_clear_custom_guides = guides->addAction(QStringLiteral("Custom Markers"));
    guides->addSeparator();
    action_clear_all_guides = guides->addAction(QStringLiteral("All Guide Markers"));
    // The entry is created only if the feature is on when the menu is built.
    if (feature(QStringLiteral("pedals")))
        action_clear_pedal_markers =
            clear_menu->addAction(icons::icon(QStringLiteral("zap")), QStringLiteral("HeadRush Markers"));
    // Kept as the anchor for the device entries, which are inserted in front of it each time the
    // menu opens.
    clear_separator_ = clear_menu->addSeparator();
    action_clear_all_markers = clear_menu->addAction(icons::icon(QStringLiteral("trash")), QStringLiteral("All Markers"));
    // Rebuilding on opening means the entries follow the current _device_profiles without a
    // refresh call whenever that list changes.
    connect(clear_menu, &QMenu::aboutToShow, this, &MarkerToolbar::_rebuild_clear_device_entries);
}

// Replaces the device part of the clear menu: old entries go, then one is added per known device,
// plus the generic one if it is not listed.
void MarkerToolbar::_rebuild_clear_device_entries() {
    for (QAction *a : device_clear_actions_) {
        // removeAction only detaches the action; the menu remains its parent, so without
        // deleteLater the old ones would pile up with every opening.
        clear_menu->removeAction(a);
        a->deleteLater();
    }
    device_clear_actions_.clear();
    // A copy, because the generic entry may be appended below and must not end up in
    // _device_profiles.
    auto list = _device_profiles;
    bool has_generic = false;
    for (const auto &p : list) has_generic |= p.first == QLatin1String(GENERIC_PROFILE_ID);
    if (!has_generic) {
        // Used when no profile supplies a name. A list holding only a device named "A" then gives
        // "A Markers" followed by "Generic MIDI Markers".
        QString name = QStringLiteral("Generic MIDI");
        for (const ToolbarProfile &p : profiles())
            if (p.id == QLatin1String(GENERIC_PROFILE_ID) && !p.name.isEmpty()) name = p.name;
        list.emplace_back(QString::fromLatin1(GENERIC_PROFILE_ID), name);
    }
    for (const auto &[id, name] : list) {
        auto *a = new QAction(icons::icon(QStringLiteral("blocks")), QStringLiteral("%1 Markers").arg(name), clear_menu);
        // Each action goes directly before the separator, so repeated inserts keep the order of
        // the list.
        clear_menu->insertAction(clear_separator_, a);
        // Copies for the lambda to capture by value, since the list and its strings end with this
        // method while the action lives on.
        const QString pid = id, pname = name;
        connect(a, &QAction::triggered, this, [this, pid, pname] { emit clear_device_markers_requested(pid, pname); });
        device_clear_actions_ << a;
    }
}

void MarkerToolbar::restore_settings() {
    QSettings s;
    btn_snap->setChecked(s.value(QStringLiteral("wb_snap_transients"), false).toBool());
    btn_nudge_transient->setChecked(s.value(QStringLiteral("wb_nudge_transient"), false).toBool());
    btn_show_others->setChecked(s.value(QStringLiteral("wb_show_other_markers"), false).toBool());
    // Saved modes that cannot be offered become "guide". The saved profile is still passed on:
    // "light" with profile "x" and the feature off asks for guide/"x", finds no exact row, and
    // set_editor_mode settles on the Guide row by mode alone.
    QString mode = s.value(QStringLiteral("wb_editor_mode"), QStringLiteral("guide")).toString();
    if (mode == QLatin1String("multi") || (mode == QLatin1String("light") && !feature(QStringLiteral("qlc"))))
        mode = QStringLiteral("guide");
    set_editor_mode(mode, s.value(QStringLiteral("wb_editor_profile"), QString()).toString());
    chk_return_to_start->setChecked(s.value(QStringLiteral("wb_return_to_start"), false).toBool());
    chk_loop_playback->setChecked(s.value(QStringLiteral("wb_loop_playback"), false).toBool());
    chk_dim_click->setChecked(s.value(QStringLiteral("wb_dim_click"), false).toBool());
}

// Rebuilds the mode rows from the current features and profiles and keeps the selection if its row
// survives. The order is Guide, Light, the enabled devices, then the generic profile.
void MarkerToolbar::rebuild_mode_items() {
    std::optional<std::pair<QString, QString>> remembered;
    // Has to be read before mode_items_ is cleared, since the old index means nothing in the new
    // list.
    const int cur = combo_mode->currentIndex();
    if (cur >= 0 && cur < mode_items_.size()) remembered = std::make_pair(mode_items_[cur].mode, mode_items_[cur].profile);

    mode_items_.clear();
    mode_items_ << ModeItem{QStringLiteral("Guide"), QStringLiteral("guide"), QString()};
    if (feature(QStringLiteral("qlc"))) mode_items_ << ModeItem{QStringLiteral("Light"), QStringLiteral("light"), QString()};
    std::optional<ModeItem> generic;
    for (const ToolbarProfile &p : profiles()) {
        // Held back so that it lands last wherever the source lists it. This happens before the
        // enabled check, so the generic profile is offered even when its flag is off.
        if (p.id == QLatin1String(GENERIC_PROFILE_ID)) {
            generic = ModeItem{p.name, QStringLiteral("pedal"), p.id};
            continue;
        }
        if (!p.enabled) continue;
        mode_items_ << ModeItem{p.mode_label.isEmpty() ? p.name : p.mode_label, QStringLiteral("pedal"), p.id};
    }
    if (generic) mode_items_ << *generic;

    // Clearing and refilling the box changes its current index. Unblocked, the handler from
    // build_row would run on a half-built list and announce modes nobody picked.
    const QSignalBlocker block(combo_mode);
    combo_mode->clear();
    // Row 0 is Guide, which is always added, so the fallback index is valid. With rows Guide, a, b
    // and b remembered, select becomes 2; if b has since been disabled it stays 0.
    int select = 0;
    for (int i = 0; i < mode_items_.size(); ++i) {
        combo_mode->addItem(mode_items_[i].label);
        if (remembered && mode_items_[i].mode == remembered->first && mode_items_[i].profile == remembered->second &&
            select == 0)
            select = i;
    }
    combo_mode->setCurrentIndex(select);
    // The blocked handler would normally set these two, so they are updated by hand to match the
    // selected row.
    _editor_mode = mode_items_[select].mode;
    _active_profile = mode_items_[select].profile;
}

// Selects a mode from code. The first pass wants mode and profile, the second accepts the first
// row with the same mode: asking for pedal/"x" with rows Guide, pedal/a, pedal/b picks pedal/a. If
// neither pass matches, nothing changes and no signal is sent.
void MarkerToolbar::set_editor_mode(const QString &mode, const QString &profile_id) {
    int found = -1;
    for (int i = 0; i < mode_items_.size() && found < 0; ++i)
        if (mode_items_[i].mode == mode && mode_items_[i].profile == profile_id) found = i;
    for (int i = 0; i < mode_items_.size() && found < 0; ++i)
        if (mode_items_[i].mode == mode) found = i;
    if (found < 0) return;
    _editor_mode = mode_items_[found].mode;
    _active_profile = mode_items_[found].profile;
    {
        // Keeps the box's own handler quiet, so the change is announced once, by the emit below.
        // That emit also runs when the mode was already selected.
        const QSignalBlocker block(combo_mode);
        combo_mode->setCurrentIndex(found);
    }
    emit editor_mode_changed(_editor_mode, _active_profile);
}


std::vector<MarkerToolbar::AvailableMode> MarkerToolbar::available_modes() const {
    // Fetched once for the whole loop instead of once per row.
    const std::vector<ToolbarProfile> list = profiles();
    std::vector<AvailableMode> out;
    for (const ModeItem &m : mode_items_) {
        AvailableMode a{m.mode, m.profile, {}};
        // Only device modes carry owned types. Guide and Light, and a device no longer in the
        // profile list, get an empty set.
        if (m.mode == QLatin1String("pedal"))
            for (const ToolbarProfile &p : list)
                if (p.id == m.profile) a.owned_types = p.owned_types;
        out.push_back(std::move(a));
    }
    return out;
}

// Meant to be called after features or device profiles change; the rig box is filled only while
// the pedals feature is on.
void MarkerToolbar::refresh_plugin_features() {
    rebuild_mode_items();
    _rigs_enabled = feature(QStringLiteral("pedals"));
    apply_rig_visibility();
    if (_rigs_enabled) _populate_rig_combo();
}

// The provider is asked each time the Add Marker menu opens, so its answer may change without
// telling the toolbar. An empty function removes it.
void MarkerToolbar::set_custom_guides_provider(std::function<QStringList()> provider) {
    custom_guides_provider_ = std::move(provider);
}

// Shows a scope without reporting it as a user's choice: warp_scope_selected hangs on activated,
// which Qt sends for user picks only, and the blocker silences the index signals as well. An
// unknown key is ignored.
void MarkerToolbar::set_warp_scope_selection(const QString &key) {
    const int i = combo_warp_scope->findData(key);
    if (i < 0) return;
    const QSignalBlocker block(combo_warp_scope);
    combo_warp_scope->setCurrentIndex(i);
}

void MarkerToolbar::set_warp_tool_available(bool available) {
    btn_tool_warp->setVisible(available);
    // Switching the toggle off announces the end of warp mode and moves the selection back to
    // Markers; hiding the segment alone would leave the mode running.
    if (!available && btn_song_warp->isChecked()) btn_song_warp->setChecked(false);
    mirror_tools();
}

// Sets the toggles one after another, so listeners can see a state in between: from Trim to Cut,
// cut goes on before trim goes off, while from Cut to Trim, cut goes off first. The key "markers"
// matches none of them and turns all four off.
void MarkerToolbar::_select_tool(const QString &key) {
    btn_cut_mode->setChecked(key == QLatin1String("cut"));
    btn_song_warp->setChecked(key == QLatin1String("warp"));
    btn_time_shift->setChecked(key == QLatin1String("shift"));
    btn_trim_mode->setChecked(key == QLatin1String("trim"));
    // Needed when no toggle changed and so no handler ran, as when Markers is clicked while it is
    // already active.
    mirror_tools();
}

// Derives the visible segment from the hidden toggles. If several are on for a moment, the order
// cut, warp, shift, trim decides; with none on, Markers is ticked.
void MarkerToolbar::mirror_tools() {
    QPushButton *on = btn_cut_mode->isChecked()     ? btn_tool_cut
                      : btn_song_warp->isChecked()  ? btn_tool_warp
                      : btn_time_shift->isChecked() ? btn_tool_shift
                      : btn_trim_mode->isChecked()  ? btn_tool_trim
                                                    : btn_tool_markers;
    on->setChecked(true);
    combo_warp_scope->setVisible(btn_song_warp->isChecked());
}

QString MarkerToolbar::_menu_style() {
    return QStringLiteral("QMenu { background: %1; border: 1px solid %2; border-radius: 8px; padding: 4px; }"
                          "QMenu::item { padding: 8px 16px; border-radius: 4px; color: %3; }"
                          "QMenu::item:selected { background: %4; color: %5; }"
                          "QMenu::separator { height: 1px; background: %6; margin: 4px 8px; }")
        .arg(css(Colors::SURFACE_ELEVATED), css(Colors::BORDER_LIGHT), css(Colors::TEXT_PRIMARY),
             css(Colors::ACCENT_PRIMARY), css(Colors::BG_DARKEST), css(Colors::BORDER));
}

// Collects the current labels, profiles and mode into one argument set, builds the menu from it
// and runs it. It starts afresh on each click, so no menu state has to be kept up to date.
void MarkerToolbar::_show_marker_menu() {
    // Unset means there is no provider or it threw; a provider that returns an empty list still
    // sets it. The menu builder receives that difference.
    std::optional<QStringList> custom;
    if (custom_guides_provider_) {
        try {
            custom = custom_guides_provider_();
        } catch (const std::exception &) {
            custom.reset();
        }
    }
    AddMarkerMenuArgs args;
    args.emit_marker = [this](const QString &text, const QString &type) { emit add_marker_requested(text, type); };
    args.emit_count_seq = [this](int n) { emit add_count_sequence_requested(n); };
    args.custom_guides = custom;
    args.block_labels = _current_block_labels();
    args.scene_labels = _current_scene_labels();
    args.footswitch_labels = _current_footswitch_labels();
    args.device_profiles = LabelPairs(_device_profiles.begin(), _device_profiles.end());
    args.emit_device = [this](const QString &pid, const std::optional<QVariantMap> &preset) {
        // Without a preset the signal carries an empty map, because its parameter is not optional.
        emit device_marker_requested(pid, preset.value_or(QVariantMap()));
    };
    args.active_profile = _active_profile;
    // Mode and profile must both match, since all device modes share the mode "pedal" and differ
    // only in the profile.
    for (const AvailableMode &m : available_modes())
        if (m.mode == _editor_mode && m.profile == _active_profile) args.active_owned_types = m.owned_types;

    auto [menu, field] = build_add_marker_menu(this, _editor_mode, _menu_style(), args);
    // Deletes the menu when this method ends instead of leaving it to the parent, so menus do not
    // collect over the toolbar's life. run_menu must therefore be finished with it on return.
    std::unique_ptr<QMenu> owner(menu);
    if (field) {
        connect(field, &QLineEdit::returnPressed, menu, [this, field, menu] {
            const QString text = field->text().trimmed();
            // Blank input leaves the menu open for another try. Other text is sent trimmed, as a
            // guide marker whatever the editor mode, and then closes the menu.
            if (text.isEmpty()) return;
            emit add_marker_requested(text, QStringLiteral("guide"));
            menu->close();
        });
    }
    run_menu(*menu, btn_add_marker->mapToGlobal(btn_add_marker->rect().bottomLeft()));
}

// Asks for the layout's minimum width but the height at the real one. With a minimum of 300 and a
// current width of 1200 it returns 300 by the height needed at 1200; using 300 for both would
// reserve room for rows that are not there.
QSize MarkerToolbar::sizeHint() const {
    const int w = layout()->minimumSize().width();
    return {w, heightForWidth(std::max(w, width()))};
}

} // namespace qv
