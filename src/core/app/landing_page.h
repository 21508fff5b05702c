#pragma once
// The page a browser tab shows when a loopback sign-in or connect flow ends,
// and the program's "quivolt:" link scheme. Neither half needs a GUI: pages
// are rendered on the loopback servers' request threads, several at once.
// The page is self-contained (fonts as data addresses, the mark inline):
// each loopback server stops right after its one answer, so any further
// request from the page would race a closing socket.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace qv::landing_page {

inline constexpr const char *SCHEME = "quivolt";
inline constexpr const char *ACTION_FOCUS = "focus";

// The three operations `write` needs from a loopback request handler.
class ResponseWriter {
public:
    virtual ~ResponseWriter() = default;
    virtual void send_status(int status) = 0;
    virtual void send_header(const std::string &name, const std::string &value) = 0;
    virtual void end_headers() = 0;
    virtual void write_body(const std::string &bytes) = 0;
};

// The page as UTF-8 bytes. Heading and message are plain text and are
// escaped. An empty status text reads "Connected" or "Not connected".
std::string render(std::string_view heading, std::string_view message, bool ok = true,
                   std::string_view status_text = {}, bool show_return = true);

// Renders the page and sends it as the whole answer to one request.
void write(ResponseWriter &handler, std::string_view heading, std::string_view message,
           bool ok = true, int status = 200, std::string_view status_text = {},
           bool show_return = true);

std::string stylesheet();
std::string mark_svg();  // inline SVG of the app mark, or empty
std::string focus_url();  // "quivolt://focus"

// True when the argument, trimmed and lower-cased, starts with "quivolt:".
bool is_deeplink(std::string_view arg);
// The allowed action of a link ("focus"), or nothing for anything else.
std::optional<std::string> parse(std::string_view url);

// Where the fonts ("fonts/…" below the assets folder) and "app-icon.svg"
// (in the icons folder) are read from. Files are read once per path.
struct AssetDirs {
    std::string assets_dir;
    std::string icons_dir;
};
void set_asset_dirs_provider(std::function<AssetDirs()> provider);  // null restores the default

} // namespace qv::landing_page
