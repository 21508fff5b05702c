/*
 * Takes a song from its vocal files to timed lyric lines. run_pipeline() looks for reference
 * lyrics and section names, transcribes the vocals, and then times the lines by section sync or,
 * if that yields none, by word alignment. All phases fill one PipelineResult, so an early return
 * hands back whatever was gathered, with an error text after a failure and without one after a
 * cancel. The other functions merge several transcriptions, convert the lines to their stored form
 * and let a language model propose titles for a second LRCLIB search.
 */
#include "core/ossicsync/pipeline.h"

#include "core/net/llm_client.h"
#include "core/ossicsync/reconciliation.h"
#include "core/ossicsync/section_sync.h"
#include "core/ossicsync/word_alignment.h"
#include "core/plugins/plugin_manager.h"
#include "core/util/rounding.h"

#include <QElapsedTimer>
#include <QFileInfo>
#include <QLoggingCategory>

#include <algorithm>
#include <exception>

Q_LOGGING_CATEGORY(lcPipeline, "ossicsync.pipeline")

namespace qv {

namespace {

double seconds_since(const QElapsedTimer &t) { return static_cast<double>(t.nsecsElapsed()) / 1e9; }

// Zero and negative lengths mean unknown; turning them into no value keeps them out of queries and
// scores.
std::optional<int> duration_or_none(int seconds) {
    return seconds > 0 ? std::optional<int>(seconds) : std::nullopt;
}

// The lyrics provider that takes part, if any; a failing lookup means none.
std::shared_ptr<LyricsProvider> find_provider(const PipelineServices &services) {
    try {
        std::shared_ptr<LyricsProvider> p =
            services.lyrics_provider ? services.lyrics_provider() : get_plugin_manager().get_lyrics_provider();
        if (p && p->is_available() && p->is_enabled()) return p;
    } catch (const std::exception &e) {
        qCWarning(lcPipeline, "Lyrics provider lookup failed: %s", e.what());
    } catch (...) {
        qCWarning(lcPipeline, "Lyrics provider lookup failed");
    }
    return nullptr;
}

} // namespace

// ---- duet merge -----------------------------------------------------------------

TranscriptionResult merge_transcriptions(const std::vector<TranscriptionResult> &transcriptions) {
    // No input gives an empty result, and a single transcription is returned whole. The merge
    // below carries over just the words, the text and the language fields.
    if (transcriptions.empty()) return {};
    if (transcriptions.size() == 1) return transcriptions.front();
    std::vector<WordTimestamp> all;
    for (const TranscriptionResult &t : transcriptions) all.insert(all.end(), t.words.begin(), t.words.end());
    // Stable, so that words starting at the same moment keep the order of their files and the
    // earlier file's copy of a shared word is the one that stays.
    std::stable_sort(all.begin(), all.end(),
                     [](const WordTimestamp &a, const WordTimestamp &b) { return a.start_ms < b.start_ms; });
    TranscriptionResult out;
    QString last_norm;
    for (const WordTimestamp &w : all) {
        const QString norm = normalize_word(w.text);
        if (!out.words.empty()) {
            const WordTimestamp &last = out.words.back();
            // How far the word overlaps the last kept one, as a share of the shorter. The same
            // word at 1000-1400 ms and 1100-1600 ms overlaps by 300 of 400 ms, which is 0.75, so
            // the second copy is dropped. Exactly half is not enough. A word without length is
            // kept, and testing `shorter` first also avoids a division by zero.
            const double overlap =
                std::max(0.0, std::min(last.end_ms, w.end_ms) - std::max(last.start_ms, w.start_ms));
            const double shorter = std::min(last.end_ms - last.start_ms, w.end_ms - w.start_ms);
            if (shorter > 0 && overlap / shorter > 0.5 && norm == last_norm) continue;
        }
        out.words.push_back(w);
        // Updated only when a word is kept, so it stays the normalized form of out.words.back(),
        // the word the next one is compared with.
        last_norm = norm;
    }
    QStringList texts;
    for (const WordTimestamp &w : out.words) texts << w.text;
    out.text = texts.join(QLatin1Char(' '));
    out.language_code = transcriptions.front().language_code;
    out.language_probability = transcriptions.front().language_probability;
    // The language code stays that of the first transcription, while the probability is the
    // highest of them all.
    for (const TranscriptionResult &t : transcriptions)
        out.language_probability = std::max(out.language_probability, t.language_probability);
    return out;
}

SyncedLyrics to_synced_lyrics(const std::vector<SyncedLine> &lines, bool from_lrclib, bool from_provider,
                              const QString &raw_transcription) {
    SyncedLyrics out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const SyncedLine &l = lines[i];
        LyricLine line;
        line.text = l.text;
        line.timestamp_ms = static_cast<double>(l.timestamp_ms);
        line.section = l.section;
        line.confidence = l.confidence;
        out.lines.push_back(std::move(line));
        // A break is a named section that differs from the line before; the first line never
        // starts one. Sections A, A, none, A, B give the breaks 3 and 4, because a line without a
        // section makes the next named one count as new.
        if (i > 0 && l.section && !l.section->isEmpty() && l.section != lines[i - 1].section)
            out.section_break_indices.push_back(static_cast<int>(i));
    }
    out.source_lrclib = from_lrclib;
    out.source_genius = from_provider;
    out.source_transcription = true;
    out.raw_transcription = raw_transcription;
    return out;
}

// ---- assisted LRCLIB search ------------------------------------------------------

QString llm_search_prompt(const QString &title, const QString &artist, int duration_seconds) {
    // The field names at the end must match llm_search_schema() and the keys read in
    // llm_assisted_lrclib_search(). The limit of 1-3 alternatives is stated only here; the schema
    // doesn't enforce it.
    const QStringList lines = {
        QStringLiteral("I need to find lyrics for this song on a lyrics database, but my search isn't finding results."),
        QString(),
        QStringLiteral("Song title as given: \"%1\"").arg(title),
        QStringLiteral("Artist: \"%1\"").arg(artist),
        QStringLiteral("Duration: %1 seconds").arg(duration_seconds),
        QString(),
        QStringLiteral("The lyrics database likely has the standard/canonical version of this song."),
        QStringLiteral("Parenthetical descriptors like \"(45 edit)\", \"(radio edit)\", \"(shorter cut)\" etc."),
        QStringLiteral("are version markers that won't appear in lyrics databases."),
        QString(),
        QStringLiteral("Return a JSON object with:"),
        QStringLiteral("- \"canonical_title\": the most commonly known title for this song (strip version descriptors)"),
        QStringLiteral("- \"alt_titles\": array of 1-3 alternative titles the song might be listed under"),
        QStringLiteral("- \"canonical_artist\": the main/primary artist name"),
        QStringLiteral("- \"reasoning\": brief explanation of what this song is"),
    };
    return lines.join(QLatin1Char('\n'));
}

// Built on the first call and shared afterwards, so callers get a reference that stays valid.
const ojson &llm_search_schema() {
    static const ojson schema = [] {
        ojson props = ojson::object();
        props["canonical_title"] = {{"type", "string"}};
        props["alt_titles"] = {{"type", "array"}, {"items", {{"type", "string"}}}};
        props["canonical_artist"] = {{"type", "string"}};
        props["reasoning"] = {{"type", "string"}};
        ojson inner = ojson::object();
        inner["type"] = "object";
        inner["properties"] = props;
        // Strict schemas expect each property to be listed as required and additionalProperties to
        // be false, so a property added above has to be added here too.
        inner["required"] = {"canonical_title", "alt_titles", "canonical_artist", "reasoning"};
        inner["additionalProperties"] = false;
        return ojson{{"name", "SongSearchTerms"}, {"strict", true}, {"schema", inner}};
    }();
    return schema;
}

// Asks the model for likely titles and tries them on LRCLIB in turn. Trouble with the model is
// logged and gives no record; failed lookups are passed over. The caller therefore can't tell a
// failure from an empty search, and run_pipeline() relies on the failure it kept from the first
// search.
std::optional<LRCLIBResult> llm_assisted_lrclib_search(LRCLIBClient &client, const SanitizedTrackInfo &info,
                                                       int duration_seconds, const QString &api_key,
                                                       const QString &model, const std::optional<QString> &base_url,
                                                       const std::function<void(const QString &)> &status) {
    auto report = [&](const QString &s) {
        if (status) status(s);
    };
    const QString title = info.title_original;
    const QString artist = info.artist_original.isEmpty() ? info.artist_search : info.artist_original;
    report(QStringLiteral("Using AI to identify song..."));
    ChatOptions options;
    options.json_schema = llm_search_schema();
    options.timeout_s = 30;
    options.base_url = base_url ? *base_url : active_base_url();
    const ojson messages =
        ojson::array({{{"role", "user"}, {"content", llm_search_prompt(title, artist, duration_seconds).toStdString()}}});
    const auto reply = chat_completion(api_key, model, messages, options);
    if (!reply || reply->trimmed().isEmpty()) {
        qCWarning(lcPipeline, "AI-assisted search: %s",
                  qUtf8Printable(reply ? QStringLiteral("empty reply") : reply.error()));
        return std::nullopt;
    }
    // The schema is only a request to the model, so the reply is still parsed and checked before
    // any key is read.
    const auto doc = parse_json(reply->toUtf8());
    if (!doc || !doc->is_object()) {
        qCWarning(lcPipeline, "AI-assisted search: the reply is not a JSON object");
        return std::nullopt;
    }
    const QString canonical_artist = json_str(*doc, "canonical_artist");
    // The canonical title goes first because the search can end early; blank terms are skipped in
    // the loop.
    QStringList terms{json_str(*doc, "canonical_title")};
    terms += json_str_list(*doc, "alt_titles");

    const std::optional<int> duration = duration_or_none(duration_seconds);
    const std::optional<double> dur = duration ? std::optional<double>(*duration) : std::nullopt;
    std::optional<LRCLIBResult> best;
    int best_score = -1;
    // Keeps the best usable record over all terms and returns true once it is good enough, at
    // which point the callers return `best` at once. A record with plain lyrics alone can't reach
    // that score, so the remaining terms are still tried for a synced one.
    auto consider = [&](const LRCLIBResult &r, const QString &term) {
        if (!has_usable_lyrics(r)) return false;  // an instrumental never wins
        const int s = LRCLIBClient::_score_result(r, term, canonical_artist, dur, true);
        if (s > best_score) {
            best_score = s;
            best = r;
        }
        return best_score >= LRCLIB_GOOD_ENOUGH_SCORE;
    };
    for (const QString &term : terms) {
        if (term.trimmed().isEmpty()) continue;
        report(QStringLiteral("Trying: '%1'...").arg(term));
        const auto exact = client.get_lyrics(term, canonical_artist, {}, duration);
        // Unlike in get_best_match(), the exact hit is only one more candidate here: below the
        // threshold, the search for the same term still runs.
        if (exact && *exact && consider(**exact, term)) return best;
        const auto found = client.search_lyrics(std::nullopt, term, canonical_artist);
        for (const LRCLIBResult &r : found.value_or(std::vector<LRCLIBResult>{}))
            if (consider(r, term)) return best;
    }
    return best;
}

// ---- the run ----------------------------------------------------------------------

PipelineResult run_pipeline(const QString &vocal_track_path, const QString &song_title, const QString &artist_name,
                            const PipelineOptions &options) {
    return run_pipeline(QStringList{vocal_track_path}, song_title, artist_name, options);
}

// Cancelling is polled between phases and before each vocal file, so a call already running is
// finished first. Phase times are recorded as the phases end, and a run that stops early lacks the
// later ones.
PipelineResult run_pipeline(const QStringList &vocal_track_paths, const QString &song_title,
                            const QString &artist_name, const PipelineOptions &options) {
    QElapsedTimer total_timer;
    total_timer.start();
    PipelineResult res;

    // Has to be known before the first progress report, because the provider adds a step and
    // shifts the numbers of those after it: 6 steps with one, 5 without.
    const std::shared_ptr<LyricsProvider> provider = find_provider(options.services);
    const int total = provider ? 6 : 5;
    auto report = [&](int step, const QString &name, const QString &status) {
        if (options.progress_callback) options.progress_callback(step, total, name, status);
    };
    auto cancelled = [&] { return options.cancel_check && options.cancel_check(); };
    const SanitizedTrackInfo info =
        options.sanitized_info ? *options.sanitized_info : TrackSanitizer().sanitize(song_title, artist_name);
    if (cancelled()) return res;

    // 1. Reference lyrics, before any transcription is paid for: a song with
    // no lyrics anywhere ends here.
    QElapsedTimer phase;
    phase.start();
    const QString fetching = QStringLiteral("Fetching Lyrics");
    report(1, fetching, QStringLiteral("Searching LRCLIB for lyrics..."));
    LRCLIBClient lrclib(options.services.lrclib_api_root);
    const auto found = lrclib.get_best_match_with_sanitized(info, duration_or_none(options.duration_seconds), true);
    // Kept apart from the missing record so that, if no other source helps, the final error can
    // name the failed lookup.
    std::optional<QString> lrclib_failure;
    if (!found) {
        lrclib_failure = found.error();
        qCWarning(lcPipeline, "LRCLIB lookup failed: %s", qUtf8Printable(found.error()));
    }
    std::optional<LRCLIBResult> record = found ? *found : std::nullopt;
    // Runs after an empty search as well as after a failed one, but only with a key for the model.
    if (!record && !options.openrouter_key.isEmpty())
        record = llm_assisted_lrclib_search(lrclib, info, options.duration_seconds, options.openrouter_key,
                                            options.openrouter_model, options.services.llm_base_url,
                                            [&](const QString &s) { report(1, fetching, s); });
    if (record) report(1, fetching, QStringLiteral("Found lyrics"));
    res.lrclib_result = record;
    res.phase_times[QStringLiteral("lrclib")] = seconds_since(phase);

    // 2. Section names from the lyrics provider.
    if (provider) {
        if (cancelled()) return res;
        phase.restart();
        report(2, QStringLiteral("Lyric Sections"), QStringLiteral("Fetching section markers…"));
        std::optional<GeniusResult> sections;
        std::optional<QString> error;
        // Faults of the provider, returned or thrown, all end up in `error`. They cost the section
        // names, not the run, which goes on to the check for reference lyrics.
        try {
            auto [result, err] = provider->fetch_sections(info.to_dict());
            sections = std::move(result);
            if (err) error = QString::fromStdString(*err);
        } catch (const std::exception &e) {
            error = QString::fromUtf8(e.what());
        } catch (...) {
            error = QStringLiteral("unknown fault");
        }
        if (error) {
            qCWarning(lcPipeline, "Lyrics provider failed: %s", qUtf8Printable(*error));
            // Drops sections that came along with an error, so an incomplete answer isn't used as
            // a reference.
            sections.reset();
        } else if (sections) {
            report(2, QStringLiteral("Lyric Sections"),
                   QStringLiteral("Found %1 section markers").arg(sections->sections.size()));
        }
        res.genius_result = sections;
        res.phase_times[QStringLiteral("genius")] = seconds_since(phase);
    }

    // Either source is enough to go on with; the run ends here only when both are absent.
    if (!res.lrclib_result && !res.genius_result) {
        // An unreachable LRCLIB is said as such, not as missing lyrics.
        res.error = lrclib_failure ? QStringLiteral("Could not reach LRCLIB: %1").arg(*lrclib_failure)
                                   : QStringLiteral("No lyrics found from any source (LRCLIB or Genius). Cannot "
                                                    "synchronize without a lyrics reference.");
        return res;
    }
    if (cancelled()) return res;

    // 3 (2 without a provider). Transcription of every vocal file.
    phase.restart();
    const int transcribe_step = provider ? 3 : 2;
    const QString transcribing = QStringLiteral("Transcribing");
    const int n = static_cast<int>(vocal_track_paths.size());
    report(transcribe_step, transcribing,
           n > 1 ? QStringLiteral("Transcribing %1 vocal tracks...").arg(n) : QStringLiteral("Transcribing vocal track..."));
    const STTEngine stt(options.elevenlabs_key, options.services.elevenlabs_api_root);
    for (int i = 0; i < n; ++i) {
        if (cancelled()) return res;
        const QString &path = vocal_track_paths[i];
        if (n > 1)
            report(transcribe_step, transcribing,
                   QStringLiteral("Transcribing track %1/%2: %3").arg(i + 1).arg(n).arg(QFileInfo(path).fileName()));
        auto r = stt.transcribe_file(path, std::nullopt, [&](const QString &s) { report(transcribe_step, transcribing, s); });
        if (!r) {
            // With a single file its failure ends the run with the exact reason. With several, a
            // failed one is skipped, and the run fails only if none of them gave words.
            if (n == 1) {
                res.error = QStringLiteral("Transcription failed: ") + r.error();
                return res;
            }
            qCWarning(lcPipeline, "Skipping vocal track %s: %s", qUtf8Printable(QFileInfo(path).fileName()),
                      qUtf8Printable(r.error()));
            continue;
        }
        // Transcriptions without words are left out, so the merged language code comes from a file
        // in which something was heard.
        if (!r->words.empty()) res.transcriptions.push_back(std::move(r).value());
    }
    if (res.transcriptions.empty()) {
        res.error = QStringLiteral("Transcription returned no words from any vocal track");
        return res;
    }
    // Set from here on, which is why the code below dereferences it without a test.
    res.transcription =
        res.transcriptions.size() == 1 ? res.transcriptions.front() : merge_transcriptions(res.transcriptions);
    res.phase_times[QStringLiteral("stt")] = seconds_since(phase);
    report(transcribe_step, transcribing, QStringLiteral("Transcribed %1 words").arg(res.transcription->words.size()));
    if (cancelled()) return res;

    // 4. Line timing.
    const int align_step = provider ? 4 : 3;
    const QString aligning = QStringLiteral("Aligning");
    report(align_step, aligning, QStringLiteral("Aligning sections to audio..."));
    phase.restart();
    SectionSyncOutcome sync;
    // The outcome is judged by its lines alone: an empty list, whether returned or left after an
    // exception, leads to the word alignment below.
    try {
        sync = options.services.section_sync
                   ? options.services.section_sync(res.transcription, res.lrclib_result, res.genius_result,
                                                   options.duration_seconds)
                   : run_section_sync(res.transcription, res.lrclib_result, res.genius_result, options.duration_seconds);
    } catch (const std::exception &e) {
        qCWarning(lcPipeline, "Section sync failed: %s", e.what());
        sync = {};
    }
    res.phase_times[QStringLiteral("section_sync")] = seconds_since(phase);

    std::vector<SyncedLine> lines;
    std::vector<SectionMarker> markers;
    std::vector<AlignmentPair> details;
    QString confidence = QStringLiteral("medium");
    QString notes;
    if (!sync.lines.empty()) {
        lines = std::move(sync.lines);
        markers = std::move(sync.markers);
        if (!sync.confidence.isEmpty()) confidence = sync.confidence;
        notes = sync.notes;
    } else {
        report(align_step, aligning, QStringLiteral("Running sequence alignment (fallback)..."));
        CanonicalWords canon = build_canonical_words(res.lrclib_result, res.genius_result);
        if (canon.words.empty()) {
            res.error = QStringLiteral("Could not build canonical word list from lyrics");
            return res;
        }
        // Restarted so that the time spent on the section sync isn't counted again under
        // "alignment".
        phase.restart();
        const std::vector<WordTimestamp> &words = res.transcription->words;
        std::vector<AlignmentPair> alignment = needleman_wunsch(words, canon.words, ALIGNMENT_GAP_PENALTY);
        res.phase_times[QStringLiteral("alignment")] = seconds_since(phase);

        phase.restart();
        const bool provider_sections = res.genius_result && !res.genius_result->sections.empty();
        std::vector<std::optional<QString>> inferred;
        if (!options.openrouter_key.isEmpty()) {
            // Without a key this step is left out and the alignment stays as computed. With one,
            // only the regions of low confidence are sent to the model, and the returned alignment
            // replaces the old one, which was moved into the call.
            const auto regions = find_low_confidence_regions(alignment, canon.words, words, ALIGNMENT_LOW_CONFIDENCE);
            if (!regions.empty()) {
                report(align_step + 1, QStringLiteral("Reconciling"),
                       QStringLiteral("Resolving %1 ambiguous regions via LLM...").arg(regions.size()));
                alignment = reconcile_regions(regions, std::move(alignment), canon.words, words,
                                              options.openrouter_key, options.openrouter_model,
                                              options.services.llm_base_url);
            }
        }
        if (!provider_sections)
            inferred = infer_sections_with_llm(canon.lines, options.openrouter_key, options.openrouter_model,
                                               options.services.llm_base_url);
        // Inferred names only fill gaps and never replace a section already known. Both lengths
        // are checked because the two lists may differ in size. When the provider supplied
        // sections, `inferred` is empty and nothing happens.
        for (std::size_t i = 0; i < inferred.size() && i < canon.sections.size(); ++i)
            if (inferred[i] && !canon.sections[i]) canon.sections[i] = inferred[i];
        res.phase_times[QStringLiteral("reconciliation")] = seconds_since(phase);
        if (cancelled()) return res;

        SyncedLinesResult timed = alignment_to_synced_lines(alignment, canon.words, canon.lines, canon.sections,
                                                            MIN_LINE_GAP_MS);
        lines = std::move(timed.lines);
        markers = std::move(timed.markers);
        // Moved only after the timed lines were derived from it; the words and lines in `canon`
        // are no longer needed by then.
        details = std::move(alignment);
        // Guards the division by the number of lines. Without lines, confidence stays "medium" and
        // the notes stay empty.
        if (!lines.empty()) {
            double sum = 0;
            for (const SyncedLine &l : lines) sum += l.confidence;
            const double mean = sum / double(lines.size());
            // Both limits are exclusive: a mean of 0.65 is still "medium" and 0.45 is "low". A
            // mean of 0.6 gives "medium" and a note that starts with 60%.
            confidence = mean > 0.65 ? QStringLiteral("high") : mean > 0.45 ? QStringLiteral("medium") : QStringLiteral("low");
            notes = QStringLiteral("Average line confidence: %1%. %2 section markers.")
                        .arg(round_half_even_int(mean * 100))
                        .arg(markers.size());
        }
    }

    OssicSyncResult engine;
    // Lines and markers are copied, not moved, because both are read again below for synced_lyrics
    // and section_markers.
    engine.lines = lines;
    engine.markers = markers;
    engine.alignment_details = std::move(details);
    engine.confidence = confidence;
    engine.notes = notes;
    // Copied before "total" is added, so the engine's own times hold the single phases only.
    engine.phase_times = res.phase_times;
    res.sync_result = std::move(engine);

    // The two flags record which references were present, not which of them supplied a given line.
    res.synced_lyrics = to_synced_lyrics(lines, res.lrclib_result.has_value(), res.genius_result.has_value(),
                                         res.transcription->text);
    for (const SectionMarker &m : markers)
        res.section_markers.push_back({{"name", m.name.toStdString()}, {"timestamp_ms", m.timestamp_ms}});

    const double total_s = seconds_since(total_timer);
    res.phase_times[QStringLiteral("total")] = total_s;
    // Uses `total` as the step number, so progress ends on the last step even when reconciling was
    // skipped.
    report(total, QStringLiteral("Complete"),
           QStringLiteral("Synced %1 lines in %2s").arg(res.synced_lyrics->lines.size()).arg(total_s, 0, 'f', 1));
    return res;
}

} // namespace qv
