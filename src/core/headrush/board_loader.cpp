/*
 * Asks the board to load a rig and judges from polled state when the load is real. load() sends
 * the request and polls the rig list until the expected name, or the id when no name is known,
 * shows as loaded; settled_chain() polls until two chain reads in a row agree and can be taken for
 * the new rig's. Both compare against a canonical key of the chain from before the load, so the
 * caller must read that key before load() runs. Cancellation ends both polling loops and
 * suppresses further pauses.
 */
#include "core/headrush/board_loader.h"

#include <QLoggingCategory>
#include <QThread>
#include <cmath>

Q_LOGGING_CATEGORY(lcBoardLoad, "headrush_sync")

namespace qv {

// Makes chains comparable as text: {"b":1,"a":2} and {"a":2,"b":1} both become {"a":2,"b":1}.
// Array order still counts.
std::string canonical_json(const ojson &value) {
    // nlohmann::json keeps its keys sorted.
    return nlohmann::json::parse(value.dump()).dump();
}

// A missing member and a value that is not an object both give an empty string, so board answers
// can be compared without checking their shape first.
QString member_text(const ojson &obj, const char *key) {
    if (!obj.is_object()) return {};
    const auto it = obj.find(key);
    return it == obj.end() ? QString() : to_qstring(*it);
}

QString list_text(const ojson &obj, const char *key, size_t index) {
    if (!obj.is_object()) return {};
    const auto it = obj.find(key);
    if (it == obj.end() || !it->is_array() || index >= it->size()) return {};
    return to_qstring((*it)[index]);
}

namespace {

// The index is used on the parallel lists: with AllRigIds ["a","b"], "b" gives 1, so sr_id_for()
// reads RigSrIds[1] and listed_name() reads AllRigNames[1]. If an id is listed twice, the first
// position wins.
std::optional<size_t> position_of(const ojson &rigs, const QString &rig_id) {
    if (!rigs.is_object()) return std::nullopt;
    const auto ids = rigs.find("AllRigIds");
    if (ids == rigs.end() || !ids->is_array()) return std::nullopt;
    for (size_t i = 0; i < ids->size(); ++i)
        if (to_qstring((*ids)[i]) == rig_id) return i;
    return std::nullopt;
}

} // namespace

// Empty when the rig is not listed and also when the parallel list is too short to reach it.
QString sr_id_for(const ojson &rigs, const QString &rig_id) {
    const auto i = position_of(rigs, rig_id);
    return i ? list_text(rigs, "RigSrIds", *i) : QString();
}

QString listed_name(const ojson &rigs, const QString &rig_id) {
    const auto i = position_of(rigs, rig_id);
    return i ? list_text(rigs, "AllRigNames", *i) : QString();
}

BoardLoader::BoardLoader(HeadRushRemoteClient &client, BoardTiming timing)
    : client_(client), timing_(std::move(timing)) {
    // Filled in here so that pause() can call it unchecked.
    if (!timing_.sleep) timing_.sleep = headrush::real_sleep;
}

Result<ojson> BoardLoader::rigs() { return client_.value(QString::fromLatin1(headrush::RIGS_PATH)); }

Result<ojson> BoardLoader::chain() {
    return client_.value(QString::fromLatin1(headrush::CHAIN_PATH));
}

// No value means the chain could not be read, which load() must tell apart from a chain that
// stayed the same.
std::optional<std::string> BoardLoader::chain_key() {
    auto c = chain();
    if (!c) return std::nullopt;
    return canonical_json(*c);
}

// Does nothing once cancelled, so the polling loops get straight to their own cancellation check.
void BoardLoader::pause(double seconds) {
    if (seconds > 0 && !cancelled()) timing_.sleep(seconds);
}

// Monotonic seconds, 1500 ms being 1.5, so a change of the wall clock cannot stretch or cut a
// deadline.
double BoardLoader::now() const {
    const Clock &clock = timing_.clock ? *timing_.clock : app_clock();
    return static_cast<double>(clock.monotonic_ms()) / 1000.0;
}

// The loaded rig is checked besides the list: if another rig of this name is loaded now, the name
// would match before the load has even begun. Without an expected name there is nothing to share.
bool BoardLoader::name_is_ambiguous(const ojson &rigs, const QString &rig_id,
                                    const std::optional<QString> &expected_name) {
    if (!expected_name) return false;
    if (member_text(rigs, "loadedName") == *expected_name &&
        member_text(rigs, "loadedID") != rig_id)
        return true;
    const auto ids = rigs.is_object() ? rigs.find("AllRigIds") : rigs.end();
    if (!rigs.is_object() || ids == rigs.end() || !ids->is_array()) return false;
    for (size_t i = 0; i < ids->size(); ++i)
        if (to_qstring((*ids)[i]) != rig_id && list_text(rigs, "AllRigNames", i) == *expected_name)
            return true;
    return false;
}

LoadOutcome BoardLoader::load(const QString &rig_id, const QString &sr_id,
                              const std::optional<QString> &expected_name,
                              const std::optional<std::string> &before_key) {
    LoadOutcome outcome;
    std::optional<QString> expected = expected_name;
    if (auto before = rigs()) {
        // The board switches "loadedID" before the rig is there; without a
        // stored name the name it lists for the rig confirms the load.
        if (!expected) {
            const QString listed = listed_name(*before, rig_id);
            if (!listed.isEmpty()) expected = listed;
        }
        outcome.ambiguous = name_is_ambiguous(*before, rig_id, expected);
    }
    // A shared name proves nothing, so the loaded id and a chain changed from
    // the one before the load must. Without that chain nothing tells this
    // rig from the other: the board is not asked to load at all.
    if (outcome.ambiguous && !before_key) {
        qCWarning(lcBoardLoad).noquote()
            << QStringLiteral("rig %1 shares its name with another rig and its chain could not be read: not loaded")
                   .arg(rig_id);
        return outcome;
    }
    const bool need_chain_change = outcome.ambiguous;

    const QString rigs_path = QString::fromLatin1(headrush::RIGS_PATH);
    // Sends at most three times, pausing 0.5 s and then 1.0 s in between; the third failure
    // returns at once.
    for (int attempt = 1;; ++attempt) {
        auto sent = client_.call_method(rigs_path, QStringLiteral("loadRigConfirm"),
                                        ojson::array({rig_id.toStdString(), sr_id.toStdString()}));
        if (sent) break;
        if (attempt >= 3) return outcome;
        pause(0.5 * attempt);
    }

    // Taken after the request went through, so the retries above do not use up the load time.
    const double deadline = now() + timing_.load_timeout;
    for (;;) {
        if (cancelled()) return outcome;
        if (auto r = rigs()) {
            bool done = expected ? member_text(*r, "loadedName") == *expected
                                 : member_text(*r, "loadedID") == rig_id;
            // Say both rigs are called "Lead": the name can match at once, so the id and a chain
            // other than the earlier one must agree too. before_key has a value here, since an
            // ambiguous load without it returned above. An unreadable chain counts as not done and
            // is polled again.
            if (done && need_chain_change) {
                const auto key = chain_key();
                done = member_text(*r, "loadedID") == rig_id && key && *key != *before_key;
            }
            if (done) {
                // Cancellation can skip this pause, yet the load still counts, because the board
                // has already confirmed it.
                pause(timing_.settle);
                outcome.loaded = true;
                return outcome;
            }
        }
        // Tested after the poll, so even a time-out of 0 looks at the board once.
        if (now() >= deadline) break;
        pause(timing_.poll_interval);
    }
    qCWarning(lcBoardLoad).noquote()
        << QStringLiteral("rig %1 did not confirm loaded within %2s")
               .arg(expected.value_or(rig_id), seconds_text(timing_.load_timeout));
    return outcome;
}

std::optional<ojson> BoardLoader::settled_chain(const std::optional<std::string> &before_key,
                                                const std::optional<QString> &expected_name,
                                                bool ambiguous, const QString &label) {
    const double deadline = now() + timing_.load_timeout;
    bool name_matched = false;
    double name_matched_at = 0.0;
    std::optional<std::string> previous;
    int equal_polls = 0;
    while (now() < deadline && !cancelled()) {
        auto r = rigs();
        // A failed read says nothing about the rig, so the count of equal polls and the grace time
        // are kept.
        if (!r) {
            pause(timing_.poll_interval);
            continue;
        }
        // Another name means the expected rig is not the one loaded, so chains seen so far prove
        // nothing and both the count and the grace time start over.
        if (expected_name && member_text(*r, "loadedName") != *expected_name) {
            name_matched = false;
            previous.reset();
            equal_polls = 0;
            pause(timing_.poll_interval);
            continue;
        }
        auto c = chain();
        if (!c) {
            pause(timing_.poll_interval);
            continue;
        }
        // The grace time runs from the first poll that had both the right name and a readable
        // chain, not from the start of the call.
        if (!name_matched) {
            name_matched = true;
            name_matched_at = now();
        }
        const std::string key = canonical_json(*c);
        // Counts equal reads in a row: keys A, B, B give 1, 1, 2, so a chain caught halfway
        // through a change is not accepted on one sight.
        equal_polls = previous && *previous == key ? equal_polls + 1 : 1;
        previous = key;
        // Without an earlier key there is nothing to compare with, so two equal reads are enough.
        const bool changed = !before_key || key != *before_key;
        // Two rigs may share a chain: once the name has held for the grace
        // time, an unchanged chain is this rig's too. A shared name cannot
        // tell that apart, so then only a changed chain counts.
        const bool grace_over = !ambiguous && now() - name_matched_at >= SAME_CHAIN_GRACE_S;
        if (equal_polls >= 2 && (changed || grace_over)) return std::move(c).value();
        pause(timing_.poll_interval);
    }
    qCWarning(lcBoardLoad).noquote() << QStringLiteral("chain for %1 did not settle within %2s")
                                            .arg(label, seconds_text(timing_.load_timeout));
    // Reached on time-out and on cancellation alike; the caller gets no chain in either case.
    return std::nullopt;
}

} // namespace qv
