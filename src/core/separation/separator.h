#pragma once
// Stem separation behind one interface: the on-device engine (LocalSeparator)
// and the metered cloud job (CloudSeparator). Callers ask get_separator for a
// usable backend on the GUI thread and run `separate` on a worker thread.
#include "core/util/result.h"

#include <QString>
#include <QStringList>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <utility>

namespace qv {

// The six stems, in the order callers list them. Both backends keep only
// output whose lower-cased stem name is one of these.
inline const QStringList STEMS_6 = {QStringLiteral("vocals"), QStringLiteral("drums"),
                                    QStringLiteral("bass"),   QStringLiteral("guitar"),
                                    QStringLiteral("piano"),  QStringLiteral("other")};

inline constexpr const char *MODE_LOCAL = "local";
inline constexpr const char *MODE_CLOUD = "cloud";
inline constexpr const char *SEPARATION_MODE_SETTING = "separation_mode";

struct SeparationResult {
    std::map<QString, QString> stems;  // stem name -> file written in the output folder
    QString model;
    QString backend;  // "local" or "cloud"

    // The stem files in STEMS_6 order, absent stems left out.
    QStringList ordered_paths() const;
};

// The failure of a job stopped by its caller.
inline const QString SEPARATION_STOPPED = QStringLiteral("The separation was stopped.");

// Deletes stem files a job wrote; for a job whose work is no longer wanted.
void remove_stems(const std::map<QString, QString> &stems);

// (fraction 0..1, short status for the user), called on the worker thread.
using SeparationProgress = std::function<void(double fraction, const QString &status)>;

struct SeparatorAvailability {
    bool usable = false;
    QString reason;  // empty when usable
};

class Separator {
public:
    virtual ~Separator() = default;

    QString backend() const { return backend_; }
    QString model() const { return model_; }

    // Cheap: no network, no model loading, no decoding (GUI thread).
    virtual SeparatorAvailability available() const = 0;
    // Blocks for the whole job (worker thread). Creates `out_dir` and writes
    // one file per stem there, replacing files of the same name. Every
    // failure is a text fit for the user and leaves none of the job's stems.
    // `stop`, once set, ends the job at its next step with
    // SEPARATION_STOPPED and none of its stems left in `out_dir`.
    virtual Result<SeparationResult> separate(const QString &audio_path, const QString &out_dir,
                                              const SeparationProgress &progress_cb = {},
                                              const std::atomic<bool> *stop = nullptr) = 0;

protected:
    Separator(QString backend, QString model) : backend_(std::move(backend)), model_(std::move(model)) {}

private:
    QString backend_;
    QString model_;
};

// The stored mode: "local" or "cloud"; anything else reads as "local".
QString separation_mode();
// Stores "local" or "cloud"; any other value is ignored.
void set_separation_mode(const QString &mode);

struct SeparatorChoice {
    std::unique_ptr<Separator> separator;  // null when neither backend is usable
    QString reason;                        // the preferred backend's reason when null
};

// A usable backend for `mode` (empty: the stored mode), falling back silently
// to the other one. Fresh objects each call, so a backend that just became
// usable is found at once.
SeparatorChoice get_separator(const QString &mode = {});
bool separation_available();

} // namespace qv
