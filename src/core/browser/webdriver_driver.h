#pragma once
// The real browser driver: Chromium driven through chromedriver, W3C
// WebDriver over HTTP on a free 127.0.0.1 port. What WebDriver lacks goes
// through chromedriver's DevTools pass-through (all cookies of a context,
// init scripts, bringing a tab to the front) or, for downloads, through a
// DevTools connection of its own to the browser, whose download events say
// when a file is whole or was given up.
//
// Each context is one Chromium process with a fresh temporary profile (and a
// download folder inside it), removed when the context closes. Pages load
// with the "none" strategy and this driver waits for the load itself, so tabs
// of one context can load side by side. Network idle is measured by a script
// every document gets that counts the page's open fetch and XHR requests.
//
// Command bodies are never logged: they carry what is typed into forms.
#include "core/browser/browser_driver.h"
#include "core/browser/chromium_install.h"

#include <QProcessEnvironment>

namespace qv::browser {

// The switches every browser gets: no GPU, no background traffic to the
// vendor's services, a first-run-free profile, and no sandbox only when the
// program runs as root, where Chromium's sandbox cannot start.
QStringList container_switches(bool as_root);
QStringList container_switches();  // for this process

// The value of a chromedriver answer, or its error ("code: first line of the
// message"); a lost window, session or connection fails as BROWSER_CLOSED.
Result<ojson> webdriver_reply(int status, const QByteArray &body);

// `env`: the environment chromedriver and the browsers run in (a display
// for a visible browser, for example).
std::unique_ptr<BrowserDriver> make_webdriver_driver(
    ChromiumPaths paths, QProcessEnvironment env = QProcessEnvironment::systemEnvironment());

} // namespace qv::browser
