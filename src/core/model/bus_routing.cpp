/*
 * Maps instrument roles and the click to output buses, with a name and a mute flag per bus, and
 * stores the result as JSON text in QSettings. The constructor replaces empty tables with
 * defaults, and from_dict relies on that: it leaves a missing section empty and lets the
 * constructor fill it. Saving goes through to_dict, and loading through read_bus_routing_setting
 * and from_dict.
 */
#include "core/model/bus_routing.h"

#include "core/util/checked.h"

#include <QSettings>
#include <algorithm>

namespace qv {
namespace {

// Buses count from 0 but are shown from 1, so bus 0 is "Bus 1".
QString default_bus_name(int bus) { return QStringLiteral("Bus %1").arg(bus + 1); }

// Pairs roles and buses by position, so the arrays passed in must follow the order of roles. The
// reference to an array of ten makes the compiler reject one of another length.
OrderedMap<QString, int> table(const int (&buses)[10]) {
    static const char *roles[10] = {"Drums",    "Percussion", "Bass",  "Guitar", "Guitar 2",
                                    "Keys",     "Brass",      "Other", "Vocals", "Backing Vocals"};
    OrderedMap<QString, int> m;
    for (int i = 0; i < 10; ++i) m.set(QString::fromLatin1(roles[i]), buses[i]);
    return m;
}

} // namespace

// Related roles share a bus: drums with percussion on 1, both guitars on 3, both vocals on 7. No
// role uses bus 0, which from_dict takes for the click when none is stored.
OrderedMap<QString, int> BusRoutingConfig::grouped_routing() {
    static const int grouped[10] = {1, 1, 2, 3, 3, 4, 5, 6, 7, 7};
    return table(grouped);
}

BusRoutingConfig::BusRoutingConfig(QString name_, OrderedMap<QString, int> routing_,
                                   int click_bus_, std::map<int, QString> bus_names_,
                                   std::map<int, bool> bus_mutes_)
    : name(std::move(name_)), routing(std::move(routing_)), click_bus(click_bus_),
      bus_names(std::move(bus_names_)), bus_mutes(std::move(bus_mutes_)) {
    // An empty routing cannot be represented: it becomes the grouped one, also when loaded from
    // storage.
    if (routing.empty()) routing = grouped_routing();
    // Names are filled in only when there are none at all. A partly filled map stays as it is, and
    // get_bus_name supplies the missing ones.
    if (bus_names.empty())
        for (int b = 0; b < BUS_COUNT; ++b) bus_names[b] = default_bus_name(b);
    if (bus_mutes.empty())
        for (int b = 0; b < BUS_COUNT; ++b) bus_mutes[b] = false;
}

// A role missing from the table goes to FALLBACK_BUS, so custom roles still get an output.
int BusRoutingConfig::get_bus_for_role(const QString &role) const {
    return routing.value(role, FALLBACK_BUS);
}

void BusRoutingConfig::set_bus_for_role(const QString &role, int bus) {
    // A bus out of range moves to the nearest valid one: -1 becomes 0.
    routing.set(role, std::clamp(bus, 0, BUS_COUNT - 1));
}

QString BusRoutingConfig::get_bus_name(int bus) const {
    auto it = bus_names.find(bus);
    return it != bus_names.end() ? it->second : default_bus_name(bus);
}

void BusRoutingConfig::set_bus_name(int bus, const QString &n) { bus_names[bus] = n; }

bool BusRoutingConfig::get_bus_mute(int bus) const {
    auto it = bus_mutes.find(bus);
    // A bus without an entry counts as not muted.
    return it != bus_mutes.end() && it->second;
}

void BusRoutingConfig::set_bus_mute(int bus, bool muted) { bus_mutes[bus] = muted; }

std::vector<BusRoutingConfig> BusRoutingConfig::create_factory_presets() {
    // Each role gets a bus of its own, from 1 to 10, leaving 0 free.
    static const int separated[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    // Two groups: drums, bass, both guitars and vocals on bus 1, the other roles on bus 2.
    static const int minimal[10] = {1, 2, 1, 1, 1, 2, 2, 2, 1, 2};
    BusRoutingConfig min(QStringLiteral("Minimal"), table(minimal));
    // The constructor has already filled in the numbered names, so these replace the first three
    // and the rest keep theirs.
    min.bus_names[0] = QStringLiteral("Click / Guides");
    min.bus_names[1] = QStringLiteral("Live Instruments");
    min.bus_names[2] = QStringLiteral("Backing Track");
    return {BusRoutingConfig(), BusRoutingConfig(QStringLiteral("Separated"), table(separated)),
            min};
}

ojson BusRoutingConfig::to_dict() const {
    ojson d = ojson::object();
    d["name"] = to_json(name);
    ojson r = ojson::object();
    for (const auto &[role, bus] : routing) r[role.toStdString()] = bus;
    d["routing"] = std::move(r);
    d["click_bus"] = click_bus;
    ojson names = ojson::object();
    // JSON object keys are strings, so bus numbers are written as text; from_dict parses them
    // back.
    for (const auto &[bus, n] : bus_names) names[std::to_string(bus)] = to_json(n);
    d["bus_names"] = std::move(names);
    ojson mutes = ojson::object();
    for (const auto &[bus, m] : bus_mutes) mutes[std::to_string(bus)] = m;
    d["bus_mutes"] = std::move(mutes);
    return d;
}

BusRoutingConfig BusRoutingConfig::from_dict(const ojson &d) {
    OrderedMap<QString, int> routing;
    std::map<int, QString> names;
    std::map<int, bool> mutes;
    // Gives null for a section that is missing or not an object, which leaves its table empty for
    // the constructor to fill.
    auto object_at = [&](const char *key) -> const ojson * {
        if (!d.is_object()) return nullptr;
        auto it = d.find(key);
        return it != d.end() && it->is_object() ? &*it : nullptr;
    };
    // A key that is not an integer yields nothing and its entry is skipped; surrounding blanks are
    // accepted, so " 3 " is bus 3.
    auto bus_key = [](const std::string &k) -> std::optional<int> {
        bool ok = false;
        const int b = QString::fromStdString(k).trimmed().toInt(&ok);
        return ok ? std::optional<int>(b) : std::nullopt;
    };
    if (const ojson *r = object_at("routing"))
        for (auto it = r->begin(); it != r->end(); ++it)
            if (auto v = json_as_double(it.value()))
                routing.set(QString::fromStdString(it.key()), saturate_cast<int>(*v));
    if (const ojson *n = object_at("bus_names"))
        for (auto it = n->begin(); it != n->end(); ++it)
            if (auto b = bus_key(it.key())) names[*b] = to_qstring(it.value());
    // A mute value that cannot be read as a boolean counts as not muted.
    if (const ojson *m = object_at("bus_mutes"))
        for (auto it = m->begin(); it != m->end(); ++it)
            if (auto b = bus_key(it.key())) mutes[*b] = json_as_bool(it.value()).value_or(false);
    return BusRoutingConfig(json_str(d, "name", QStringLiteral("Custom")), std::move(routing),
                            saturate_cast<int>(json_int(d, "click_bus", 0)), std::move(names),
                            std::move(mutes));
}

// Nothing stored gives the default configuration, while stored text that is not a JSON object
// gives nullopt, so a caller can tell a first start from unreadable data.
std::optional<BusRoutingConfig> read_bus_routing_setting() {
    const QString text = QSettings().value(BUS_ROUTING_SETTINGS_KEY).toString();
    if (text.isEmpty()) return BusRoutingConfig();
    const auto d = parse_json(text.toUtf8());
    if (!d || !d->is_object()) return std::nullopt;
    return BusRoutingConfig::from_dict(*d);
}

// Falls back to the defaults in both cases; callers that must notice unreadable data use
// read_bus_routing_setting.
BusRoutingConfig load_bus_routing_setting() {
    return read_bus_routing_setting().value_or(BusRoutingConfig());
}

void save_bus_routing_setting(const BusRoutingConfig &config) {
    QSettings settings;
    settings.setValue(BUS_ROUTING_SETTINGS_KEY, QString::fromStdString(dump_json(config.to_dict(), -1)));
}

} // namespace qv
