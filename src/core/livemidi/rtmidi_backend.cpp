/*
 * Lists MIDI output ports and opens them by name through RtMidi, turning both exceptions and
 * callback reports into failed results. load() tries the compiled APIs in turn and keeps the first
 * client that can list its ports; that client then serves list_output_ports() for the backend's
 * lifetime. open_output() makes a fresh client on the same API, finds the port in that client's
 * own list and hands the client over to an RtMidiPort. A client travels with its ErrorTrap, which
 * has to be read after a call because an error reported there does not interrupt the code.
 */
#include "core/livemidi/rtmidi_backend.h"

#include <QLoggingCategory>
#include <algorithm>
#include <rtmidi/RtMidi.h>

Q_LOGGING_CATEGORY(lcRtMidi, "live_midi")

namespace qv {

namespace {
// Declared early because Client holds a pointer to it; the definition follows below.
struct ErrorTrap;
}

// An RtMidi client with the trap its error callback writes to.
struct RtMidiBackend::Client {
    std::unique_ptr<RtMidiOut> out;
    // On the heap so that its address survives a move of the Client: RtMidi holds that address as
    // the callback's user data.
    std::unique_ptr<ErrorTrap> trap;
};

namespace {

constexpr const char *CLIENT_NAME = "Quivolt";
constexpr const char *OUT_PORT_NAME = "Live Out";

// RtMidi reports through a callback once one is set (instead of throwing or
// printing); each client keeps the last report here so calls can check it.
struct ErrorTrap {
    bool failed = false;
    std::string text;

    // The report's type is ignored, so anything RtMidi reports counts as a failure; a second
    // report before take() replaces the first text.
    static void on_error(RtMidiError::Type, const std::string &message, void *self) {
        auto *trap = static_cast<ErrorTrap *>(self);
        trap->failed = true;
        trap->text = message;
    }
    void arm(RtMidiOut &out) { out.setErrorCallback(&ErrorTrap::on_error, this); }
    // The report since the previous take, cleared.
    std::optional<QString> take() {
        if (!failed) return std::nullopt;
        failed = false;
        return QString::fromStdString(text);
    }
};

Result<RtMidiBackend::Client> make_client(RtMidi::Api api) {
    RtMidiBackend::Client client{nullptr, std::make_unique<ErrorTrap>()};
    try {
        client.out = std::make_unique<RtMidiOut>(api, CLIENT_NAME);
    } catch (const RtMidiError &e) {
        return fail(QString::fromStdString(e.getMessage()));
    }
    // Armed only after construction, so a failing constructor still throws and is caught above,
    // while later errors land in the trap.
    client.trap->arm(*client.out);
    return client;
}

Result<QStringList> port_names(RtMidiOut &out, ErrorTrap &trap) {
    QStringList names;
    try {
        const unsigned count = out.getPortCount();
        // With the callback set a failed query can return normally, so the trap is read before the
        // value is used.
        if (auto err = trap.take()) return fail(*err);
        for (unsigned i = 0; i < count; ++i) {
            const std::string name = out.getPortName(i);
            if (auto err = trap.take()) return fail(*err);
            names << QString::fromStdString(name);
        }
    } catch (const RtMidiError &e) {
        return fail(QString::fromStdString(e.getMessage()));
    }
    return names;
}

class RtMidiPort final : public MidiOutPort {
public:
    explicit RtMidiPort(RtMidiBackend::Client client) : client_(std::move(client)) {}
    ~RtMidiPort() override { close(); }

    Status send(const QByteArray &message) override {
        if (!client_.out) return fail(QStringLiteral("port is closed"));
        try {
            client_.out->sendMessage(reinterpret_cast<const unsigned char *>(message.constData()),
                                     static_cast<size_t>(message.size()));
        } catch (const RtMidiError &e) {
            return fail(QString::fromStdString(e.getMessage()));
        }
        if (auto err = client_.trap->take()) return fail(*err);
        return {};
    }

    // Also runs from the destructor: the null check makes a second close do nothing, and the catch
    // keeps an RtMidiError from escaping. Resetting the client is what makes a later send() report
    // a closed port.
    void close() override {
        if (!client_.out) return;
        try {
            client_.out->closePort();
        } catch (const RtMidiError &) {
        }
        client_.out.reset();
    }

private:
    RtMidiBackend::Client client_;
};

} // namespace

RtMidiBackend::RtMidiBackend(int api, std::unique_ptr<Client> lister)
    : api_(api), lister_(std::move(lister)) {}

// Defined here, where Client is a complete type; the header only declares it, and unique_ptr needs
// the full type to delete it.
RtMidiBackend::~RtMidiBackend() = default;

std::shared_ptr<RtMidiBackend> RtMidiBackend::load() {
    std::vector<RtMidi::Api> apis;
    RtMidi::getCompiledApi(apis);
    for (RtMidi::Api api : apis) {
        auto client = make_client(api);
        if (!client) {
            qCDebug(lcRtMidi) << "MIDI API" << RtMidi::getApiName(api).c_str()
                              << "unavailable:" << client.error();
            continue;
        }
        // JACK starts without a server and only fails once asked for ports:
        // a backend that cannot list counts as unavailable.
        auto names = port_names(*client->out, *client->trap);
        if (!names) {
            qCDebug(lcRtMidi) << "MIDI API" << RtMidi::getApiName(api).c_str()
                              << "cannot list ports:" << names.error();
            continue;
        }
        return std::shared_ptr<RtMidiBackend>(new RtMidiBackend(
            api, std::make_unique<Client>(std::move(client).value())));
    }
    return nullptr;
}

bool RtMidiBackend::library_present() {
    std::vector<RtMidi::Api> apis;
    RtMidi::getCompiledApi(apis);
    return std::any_of(apis.begin(), apis.end(), [](RtMidi::Api api) { return api != RtMidi::RTMIDI_DUMMY; });
}

QString RtMidiBackend::api_name() const {
    return QString::fromStdString(RtMidi::getApiName(static_cast<RtMidi::Api>(api_)));
}

Result<QStringList> RtMidiBackend::list_output_ports() {
    return port_names(*lister_->out, *lister_->trap);
}

Result<std::unique_ptr<MidiOutPort>> RtMidiBackend::open_output(const QString &port_name) {
    auto client = make_client(static_cast<RtMidi::Api>(api_));
    if (!client) return client.failure();
    auto names = port_names(*client->out, *client->trap);
    if (!names) return names.failure();
    // A port index is just a position in the list, so the name is looked up anew at each open. Of
    // several ports with the same name the first is taken.
    const int index = static_cast<int>(names->indexOf(port_name));
    if (index < 0) return fail(QStringLiteral("no MIDI output port named '%1'").arg(port_name));
    try {
        client->out->openPort(static_cast<unsigned>(index), OUT_PORT_NAME);
    } catch (const RtMidiError &e) {
        return fail(QString::fromStdString(e.getMessage()));
    }
    if (auto err = client->trap->take()) return fail(*err);
    // Catches an open that neither threw nor reported an error but left no port open.
    if (!client->out->isPortOpen()) return fail(QStringLiteral("port did not open"));
    return std::unique_ptr<MidiOutPort>(std::make_unique<RtMidiPort>(std::move(client).value()));
}

} // namespace qv
