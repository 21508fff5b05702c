/*
 * Checks the JSON layer in both directions: trees are dumped and compared with exact text, and
 * texts are parsed and read through the lenient getters. The getters come in three forms, one
 * returning a given default, one returning an optional and one reading a bare value, and the tests
 * pin down where they agree and where they differ. The last cases feed broken, missing and very
 * deep input and expect an empty result rather than an exception.
 */
#include "core/util/json.h"
#include "core/util/json_capped.h"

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
    // A fraction is cut off, not rounded: 3.9 reads as 3.
    EXPECT_EQ(json_int(d, "i"), 3);
    EXPECT_EQ(json_str(d, "s"), "7");
    EXPECT_EQ(json_str(d, "bad", "dflt"), "dflt");
    EXPECT_EQ(json_str(d, "nul", "dflt"), "dflt");
    EXPECT_DOUBLE_EQ(json_double(d, "missing", 4.0), 4.0);
    // A lookup by key in something that is not an object gives the default too.
    EXPECT_DOUBLE_EQ(json_double(ojson::array(), "n", 1.0), 1.0);
}

TEST(JsonReader, OptionalGettersAgreeWithTheDefaultingOnes) {
    const ojson d = ojson::parse(
        R"({"n":"12.5","b":"yes","i":3.9,"s":7,"bad":[1],"nul":null,"word":"x","t":"1.5"})");
    for (const char *key : {"n", "b", "i", "s", "bad", "nul", "word", "t", "missing"}) {
        SCOPED_TRACE(key);
        // Both sides get the same fallback, so a key that one getter can read and the other cannot
        // shows up as a difference.
        EXPECT_EQ(json_opt_str(d, key).value_or("dflt"), json_str(d, key, "dflt"));
        EXPECT_EQ(json_opt_double(d, key).value_or(-1.0), json_double(d, key, -1.0));
        EXPECT_EQ(json_opt_int(d, key).value_or(-1), json_int(d, key, -1));
        EXPECT_EQ(json_opt_bool(d, key).value_or(true), json_bool(d, key, true));
    }
    EXPECT_FALSE(json_opt_str(d, "nul"));
    EXPECT_FALSE(json_opt_int(d, "word"));
    // Looked up by key, the text 1.5 is converted and cut to 1; json_as_int below returns nothing
    // for the same text.
    EXPECT_EQ(json_opt_int(d, "t"), 1);
    EXPECT_FALSE(json_opt_double(ojson::array(), "n"));

    // The stricter integer reading refuses fractional text.
    struct Case {
        ojson v;
        std::optional<int64_t> want;
    } cases[] = {{7, 7},        {-3.9, -3},          {true, 1},           {" 12 ", 12},
                 {"1.5", {}},   {"x", {}},           {nullptr, {}},       {ojson::array(), {}}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.v.dump());
        EXPECT_EQ(json_as_int(c.v), c.want);
    }

    EXPECT_EQ(to_json(std::optional<int>(4)), 4);
    EXPECT_TRUE(to_json(std::optional<int>()).is_null());
    EXPECT_EQ(to_json(std::optional<QString>("a")), "a");
}

struct Named {
    QString name;
    static Named from_dict(const ojson &d) { return {json_str(d, "name")}; }
};

TEST(JsonReader, RecordsSkipEntriesThatAreNotObjects) {
    // The number and the null inside the list are dropped without leaving gaps, so b moves from
    // index 3 to index 1.
    const ojson d = ojson::parse(R"({"list":[{"name":"a"},3,null,{"name":"b"}],"one":{"name":"c"}})");
    const auto list = json_records<Named>(d, "list");
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[1].name, "b");
    EXPECT_TRUE(json_records<Named>(d, "one").empty());
    EXPECT_TRUE(json_records<Named>(d, "missing").empty());
    EXPECT_TRUE(json_records<Named>(ojson::array(), "list").empty());
}

TEST(JsonReader, BadTextGivesErrorNotThrow) {
    QString err;
    EXPECT_FALSE(parse_json("{\"a\": ", &err));
    EXPECT_FALSE(err.isEmpty());
    EXPECT_FALSE(read_json_file("/nonexistent/q.json"));
}

// Copying or writing a tree recurses once per level: a document nested deeper
// than any real one is refused while it is read, by both readers.
TEST(JsonReader, DocumentsNestedTooDeeplyAreRefused) {
    // 100000 levels would exhaust the stack in code that recurses per level, so the refusal has to
    // come during reading.
    const QByteArray deep = QByteArray(100000, '[') + QByteArray(100000, ']');
    const struct {
        const char *what;
        QByteArray text;
        bool read;
    } cases[] = {
        {"lists at the limit", QByteArray(256, '[') + QByteArray(256, ']'), true},
        {"lists one level past it", QByteArray(257, '[') + QByteArray(257, ']'), false},
        {"objects one level past it", QByteArray("{\"a\":").repeated(257) + "1" + QByteArray(257, '}'), false},
        {"a deep value among other keys", "{\"a\":" + deep + ",\"b\":1,\"c\":2,\"d\":3}", false},
        {"brackets inside a string", "[\"" + QByteArray(1000, '[') + "\\\"{\"]", true},
    };
    // Nesting up to 256 is accepted and 257 refused. In the string case the escaped quote keeps
    // the string open, so its brackets add no depth and the real depth is 1. The array cap of 10
    // must not change any verdict.
    for (const auto &c : cases) {
        QString err, capped_err;
        EXPECT_EQ(parse_json(c.text, &err).has_value(), c.read) << c.what;
        EXPECT_EQ(parse_json_capped(c.text, 10, &capped_err).has_value(), c.read) << c.what;
        if (!c.read) {
            EXPECT_TRUE(err.contains("nested too deeply")) << c.what << ": " << err.toStdString();
            EXPECT_TRUE(capped_err.contains("nested too deeply")) << c.what << ": " << capped_err.toStdString();
        }
    }
}
