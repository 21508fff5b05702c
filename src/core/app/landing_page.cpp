/*
 * Builds a self-contained HTML page and recognises the program's own links. write() renders the
 * whole page, then sends status, headers and body through the caller's ResponseWriter; render()
 * joins the stylesheet with its base64 fonts, the inline mark and the escaped texts. Folders come
 * from a replaceable provider and file contents from a process-wide cache, both guarded by one
 * mutex because several request threads may render at once. A missing asset is logged and left
 * out. For links, is_deeplink() is a mere prefix test, while parse() takes the link apart and lets
 * one known action through.
 */
#include "core/app/landing_page.h"

#include "core/util/html.h"
#include "core/app/app_paths.h"
#include "core/app/brand.h"

#include <QByteArray>
#include <QFile>
#include <QLoggingCategory>
#include <algorithm>
#include <cctype>
#include <map>
#include <mutex>

Q_LOGGING_CATEGORY(lcLanding, "landing_page")

namespace qv::landing_page {

namespace {

AssetDirs default_asset_dirs() {
    return {get_assets_dir().toStdString(), get_icons_dir().toStdString()};
}


struct EmbeddedFont {
    const char *family;
    int weight;
    const char *file;
};
// Paths are relative to the assets folder. Each entry becomes one @font-face rule in font_faces(),
// so a weight used in the stylesheet but absent here is left to the browser to approximate.
constexpr EmbeddedFont FONTS[] = {{brand::FONT_PRIMARY, 400, "fonts/Inter-Regular.ttf"},
                                  {brand::FONT_PRIMARY, 600, "fonts/Inter-SemiBold.ttf"},
                                  {brand::FONT_DISPLAY, 500, "fonts/SpaceGrotesk-Medium.ttf"}};

// Guards the provider and the cache below. It is not recursive, so code holding it must not call
// asset_dirs(), cached_file() or set_asset_dirs_provider().
std::mutex g_mutex;
std::function<AssetDirs()> g_dirs_provider;
// Entries are never dropped and failed reads are kept too, so a file that appears or changes later
// goes unnoticed until the next start. A new provider takes effect because it leads to other
// paths.
std::map<std::string, std::optional<QByteArray>> g_file_cache;  // path -> bytes, or nothing

// Copies the provider under the lock but calls it outside, so a provider may itself use this
// module without deadlock and a slow one does not hold up other threads.
AssetDirs asset_dirs() {
    std::function<AssetDirs()> provider;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        provider = g_dirs_provider;
    }
    return provider ? provider() : default_asset_dirs();
}

// Reads a file once per path for the life of the process.
std::optional<QByteArray> cached_file(const std::string &path) {
    // Held during the read as well, so two threads asking for the same new path load it once. A
    // hit returns a QByteArray that shares its data with the cache, without copying the bytes.
    std::lock_guard<std::mutex> lock(g_mutex);
    auto it = g_file_cache.find(path);
    if (it != g_file_cache.end()) return it->second;
    std::optional<QByteArray> bytes;
    QFile f(QString::fromStdString(path));
    if (!path.empty() && f.open(QIODevice::ReadOnly)) bytes = f.readAll();
    g_file_cache.emplace(path, bytes);
    return bytes;
}

std::string font_faces(const std::string &assets_dir) {
    std::string out;
    for (const EmbeddedFont &font : FONTS) {
        const std::string path = assets_dir + "/" + font.file;
        const auto bytes = cached_file(path);
        if (!bytes) {
            qCDebug(lcLanding, "Landing page: font asset unavailable, using system stack: %s",
                    path.c_str());
            continue;
        }
        out += "@font-face{font-family:'" + std::string(font.family) +
               "';font-weight:" + std::to_string(font.weight) +
               ";font-style:normal;font-display:block;src:url(data:font/ttf;base64," +
               bytes->toBase64().toStdString() + ") format('truetype');}\n";
    }
    return out;
}

// A fixed ASCII set: unlike std::isspace it does not depend on the locale and takes negative char
// values.
bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// Returns a view into the caller's buffer, valid only as long as that buffer is.
std::string_view trim(std::string_view s) {
    while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
    return s;
}

std::string lower(std::string_view s) {
    std::string out(s);
    // std::tolower is undefined for negative values other than EOF, hence the unsigned char
    // parameter for bytes above 127.
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

// The characters a URI scheme may hold after its first letter; parse() checks that first one
// separately.
bool is_scheme_char(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
}

} // namespace

void set_asset_dirs_provider(std::function<AssetDirs()> provider) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_dirs_provider = std::move(provider);
}

std::string focus_url() { return std::string(SCHEME) + "://" + ACTION_FOCUS; }

// Returned as raw markup, which render() inserts without escaping. When the file is unreadable the
// result is empty and the page keeps an empty mark box.
std::string mark_svg() {
    const std::string path = asset_dirs().icons_dir + "/app-icon.svg";
    const auto bytes = cached_file(path);
    if (!bytes) {
        qCDebug(lcLanding, "Landing page: app-icon.svg unavailable at %s", path.c_str());
        return {};
    }
    return bytes->toStdString();
}

std::string stylesheet() {
    using namespace brand;
    const std::string accent = ACCENT_PRIMARY;
    std::string css = font_faces(asset_dirs().assets_dir);
    css += "*{box-sizing:border-box}\n";
    css += "html,body{height:100%}\n";
    css += "body{margin:0;display:flex;align-items:center;justify-content:center;padding:24px;"
           "background:" + std::string(BG_DARKEST) + ";color:" + TEXT_PRIMARY +
           ";font-family:" + FONT_STACK_PRIMARY +
           ";line-height:1.55;-webkit-font-smoothing:antialiased;"
           "-moz-osx-font-smoothing:grayscale}\n";
    css += "body::before{content:\"\";position:fixed;inset:0;pointer-events:none;"
           "background:radial-gradient(60% 50% at 50% 0%," + rgba(BRAND_AMBER, 0.06) +
           ",transparent 70%)}\n";
    css += ".card{position:relative;width:100%;max-width:440px;text-align:center;background:" +
           std::string(SURFACE) + ";border:1px solid " + BORDER +
           ";border-radius:16px;padding:40px 32px 32px;box-shadow:0 24px 60px rgba(0,0,0,.45)}\n";
    css += ".mark{width:56px;height:56px;margin:0 auto 20px}\n";
    css += ".mark svg{width:100%;height:100%;display:block}\n";
    css += ".status{display:inline-flex;align-items:center;gap:7px;margin-bottom:14px;"
           "padding:4px 11px 4px 9px;border-radius:999px;font-size:12.5px;font-weight:600;"
           "letter-spacing:.01em}\n";
    // Makes .status.ok and .status.bad from one pattern: text in the full colour, the same colour
    // at alpha 0.11 behind it and at 0.28 for the border. The class names must match those
    // render() writes.
    for (const auto &[cls, colour] : {std::pair{"ok", ACCENT_PRIMARY}, std::pair{"bad", ERROR}})
        css += std::string(".status.") + cls + "{color:" + colour + ";background:" +
               rgba(colour, 0.11) + ";border:1px solid " + rgba(colour, 0.28) + "}\n";
    css += ".status .dot{width:6px;height:6px;border-radius:50%;background:currentColor}\n";
    css += "h1{font-family:" + std::string(FONT_STACK_DISPLAY) +
           ";font-weight:500;font-size:25px;line-height:1.2;letter-spacing:-.02em;"
           "margin:0 0 10px}\n";
    css += "p{margin:0;color:" + std::string(TEXT_SECONDARY) + ";font-size:14.5px}\n";
    css += ".actions{margin-top:26px}\n";
    css += ".btn{display:inline-flex;align-items:center;justify-content:center;gap:8px;"
           "width:100%;padding:11px 20px;border-radius:10px;border:none;cursor:pointer;"
           "font-family:inherit;font-size:14.5px;font-weight:600;text-decoration:none;"
           "background:" + accent + ";color:" + ACCENT_INK +
           ";transition:background .12s ease}\n";
    css += ".btn:hover{background:" + std::string(ACCENT_PRIMARY_HOVER) + "}\n";
    css += ".btn:focus-visible{outline:2px solid " + std::string(ACCENT_PRIMARY_HOVER) +
           ";outline-offset:3px}\n";
    css += ".hint{margin-top:14px;font-size:12.5px;color:" + std::string(TEXT_TERTIARY) + "}\n";
    return css;
}

// A given status_text replaces the wording of the badge but not its colour, which follows ok
// alone.
std::string render(std::string_view heading, std::string_view message, bool ok,
                   std::string_view status_text, bool show_return) {
    const std::string status =
        status_text.empty() ? std::string(ok ? "Connected" : "Not connected")
                            : std::string(status_text);
    // Escaped once for both the title and the h1. Caller texts must pass through html_escape,
    // whereas the stylesheet and the mark go in as they are.
    const std::string h = html_escape(heading);
    std::string page;
    page += "<!doctype html>\n<html lang=\"en\">\n<head>\n";
    page += "<meta charset=\"utf-8\">\n";
    page += "<meta name=\"viewport\" content=\"width=device-width,initial-scale=1\">\n";
    page += "<meta name=\"color-scheme\" content=\"dark\">\n";
    page += "<meta name=\"theme-color\" content=\"" + std::string(brand::BG_DARKEST) + "\">\n";
    page += "<title>" + h + " - Quivolt</title>\n";
    page += "<style>\n" + stylesheet() + "</style>\n";
    page += "</head>\n<body>\n<main class=\"card\">\n";
    page += "<div class=\"mark\">" + mark_svg() + "</div>\n";
    page += std::string("<div class=\"status ") + (ok ? "ok" : "bad") +
            "\"><span class=\"dot\"></span>" + html_escape(status) + "</div>\n";
    page += "<h1>" + h + "</h1>\n";
    page += "<p>" + html_escape(message) + "</p>\n";
    if (show_return) {
        page += "<div class=\"actions\"><a class=\"btn\" href=\"" + html_escape(focus_url()) +
                "\">Back to Quivolt</a></div>\n";
        page += "<p class=\"hint\">You can close this tab either way.</p>\n";
    } else {
        page += "<p class=\"hint\">You can close this tab and return to Quivolt.</p>\n";
    }
    page += "</main>\n</body>\n</html>\n";
    return page;
}

void write(ResponseWriter &handler, std::string_view heading, std::string_view message, bool ok,
           int status, std::string_view status_text, bool show_return) {
    // Rendered before anything is sent, because the length header needs the final size.
    // page.size() counts bytes, not characters, which is what Content-Length requires for UTF-8
    // text.
    const std::string page = render(heading, message, ok, status_text, show_return);
    handler.send_status(status);
    handler.send_header("Content-Type", "text/html; charset=utf-8");
    handler.send_header("Content-Length", std::to_string(page.size()));
    handler.send_header("Cache-Control", "no-store");
    handler.send_header("Referrer-Policy", "no-referrer");
    handler.end_headers();
    handler.write_body(page);
}

// Looks at the scheme only: " QUIVOLT:other" passes here although parse() returns nothing for it.
// rfind with position 0 tests the start instead of searching the whole string.
bool is_deeplink(std::string_view arg) {
    if (arg.empty()) return false;
    return lower(trim(arg)).rfind(std::string(SCHEME) + ":", 0) == 0;
}

std::optional<std::string> parse(std::string_view url) {
    std::string_view s = trim(url);
    if (s.empty()) return std::nullopt;
    const auto colon = s.find(':');
    // The npos test has to come first, since the last condition uses colon as an offset into the
    // view.
    if (colon == std::string_view::npos || colon == 0 ||
        !std::isalpha(static_cast<unsigned char>(s.front())) ||
        !std::all_of(s.begin(), s.begin() + colon, is_scheme_char))
        return std::nullopt;
    if (lower(s.substr(0, colon)) != SCHEME) return std::nullopt;

    std::string_view rest = s.substr(colon + 1);
    std::string_view authority;
    if (rest.substr(0, 2) == "//") {
        rest.remove_prefix(2);
        const auto end = rest.find_first_of("/?#");
        authority = rest.substr(0, end);
        // Without a delimiter end is npos, which is fine as a length above but would make substr
        // throw as a start position.
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
    }
    std::string_view path = rest.substr(0, rest.find_first_of("?#"));
    std::string_view action = authority.empty() ? path : authority;
    while (!action.empty() && action.front() == '/') action.remove_prefix(1);
    while (!action.empty() && action.back() == '/') action.remove_suffix(1);
    const std::string a = lower(action);
    if (a == ACTION_FOCUS) return a;
    return std::nullopt;
}

} // namespace qv::landing_page
