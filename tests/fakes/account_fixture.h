#pragma once
// Shared fixture of the account, credits and chat tests: a temp home, the
// fake account service, and an account client pointed at it with an in-memory
// credential store.
#include "core/net/account_client.h"
#include "core/app/breadcrumbs.h"
#include "core/app/diagnostics.h"
#include "core/app/secrets.h"
#include "fakes/fake_account_service.h"
#include "fakes/memory_secret_store.h"
#include "support/temp_env.h"

#include <QHash>
#include <mutex>

namespace qv::test {

class AccountFixture : public TempEnvTest {
protected:
    void SetUp() override {
        TempEnvTest::SetUp();
        clear_breadcrumbs();
        // Crash reports and bundles survey the audio devices; libjack can
        // deadlock closing a client of a server other tests keep busy.
        set_audio_device_lister([] { return QStringList{QStringLiteral("* Speakers (0, 48000Hz)")}; });
        ASSERT_TRUE(fake.start());
        client = make_client(fake.base_url());
        set_account_client(client);
    }
    void TearDown() override {
        set_account_client(nullptr);
        set_audio_device_lister(nullptr);
        TempEnvTest::TearDown();
    }

    std::shared_ptr<AccountClient> make_client(const QString &url) {
        AccountClient::Deps d;
        d.api_url = url;
        d.session_dir = path("appdata");
        return std::make_shared<AccountClient>(d);
    }

    // Categories of the breadcrumbs recorded so far.
    static std::vector<QString> crumbs() {
        std::vector<QString> out;
        for (const auto &c : recent_breadcrumbs()) out.push_back(json_str(c, "cat"));
        return out;
    }

    QString secret(const QString &name) { return store->value(name); }

    void write_session(const nlohmann::json &doc) {
        write_file("appdata/session.json", QByteArray::fromStdString(doc.dump()));
    }
    nlohmann::json read_session() {
        return nlohmann::json::parse(read_all(client->session_path()).toStdString(), nullptr, false);
    }

    // A user who was signed in when the program started, with `access` as the
    // stored access token (a fresh one when empty). The client is made anew:
    // a client keeps the signed-in state it has seen.
    void sign_in_with(QString access = {}) {
        if (access.isEmpty()) access = fake.issue_access();
        store->put("refresh_token", fake.issue_refresh());
        write_session({{"access", access.toStdString()}, {"keyring", true}});
        client = make_client(fake.base_url());
        set_account_client(client);
    }

    static QString expired_jwt() {
        return FakeAccountService::make_jwt({{"exp", QDateTime::currentSecsSinceEpoch() - 10}});
    }

    ScopedMemorySecretStore store;
    FakeAccountService fake;
    std::shared_ptr<AccountClient> client;
};

} // namespace qv::test
