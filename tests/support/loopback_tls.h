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

// Self-signed, for 127.0.0.1, localhost and quivolt.invalid (a host the
// tests reach through a proxy of their own), valid from 2000 to 2099.
inline QSslCertificate loopback_tls_certificate() {
    static const QByteArray pem = "-----BEGIN CERTIFICATE-----\n"
                                  "MIIBeDCCAR6gAwIBAgIBATAKBggqhkjOPQQDAjAUMRIwEAYDVQQDDAkxMjcuMC4w\n"
                                  "LjEwIBcNMDAwMTAxMDAwMDAwWhgPMjA5OTEyMzEwMDAwMDBaMBQxEjAQBgNVBAMM\n"
                                  "CTEyNy4wLjAuMTBZMBMGByqGSM49AgEGCCqGSM49AwEHA0IABEZaa94DYSaOkErF\n"
                                  "NawMijfFP99jtZymHkyRXbCZfVXcRrji1TIkkMAA+zDfwEiO2gWSRWT03G5NEnm+\n"
                                  "Ql7LWeyjXzBdMCsGA1UdEQQkMCKHBH8AAAGCCWxvY2FsaG9zdIIPcXVpdm9sdC5p\n"
                                  "bnZhbGlkMA8GA1UdEwEB/wQFMAMBAf8wHQYDVR0OBBYEFA/O99AHsXge3DwM+w5+\n"
                                  "nTjaS4HbMAoGCCqGSM49BAMCA0gAMEUCIF6O+R6lL8RrhRhTbsNGAbRICgVvoed4\n"
                                  "AuAPQ6s5utI8AiEAlbhIL1CL3f0WFgDO01SDOPUI17fPkvk9i5DWXxkme3o=\n"
                                  "-----END CERTIFICATE-----\n";
    return QSslCertificate(pem);
}

inline QSslConfiguration loopback_tls_server_configuration() {
    static const QByteArray key = "-----BEGIN PRIVATE KEY-----\n"
                                  "MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQgA9EzJZv5uvAfD+CR\n"
                                  "Od2NP1jgkbEtlUpzGEdLIxaIqGOhRANCAARGWmveA2EmjpBKxTWsDIo3xT/fY7Wc\n"
                                  "ph5MkV2wmX1V3Ea44tUyJJDAAPsw38BIjtoFkkVk9NxuTRJ5vkJey1ns\n"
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
