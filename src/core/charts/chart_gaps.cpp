/*
 * Explains to the user what an applied chart could not bring along, as a list of gaps with a
 * title, a detail and a remedy. Four independent checks look at unmatched tracks, lyrics, altered
 * stems and guide audio, and each returns nothing when there is no gap to report. analyze_gaps
 * runs them after the chart has been applied, because they read its match report and the optional
 * results of lyric recovery and guide resolution. It then moves the gaps that need action to the
 * front.
 */
#include "core/charts/chart_gaps.h"

#include <algorithm>

namespace qv {

namespace {

QString counted(qsizetype n, const QString &noun) {
    return QString::number(n) + QLatin1Char(' ') + noun + (n == 1 ? QString() : QStringLiteral("s"));
}

// Lists the reference name of each unmatched track and words the remedy by whether a tool can
// rebuild at least one of them.
std::optional<ChartGap> unmatched_gap(const AppliedArrangement &applied) {
    const auto missing = applied.report.unmatched();
    if (missing.empty()) return std::nullopt;
    ChartGap g;
    g.kind = GAP_UNMATCHED_TRACKS;
    g.title = counted(qsizetype(missing.size()), QStringLiteral("track")) + QStringLiteral(" not found in your stems");
    g.detail = QStringLiteral("These tracks are part of the chart but have no matching audio in your folder, so they "
                              "were skipped.");
    QStringList tools;
    for (const auto &m : missing) {
        g.items << m.ref_name;
        // Several missing tracks may share a role, so a tool is added once: two "Click" tracks
        // still name "Add Click" a single time.
        const auto tool = REGENERABLE_ROLES().constFind(m.role);
        if (tool != REGENERABLE_ROLES().constEnd() && !tools.contains(*tool)) tools << *tool;
    }
    tools.sort();
    if (!tools.isEmpty())
        g.remedy = QStringLiteral("Your download doesn't include these. ") + tools.join(QStringLiteral(", ")) +
                   QStringLiteral(" can rebuild what it can; anything else has to come from the same source the "
                                  "contributor used.");
    else
        g.remedy = QStringLiteral("Your download doesn't include these. They may be tracks the contributor generated "
                                  "themselves (a click, separated stems) or a different track selection from the same "
                                  "song - the chart's other edits still applied.");
    return g;
}

std::optional<ChartGap> lyrics_gap(const Arrangement &chart, const std::optional<LyricRecovery> &recovery) {
    // A gap needs timings without words: a chart that has no timings, or already holds synced
    // lyrics, reports nothing.
    if (chart.lyric_timings.empty() || chart.synced_lyrics) return std::nullopt;
    ChartGap g;
    if (recovery && recovery->recovered()) {
        // Words recovered with the contributor's sync kept leave nothing to do. Recovered without
        // it, they give only an informational gap, as the text is there but not on the chart's
        // timing.
        if (recovery->kept_contributor_sync()) return std::nullopt;
        g.kind = GAP_LYRICS_RESYNCED;
        g.severity = SEVERITY_INFO;
        g.title = QStringLiteral("Lyrics fetched, but not on this chart's sync");
        g.detail = recovery->message;
        g.remedy = QStringLiteral("Run Sync Lyrics to align them to your audio, or adjust them by hand in Lyrics.");
        return g;
    }
    // Reached when recovery was not run or did not succeed; its message, if it has one, is shown
    // as the reason.
    g.kind = GAP_LYRICS_TEXT;
    g.title = QStringLiteral("Lyrics didn't come through");
    const QString why = recovery && !recovery->message.isEmpty() ? recovery->message
                                                                 : QStringLiteral("The words weren't fetched.");
    g.detail = QStringLiteral("Charts never carry lyric text - only the contributor's sync (%1 lines), which is kept. ")
                   .arg(chart.lyric_timings.size()) +
               why;
    g.remedy = QStringLiteral("Open Lyrics to fetch or paste the words, then Sync Lyrics to time them.");
    return g;
}

std::optional<ChartGap> altered_gap(const Arrangement &chart, const AppliedArrangement &applied) {
    const bool hashed = std::any_of(chart.tracks.begin(), chart.tracks.end(),
                                    [](const ArrangementTrack &t) { return !t.content_sha256.isEmpty(); });
    // Silent when no track matched, or when the chart carries no content hash at all, since there
    // is then nothing to compare the audio with. One hashed track is enough for the check to
    // apply.
    if (applied.report.matched().empty() || !hashed || applied.content_verified) return std::nullopt;
    ChartGap g;
    g.kind = GAP_ALTERED_STEMS;
    g.severity = SEVERITY_INFO;
    g.title = QStringLiteral("Your stems aren't identical to the contributor's");
    g.detail = QStringLiteral("Tracks were matched by name rather than by content, so your audio differs from what "
                              "this chart was built on (a different download, or files edited since).");
    g.remedy = QStringLiteral("Markers and mix still land, but timing-sensitive work (warp, cuts, click edits) may sit "
                              "slightly off - check before you play it live.");
    return g;
}

std::optional<ChartGap> guide_gap(const std::optional<GuideResolution> &guides) {
    if (!guides) return std::nullopt;
    // Standard and custom cues are counted together, so 2 and 1 give "3 guide cues need audio".
    const auto n = qsizetype(guides->missing_standard.size() + guides->missing_custom.size());
    if (n == 0) return std::nullopt;
    ChartGap g;
    g.kind = GAP_GUIDE_AUDIO;
    g.severity = SEVERITY_INFO;
    g.title = counted(n, QStringLiteral("guide cue")) + QStringLiteral(" need audio");
    g.detail = QStringLiteral("Charts carry cue text and timing, never the voice clips.");
    g.remedy = QStringLiteral("They'll be generated or recorded next - the markers are already placed either way.");
    return g;
}

} // namespace

// Maps a track role to the tool that can rebuild it. The lookup in unmatched_gap is exact, so a
// key must match the role's spelling and case.
const QMap<QString, QString> &REGENERABLE_ROLES() {
    static const QMap<QString, QString> roles{{QStringLiteral("Click"), QStringLiteral("Add Click")}};
    return roles;
}

std::vector<ChartGap> analyze_gaps(const Arrangement &chart, const AppliedArrangement &applied,
                                   const std::optional<LyricRecovery> &recovery,
                                   const std::optional<GuideResolution> &guides) {
    std::vector<ChartGap> gaps;
    // The loop variable is a copy on purpose: elements of an initializer list are const and could
    // not be moved from.
    for (auto g : {unmatched_gap(applied), lyrics_gap(chart, recovery), altered_gap(chart, applied), guide_gap(guides)})
        if (g) gaps.push_back(std::move(*g));
    // Stable, so the order of the checks holds within both groups: info, action, info comes out as
    // the action followed by the two infos in their old order.
    std::stable_partition(gaps.begin(), gaps.end(), [](const ChartGap &g) { return g.needs_action(); });
    return gaps;
}

} // namespace qv
