#pragma once
// Loading a rig on the board and waiting until it is really there, shared by
// the board mirror and the rig source. The board switches "loadedID" the
// moment it accepts a load, "loadedName" only when the rig is loaded, and the
// chain may still change after that; so a load is watched until the chain
// holds still.
#include "core/headrush/headrush_remote_client.h"
#include "core/util/clock.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace qv {

struct BoardTiming {
    double settle = 0.5;         // pause after a load is confirmed
    double load_timeout = 30.0;  // longest wait for a load and for a settled chain
    double poll_interval = 0.5;  // pause between polls
    // Pauses and time; tests pass a fake clock whose sleep advances it.
    std::function<void(double seconds)> sleep;
    std::shared_ptr<const Clock> clock;
    // Asked between polls; true ends every wait early (owner shutting down).
    std::function<bool()> cancelled;
};

struct LoadOutcome {
    bool loaded = false;
    // The expected name is shared with another rig, so it proves nothing: the
    // load was confirmed by the loaded id together with a changed chain.
    bool ambiguous = false;
};

class BoardLoader {
public:
    // Waits this long after a name match before identical chains count as settled.
    static constexpr double SAME_CHAIN_GRACE_S = 3.0;

    BoardLoader(HeadRushRemoteClient &client, BoardTiming timing);

    Result<ojson> rigs();   // the rig object's members
    Result<ojson> chain();  // the loaded rig's chain members
    // Canonical text of the chain now on the board; absent when it cannot be read.
    std::optional<std::string> chain_key();

    // Whether `expected_name` cannot tell `rig_id` apart: another listed rig
    // has that name, or the rig loaded now has it under another id.
    static bool name_is_ambiguous(const ojson &rigs, const QString &rig_id,
                                  const std::optional<QString> &expected_name);

    // Requests the load (3 attempts) and waits until it is confirmed. The
    // expected name (else the name the board lists for the rig) confirms it
    // when it is unique; a shared name needs "loadedID" and a chain that
    // differs from `before_key` too (without `before_key` such a rig is not
    // loaded); a rig without any name, "loadedID".
    LoadOutcome load(const QString &rig_id, const QString &sr_id,
                     const std::optional<QString> &expected_name,
                     const std::optional<std::string> &before_key);

    // Polls until the chain holds still under the expected name: equal on two
    // polls and changed from `before_key`, or (names told apart) unchanged for
    // the grace time. Absent when the time-out passes first.
    std::optional<ojson> settled_chain(const std::optional<std::string> &before_key,
                                       const std::optional<QString> &expected_name,
                                       bool ambiguous, const QString &label);

    void pause(double seconds);
    double now() const;
    bool cancelled() const { return timing_.cancelled && timing_.cancelled(); }
    const BoardTiming &timing() const { return timing_; }

private:
    HeadRushRemoteClient &client_;
    BoardTiming timing_;
};

// Canonical text of a JSON value: keys sorted, compact.
std::string canonical_json(const ojson &value);
// The text at `key` of an object, empty when missing.
QString member_text(const ojson &obj, const char *key);
// The entry at `index` of the list at `key`, as text; empty when missing.
QString list_text(const ojson &obj, const char *key, size_t index);
// The second id a load of `rig_id` needs ("RigSrIds" at its position).
QString sr_id_for(const ojson &rigs, const QString &rig_id);
// The name the board lists for `rig_id`; empty when it lists none.
QString listed_name(const ojson &rigs, const QString &rig_id);

} // namespace qv
