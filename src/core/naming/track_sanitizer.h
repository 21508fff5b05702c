#pragma once
// Turns a raw title and artist (as a download source gives them) into display
// and search forms: live-event tails, soundtrack credits that hide the artist,
// non-Latin names and featured-artist lists. A rule pass always runs; a
// language-model pass may replace its result.
#include "core/util/json.h"
#include "core/util/result.h"

#include <QString>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

namespace qv {

struct SanitizedTrackInfo {
    QString title_original;
    QString artist_original;
    QString title_display;
    QString artist_display;
    QString artist_display_short;
    QString title_search;
    QString artist_search;
    bool is_live = false;
    QString source_movie;
    QString source_show;
    QString sanitization_method = QStringLiteral("programmatic");
    QString confidence = QStringLiteral("high");

    // Empty display/search fields take their fallbacks, in field order.
    void fill();
    ojson to_dict() const;
    static SanitizedTrackInfo from_dict(const ojson &map);
    static SanitizedTrackInfo make(const QString &title, const QString &artist);
};

// At most 25 characters: cut at the first artist separator (+ " etc.") or
// after 22 characters (+ "...").
QString short_artist(const QString &artist);

// One chat-completions request of the model pass: the key, the model, the
// messages, the structured-output schema, the API root (empty: the client's
// default) and the time-out; returns the answer's text.
using SanitizerChatReply = Result<QString>;
using SanitizerChatFn = std::function<SanitizerChatReply(
    const QString &api_key, const QString &model, const ojson &messages, const ojson &schema,
    const QString &base_url, int timeout_s)>;

class TrackSanitizer {
public:
    static constexpr const char *DEFAULT_MODEL = "google/gemini-2.5-flash";

    explicit TrackSanitizer(QString api_key = {}, QString model = QString::fromLatin1(DEFAULT_MODEL),
                            std::optional<QString> base_url = std::nullopt);

    SanitizedTrackInfo sanitize(const QString &title, const QString &artist,
                                bool use_llm = false) const;
    SanitizedTrackInfo rule_pass(const QString &title, const QString &artist) const;
    // The model's record, or nothing (no key, request failed, answer unusable).
    std::optional<SanitizedTrackInfo> llm_pass(const SanitizedTrackInfo &rule_result) const;

    static QString get_base_title(const QString &title);
    static std::vector<std::pair<QString, QString>> get_search_variations(
        const SanitizedTrackInfo &info);

    static QString llm_prompt(const QString &title, const QString &artist);
    static const ojson &llm_schema();

    // Replaces the request function (tests); null restores the real client.
    void set_chat_function(SanitizerChatFn fn) { chat_ = std::move(fn); }

private:
    // The sanitiser's own API root, else the active provider's.
    QString api_root() const;

    QString api_key_;
    QString model_;
    std::optional<QString> base_url_;
    SanitizerChatFn chat_;
};

SanitizedTrackInfo sanitize_track(const QString &title, const QString &artist,
                                  const QString &api_key = {}, bool use_llm = false);

} // namespace qv
