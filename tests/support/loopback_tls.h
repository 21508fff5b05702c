#pragma once
// A TLS identity for servers on 127.0.0.1 in tests, and a scope in which the
// process trusts it: the client under test then speaks https to a local peer
// exactly as it does to a real service, certificate checks included.
#include <QByteArray>
#include <QList>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslSocket>

namespace qv::test {

// Self-signed, for 127.0.0.1 and localhost, valid from 2000 to 2099.
inline QSslCertificate loopback_tls_certificate() {
    static const QByteArray pem = "-----BEGIN CERTIFICATE-----\n"
                                  "MIIBXDCCAQGgAwIBAgIUQfmE2d+j5cXaxx40dMA9KETYFE4wCgYIKoZIzj0EAwIw\n"
                                  "FDESMBAGA1UEAwwJMTI3LjAuMC4xMCAXDTAwMDEwMTAwMDAwMFoYDzIwOTkxMjMx\n"
                                  "MDAwMDAwWjAUMRIwEAYDVQQDDAkxMjcuMC4wLjEwWTATBgcqhkjOPQIBBggqhkjO\n"
                                  "PQMBBwNCAASLBt5DmBX99mQL1Yf5/dMnm1SIxQOytRP3aksIyQFUssV09Fryq/Ut\n"
                                  "jwy891m+KArTT1rmX8cO40cCOuid8rr7oy8wLTAaBgNVHREEEzARhwR/AAABggls\n"
                                  "b2NhbGhvc3QwDwYDVR0TAQH/BAUwAwEB/zAKBggqhkjOPQQDAgNJADBGAiEAvN18\n"
                                  "CHkPMqYMXx4t3KweorHrtvCxirkiRHrFuJqIxMcCIQDPJEpe1G8I98OIKKZrDZe4\n"
                                  "XEY0SZjVoCAgi51BKoYiIw==\n"
                                  "-----END CERTIFICATE-----\n";
    return QSslCertificate(pem);
}

inline QSslConfiguration loopback_tls_server_configuration() {
    static const QByteArray key = "-----BEGIN PRIVATE KEY-----\n"
                                  "MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQgxIC425ZIs8VkKFgC\n"
                                  "rAZ3zpHvkh2mt1gy7X15Z9iwiI6hRANCAASLBt5DmBX99mQL1Yf5/dMnm1SIxQOy\n"
                                  "tRP3aksIyQFUssV09Fryq/Utjwy891m+KArTT1rmX8cO40cCOuid8rr7\n"
                                  "-----END PRIVATE KEY-----\n";
    QSslConfiguration conf = QSslConfiguration::defaultConfiguration();
    conf.setLocalCertificate(loopback_tls_certificate());
    conf.setPrivateKey(QSslKey(key, QSsl::Ec));
    conf.setPeerVerifyMode(QSslSocket::VerifyNone);
    return conf;
}

// While it lives, clients made with the default configuration trust the
// loopback identity.
class TrustLoopbackTls {
public:
    TrustLoopbackTls() : saved_(QSslConfiguration::defaultConfiguration()) {
        QSslConfiguration conf = saved_;
        conf.addCaCertificate(loopback_tls_certificate());
        QSslConfiguration::setDefaultConfiguration(conf);
    }
    ~TrustLoopbackTls() { QSslConfiguration::setDefaultConfiguration(saved_); }
    TrustLoopbackTls(const TrustLoopbackTls &) = delete;
    TrustLoopbackTls &operator=(const TrustLoopbackTls &) = delete;

private:
    QSslConfiguration saved_;
};

} // namespace qv::test
