/*
 * Opened ports append what they are sent to the backend's per-port record, while the backend's
 * public fields decide which calls fail. Ports share ownership of the backend, so it must itself
 * be held by a shared_ptr.
 */
#include "fakes/fake_midi_backend.h"

namespace qv::test {

namespace {

class FakePort final : public MidiOutPort {
public:
    FakePort(std::shared_ptr<FakeMidiBackend> owner, QString name)
        : owner_(std::move(owner)), name_(std::move(name)) {}

    Status send(const QByteArray &message) override {
        if (!open_) return fail(QStringLiteral("port is closed"));
        // A closed port has already returned and uses up no failure. With fail_sends at 2, two
        // sends fail unrecorded and the third is stored.
        if (owner_->fail_sends > 0) {
            --owner_->fail_sends;
            return fail(QStringLiteral("device went away"));
        }
        owner_->sent[name_].push_back(message);
        return {};
    }
    void close() override {
        if (open_) ++owner_->closed;
        open_ = false;
    }

private:
    std::shared_ptr<FakeMidiBackend> owner_;
    QString name_;
    bool open_ = true;
};

} // namespace

Result<QStringList> FakeMidiBackend::list_output_ports() {
    if (fail_listing) return fail(QStringLiteral("listing failed"));
    return ports;
}

Result<std::unique_ptr<MidiOutPort>> FakeMidiBackend::open_output(const QString &port_name) {
    if (!ports.contains(port_name)) return fail(QStringLiteral("no such port"));
    if (refuse_open.contains(port_name)) return fail(QStringLiteral("port is busy"));
    ++opened;
    return std::unique_ptr<MidiOutPort>(std::make_unique<FakePort>(shared_from_this(), port_name));
}

std::unique_ptr<FakeMidiBackend::Installed> FakeMidiBackend::install() {
    // Held weakly so the loader does not keep the backend alive; once it is gone, the loader
    // returns null.
    std::weak_ptr<FakeMidiBackend> self = shared_from_this();
    set_midi_backend_loader([self]() -> std::shared_ptr<MidiBackend> { return self.lock(); });
    return std::make_unique<Installed>();
}

} // namespace qv::test
