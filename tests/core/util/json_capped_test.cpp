// A capped parse stores no array past its cap, wherever the array sits.
#include "core/util/json_capped.h"

#include <gtest/gtest.h>

using namespace qv;

TEST(JsonReader, CappedParseKeepsTheFirstItemsOfEveryArrayOnly) {
    const struct {
        const char *text, *kept;
    } cases[] = {
        {R"([1,2,3,4])", R"([1,2,3])"},
        {R"({"a":[1,2,3,4],"b":{"c":[5,6,7,8]},"d":1,"e":2,"f":3,"g":4})",
         R"({"a":[1,2,3],"b":{"c":[5,6,7]},"d":1,"e":2,"f":3,"g":4})"},
        // Dropped containers and their insides count nothing for what follows.
        {R"([[1],[2,[9,9,9,9]],{"x":[1,2,3,4]},[3],[4,4,4,4,4]])", R"([[1],[2,[9,9,9]],{"x":[1,2,3]}])"},
        {R"({"m":[{},{},{},{"deep":[[[1,2,3,4,5]]]}],"n":[1,2]})", R"({"m":[{},{},{}],"n":[1,2]})"},
        {R"([[[1,2,3,4]],7,8,9])", R"([[[1,2,3]],7,8])"},
        {R"("plain")", R"("plain")"},
    };
    for (const auto &c : cases) {
        const auto doc = parse_json_capped(QByteArray(c.text), 3);
        ASSERT_TRUE(doc) << c.text;
        EXPECT_EQ(doc->dump(), c.kept) << c.text;
    }
    QString err;
    EXPECT_FALSE(parse_json_capped("[1,2", 3, &err));
    EXPECT_FALSE(err.isEmpty());
}
