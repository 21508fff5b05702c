// The account's bought custom backing tracks, read from the "My Files" page
// page by page: sequentially in the session's own tab, or in parallel in a
// second browser that borrows the session's cookies.
#include "core/browser/chromium_install.h"
#include "core/browser/webdriver_driver.h"
#include "core/kv/kv_downloader.h"
#include "core/util/percent_decode.h"

#include <QLoggingCategory>
#include <QRegularExpression>
#include <QSet>
#include <QThread>
#include <QUrl>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <thread>

Q_DECLARE_LOGGING_CATEGORY(lcKV)

namespace qv::kv {

using browser::Locator;
using browser::Page;
using browser::WaitState;
using namespace std::chrono_literals;

namespace {

const QString FILE_TYPE_FILTER = QStringLiteral("select[name='file_type']");
const QString ROWS = QStringLiteral("#tab_files tbody tr");
const QString SONG_LINK = QStringLiteral("td.my-downloaded-files__song a");
const QString ARTIST_CELL = QStringLiteral("td.my-downloaded-files__artist a, td.my-downloaded-files__artist");
const QString NEXT_LINK = QStringLiteral(".pagination a.next");

// Every row in one look: its text, and its song link and artist when present.
const char *READ_ROWS = R"JS(
return Array.from(document.querySelectorAll(arguments[0])).map(r => {
  const a = r.querySelector(arguments[1]);
  let artist = '';
  try { const c = r.querySelector(arguments[2]); artist = c ? (c.textContent || '').trim() : ''; } catch (e) {}
  return {text: r.innerText || r.textContent || '', link: !!a,
          title: a ? (a.textContent || '').trim() : '', href: a ? (a.getAttribute('href') || '') : '',
          artist: artist};
});
)JS";

struct Row {
    QString text;
    bool link = false;
    SongInfo song;
};

Result<std::vector<Row>> read_rows(Page &page, const QString &base_url) {
    auto r = page.evaluate(QString::fromLatin1(READ_ROWS),
                           ojson::array({ROWS.toStdString(), SONG_LINK.toStdString(), ARTIST_CELL.toStdString()}));
    if (!r.ok()) return r.failure();
    std::vector<Row> rows;
    if (!r->is_array()) return rows;
    for (const ojson &o : *r) {
        Row row;
        row.text = json_str(o, "text");
        row.link = json_bool(o, "link");
        QString href = json_str(o, "href");
        if (!href.startsWith(QLatin1String("http"))) href = base_url + href;
        row.song.title = json_str(o, "title").toStdString();
        row.song.url = href.toStdString();
        row.song.artist = json_str(o, "artist").toStdString();
        rows.push_back(std::move(row));
    }
    return rows;
}

bool says_no_files(const std::vector<Row> &rows) {
    return !rows.empty() && rows.front().text.toLower().contains(QLatin1String("no files"));
}

bool is_custom_track(const Row &row) {
    return row.link && QString::fromStdString(row.song.url).contains(QLatin1String("/custombackingtrack/"));
}

// The highest "page=N" among the pagination links (1 when there is none).
int highest_page_link(Page &page) {
    auto r = page.evaluate(QStringLiteral("return Array.from(document.querySelectorAll('.pagination a'))"
                                          ".map(a => a.getAttribute('href') || '');"));
    int best = 1;
    if (!r.ok() || !r->is_array()) return best;
    static const QRegularExpression re(QStringLiteral("[?&]page=(\\d+)"));
    for (const ojson &h : *r) {
        if (!h.is_string()) continue;
        const auto m = re.match(QString::fromStdString(h.get<std::string>()));
        if (m.hasMatch()) best = std::max(best, m.captured(1).toInt());
    }
    return best;
}

} // namespace

QString KVDownloader::_with_page_param(const QString &url, int page_num) {
    // Split by hand rather than through QUrl, which would hand the values back
    // with "+" still meaning "+" and re-encode them in its own way.
    const qsizetype hash = url.indexOf(QLatin1Char('#'));
    const QString fragment = hash >= 0 && hash + 1 < url.size() ? url.mid(hash) : QString();
    QString head = hash >= 0 ? url.left(hash) : url;
    const qsizetype mark = head.indexOf(QLatin1Char('?'));
    const QString query = mark >= 0 ? head.mid(mark + 1) : QString();
    if (mark >= 0) head.truncate(mark);

    // A form query: "+" is a blank, %XX a byte of UTF-8. Keys keep their first
    // place and their last value; empty values fall away.
    const auto decode = [](QString text) {
        text.replace(QLatin1Char('+'), QLatin1Char(' '));
        return percent_decoded(text);
    };
    QList<QPair<QString, QString>> items;
    for (const QString &pair : query.split(QLatin1Char('&'), Qt::SkipEmptyParts)) {
        const qsizetype eq = pair.indexOf(QLatin1Char('='));
        if (eq < 0) continue;
        const QString k = decode(pair.left(eq));
        const QString v = decode(pair.mid(eq + 1));
        auto it = std::find_if(items.begin(), items.end(), [&](const auto &p) { return p.first == k; });
        if (it != items.end())
            it->second = v;
        else
            items.append({k, v});
    }
    items.erase(std::remove_if(items.begin(), items.end(), [](const auto &p) { return p.second.isEmpty(); }),
                items.end());
    auto page = std::find_if(items.begin(), items.end(), [](const auto &p) { return p.first == QLatin1String("page"); });
    if (page != items.end())
        page->second = QString::number(page_num);
    else
        items.append({QStringLiteral("page"), QString::number(page_num)});

    const auto encode = [](const QString &text) {
        return QString::fromLatin1(QUrl::toPercentEncoding(text, " ").replace(' ', '+'));
    };
    QStringList parts;
    for (const auto &[k, v] : items) parts << encode(k) + QLatin1Char('=') + encode(v);
    return head + QLatin1Char('?') + parts.join(QLatin1Char('&')) + fragment;
}

Result<std::vector<SongInfo>> KVDownloader::fetch_library(const PageFn &on_page) {
    if (!context_)
        if (Status st = start(); !st.ok()) return st.failure();
    auto opened = context_->new_page();
    if (!opened.ok()) return opened.failure();
    PageGuard guard{std::move(opened).value()};
    Page &page = *guard.page;

    const QString url = base_url_ + QStringLiteral("/my/download.html");
    bool cleared = false;
    for (int attempt = 1; attempt <= MAX_VERIFY_ATTEMPTS; ++attempt) {
        _gate_checkpoint();
        if (Status st = page.go_to(url); !st.ok()) return st.failure();
        dismiss_popups(page);
        auto handed = _handle_challenge(page, url, QStringLiteral("library fetch"));
        if (!handed.ok()) return handed.failure();
        if (!*handed) {
            cleared = true;
            break;
        }
    }
    // Going on past a check would read an empty list that then replaces the
    // user's whole catalogue.
    if (!cleared)
        return KVHumanVerificationError(QStringLiteral("Could not clear human verification for the library after %1 attempts.")
                                            .arg(MAX_VERIFY_ATTEMPTS));

    qCInfo(lcKV, "Applying 'Custom Backing Track' filter...");
    if (Status st = page.select_option(Locator::at(FILE_TYPE_FILTER), QStringLiteral("1"), 10000); !st.ok())
        qCWarning(lcKV, "select_option failed (My Files page may have changed): %s", qUtf8Printable(st.error()));
    pause(1000ms);
    (void)page.wait_for_network_idle(10000);

    std::vector<SongInfo> songs;
    QSet<QString> seen;
    QSet<QString> visited;
    if (auto here = page.url(); here.ok()) visited.insert(*here);
    for (int page_no = 1;; ++page_no) {
        if (!page.wait_for(Locator::at(ROWS), WaitState::Visible, 5000).ok()) {
            qCInfo(lcKV, "No files table found or empty results.");
            break;
        }
        auto rows = read_rows(page, base_url_);
        if (!rows.ok()) return rows.failure();
        if (says_no_files(*rows)) break;
        int added = 0;
        for (const Row &row : *rows) {
            if (!row.link) continue;
            const QString u = QString::fromStdString(row.song.url);
            if (!u.contains(QLatin1String("/custombackingtrack/")) || seen.contains(u)) continue;
            seen.insert(u);
            songs.push_back(row.song);
            ++added;
        }
        qCInfo(lcKV, "Page %d: %d tracks", page_no, added);
        if (on_page) on_page();

        const Locator next = Locator::at(NEXT_LINK);
        auto n = page.count(next);
        if (!n.ok() || *n == 0) break;
        auto visible = page.is_visible(next);
        if (!visible.ok() || !*visible) break;
        auto href = page.attribute(next, QStringLiteral("href"), 2000);
        if (!href.ok() || !*href || (*href)->isEmpty()) break;
        const QString next_url = QUrl(base_url_ + QStringLiteral("/my/download.html")).resolved(QUrl(**href)).toString();
        // A "next" that leads back to a page already read would loop for ever.
        if (visited.contains(next_url)) break;
        visited.insert(next_url);

        QString first_title;
        if (!rows->empty() && rows->front().link) first_title = rows->front().song.title.c_str();
        _gate_checkpoint();
        if (Status st = page.go_to(next_url); !st.ok()) return st.failure();
        if (Status st = page.wait_for_network_idle(15000); !st.ok()) return st.failure();
        if (!first_title.isEmpty()) {
            const Status changed = page.wait_for_function(
                QStringLiteral("const a = document.querySelector(arguments[0] + ' ' + arguments[1]);"
                               "return !!a && (a.textContent || '').trim() !== arguments[2];"),
                ojson::array({QStringLiteral("#tab_files tbody tr:first-child").toStdString(), SONG_LINK.toStdString(),
                              first_title.toStdString()}),
                10000);
            if (!changed.ok()) pause(2000ms);
        } else {
            pause(2000ms);
        }
    }
    qCInfo(lcKV, "Found %d custom backing tracks.", int(songs.size()));
    return songs;
}

Result<std::vector<SongInfo>> KVDownloader::fetch_library_parallel(const PageFn &on_page) {
    const CookieList cookies = _capture_context_cookies();
    if (cookies.empty()) {
        qCInfo(lcKV, "Async paging: no session cookies; using sequential fetch.");
        return fetch_library(on_page);
    }
    // The pass runs on a short-lived thread of its own while this one waits.
    Result<std::vector<SongInfo>> result = fail(QStringLiteral("Async paging did not run."));
    QThread *thread = QThread::create([&] { result = fetch_library_async(cookies, on_page); });
    thread->setObjectName(QStringLiteral("kv-async-paging"));
    thread->start();
    thread->wait();
    delete thread;
    if (!result.ok()) {
        qCWarning(lcKV, "Async paging failed (%s); falling back to sequential fetch.", qUtf8Printable(result.error()));
        return fetch_library(on_page);
    }
    if (result->empty()) {
        qCInfo(lcKV, "Async paging returned no tracks; using sequential fetch.");
        return fetch_library(on_page);
    }
    return result;
}

Result<std::vector<SongInfo>> KVDownloader::fetch_library_async(const browser::CookieRecords &cookies,
                                                                const PageFn &on_page) {
    // A driver of its own: the session's belongs to the session's thread.
    std::unique_ptr<browser::BrowserDriver> driver;
    if (seams_.driver_factory) {
        driver = seams_.driver_factory();
    } else {
        const auto paths = browser::chromium_paths();
        if (!paths) return fail(QStringLiteral("No browser is installed."));
        driver = browser::make_webdriver_driver(*paths);
    }
    if (Status st = driver->start(); !st.ok()) return st.failure();
    struct Stop {
        browser::BrowserDriver &d;
        ~Stop() { d.stop(); }
    } stop_driver{*driver};
    auto launched = driver->launch({headless_, {}, false});
    if (!launched.ok()) return launched.failure();
    std::unique_ptr<browser::Browser> browser = std::move(launched).value();
    browser::ContextOptions o;
    o.viewport = {1440, 900};
    o.user_agent = USER_AGENT;
    o.accept_downloads = true;
    auto made = browser->new_context(o);
    if (!made.ok()) {
        browser->close();
        return made.failure();
    }
    std::unique_ptr<browser::Context> context = std::move(made).value();
    struct Close {
        browser::Context &c;
        browser::Browser &b;
        ~Close() {
            c.close();
            b.close();
        }
    } close_all{*context, *browser};
    if (Status st = context->add_cookies(cookies); !st.ok()) return st.failure();

    auto scrape = [&](Page &page) -> std::vector<SongInfo> {
        std::vector<SongInfo> out;
        if (!page.wait_for(Locator::at(ROWS), WaitState::Visible, 8000).ok()) return out;
        auto rows = read_rows(page, base_url_);
        if (!rows.ok() || says_no_files(*rows)) return out;
        for (const Row &row : *rows)
            if (is_custom_track(row)) out.push_back(row.song);
        return out;
    };

    std::map<int, std::vector<SongInfo>> pages;
    std::mutex pages_lock;
    QString filtered;
    int last_page = 1;
    {
        auto opened = context->new_page();
        if (!opened.ok()) return opened.failure();
        PageGuard first{std::move(opened).value()};
        Page &page = *first.page;
        if (Status st = page.go_to(base_url_ + QStringLiteral("/my/download.html")); !st.ok()) return st.failure();
        if (page.wait_for(Locator::at(COOKIE_BUTTON), WaitState::Visible, 2000).ok())
            (void)page.click(Locator::at(COOKIE_BUTTON), 3000);
        if (Status st = page.select_option(Locator::at(FILE_TYPE_FILTER), QStringLiteral("1"), 10000); !st.ok())
            qCWarning(lcKV, "Async paging: filter select failed: %s", qUtf8Printable(st.error()));
        pause(1000ms);
        (void)page.wait_for_network_idle(10000);
        std::vector<SongInfo> first_rows = scrape(page);
        if (first_rows.empty()) return fail(QStringLiteral("no rows on first page (session or markup issue)"));
        if (on_page) on_page();
        filtered = page.url().value_or(base_url_ + QStringLiteral("/my/download.html"));
        pages[1] = std::move(first_rows);

        // The pagination shows a window of numbers: hop to the highest shown
        // until it stops growing.
        int target = highest_page_link(page);
        QSet<int> hopped;
        for (int hop = 0; hop < 50; ++hop) {
            if (target <= 1 || hopped.contains(target)) break;
            hopped.insert(target);
            last_page = target;
            if (Status st = page.go_to(_with_page_param(filtered, target)); !st.ok()) return st.failure();
            (void)page.wait_for_network_idle(10000);
            pages[target] = scrape(page);
            if (on_page) on_page();
            const int shown = highest_page_link(page);
            if (shown <= target) break;
            target = shown;
        }
    }
    if (last_page <= 1) return pages[1];

    std::vector<int> remaining;
    for (int n = 2; n <= last_page; ++n)
        if (!pages.count(n)) remaining.push_back(n);
    qCInfo(lcKV, "Async paging: %d pages total; fetching %d remaining concurrently.", last_page, int(remaining.size()));
    std::atomic_size_t next{0};
    auto worker = [&] {
        for (size_t i = next++; i < remaining.size(); i = next++) {
            const int n = remaining[i];
            auto opened = context->new_page();
            if (!opened.ok()) {
                qCWarning(lcKV, "Async paging: a page fetch failed: %s", qUtf8Printable(opened.error()));
                continue;
            }
            PageGuard tab{std::move(opened).value()};
            if (Status st = tab.page->go_to(_with_page_param(filtered, n)); !st.ok()) {
                qCWarning(lcKV, "Async paging: a page fetch failed: %s", qUtf8Printable(st.error()));
                continue;
            }
            (void)tab.page->wait_for_network_idle(10000);
            std::vector<SongInfo> rows = scrape(*tab.page);
            if (on_page) on_page();
            std::lock_guard lock(pages_lock);
            pages[n] = std::move(rows);
        }
    };
    // At most four tabs at a time.
    std::vector<std::thread> tabs;
    for (size_t i = 0; i < std::min<size_t>(4, remaining.size()); ++i) tabs.emplace_back(worker);
    for (std::thread &t : tabs) t.join();

    std::vector<SongInfo> merged;
    QSet<QString> seen;
    for (const auto &[n, rows] : pages)
        for (const SongInfo &s : rows) {
            const QString u = QString::fromStdString(s.url);
            if (seen.contains(u)) continue;
            seen.insert(u);
            merged.push_back(s);
        }
    return merged;
}

} // namespace qv::kv
