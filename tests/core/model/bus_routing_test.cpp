/*
 * Checks the table that sends instrument roles to 16 output buses, with a name and a mute for each
 * bus. The tests go from the built-in presets through changes and JSON conversion to the copy kept
 * in QSettings. Where stored data is missing or unreadable, defaults take its place.
 */
#include "core/model/bus_routing.h"

#include "print_qt.h"
#include "support/temp_env.h"

#include <QSettings>
#include <gtest/gtest.h>

using namespace qv;

TEST(BusRouting, FactoryPresetTables) {
    const auto presets = BusRoutingConfig::create_factory_presets();
    ASSERT_EQ(presets.size(), 3u);
    const char *roles[] = {"Drums", "Percussion", "Bass",  "Guitar", "Guitar 2",
                           "Keys",  "Brass",      "Other", "Vocals", "Backing Vocals"};
    // One row per preset and one column per role, in the order of the two name arrays; a change to
    // one order must be made in the other.
    const int expected[3][10] = {{1, 1, 2, 3, 3, 4, 5, 6, 7, 7},
                                 {1, 2, 3, 4, 5, 6, 7, 8, 9, 10},
                                 {1, 2, 1, 1, 1, 2, 2, 2, 1, 2}};
    const char *names[] = {"Grouped", "Separated", "Minimal"};
    for (int p = 0; p < 3; ++p) {
        EXPECT_EQ(presets[p].name, names[p]);
        EXPECT_EQ(presets[p].click_bus, 0);
        for (int r = 0; r < 10; ++r)
            EXPECT_EQ(presets[p].get_bus_for_role(roles[r]), expected[p][r]) << names[p] << roles[r];
        for (int b = 0; b < 16; ++b) EXPECT_FALSE(presets[p].get_bus_mute(b));
        EXPECT_EQ(presets[p].bus_names.size(), 16u);
    }
    // Buses are indexed from 0 but named from 1, so one without a special name at index 15 reads
    // "Bus 16".
    EXPECT_EQ(presets[0].get_bus_name(15), "Bus 16");
    EXPECT_EQ(presets[2].get_bus_name(0), "Click / Guides");
    EXPECT_EQ(presets[2].get_bus_name(1), "Live Instruments");
    EXPECT_EQ(presets[2].get_bus_name(2), "Backing Track");
    EXPECT_EQ(presets[2].get_bus_name(3), "Bus 4");
}

TEST(BusRouting, ReadsEmptyMapAsCustomGroupedAndRoundTrips) {
    const auto cfg = BusRoutingConfig::from_dict(ojson::object());
    EXPECT_EQ(cfg.name, "Custom");
    // The click has its own field, click_bus, so as a role it is unknown here and gets the same
    // fallback, bus 5, as "Theremin".
    EXPECT_EQ(cfg.get_bus_for_role("Click"), 5);
    EXPECT_EQ(cfg.get_bus_for_role("Bass"), 2);
    EXPECT_EQ(cfg.get_bus_for_role("Theremin"), 5);

    BusRoutingConfig c;
    // Bus numbers are limited to 0 to 15: 40 is stored as 15 and -3 as 0.
    c.set_bus_for_role("Bass", 40);
    c.set_bus_for_role("Keys", -3);
    c.set_bus_name(4, "Keys \u00e9");
    c.set_bus_mute(11, true);
    EXPECT_EQ(c.get_bus_for_role("Bass"), 15);
    EXPECT_EQ(c.get_bus_for_role("Keys"), 0);
    const ojson d = c.to_dict();
    // JSON object keys are text, so bus 4 is stored under "4" and has to be turned back into a
    // number on reading.
    EXPECT_EQ(d["bus_names"]["4"], "Keys \u00e9");
    EXPECT_EQ(d["bus_mutes"]["11"], true);
    EXPECT_EQ(d["routing"].begin().key(), "Drums");
    EXPECT_EQ(BusRoutingConfig::from_dict(d), c);

    BusRoutingConfig partial = BusRoutingConfig::from_dict(
        ojson::parse(R"({"name": "Mine", "bus_names": {"2": "Two", "x": "bad"}, "bus_mutes": {}})"));
    // The key "x" is no bus number and is skipped. Buses not listed get default names, and an
    // empty mute map is still filled up to 16.
    EXPECT_EQ(partial.get_bus_name(2), "Two");
    EXPECT_EQ(partial.get_bus_name(3), "Bus 4");
    EXPECT_EQ(partial.bus_mutes.size(), 16u);
}

class BusRoutingSetting : public qv::test::TempEnvTest {};

TEST_F(BusRoutingSetting, UnsetMeansGroupedAndSavedTextReadsBack) {
    EXPECT_EQ(load_bus_routing_setting(), BusRoutingConfig());
    auto sep = BusRoutingConfig::create_factory_presets()[1];
    save_bus_routing_setting(sep);
    // The setting is one compact JSON text with the name first; text that cannot be parsed reads
    // as the default routing.
    EXPECT_TRUE(QSettings().value("bus_routing_config").toString().startsWith("{\"name\":\"Separated\""));
    EXPECT_EQ(load_bus_routing_setting(), sep);
    QSettings().setValue("bus_routing_config", "not json");
    EXPECT_EQ(load_bus_routing_setting(), BusRoutingConfig());
}
