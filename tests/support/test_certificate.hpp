// Throw-away TLS certificates for tests, made with OpenSSL when the test runs: nothing on the machine trusts
// them, so a client verifies them and fails unless the test hands it its own authority. Values; any thread.
#pragma once

#include <string>
#include <string_view>

namespace zelo::test {

// What a TLS server presents: its certificate and private key, PEM-encoded.
struct TlsIdentity {
    std::string certificate_pem;
    std::string private_key_pem;
};

enum class CertificateValidity {
    Current,  // began yesterday, ends in a week
    Expired,  // ended yesterday
};

// A certificate for `host` signed with its own key. `host` is an IP address ("127.0.0.1") or a DNS name and
// lands in the subject alternative names, where clients look. Throws std::runtime_error when OpenSSL fails.
TlsIdentity self_signed_identity(std::string_view host);

// A certificate authority of its own: a client given its certificate as trusted accepts the server
// certificates it issues unless something else is wrong with them (host name, dates).
class TestCertificateAuthority {
  public:
    // Makes a fresh key and self-signed authority certificate; throws std::runtime_error when OpenSSL fails.
    TestCertificateAuthority();

    const std::string& certificate_pem() const { return m_identity.certificate_pem; }
    // A server certificate for `host` (as for self_signed_identity) signed by this authority.
    TlsIdentity issue(std::string_view host,
                      CertificateValidity validity = CertificateValidity::Current) const;

  private:
    TlsIdentity m_identity;
};

}  // namespace zelo::test
