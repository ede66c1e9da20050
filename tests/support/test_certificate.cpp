/*
 * Makes throw-away TLS certificates with OpenSSL: one that signs itself, or a certificate
 * authority that then signs server certificates on request. Each public call makes a fresh P-256
 * key, fills in a certificate through new_certificate, adds extensions through add_extension and
 * signs it. Only PEM text leaves the file, so the authority keeps its certificate and key as PEM
 * and parses them back on every issue call. Every OpenSSL failure ends in fail, which throws
 * std::runtime_error carrying the first error on the thread's OpenSSL error queue.
 */
#include "support/test_certificate.hpp"

#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdint>
#include <memory>
#include <stdexcept>

namespace zelo::test {
namespace {

// Lets std::unique_ptr free each OpenSSL type with its own free function, passed as a template
// argument. unique_ptr never calls a deleter on null, so Free is only given objects that exist.
template <auto Free>
struct Deleter {
    template <class T>
    void operator()(T* pointer) const noexcept {
        Free(pointer);
    }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using CertificatePtr = std::unique_ptr<X509, Deleter<X509_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO_free>>;
using ExtensionPtr = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION_free>>;
using BigNumberPtr = std::unique_ptr<BIGNUM, Deleter<BN_free>>;

// Seconds in a day; the validity offsets below are counted in seconds from now.
constexpr long kDay = 24 * 60 * 60;

// ERR_get_error removes the earliest error queued on this thread. The reason text is cut to fit
// 256 bytes, and the default text stays when nothing was queued.
[[noreturn]] void fail(const char* what) {
    const unsigned long code = ERR_get_error();
    char reason[256] = "no OpenSSL error recorded";
    if (code != 0)
        ERR_error_string_n(code, reason, sizeof reason);
    throw std::runtime_error(std::string("test certificate: ") + what + ": " + reason);
}

void check(bool ok, const char* what) {
    if (!ok)
        fail(what);
}

KeyPtr new_key() {
    // P-256 rather than RSA: a key takes microseconds, and every current TLS stack accepts it.
    KeyPtr key(EVP_EC_gen("P-256"));
    check(key != nullptr, "cannot make a key");
    return key;
}

bool is_ip_address(std::string_view host) {
    const std::string text(host);
    unsigned char address[16];
    return inet_pton(AF_INET, text.c_str(), address) == 1 || inet_pton(AF_INET6, text.c_str(), address) == 1;
}

// With no config database, a value that refers to a config section fails. Passing the issuer lets
// values such as "hash" be worked out; for the authority, issuer and subject are the same
// certificate.
void add_extension(X509* certificate, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
    ExtensionPtr extension(X509V3_EXT_nconf_nid(nullptr, &context, nid, value.c_str()));
    check(extension != nullptr && X509_add_ext(certificate, extension.get(), -1) == 1,
          "cannot add an extension");
}

// Eight random bytes become 16 lowercase hex digits, high nibble first, so byte 0x3c gives "3c".
std::string random_hex() {
    unsigned char bytes[8];
    check(RAND_bytes(bytes, sizeof bytes) == 1, "no random bytes");
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    for (const unsigned char byte : bytes) {
        text += kDigits[byte >> 4];
        text += kDigits[byte & 0xF];
    }
    return text;
}

// The certificate's fields before the issuer's extensions and signature. Serials are random, as RFC 5280
// section 4.1.2.2 wants them unique per issuer.
CertificatePtr new_certificate(EVP_PKEY* key, const std::string& common_name, long not_before,
                               long not_after) {
    // NOT_BEFORE and NOT_AFTER are offsets in seconds from now, applied with X509_gmtime_adj. The
    // issuer name, extensions and signature are left to the caller.
    CertificatePtr certificate(X509_new());
    check(certificate != nullptr, "cannot make a certificate");
    BigNumberPtr serial(BN_new());
    // The serial is at most 63 random bits long.
    check(serial != nullptr && BN_rand(serial.get(), 63, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) == 1 &&
              BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(certificate.get())) != nullptr,
          "cannot set a serial number");
    X509_NAME* const subject = X509_get_subject_name(certificate.get());
    check(X509_set_version(certificate.get(), 2) == 1 &&  // version 3, which extensions need
              X509_gmtime_adj(X509_getm_notBefore(certificate.get()), not_before) != nullptr &&
              X509_gmtime_adj(X509_getm_notAfter(certificate.get()), not_after) != nullptr &&
              X509_set_pubkey(certificate.get(), key) == 1 &&
              X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8,
                                         reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1,
                                         0) == 1,
          "cannot fill in a certificate");
    return certificate;
}

// A server certificate for `host`, signed by the issuer (itself when `issuer` is null).
CertificatePtr server_certificate(EVP_PKEY* key, std::string_view host, CertificateValidity validity,
                                  X509* issuer, EVP_PKEY* issuer_key) {
    // A current certificate runs from one day ago to seven days ahead. An expired one ran from two
    // days ago to one day ago.
    const bool expired = validity == CertificateValidity::Expired;
    CertificatePtr certificate =
        new_certificate(key, std::string(host), expired ? -2 * kDay : -kDay, expired ? -kDay : 7 * kDay);
    // When there is no issuer, the certificate is its own signer: its issuer name is its own
    // subject, and it is signed with its own key. The issuer and issuer_key arguments are meant to
    // be given together.
    X509* const signer = issuer != nullptr ? issuer : certificate.get();
    check(X509_set_issuer_name(certificate.get(), X509_get_subject_name(signer)) == 1,
          "cannot set the issuer");
    add_extension(certificate.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    // Clients match the host against the subject alternative name, so an IP address gets an "IP:"
    // entry and anything else gets a "DNS:" entry.
    add_extension(certificate.get(), signer, NID_subject_alt_name,
                  (is_ip_address(host) ? "IP:" : "DNS:") + std::string(host));
    add_extension(certificate.get(), signer, NID_ext_key_usage, "serverAuth");
    check(X509_sign(certificate.get(), issuer_key != nullptr ? issuer_key : key, EVP_sha256()) > 0,
          "cannot sign a certificate");
    return certificate;
}

// The pointer refers to the BIO's own buffer, so the bytes are copied into a string before the BIO
// is freed.
std::string bio_text(BIO* bio) {
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio, &data);
    return std::string(data, static_cast<size_t>(length));
}

// The private key is written without a cipher or passphrase, so it can be read back with no
// password callback.
TlsIdentity to_pem(X509* certificate, EVP_PKEY* key) {
    BioPtr certificate_bio(BIO_new(BIO_s_mem()));
    BioPtr key_bio(BIO_new(BIO_s_mem()));
    check(certificate_bio != nullptr && key_bio != nullptr &&
              PEM_write_bio_X509(certificate_bio.get(), certificate) == 1 &&
              PEM_write_bio_PrivateKey(key_bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1,
          "cannot write PEM");
    return TlsIdentity{bio_text(certificate_bio.get()), bio_text(key_bio.get())};
}

// Makes a read-only memory BIO over PEM's bytes without copying them, so PEM must outlive the
// returned BIO.
BioPtr read_bio(const std::string& pem) {
    BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    check(bio != nullptr, "cannot read PEM");
    return bio;
}

}  // namespace

// The key and certificate objects are freed on return; only their PEM text survives.
TlsIdentity self_signed_identity(std::string_view host) {
    const KeyPtr key = new_key();
    const CertificatePtr certificate =
        server_certificate(key.get(), host, CertificateValidity::Current, nullptr, nullptr);
    return to_pem(certificate.get(), key.get());
}

// Only PEM is kept, so the object holds plain strings and no OpenSSL handles.
TestCertificateAuthority::TestCertificateAuthority() {
    const KeyPtr key = new_key();
    // A name of its own: a client that trusts another test authority must not mistake this one for it.
    const CertificatePtr certificate =
        new_certificate(key.get(), "Zelo test authority " + random_hex(), -kDay, 7 * kDay);
    check(X509_set_issuer_name(certificate.get(), X509_get_subject_name(certificate.get())) == 1,
          "cannot set the issuer");
    add_extension(certificate.get(), certificate.get(), NID_basic_constraints, "critical,CA:TRUE");
    // keyCertSign is what lets this certificate sign the server certificates made by issue.
    add_extension(certificate.get(), certificate.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
    add_extension(certificate.get(), certificate.get(), NID_subject_key_identifier, "hash");
    check(X509_sign(certificate.get(), key.get(), EVP_sha256()) > 0, "cannot sign the authority");
    m_identity = to_pem(certificate.get(), key.get());
}

// Parses the stored PEM back on every call and changes nothing. Each issued certificate gets a
// fresh key of its own.
TlsIdentity TestCertificateAuthority::issue(std::string_view host, CertificateValidity validity) const {
    const BioPtr certificate_bio = read_bio(m_identity.certificate_pem);
    const BioPtr key_bio = read_bio(m_identity.private_key_pem);
    const CertificatePtr authority(PEM_read_bio_X509(certificate_bio.get(), nullptr, nullptr, nullptr));
    const KeyPtr authority_key(PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr));
    check(authority != nullptr && authority_key != nullptr, "cannot read the authority");
    const KeyPtr key = new_key();
    const CertificatePtr certificate =
        server_certificate(key.get(), host, validity, authority.get(), authority_key.get());
    return to_pem(certificate.get(), key.get());
}

}  // namespace zelo::test
