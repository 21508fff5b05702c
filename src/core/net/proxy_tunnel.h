#pragma once
// A tunnel through an HTTP proxy that the client opens itself. curl takes
// the first answer to its CONNECT for the last, so a proxy that answers
// "100 Continue" before it opens the tunnel never opens curl's: for that
// proxy alone the client asks again here, reads past the interim answers and
// hands the open connection to curl.
#include "core/util/result.h"

#include <QByteArray>
#include <QString>
#include <curl/curl.h>

#include <functional>

namespace qv {

struct TunnelRequest {
    QByteArray proxy;  // curl's form: "http://host:port"
    QByteArray user;
    QByteArray password;
    QByteArray host;  // where the tunnel goes
    int port = 443;
    int idle_ms = 60'000;
    // Asked while it waits: false ends it (cancel, the call's deadline),
    // with the text the caller keeps.
    std::function<bool()> keep_going;
};

// The connected socket, the caller's to hand on or close; or why there is none.
Result<curl_socket_t> open_proxy_tunnel(const TunnelRequest &request);
void close_tunnel(curl_socket_t fd);

} // namespace qv
