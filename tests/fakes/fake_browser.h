#pragma once
// Stands in for the system web browser in loopback sign-in flows: it follows
// an address (redirects included) or posts a page's report on its own
// thread, as a real browser would, and keeps what the final page answered.
#include "core/net/http_client.h"

#include <QString>
#include <QThread>
#include <memory>
#include <mutex>
#include <vector>

namespace qv::test {

class FakeBrowser {
public:
    ~FakeBrowser() { join(); }

    // The opener to hand to a sign-in; `follow` false only records the address.
    std::function<bool(const QString &)> opener(bool follow = true) {
        return [this, follow](const QString &url) {
            {
                std::lock_guard l(mutex_);
                opened_.push_back(url);
            }
            if (follow) visit(url);
            return true;
        };
    }

    // Fetches `url` on a browser thread.
    void visit(const QString &url) {
        QThread *t = QThread::create([this, url] {
            HttpCall call;
            call.url = url;
            call.timeout_ms = 10'000;
            const HttpResult r = CurlHttpClient().send(call);
            std::lock_guard l(mutex_);
            pages_.push_back(r.value_or(HttpReply{}));  // a failed fetch: status 0
        });
        t->start();
        std::lock_guard l(mutex_);
        threads_.emplace_back(t);
    }

    // Posts JSON to `url` on a browser thread, as a page's script does: with
    // the page's Origin.
    void post(const QString &url, const QByteArray &json, const QByteArray &origin) {
        QThread *t = QThread::create([this, url, json, origin] {
            HttpCall call;
            call.method = "POST";
            call.url = url;
            call.headers = {{"Content-Type", "application/json"}, {"Origin", origin}};
            call.body = json;
            call.timeout_ms = 10'000;
            const HttpResult r = CurlHttpClient().send(call);
            std::lock_guard l(mutex_);
            pages_.push_back(r.value_or(HttpReply{}));  // a failed post: status 0
        });
        t->start();
        std::lock_guard l(mutex_);
        threads_.emplace_back(t);
    }

    // Waits for every visit to finish.
    void join() {
        std::vector<std::unique_ptr<QThread>> threads;
        {
            std::lock_guard l(mutex_);
            threads.swap(threads_);
        }
        for (auto &t : threads) t->wait();
    }

    std::vector<QString> opened() const { std::lock_guard l(mutex_); return opened_; }
    std::vector<HttpReply> pages() const { std::lock_guard l(mutex_); return pages_; }

private:
    mutable std::mutex mutex_;
    std::vector<QString> opened_;
    std::vector<HttpReply> pages_;
    std::vector<std::unique_ptr<QThread>> threads_;
};

} // namespace qv::test
