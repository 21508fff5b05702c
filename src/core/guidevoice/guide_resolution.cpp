/*
 * Sorts guide markers into those with a clip and those without, prices the missing texts and
 * decides what the user must do to get them. classify_guides makes the split, cue_text_chars
 * counts the characters a text-to-speech run would bill, and plan_missing_cues turns account, key
 * and balance state into one action with a reason to show. Nothing here reads settings or keeps
 * state, so the results follow from the arguments and, for classify_guides, from what the path
 * lookup finds.
 */
#include "core/guidevoice/guide_resolution.h"

#include "core/net/credits.h"
#include "core/store/project_manager.h"

#include <QStringList>

namespace qv {

namespace {

// Trimming comes before the duplicate check, so " Solo ", "Solo" and an empty text together count
// 4. Counting in UCS-4 makes a character outside the basic plane count once, where QString::size()
// would give 2.
qint64 distinct_chars(const QStringList &texts) {
    QSet<QString> seen;
    qint64 total = 0;
    for (const QString &raw : texts) {
        const QString text = raw.trimmed();
        if (text.isEmpty() || seen.contains(text)) continue;
        seen.insert(text);
        total += text.toUcs4().size();
    }
    return total;
}

} // namespace

const QSet<QString> STANDARD_GUIDE_TEXTS{
    "1",     "2",      "3",      "4",     "5",     "6",     "7",      "8",     "In",
    "Out",   "Intro",  "Verse",  "Pre-Chorus", "Chorus", "Bridge", "Outro", "Instrumental", "Fill",
    "Riff",  "Solo",   "Stop",   "Bass",  "Drums", "Guitar", "Keys",   "Piano", "Vocals"};

bool is_standard_guide(const QString &text) { return STANDARD_GUIDE_TEXTS.contains(text.trimmed()); }

std::vector<GuideMarker> GuideResolution::needs_regeneration() const {
    std::vector<GuideMarker> out = missing_standard;
    out.insert(out.end(), missing_custom.begin(), missing_custom.end());
    return out;
}

// With 3 resolved, 1 missing standard and no missing custom marker this gives "3 of 4 guide clips
// resolved; 1 standard cue(s) need audio."
QString GuideResolution::summary() const {
    const qsizetype missing = qsizetype(missing_standard.size() + missing_custom.size());
    const qsizetype total = qsizetype(resolved.size()) + missing;
    if (total == 0) return QStringLiteral("No guide clips.");
    QStringList parts{QStringLiteral("%1 of %2 guide clips resolved").arg(resolved.size()).arg(total)};
    if (!missing_standard.empty())
        parts << QStringLiteral("%1 standard cue(s) need audio").arg(missing_standard.size());
    if (!missing_custom.empty()) parts << QStringLiteral("%1 custom cue(s) need audio").arg(missing_custom.size());
    return parts.join(QStringLiteral("; ")) + QLatin1Char('.');
}

GuideResolution classify_guides(const std::vector<GuideMarker> &markers, const QString &raw_guides_dir,
                                const QString &global_cache_dir) {
    GuideResolution out;
    for (const GuideMarker &m : markers) {
        // Markers of another type are left out of all three lists, so they do not enter the totals
        // of summary() either.
        if (!m.type.isEmpty() && m.type != QLatin1String("guide")) continue;
        // The marker's file decides first; its text only matters once no clip is found, to tell a
        // standard cue from a custom one.
        if (auto found = resolve_guide_path(m.file, raw_guides_dir, global_cache_dir))
            out.resolved.emplace_back(m, *found);
        else if (is_standard_guide(m.text))
            out.missing_standard.push_back(m);
        else
            out.missing_custom.push_back(m);
    }
    return out;
}

qint64 cue_text_chars(const std::vector<GuideMarker> &markers) {
    QStringList texts;
    for (const GuideMarker &m : markers) texts << m.text;
    return distinct_chars(texts);
}

qint64 cue_text_chars(const std::vector<ojson> &markers) {
    QStringList texts;
    for (const ojson &m : markers) texts << json_str(m, "text");
    return distinct_chars(texts);
}

// Self-recording is checked first, so key, sign-in and balance play no part in that mode. The
// remaining cases follow the gate from decide(), and a gate that matches none of the three tests
// below means generation can go ahead.
CuePlan plan_missing_cues(const CueSetup &s) {
    if (s.is_self_record)
        return {CUE_RECORD,
                QStringLiteral("Your guide voice is set to your own recordings, so these cues need recording "
                               "rather than generating."),
                0,
                std::nullopt};
    const QString gate = decide(s.has_byok_key, s.credits_mode, s.signed_in, s.cost_credits, s.balance);
    if (gate == QLatin1String(GATE_ADD_KEY))
        return {CUE_ADD_KEY,
                QStringLiteral("Guide voice is set to use your own ElevenLabs key, but no key is saved "
                               "(Settings → Guide Voice). Switch that feature back to credits, or add a key."),
                0,
                std::nullopt};
    if (gate == QLatin1String(GATE_SIGN_IN))
        return {CUE_SIGN_IN,
                QStringLiteral("Generating spoken cues uses AI credits, which need your Quivolt account "
                               "(Settings → Account). You can also record them in your own voice instead."),
                0,
                std::nullopt};
    // The one blocking case that carries cost and balance along, since its message is about both.
    // An unknown balance is shown as 0.
    if (gate == QLatin1String(GATE_BUY_CREDITS))
        return {CUE_BUY_CREDITS,
                QStringLiteral("Generating these cues costs about %1 credits, but you have %2.")
                    .arg(s.cost_credits)
                    .arg(s.balance.value_or(0)),
                s.cost_credits, s.balance};
    // With an own key the plan reports cost 0 whatever estimate was passed in, so costs_credits()
    // is false for it.
    if (s.has_byok_key)
        return {CUE_GENERATE, QStringLiteral("These will be generated with your ElevenLabs key."), 0, std::nullopt};
    return {CUE_GENERATE, QStringLiteral("These will be generated with AI credits."), s.cost_credits, s.balance};
}

} // namespace qv
