#pragma once
// Global routing of stems to the sixteen StageRizod output buses.
#include "core/model/ordered_map.h"
#include "core/util/json.h"

#include <QString>
#include <map>
#include <optional>
#include <vector>

namespace qv {

constexpr int BUS_COUNT = 16;
// Bus of a role the routing table does not list (the click included).
constexpr int FALLBACK_BUS = 5;

struct BusRoutingConfig {
    QString name;
    OrderedMap<QString, int> routing;  // role display value -> bus (click excluded)
    int click_bus = 0;
    std::map<int, QString> bus_names;
    std::map<int, bool> bus_mutes;

    // Empty maps take their defaults: the Grouped table, "Bus N" names and
    // no muted bus, so a complete configuration has 16 names and 16 flags.
    explicit BusRoutingConfig(QString name = QStringLiteral("Grouped"),
                              OrderedMap<QString, int> routing = {}, int click_bus = 0,
                              std::map<int, QString> bus_names = {},
                              std::map<int, bool> bus_mutes = {});

    int get_bus_for_role(const QString &role) const;
    void set_bus_for_role(const QString &role, int bus);  // clamped to 0..15
    QString get_bus_name(int bus) const;
    void set_bus_name(int bus, const QString &name);
    bool get_bus_mute(int bus) const;
    void set_bus_mute(int bus, bool muted);

    // Grouped, Separated and Minimal, in that order.
    static std::vector<BusRoutingConfig> create_factory_presets();
    static OrderedMap<QString, int> grouped_routing();

    ojson to_dict() const;
    static BusRoutingConfig from_dict(const ojson &d);
    bool operator==(const BusRoutingConfig &) const = default;
};

// The Bus Routing panel's configuration, kept as the map's JSON text in the
// settings key "bus_routing_config". Unset (or empty) is Grouped; unreadable
// text is absent from read_bus_routing_setting and Grouped from the loader.
inline constexpr const char *BUS_ROUTING_SETTINGS_KEY = "bus_routing_config";
std::optional<BusRoutingConfig> read_bus_routing_setting();
BusRoutingConfig load_bus_routing_setting();
void save_bus_routing_setting(const BusRoutingConfig &config);

} // namespace qv
