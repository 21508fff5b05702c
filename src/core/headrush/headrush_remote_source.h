#pragma once
// Rig source that scrapes rigs from the board into `Rig` records: the loaded
// rig only (reads nothing but state), or every rig in turn (loads each, which
// changes the board's active rig, and loads the first one back at the end).
// The board holds no song information, so no song mappings come back.
#include "core/headrush/board_loader.h"
#include "core/headrush/headrush_remote_client.h"
#include "core/midi/rig.h"

#include <memory>

namespace qv {

struct HeadRushRemoteSourceSettings {
    QString host = QString::fromLatin1(headrush::DEFAULT_HOST);
    QString device_id = QStringLiteral("headrush");
    bool all_rigs = false;
    bool restore_loaded = true;
    double settle = 0.4;  // pause between polls of a load
    // Longest wait for a loaded rig's chain to settle; a rig that does not
    // is skipped rather than recorded with the previous rig's blocks.
    double load_timeout = 30.0;
    std::function<void(double seconds)> sleep;
    std::shared_ptr<const Clock> clock;
    std::function<bool()> cancelled;
};

class HeadRushRemoteSource final : public RigSource {
public:
    explicit HeadRushRemoteSource(std::shared_ptr<HeadRushRemoteClient> client = nullptr,
                                  HeadRushRemoteSourceSettings settings = {});

    QString id() const override { return QStringLiteral("headrush_remote"); }
    QString name() const override { return QStringLiteral("HeadRush Remote Editor"); }
    Result<std::pair<std::vector<Rig>, std::vector<SongRigMapping>>> fetch(
        const Progress &on_progress) override;

private:
    Rig rig_from(const QString &name, const ojson &prog_cc, const ojson &chain,
                 const QStringList &catalog) const;

    std::shared_ptr<HeadRushRemoteClient> client_;
    HeadRushRemoteSourceSettings settings_;
    std::shared_ptr<const MidiDeviceProfile> profile_;
    BoardLoader loader_;
};

} // namespace qv
