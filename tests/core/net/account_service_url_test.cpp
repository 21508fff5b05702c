#include "core/net/account_client.h"
#include "support/temp_env.h"

#include <gtest/gtest.h>

using namespace qv;
using namespace qv::test;

// The account's token may go to the account service and nowhere else:
// another host, scheme or port, or a name that only starts alike, is not it.
TEST(AccountServiceUrl, OnlyTheServiceItselfMatches) {
    for (const QString root : {"https://api.quivolt.app", "https://api.quivolt.app/base/"}) {
        AccountClient::Deps deps;
        deps.api_url = root;
        deps.session_dir = QDir::tempPath();
        set_account_client(std::make_shared<AccountClient>(deps));
        const bool under_base = root.endsWith("/base/");
        const struct {
            QString url;
            bool matches;
        } cases[] = {
            {API_URL() + "/ai/v1", true},
            {AI_BASE_URL(), true},
            {"HTTPS://API.QUIVOLT.APP:443" + QUrl(API_URL()).path() + "/ai/v1", true},
            {"http://api.quivolt.app/base/ai/v1", false},
            {"https://api.quivolt.app:8443/base/ai/v1", false},
            {"https://api.quivolt.app.example.com/base/ai/v1", false},
            {"https://example.com/api.quivolt.app/base/ai/v1", false},
            {"https://api.quivolt.app/basement/ai/v1", !under_base},
            {"not a url", false},
            {"", false},
        };
        for (const auto &c : cases)
            EXPECT_EQ(is_account_service_url(c.url), c.matches) << root.toStdString() << " " << c.url.toStdString();
    }
    set_account_client(nullptr);
}
