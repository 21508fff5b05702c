#include "core/util/json.h"

#include <gtest/gtest.h>

using namespace qv;

TEST(JsonWriter, KeepsInsertionOrderEscapesAndFractions) {
    ojson d = ojson::object();
    d["zeta"] = 1;
    d["alpha"] = 1.0;
    d["title"] = "Café — 東京";
    d["list"] = ojson::array({0.5, 2.0, -3});
    d["empty"] = ojson::object();
    const std::string text = dump_json(d);
    EXPECT_EQ(text,
              "{\n"
              "  \"zeta\": 1,\n"
              "  \"alpha\": 1.0,\n"
              "  \"title\": \"Caf\\u00e9 \\u2014 \\u6771\\u4eac\",\n"
              "  \"list\": [\n    0.5,\n    2.0,\n    -3\n  ],\n"
              "  \"empty\": {}\n"
              "}");
    auto back = parse_json(QByteArray::fromStdString(text));
    ASSERT_TRUE(back);
    EXPECT_EQ(to_qstring((*back)["title"]), QString::fromUtf8("Café — 東京"));
    EXPECT_EQ(back->begin().key(), "zeta");
}

TEST(JsonWriter, SurrogatePairsForAstralCharacters) {
    ojson d = "🎸";
    EXPECT_EQ(dump_json(d), "\"\\ud83c\\udfb8\"");
}

TEST(JsonReader, LenientGetters) {
    const ojson d = ojson::parse(R"({"n":"12.5","b":"true","i":3.9,"s":7,"bad":[1],"nul":null})");
    EXPECT_DOUBLE_EQ(json_double(d, "n"), 12.5);
    EXPECT_TRUE(json_bool(d, "b"));
    EXPECT_EQ(json_int(d, "i"), 3);
    EXPECT_EQ(json_str(d, "s"), "7");
    EXPECT_EQ(json_str(d, "bad", "dflt"), "dflt");
    EXPECT_EQ(json_str(d, "nul", "dflt"), "dflt");
    EXPECT_DOUBLE_EQ(json_double(d, "missing", 4.0), 4.0);
    EXPECT_DOUBLE_EQ(json_double(ojson::array(), "n", 1.0), 1.0);
}

TEST(JsonReader, BadTextGivesErrorNotThrow) {
    QString err;
    EXPECT_FALSE(parse_json("{\"a\": ", &err));
    EXPECT_FALSE(err.isEmpty());
    EXPECT_FALSE(read_json_file("/nonexistent/q.json"));
}
