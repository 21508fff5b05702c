// The MIDI Devices page of the Settings window and the device catalog it
// opens. The profile boxes are written by Save; the output port, channel and
// live switch go to the rig database the moment they change. The catalog is
// fetched and installed on the GUI thread.
#include "gui/main_window/settings_dialog.h"

#include "core/livemidi/live_midi_sender.h"
#include "core/midi/device_profile.h"
#include "core/midi/rig_database.h"
#include "core/plugins/plugin_installer.h"
#include "core/plugins/plugin_manager.h"
#include "gui/dialogs/midi_deps_install_dialog.h"
#include "gui/main_window/settings_page_kit.h"
#include "gui/theme/theme.h"
#include "gui/widgets/notify.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QLoggingCategory>
#include <QPushButton>
#include <QScrollArea>
#include <QSignalBlocker>
#include <QSpinBox>
#include <QVBoxLayout>

Q_LOGGING_CATEGORY(lcMidiPage, "settings.midi")

namespace qv {
namespace {

// These keys name entries in the rig database's meta store, read by rig_meta and written by
// _store_rig_meta. Renaming one leaves the value stored under the old key unread, and its control
// goes back to the default.
const char *const META_PORT = "midi_out_port";
const char *const META_CHANNEL = "midi_channel";
const char *const META_LIVE = "midi_live_enabled";
// Shown when no usable channel is stored. It has to stay within the spin box's range of 1 to 16,
// because QSpinBox clamps anything outside it.
constexpr int DEFAULT_CHANNEL = 7;

// Opens the database for this one read and never reports failure to the caller: a read error is
// logged and gives `fallback`, and so does a key without a value. A caller therefore can't tell a
// failed read from a setting that was never stored.
QString rig_meta(const QString &key, const QString &fallback) {
    const RigDatabase db;
    const auto value = db.get_meta(key, fallback);
    if (!value.ok()) {
        qCWarning(lcMidiPage, "Could not read %s: %s", qUtf8Printable(key), qUtf8Printable(value.error()));
        return fallback;
    }
    return value->value_or(fallback);
}

using settings_kit::small_text;

// The trim covers an entry with one part empty: "" and "Mixer" join to " Mixer" and come out as
// "Mixer". The page's boxes and the catalog's rows both use it, so a device reads the same in
// both.
QString device_title(const QString &manufacturer, const QString &name) {
    return (manufacturer + QLatin1Char(' ') + name).trimmed();
}

} // namespace

// Gives each output control its stored value before its change signal can write. The port, channel
// and live handlers store at once, so a handler connected too early would let merely showing the
// page change the database.
QWidget *SettingsDialog::_create_midi_devices_tab(QWidget *parent) {
    auto *page = new QWidget(parent);
    auto *layout = new QVBoxLayout(page);
    layout->setContentsMargins(Spacing::XXL, Spacing::XL + Spacing::SMALL, Spacing::XXL, Spacing::XXL);
    layout->setSpacing(Spacing::MEDIUM);

    layout->addWidget(_create_label(QStringLiteral("Automatable Devices")));
    layout->addWidget(small_text(
        QStringLiteral("Enabled devices appear in the workbench's Add Marker menu: place named controls (faders, "
                       "mutes, snapshot recalls…) on the timeline and they fire in time via the exported MIDI track "
                       "- no raw MIDI numbers needed. Fader markers can glide between values."),
        Colors::TEXT_SECONDARY));

    // Enabled ids, plugin integrations and profiles are read once, here. A profile installed while
    // the window is open gets no box until the page is built again.
    const std::set<QString> enabled = enabled_device_profile_ids();
    const auto integrations = get_plugin_manager().get_device_integrations();
    for (const DeviceProfile &profile : list_device_profiles()) {
        if (profile.id == QLatin1String(GENERIC_PROFILE_ID)) continue;
        auto *box = new QCheckBox(device_title(profile.manufacturer, profile.name), page);
        box->setChecked(enabled.count(profile.id) > 0);
        box->setToolTip(profile.notes);
        const auto found = integrations.find(profile.id.toStdString());
        // A plugin that locks its profile overrides the stored choice: the box is ticked even when
        // the id is not in `enabled`, and disabled so the user can't untick it. The tooltip then
        // gives the way to turn it off in place of the profile's notes.
        if (found != integrations.end() && found->second.lock_profile) {
            box->setChecked(true);
            box->setEnabled(false);
            box->setToolTip(QStringLiteral("Enabled by the '%1' plugin (Settings → Plugins). Disable the plugin to "
                                           "turn it off.")
                                .arg(QString::fromStdString(found->second.plugin_id)));
        }
        // Locked boxes are recorded as well, so the list has one entry for each box on the page.
        profile_boxes.emplace_back(profile.id, box);
        layout->addWidget(box);
    }
    layout->addWidget(small_text(
        QStringLiteral("Custom devices: drop a profile JSON file shaped like the built-in profiles into the "
                       "\"midi_profiles\" folder next to your plugins folder. The HeadRush entry pairs with the "
                       "HeadRush MIDI plugin, which adds live rig, block and MultiBlock names and board sync.")));

    layout->addSpacing(Spacing::LARGE);
    layout->addWidget(_create_label(QStringLiteral("MIDI Output")));
    layout->addWidget(small_text(QStringLiteral("One output for everything Quivolt sends - device markers, HeadRush "
                                                "rig control, and custom MIDI commands."),
                                 Colors::TEXT_SECONDARY));
    auto *output_row = new QHBoxLayout;
    output_row->setSpacing(Spacing::MEDIUM);
    output_row->addWidget(new QLabel(QStringLiteral("Out port:"), page));
    midi_port_combo = new QComboBox(page);
    midi_port_combo->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    _fill_midi_ports();
    // Stores the entry's data and not its text: "(none)" carries an empty string, which
    // _fill_midi_ports later reads as no port chosen.
    connect(midi_port_combo, &QComboBox::currentIndexChanged, this, [this] {
        _store_rig_meta(QString::fromLatin1(META_PORT), midi_port_combo->currentData().toString());
    });
    output_row->addWidget(midi_port_combo, 1);
    output_row->addSpacing(Spacing::MEDIUM);
    output_row->addWidget(new QLabel(QStringLiteral("Channel:"), page));
    midi_channel_spin = new QSpinBox(page);
    midi_channel_spin->setRange(1, 16);
    midi_channel_spin->setToolTip(
        QStringLiteral("The channel your gear listens on. HeadRush verified default: 7 (Global Settings → MIDI)."));
    // A stored channel that is no whole number from 1 to 16 shows the default
    // and stays stored until the user picks a channel.
    bool whole = false;
    // A stored "12" or " 12 " shows 12. "7.5" and an empty string leave `whole` false, and "0" and
    // "17" fail the range test below, so these four show 7.
    const int stored_channel =
        rig_meta(QString::fromLatin1(META_CHANNEL), QString::number(DEFAULT_CHANNEL)).trimmed().toInt(&whole);
    midi_channel_spin->setValue(whole && stored_channel >= 1 && stored_channel <= 16 ? stored_channel
                                                                                    : DEFAULT_CHANNEL);
    // Connected only after setValue, so showing the default in place of an unusable stored channel
    // does not overwrite that channel.
    connect(midi_channel_spin, &QSpinBox::valueChanged, this,
            [this](int channel) { _store_rig_meta(QString::fromLatin1(META_CHANNEL), QString::number(channel)); });
    output_row->addWidget(midi_channel_spin);
    layout->addLayout(output_row);

    midi_live_box = new QCheckBox(QStringLiteral("Send MIDI live during playback (emulates the exported file)"), page);
    // Only the exact text "1" ticks the box. An unset key, a failed read and any other text leave
    // live sending off.
    midi_live_box->setChecked(rig_meta(QString::fromLatin1(META_LIVE), QStringLiteral("0")) == QLatin1String("1"));
    connect(midi_live_box, &QCheckBox::toggled, this, [this](bool on) {
        _store_rig_meta(QString::fromLatin1(META_LIVE), on ? QStringLiteral("1") : QStringLiteral("0"));
    });
    layout->addWidget(midi_live_box);

    midi_enable_row = new QWidget(page);
    auto *enable_layout = new QHBoxLayout(midi_enable_row);
    enable_layout->setContentsMargins(0, 0, 0, 0);
    enable_layout->setSpacing(Spacing::MEDIUM);
    midi_enable_button = _create_connect_button(QStringLiteral("Enable live MIDI output"));
    connect(midi_enable_button, &QPushButton::clicked, this, &SettingsDialog::_enable_live_midi);
    enable_layout->addWidget(midi_enable_button);
    QLabel *download_note = small_text(QStringLiteral("(one-time ~2 MB download)"));
    download_note->setWordWrap(false);
    enable_layout->addWidget(download_note);
    enable_layout->addStretch(1);
    layout->addWidget(midi_enable_row);

    midi_no_system_row = new QWidget(page);
    auto *no_system_layout = new QHBoxLayout(midi_no_system_row);
    no_system_layout->setContentsMargins(0, 0, 0, 0);
    no_system_layout->setSpacing(Spacing::MEDIUM);
    midi_no_system_label = small_text(
        QStringLiteral("No MIDI system found: start the ALSA sequencer or JACK, then press Refresh"), Colors::WARNING);
    no_system_layout->addWidget(midi_no_system_label, 1);
    midi_refresh_button = _create_secondary_button(QStringLiteral("Refresh"));
    connect(midi_refresh_button, &QPushButton::clicked, this, [this] {
        _fill_midi_ports();
        _show_midi_availability();
    });
    no_system_layout->addWidget(midi_refresh_button);
    layout->addWidget(midi_no_system_row);
    // Needs both rows to exist, since it sets the visibility of each. The Refresh button calls it
    // again after refilling the ports, so the hint goes away once a MIDI service answers.
    _show_midi_availability();

    layout->addSpacing(Spacing::LARGE);
    device_catalog_button = _create_secondary_button(QStringLiteral("Get more devices…"));
    device_catalog_button->setToolTip(QStringLiteral("Browse the community device catalog and install profiles "
                                                     "(bundled with companion plugins when a device has one)."));
    connect(device_catalog_button, &QPushButton::clicked, this, &SettingsDialog::_browse_device_catalog);
    auto *catalog_row = new QHBoxLayout;
    catalog_row->addWidget(device_catalog_button);
    catalog_row->addStretch(1);
    layout->addLayout(catalog_row);
    layout->addStretch(1);
    return page;
}

// "(none)", then the ports; the stored port is shown when present. Filling
// writes nothing, so a stored port that is missing for now stays stored.
void SettingsDialog::_fill_midi_ports() {
    const QString stored = rig_meta(QString::fromLatin1(META_PORT), QString());
    // clear() and the first addItem both move the current index. With the signal live, a press on
    // Refresh would run the port handler with empty data and wipe the stored port.
    const QSignalBlocker block(midi_port_combo);
    midi_port_combo->clear();
    midi_port_combo->addItem(QStringLiteral("(none)"), QString());
    for (const QString &port : LiveMidiSender::list_ports()) midi_port_combo->addItem(port, port);
    // Entry 0 is "(none)", so with ports A and B listed a stored "B" is found at 2. A stored port
    // that is not listed gives -1, which the next line turns into 0.
    const int at = stored.isEmpty() ? 0 : midi_port_combo->findData(stored);
    midi_port_combo->setCurrentIndex(at >= 0 ? at : 0);
}

// At most one row shows. A working backend hides both; a library without a backend shows the
// Refresh hint; no library shows the download button. An available backend counts as having the
// library, so library_present() is asked only when there is none.
void SettingsDialog::_show_midi_availability() {
    const bool available = LiveMidiSender::available();
    const bool library = available || LiveMidiSender::library_present();
    midi_enable_row->setVisible(!library);
    midi_no_system_row->setVisible(!available && library);
}

// Writes one setting and closes the database again. The change handlers have no caller to report
// to, so a failure is logged and told to the user here.
void SettingsDialog::_store_rig_meta(const QString &key, const QString &value) {
    const RigDatabase db;
    const DbStatus stored = db.set_meta(key, value);
    if (stored.ok()) return;
    qCWarning(lcMidiPage, "Could not store %s: %s", qUtf8Printable(key), qUtf8Printable(stored.error()));
    toast_error(QStringLiteral("MIDI Output"), QStringLiteral("Could not save the setting: ") + stored.error());
}

// Runs the installer dialog and, when it succeeded, brings the page up to date without rebuilding
// it. A cancelled or failed install returns early and leaves the page as it was, with the button
// still there for another try.
void SettingsDialog::_enable_live_midi() {
    MidiDepsInstallDialog dialog(this);
    run_dialog(dialog);
    if (!dialog.succeeded()) return;
    _fill_midi_ports();
    midi_enable_row->hide();
    // The download may have worked while no MIDI service is running, in which case the Refresh
    // hint takes the button's place. When a backend is available nothing needs hiding: the button
    // shows only without a library, and then the hint is already hidden.
    if (!LiveMidiSender::available()) midi_no_system_row->setVisible(LiveMidiSender::library_present());
    toast_success(QStringLiteral("Live MIDI output enabled"), QStringLiteral("Pick your output port above."));
}

// Fetches the index first and opens the catalog only when there is something to list; an error or
// an empty index ends in a message box. The fetch blocks the window until it returns.
void SettingsDialog::_browse_device_catalog() {
    const QString title = QStringLiteral("Device Catalog");
    const auto fetched = plugin_installer::fetch_device_index();
    if (!fetched.ok()) {
        warning_box(this, title, fetched.error());
        return;
    }
    if (fetched->empty()) {
        info_box(this, title, QStringLiteral("The catalog has no device entries yet."));
        return;
    }

    // Lives on the stack for the length of run_dialog. Its labels, buttons and connections belong
    // to it and go with it on return, which is what lets the install handlers hold it by
    // reference.
    QDialog catalog(this);
    catalog.setObjectName(QStringLiteral("deviceCatalog"));
    catalog.setWindowTitle(title);
    catalog.setMinimumWidth(460);
    auto *layout = new QVBoxLayout(&catalog);
    layout->setContentsMargins(Spacing::XL, Spacing::XL, Spacing::XL, Spacing::XL);
    layout->setSpacing(Spacing::MEDIUM);
    for (const plugin_installer::RemoteDevice &entry : *fetched) {
        auto *row = new QHBoxLayout;
        row->setSpacing(Spacing::MEDIUM);
        QString text = device_title(entry.manufacturer, entry.name);
        if (!entry.requires_plugin.isEmpty()) text += QStringLiteral("  (with plugin)");
        auto *label = new QLabel(text, &catalog);
        label->setToolTip(entry.notes);
        // The text comes from the fetched index. QLabel would otherwise guess the format and could
        // render a name containing tags as rich text.
        label->setTextFormat(Qt::PlainText);
        row->addWidget(label, 1);
        if (entry.installed) {
            auto *installed = new QLabel(QStringLiteral("Installed"), &catalog);
            installed->setStyleSheet(label_style(css(Colors::SUCCESS), Fonts::SIZE_BODY, 600));
            row->addWidget(installed);
        } else {
            auto *install = new QPushButton(QStringLiteral("Install"), &catalog);
            install->setObjectName(QStringLiteral("install:") + entry.id);
            // Each button keeps its own copy of the entry. A failed install leaves the catalog
            // open so the user can try again or pick another device; a successful one closes it
            // through accept(), so one opening installs at most one device.
            connect(install, &QPushButton::clicked, &catalog, [&catalog, entry, title] {
                const auto done = plugin_installer::install_device(entry);
                if (!done.ok()) {
                    toast_error(title, done.error());
                    return;
                }
                toast_success(title, *done);
                catalog.accept();
            });
            row->addWidget(install);
        }
        layout->addLayout(row);
    }
    layout->addSpacing(Spacing::MEDIUM);
    auto *close_row = new QHBoxLayout;
    close_row->addStretch(1);
    auto *close = new QPushButton(QStringLiteral("Close"), &catalog);
    // Close rejects, which keeps it apart from a finished install in the result tested below.
    connect(close, &QPushButton::clicked, &catalog, &QDialog::reject);
    close_row->addWidget(close);
    layout->addLayout(close_row);

    // Accepted comes only from a successful install. The page behind still has the boxes it was
    // built with, hence the request to reopen Settings.
    if (run_dialog(catalog) == QDialog::Accepted)
        info_box(this, title, QStringLiteral("Installed. Reopen Settings to enable the new device."));
}

} // namespace qv
