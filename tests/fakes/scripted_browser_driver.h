#pragma once
// An in-memory browser driver for logic tests: a test scripts what each
// address serves (title and elements); elements answer to the selectors
// listed for them; clicks run scripted actions. Nothing waits: a wait whose
// condition does not hold now fails at once as a timeout, so attempt limits
// and hand-overs can be counted without a browser or a clock.
#include "core/browser/browser_driver.h"

#include <QMap>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace qv::test {

struct ScriptedElement {
    QStringList selectors;  // the exact selector texts it answers to
    QString text;
    bool visible = true;
    QMap<QString, QString> attributes;
};

struct ScriptedDocument {
    QString url;  // where the browser ends up (a redirect); empty: the address asked for
    QString title;
    std::vector<ScriptedElement> elements;
    // What the page turns into while a wait on it runs out (a check that
    // appears while the mixer is awaited).
    std::shared_ptr<ScriptedDocument> after_timeout;
};

class ScriptedBrowserDriver;

// What every browser of the driver shares: the site and a record of calls.
struct ScriptedWorld {
    // The document an address serves to a context holding `cookies`.
    std::function<ScriptedDocument(const QString &url, const browser::CookieRecords &cookies)> serve;

    std::mutex mutex;
    int driver_starts = 0;
    int driver_stops = 0;
    std::vector<browser::LaunchOptions> launches;
    std::vector<browser::ContextOptions> contexts;
    QStringList visits;         // addresses loaded, in order
    int open_contexts = 0;
    bool fail_launch_visible = false;  // launching a visible browser fails

    void record_visit(const QString &url) {
        std::lock_guard lock(mutex);
        visits << url;
    }
};

std::unique_ptr<browser::BrowserDriver> make_scripted_driver(std::shared_ptr<ScriptedWorld> world);

} // namespace qv::test
