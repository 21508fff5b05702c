#pragma once
// The account service with its mirror routes and the object store, both on
// 127.0.0.1, a signed-in account client and a storage client without
// back-off waits.
#include "core/cloud/mirror_engine.h"
#include "fakes/account_fixture.h"
#include "fakes/fake_cloud_store.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <mutex>
#include <ostream>

// Failure messages of these tests name paths and texts.
inline std::ostream &operator<<(std::ostream &os, const QString &s) { return os << s.toStdString(); }

namespace qv::test {

class MirrorFixture : public AccountFixture {
protected:
    void SetUp() override {
        AccountFixture::SetUp();
        ASSERT_TRUE(store.start());
        sign_in_with();
        auto sc = std::make_shared<cloud::StorageClient>();
        sc->set_backoff_base(std::chrono::milliseconds(0));
        cloud::set_storage_client(sc);
    }
    void TearDown() override {
        cloud::set_storage_client(nullptr);
        AccountFixture::TearDown();
    }

    // Puts a blob straight into the cloud folder and marks it held.
    QString put_cloud_blob(const QByteArray &bytes) {
        const QString sha = cloud::sha256_hex(bytes);
        QDir().mkpath(store.folder() + "/blobs");
        QFile f(store.blob_path(sha));
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
        f.close();
        EXPECT_TRUE(cloud::confirm_blobs({{sha, bytes.size()}}).ok());
        return sha;
    }

    struct Reports {
        std::mutex m;
        std::vector<std::tuple<QString, qint64, qint64>> seen;
        cloud::MirrorProgress fn() {
            return [this](const QString &s, qint64 d, qint64 t) {
                std::lock_guard l(m);
                seen.emplace_back(s, d, t);
            };
        }
        std::vector<std::tuple<QString, qint64, qint64>> of(const QString &stage) {
            std::lock_guard l(m);
            std::vector<std::tuple<QString, qint64, qint64>> out;
            for (const auto &r : seen)
                if (std::get<0>(r) == stage) out.push_back(r);
            return out;
        }
    };

    FakeObjectStore store;
    FakeMirrorService mirror{fake, store};
};

} // namespace qv::test
