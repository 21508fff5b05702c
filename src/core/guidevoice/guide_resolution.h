#pragma once
// Which guide markers still have cue audio, and what the user has to do for
// the rest. Pure: the caller gathers settings, account and key state and
// passes them in.
#include "core/model/guide_marker.h"
#include "core/util/json.h"

#include <QSet>
#include <QString>
#include <optional>
#include <utility>
#include <vector>

namespace qv {

// The standard cue texts, compared exactly (case included); every other
// guide text is a custom cue.
extern const QSet<QString> STANDARD_GUIDE_TEXTS;

// Trimmed text is one of the standard texts.
bool is_standard_guide(const QString &text);

inline constexpr const char *CUE_GENERATE = "generate";
inline constexpr const char *CUE_RECORD = "record";
inline constexpr const char *CUE_SIGN_IN = "sign_in";
inline constexpr const char *CUE_BUY_CREDITS = "buy_credits";
inline constexpr const char *CUE_ADD_KEY = "add_key";

struct GuideResolution {
    std::vector<std::pair<GuideMarker, QString>> resolved;  // marker, clip found
    std::vector<GuideMarker> missing_standard;
    std::vector<GuideMarker> missing_custom;

    // Standard first, each in marker order.
    std::vector<GuideMarker> needs_regeneration() const;
    // Cannot come from the standard pack: generate or record.
    const std::vector<GuideMarker> &needs_custom_audio() const { return missing_custom; }
    bool all_resolved() const { return missing_standard.empty() && missing_custom.empty(); }
    QString summary() const;
};

// Guide markers (a marker without a type counts as one) sorted by whether
// their clip resolves through `resolve_guide_path`.
GuideResolution classify_guides(const std::vector<GuideMarker> &markers, const QString &raw_guides_dir,
                                const QString &global_cache_dir);

// Characters text-to-speech bills: each distinct trimmed, non-empty text once,
// in code points. The map form counts its "text" member.
qint64 cue_text_chars(const std::vector<GuideMarker> &markers);
qint64 cue_text_chars(const std::vector<ojson> &markers);

struct CuePlan {
    QString action;
    QString reason;
    qint64 cost_credits = 0;
    std::optional<qint64> balance;

    bool can_generate() const { return action == QLatin1String(CUE_GENERATE); }
    bool costs_credits() const { return can_generate() && cost_credits > 0; }
};

// The caller's setup; filled by name at the call site.
struct CueSetup {
    bool is_self_record = false;
    bool has_byok_key = false;  // an own ElevenLabs key is saved
    bool credits_mode = false;  // AI calls run on account credits
    bool signed_in = false;
    qint64 cost_credits = 0;    // estimate in credits mode, else 0
    std::optional<qint64> balance;
};

CuePlan plan_missing_cues(const CueSetup &setup);

} // namespace qv
