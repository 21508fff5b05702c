#pragma once
// The Library's Bus Routing panel: which StageRizod output bus each track
// type plays through in exported packages, bus names and export mutes, and
// factory and user presets of that routing. Every change is saved to the
// settings store at once.
#include "core/model/bus_routing.h"

#include <QFrame>
#include <QHash>
#include <QString>
#include <QStringList>

#include <array>
#include <map>
#include <utility>

class QCheckBox;
class QComboBox;
class QGridLayout;
class QLineEdit;
class QPushButton;
class QTabWidget;
class QWidget;

namespace qv {

// Track type -> icon shown before it (tinted with the type's role colour).
inline constexpr std::array<std::pair<const char *, const char *>, 10> ROLE_DISPLAY{{
    {"Drums", "drum"},
    {"Percussion", "conga"},
    {"Bass", "guitar"},
    {"Guitar", "guitar"},
    {"Guitar 2", "guitar"},
    {"Keys", "piano"},
    {"Brass", "trumpet"},
    {"Other", "violin"},
    {"Vocals", "mic"},
    {"Backing Vocals", "studio-mic"},
}};

// Reserved: no user preset may take one of these names.
inline const QStringList FACTORY_PRESET_NAMES = {QStringLiteral("Grouped"), QStringLiteral("Separated"),
                                                 QStringLiteral("Minimal")};

inline constexpr const char *BUS_ROUTING_USER_PRESETS_KEY = "bus_routing_user_presets";

// "Lead Gtr (3)" for bus index 2 named "lead GTR"; "Bus 3" when the name is
// empty or the default.
QString bus_display_label(const BusRoutingConfig &routing, int bus);
// Every run of letters capitalised, the rest of the run lower case.
QString title_case_words(const QString &text);

class BusRoutingPanel : public QFrame {
    Q_OBJECT
public:
    explicit BusRoutingPanel(QWidget *parent = nullptr);

    // The live routing; a caller keeping it past this turn takes a copy.
    const BusRoutingConfig &get_routing_config() const { return routing; }

    BusRoutingConfig routing;
    QHash<QString, QComboBox *> bus_combos;
    std::map<int, QLineEdit *> bus_name_inputs;
    std::map<int, QCheckBox *> bus_mute_checks;

    QComboBox *preset_combo = nullptr;
    QPushButton *save_button = nullptr;
    QPushButton *delete_button = nullptr;
    QTabWidget *tabs = nullptr;

signals:
    void routing_changed();

private:
    void build_ui();
    QWidget *build_routing_tab();
    QWidget *build_details_tab();
    void load_routing();
    void save_routing();
    void refresh_combos();
    void refresh_combo_labels();
    void rebuild_bus_details();
    void fill_preset_combo();
    void on_bus_combo_changed(const QString &role, int index);
    void on_bus_name_edited(int bus);
    void on_preset_chosen(const QString &name);
    void on_save_preset();
    void on_delete_preset();

    std::map<QString, ojson> read_user_presets() const;
    void write_user_presets(const std::map<QString, ojson> &presets) const;

    QGridLayout *details_grid_ = nullptr;
    QWidget *details_host_ = nullptr;
    bool _suppress_signals = false;
};

} // namespace qv
