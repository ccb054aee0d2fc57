/*
 * load() builds a new server TLS context from the certificate chain file and the key file. It
 * publishes the context under mu_ only after every check has passed. current() hands out the
 * shared context, so a connection that already holds the old one keeps it.
 */
#include "server/tls_context.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace morvo::svc {
namespace {

namespace ssl = boost::asio::ssl;

// OpenSSL's own reason for the last failure, or the error code's message.
std::string why(const boost::system::error_code& ec) {
  // Empties OpenSSL's error queue, so a stale entry does not leak into the next call's error, and
  // returns the code's message.
  ERR_clear_error();
  return ec.message();
}

}  // namespace

std::expected<void, std::string> TlsCertificate::load() {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
  boost::system::error_code ec;
  // TLS 1.2 and later only; no compression, no renegotiation by the client.
  ctx->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                       ssl::context::no_sslv3 | ssl::context::no_tlsv1 |
                       ssl::context::no_tlsv1_1 | ssl::context::no_compression |
                       ssl::context::single_dh_use,
                   ec);
  if (ec) return std::unexpected("TLS set-up failed: " + why(ec));
  // Set on the native handle; the queue is then cleared, so that the chain load below starts
  // clean.
  SSL_CTX_set_options(ctx->native_handle(), SSL_OP_NO_RENEGOTIATION);
  ERR_clear_error();
  ctx->use_certificate_chain_file(certFile_, ec);
  if (ec) return std::unexpected("--tls-cert " + certFile_ + ": cannot load the certificate: " + why(ec));
  ctx->use_private_key_file(keyFile_, ssl::context::pem, ec);
  // Asio takes OpenSSL's error off its queue into the error code.
  if (ec && ec.category() == boost::asio::error::get_ssl_category() &&
      ERR_GET_REASON(static_cast<unsigned long>(ec.value())) == X509_R_KEY_VALUES_MISMATCH) {
    ERR_clear_error();
    return std::unexpected("--tls-key " + keyFile_ + " does not match the certificate in " +
                           certFile_);
  }
  if (ec) return std::unexpected("--tls-key " + keyFile_ + ": cannot load the private key: " + why(ec));
  // A second check of the pair, for a mismatch that the key load itself did not report.
  if (SSL_CTX_check_private_key(ctx->native_handle()) != 1) {
    ERR_clear_error();
    return std::unexpected("--tls-key " + keyFile_ + " does not match the certificate in " +
                           certFile_);
  }
  // Only a fully loaded context replaces ctx_. Every failure above returns before this point and
  // leaves the old context in place.
  std::lock_guard lock(mu_);
  ctx_ = std::move(ctx);
  return {};
}

std::shared_ptr<boost::asio::ssl::context> TlsCertificate::current() const {
  std::lock_guard lock(mu_);
  return ctx_;
}

}  // namespace morvo::svc
