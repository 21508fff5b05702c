#pragma once
// A HeadRush board's Remote Editor API on 127.0.0.1: rigs with block chains,
// loading with the board's timing (the id switches at once, the name and the
// chain after some reads), unsaved edits until "saveRig", block objects, MIDI
// settings and icon files. Keep-alive HTTP with connection counting; failures
// (error statuses, dropped or stalled connections) and load delays on demand.
// Thread-safe: the server answers on its own thread.
#include "support/loopback_http_server.h"
#include "core/util/json.h"

#include <QStringList>
#include <array>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

namespace qv::test {

struct FakeRig {
    QString id;
    QString sr_id;
    QString name;
    int color = 0;
    int prog_cc = -1;                // 0-based, -1 for none
    std::array<int, 14> chain{};     // type id per slot, 0 = empty
    std::map<QString, bool> on;      // block slug -> "On"
};

class FakeHeadRushBoard {
public:
    FakeHeadRushBoard();
    ~FakeHeadRushBoard();

    // "127.0.0.1:<port>", the client's host.
    QString host() const;
    LoopbackHttpServer &server() { return server_; }

    // Board content (set before or between requests).
    void set_catalog(const QStringList &module_types);
    void set_rigs(std::vector<FakeRig> rigs, int loaded_index = 0);
    FakeRig rig(const QString &id) const;  // as stored (saved) on the board
    void set_categories(ojson categories, ojson display = ojson::array(),
                        std::map<QString, QStringList> members = {});
    void set_midi_settings(ojson settings);
    void set_file(const QString &path, const QByteArray &bytes);
    // Replaces members of the rig object's value (e.g. a missing rig list).
    void override_rig_members(ojson members);

    QString loaded_id() const;
    QString loaded_name() const;

    // Timing of a load: the name follows after this many rig-object reads,
    // the chain after this many chain reads (counted from the request). -1
    // never finishes.
    void set_load_delay(int name_reads, int chain_reads);

    // Failures: the next `count` requests whose path contains `path_part`
    // (any when empty) are answered with `status`, dropped or stalled.
    void fail_next(int count, int status, const QString &path_part = {});
    void drop_next(int count, const QString &path_part = {});
    void stall_next(int count, const QString &path_part = {});
    // Holds every request until release_requests (proves callers don't block).
    void hold_requests();
    void release_requests();

    int connection_count() const { return server_.connection_count(); }
    void drop_connections() { server_.drop_connections(); }
    std::vector<HttpRequest> requests() const { return server_.requests(); }
    int count_requests(const QByteArray &method, const QString &path_part = {}) const;
    void clear_requests() { server_.clear_requests(); }

private:
    struct Injected {
        enum Kind { Status, Drop, Stall } kind;
        int status = 0;
        int remaining = 0;
        QString path_part;
    };
    HttpResponse handle(const HttpRequest &req);
    HttpResponse get_subtree(const QString &path);
    HttpResponse call_method(const QString &path, const QString &method, const ojson &args);
    HttpResponse put_properties(const QString &path, const ojson &props);
    ojson rigs_value();
    ojson chain_value(const FakeRig &rig) const;
    const FakeRig *shown_chain_rig() const;  // whose chain the board shows now
    void finish_load_if_due();
    int index_of(const QString &id) const;

    LoopbackHttpServer server_;
    mutable std::mutex mutex_;
    std::condition_variable released_;
    bool holding_ = false;
    QStringList catalog_;
    std::vector<FakeRig> rigs_;      // as saved
    FakeRig working_;                // the loaded rig with unsaved edits
    int loaded_ = -1;                // index whose name the board reports
    QString loaded_id_;              // switches as soon as a load is accepted
    int pending_ = -1;               // load accepted, not yet complete
    int name_wait_ = 0, chain_wait_ = 0;
    bool chain_switched_ = true;
    int name_delay_ = 0, chain_delay_ = 0;
    ojson categories_ = ojson::array();
    ojson display_ = ojson::array();
    std::map<QString, QStringList> category_members_;
    ojson midi_ = ojson::object();
    ojson rig_overrides_ = ojson::object();
    std::map<QString, QByteArray> files_;
    std::vector<Injected> injected_;
};

} // namespace qv::test
