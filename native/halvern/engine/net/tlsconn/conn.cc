/*
 * Runs TLS over a netio::Conn while OpenSSL itself touches only two memory BIOs. FillLocked moves
 * ciphertext from the raw connection into rbio, and FlushLocked moves it from wbio to the raw
 * connection. ssl_mu_ guards the SSL object and is released during raw reads and writes and while
 * hooks run, so a blocked reader does not stop a writer. in_mu_ serialises filling and out_mu_
 * keeps outgoing records in order; locks nest as handshake_mu_, in_mu_, out_mu_, ssl_mu_. Read and
 * Write complete the handshake before they move data.
 */
#include "net/tlsconn/conn.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>

#include "net/netip/netip.h"

namespace halvern::tlsconn {
namespace {

// A record's worth of ciphertext and then some: one underlying read feeds
// at least one whole record in the common case.
constexpr size_t kReadChunk = 17 * 1024;
// Plaintext handed to OpenSSL per step; it leaves as up to four records.
constexpr size_t kWriteChunk = 64 * 1024;
// How long Close waits to hand close_notify to the underlying Conn.
constexpr Duration kCloseNotifyTimeout = 5 * kSecond;

const Error& ErrShutdown() {
  // Allocated once and not freed, so the reference stays valid even while static objects are being
  // destroyed.
  static const Error& e = *new Error(Error::New("tls: protocol is shutdown"));
  return e;
}

// The constructor stores the Conn in the SSL, which lets OpenSSL's plain C callbacks find their
// way back to it.
Conn* FromSSL(const SSL* ssl) { return static_cast<Conn*>(SSL_get_app_data(ssl)); }

// ALPN's wire form: each name prefixed by its length.
Result<std::string> ALPNWire(const std::vector<std::string>& protos) {
  // {"h2", "http/1.1"} becomes 12 bytes: 2, "h2", 8, "http/1.1". The length must fit in one byte
  // and may not be zero. An empty list gives an empty string, which callers take as no ALPN.
  std::string wire;
  for (const std::string& p : protos) {
    if (p.empty() || p.size() > 255) return Error::New("tls: invalid NextProtos value");
    wire += static_cast<char>(p.size());
    wire += p;
  }
  return wire;
}

// The names of a length-prefixed list: ALPN's protocol list, or the host
// names of a server_name extension (each name after a type byte).
std::vector<std::string> HelloNames(const uint8_t* p, size_t len, bool sni) {
  // The bytes 00 03 02 'h' '2' give total 3, then n 2 and the name "h2". Each length is checked
  // against what is left before it is used. A malformed entry ends the loop, and the names read
  // before it are kept.
  std::vector<std::string> out;
  if (len < 2) return out;
  size_t total = (size_t{p[0]} << 8) | p[1];
  if (total > len - 2) return out;
  p += 2;
  while (total > 0) {
    size_t n;
    if (sni) {
      // A server_name entry has a three-byte header: the type and a two-byte length. Names of
      // other types are stepped over.
      if (total < 3) break;
      const uint8_t type = p[0];
      n = (size_t{p[1]} << 8) | p[2];
      p += 3;
      total -= 3;
      if (n > total) break;
      if (type == TLSEXT_NAMETYPE_host_name) out.emplace_back(reinterpret_cast<const char*>(p), n);
    } else {
      n = p[0];
      p += 1;
      total -= 1;
      if (n > total) break;
      out.emplace_back(reinterpret_cast<const char*>(p), n);
    }
    p += n;
    total -= n;
  }
  return out;
}

}  // namespace

// Everything in here is used under ssl_mu_ once the Conn exists. The callbacks leave peer_certs
// and hello here for the handshake loop to pick up.
struct Conn::SSLHandles {
  SSL* ssl = nullptr;
  BIO* rbio = nullptr;  // ciphertext from the peer, owned by ssl
  BIO* wbio = nullptr;  // ciphertext for the peer, owned by ssl
  std::vector<Certificate> peer_certs;
  ClientHelloInfo hello;
  std::optional<std::string> alpn_override;  // wire form, from the hello's answer
  // Frees both BIOs too once SSL_set_bio has handed them over, and does nothing for a null ssl, as
  // on an early return from MakeConn.
  ~SSLHandles() { SSL_free(ssl); }
};

Conn::Conn(std::shared_ptr<netio::Conn> raw, Config config, std::unique_ptr<SSLHandles> ssl, std::string alpn_wire)
    : raw_(std::move(raw)), config_(std::move(config)), alpn_wire_(std::move(alpn_wire)), ssl_(std::move(ssl)) {
  SSL_set_app_data(ssl_->ssl, this);
}

// Defined here because destroying ssl_ needs the complete SSLHandles type.
Conn::~Conn() = default;

// Sets up the context and the SSL object without any I/O; the handshake starts with the first
// Handshake, Read or Write. The callbacks need the Conn as app data, so nothing may drive the SSL
// before the Conn is constructed at the end.
Result<std::shared_ptr<Conn>> MakeConn(std::shared_ptr<netio::Conn> raw, const Config& config, bool client) {
  // The SSL takes its own reference on the context, so this one can be dropped on return.
  std::unique_ptr<SSL_CTX, void (*)(SSL_CTX*)> ctx(SSL_CTX_new(client ? TLS_client_method() : TLS_server_method()),
                                                   SSL_CTX_free);
  if (!ctx) return TakeOpenSSLError("tls: ", "cannot create context");
  if (SSL_CTX_set_min_proto_version(ctx.get(), config.min_version) != 1) {
    return TakeOpenSSLError("tls: ", "unsupported minimum version");
  }
  auto h = std::make_unique<Conn::SSLHandles>();
  HV_ASSIGN_OR_RETURN(std::string alpn, ALPNWire(config.next_protos));
  if (client) {
    // VerifyServer accepts any name when it is given an empty one, so a client that verifies must
    // name its server.
    if (config.server_name.empty() && !config.insecure_skip_verify) {
      return Error::New("tls: either ServerName or InsecureSkipVerify must be specified in the tls.Config");
    }
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
    // Takes the place of OpenSSL's own chain verification. The decision comes from VerifyPresented
    // by way of VerifyCallback.
    SSL_CTX_set_cert_verify_callback(
        ctx.get(),
        [](X509_STORE_CTX* sc, void*) {
          auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(sc, SSL_get_ex_data_X509_STORE_CTX_idx()));
          return FromSSL(ssl)->VerifyCallback(sc);
        },
        nullptr);
    // SSL_CTX_set_alpn_protos returns 0 on success, unlike the calls around it.
    if (!alpn.empty() &&
        SSL_CTX_set_alpn_protos(ctx.get(), reinterpret_cast<const uint8_t*>(alpn.data()), alpn.size()) != 0) {
      return TakeOpenSSLError("tls: ", "cannot set ALPN protocols");
    }
  } else {
    if (!config.certificate && !config.client_hello) return Error::New("tls: no certificates configured");
    if (config.certificate) {
      const std::vector<Certificate>& chain = config.certificate->chain();
      if (SSL_CTX_use_certificate(ctx.get(), chain.front().get()) != 1 ||
          SSL_CTX_use_PrivateKey(ctx.get(), config.certificate->key()) != 1) {
        return TakeOpenSSLError("tls: ", "cannot use certificate");
      }
      // Starts at 1 because the leaf is already set. The add1 form takes its own reference, so the
      // KeyPair keeps its certificates.
      for (size_t i = 1; i < chain.size(); ++i) SSL_CTX_add1_chain_cert(ctx.get(), chain[i].get());
    }
    if (config.client_hello) {
      SSL_CTX_set_client_hello_cb(
          ctx.get(), [](SSL* ssl, int* al, void*) { return FromSSL(ssl)->ClientHelloCallback(al); }, nullptr);
    }
    // Clients keep no sessions, and tickets written after the handshake
    // would wait on a peer that is itself busy writing.
    SSL_CTX_set_num_tickets(ctx.get(), 0);
    // With a hello hook the callback is needed even when no protocols are configured, since the
    // answer may bring its own list.
    if (!alpn.empty() || config.client_hello) {
      SSL_CTX_set_alpn_select_cb(
          ctx.get(),
          [](SSL* ssl, const uint8_t** out, uint8_t* outlen, const uint8_t* in, unsigned inlen, void*) {
            const std::string& ours = FromSSL(ssl)->ALPNChoices();
            // NOACK carries on without ALPN, whereas a list that shares nothing with the client's
            // offer ends the handshake below.
            if (ours.empty()) return SSL_TLSEXT_ERR_NOACK;
            uint8_t* chosen = nullptr;
            // Our list comes first, so our order decides: with ours {h2, http/1.1} and an offer of
            // {http/1.1, h2}, the choice is h2.
            if (SSL_select_next_proto(&chosen, outlen, reinterpret_cast<const uint8_t*>(ours.data()), ours.size(),
                                      in, inlen) != OPENSSL_NPN_NEGOTIATED) {
              return SSL_TLSEXT_ERR_ALERT_FATAL;
            }
            *out = chosen;
            return SSL_TLSEXT_ERR_OK;
          },
          nullptr);
    }
  }
  if (config.key_log_writer) {
    SSL_CTX_set_keylog_callback(ctx.get(), [](const SSL* ssl, const char* line) { FromSSL(ssl)->LogKey(line); });
  }
  h->ssl = SSL_new(ctx.get());
  h->rbio = BIO_new(BIO_s_mem());
  h->wbio = BIO_new(BIO_s_mem());
  if (h->ssl == nullptr || h->rbio == nullptr || h->wbio == nullptr) {
    // The SSL does not own the BIOs yet, so they are freed by hand; BIO_free accepts null. The SSL
    // goes with h.
    BIO_free(h->rbio);
    BIO_free(h->wbio);
    return TakeOpenSSLError("tls: ", "out of memory");
  }
  // An empty buffer means "wait for more", not end of stream.
  BIO_set_mem_eof_return(h->rbio, -1);
  BIO_set_mem_eof_return(h->wbio, -1);
  SSL_set_bio(h->ssl, h->rbio, h->wbio);
  if (client) {
    SSL_set_connect_state(h->ssl);
    if (!config.server_name.empty() && !netip::ParseAddr(config.server_name).ok()) {
      SSL_set_tlsext_host_name(h->ssl, config.server_name.c_str());
    }
  } else {
    SSL_set_accept_state(h->ssl);
  }
  return std::shared_ptr<Conn>(new Conn(std::move(raw), config, std::move(h), std::move(alpn)));
}

Result<std::shared_ptr<Conn>> Client(std::shared_ptr<netio::Conn> raw, const Config& config) {
  return MakeConn(std::move(raw), config, true);
}

Result<std::shared_ptr<Conn>> Server(std::shared_ptr<netio::Conn> raw, const Config& config) {
  return MakeConn(std::move(raw), config, false);
}

// Called twice per handshake. The first call saves the peer's certificates and pauses; the second
// finds verdict_ set and turns it into accept or reject.
int Conn::VerifyCallback(X509_STORE_CTX* sc) {
  ssl_mu_.AssertHeld();  // inside a handshake step
  if (verdict_) {
    if (!*verdict_) return 1;
    // OpenSSL only learns that the application refused; SSLErrorLocked gives the caller the error
    // held in verdict_.
    X509_STORE_CTX_set_error(sc, X509_V_ERR_APPLICATION_VERIFICATION);
    return 0;
  }
  X509* leaf = X509_STORE_CTX_get0_cert(sc);
  std::vector<Certificate> presented{Certificate::Ref(leaf)};
  STACK_OF(X509)* sent = X509_STORE_CTX_get0_untrusted(sc);
  for (int i = 0; i < sk_X509_num(sent); ++i) {
    X509* x = sk_X509_value(sent, i);
    if (i == 0 && X509_cmp(x, leaf) == 0) continue;  // the leaf heads the list as sent
    presented.push_back(Certificate::Ref(x));
  }
  ssl_->peer_certs = std::move(presented);
  // The hooks run outside the lock: the handshake pauses for them and this
  // callback gives their verdict when it resumes.
  SSL_set_retry_verify(ssl_->ssl);
  // The 1 is not an acceptance: the retry mark just set makes SSL_do_handshake stop with
  // WANT_RETRY_VERIFY.
  return 1;
}

const std::string& Conn::ALPNChoices() const {
  ssl_mu_.AssertHeld();
  // A set override wins even when it is empty, which turns ALPN off for this connection.
  return ssl_->alpn_override ? *ssl_->alpn_override : alpn_wire_;
}

// Also runs twice: the first pass records the hello and asks for a retry, the second applies
// hello_answer_. That answer must be stored before the handshake is stepped again, or the callback
// would only ask for another retry.
int Conn::ClientHelloCallback(int* alert) {
  ssl_mu_.AssertHeld();  // inside a handshake step
  SSL* ssl = ssl_->ssl;
  if (!hello_answer_) {
    ClientHelloInfo info;
    const uint8_t* p = nullptr;
    size_t len = 0;
    if (SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_server_name, &p, &len) == 1) {
      auto names = HelloNames(p, len, /*sni=*/true);
      if (!names.empty()) info.server_name = std::move(names.front());
    }
    if (SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_application_layer_protocol_negotiation, &p, &len) == 1) {
      info.supported_protos = HelloNames(p, len, /*sni=*/false);
    }
    ssl_->hello = std::move(info);
    // The callback runs outside the lock; the handshake resumes with its answer.
    return SSL_CLIENT_HELLO_RETRY;
  }
  if (!hello_answer_->ok()) {
    *alert = SSL_AD_HANDSHAKE_FAILURE;
    return SSL_CLIENT_HELLO_ERROR;
  }
  // Refers into hello_answer_, so it must not be used after one of the assignments below replaces
  // that value.
  const HelloAnswer& a = **hello_answer_;
  if (a.certificate) {
    const std::vector<Certificate>& chain = a.certificate->chain();
    if (chain.empty() || SSL_use_certificate(ssl, chain.front().get()) != 1 ||
        SSL_use_PrivateKey(ssl, a.certificate->key()) != 1) {
      *alert = SSL_AD_INTERNAL_ERROR;
      return SSL_CLIENT_HELLO_ERROR;
    }
    // The SSL starts with the context's certificates, so without this the configured intermediates
    // could be sent behind the new leaf.
    SSL_clear_chain_certs(ssl);
    for (size_t i = 1; i < chain.size(); ++i) SSL_add1_chain_cert(ssl, chain[i].get());
  } else if (!config_.certificate) {
    // Stored as the answer so that SSLErrorLocked reports this text and not OpenSSL's generic
    // callback failure.
    hello_answer_ = Error::New("tls: no certificates configured");
    *alert = SSL_AD_INTERNAL_ERROR;
    return SSL_CLIENT_HELLO_ERROR;
  }
  if (a.next_protos) {
    auto wire = ALPNWire(*a.next_protos);
    if (!wire.ok()) {
      hello_answer_ = wire.error();
      *alert = SSL_AD_INTERNAL_ERROR;
      return SSL_CLIENT_HELLO_ERROR;
    }
    ssl_->alpn_override = std::move(*wire);
  }
  return SSL_CLIENT_HELLO_SUCCESS;
}

// Runs without ssl_mu_ on a copied state, so hooks may block. The first error wins and later steps
// are skipped. front() is valid because VerifyCallback puts the leaf in the list before it pauses.
Error Conn::VerifyPresented(const ConnectionState& cs) const {
  const std::vector<Certificate>& presented = cs.peer_certificates;
  if (!config_.insecure_skip_verify) {
    const CertPool& roots = config_.root_cas ? *config_.root_cas : *CertPool::System();
    HV_RETURN_IF_ERROR(
        VerifyServer(presented.front(), std::span(presented).subspan(1), roots, config_.server_name, Time::Now()));
  }
  if (config_.verify_peer_certificate) HV_RETURN_IF_ERROR(config_.verify_peer_certificate(presented));
  if (config_.verify_connection) HV_RETURN_IF_ERROR(config_.verify_connection(cs));
  return Error();
}

// Call it under ssl_mu_ right after the failed SSL call, with the error queue cleared before that
// call, because SSL_get_error looks at the queue as well. A pause returns nil and sets want. The
// peer's close_notify returns EOF and is not remembered. Anything else is stored in fatal_err_ and
// returned again by later calls.
Error Conn::SSLErrorLocked(int ret, Want* want) {
  *want = Want::kNothing;
  if (fatal_err_) return fatal_err_;
  switch (SSL_get_error(ssl_->ssl, ret)) {
    case SSL_ERROR_WANT_READ:
      *want = Want::kRead;
      return Error();
    case SSL_ERROR_WANT_RETRY_VERIFY:
      *want = Want::kVerify;
      return Error();
    case SSL_ERROR_WANT_CLIENT_HELLO_CB:
      *want = Want::kHello;
      return Error();
    case SSL_ERROR_ZERO_RETURN:
      return netio::ErrEOF();
    default:
      break;
  }
  // A hook's own error goes first, since OpenSSL's queue would only say that a callback failed.
  if (hello_answer_ && !hello_answer_->ok()) {
    fatal_err_ = hello_answer_->error();
  } else if (verdict_ && *verdict_) {
    fatal_err_ = *verdict_;
  } else {
    fatal_err_ = TakeOpenSSLError("tls: ", "internal error");
  }
  ERR_clear_error();
  return fatal_err_;
}

Error Conn::Handshake(const Context& ctx) {
  if (handshake_done_.load()) return Error();
  MutexLock l(handshake_mu_);
  // Another task may have finished the handshake while this one waited for the mutex.
  if (handshake_done_.load()) return Error();
  // A failed handshake is not retried; later callers get the same error.
  if (handshake_err_) return handshake_err_;
  // Closing the raw connection is what wakes a handshake blocked in I/O when ctx ends. The lambda
  // holds its own reference to raw, so it does not depend on this Conn.
  const auto stop = AfterFunc(ctx, [raw = raw_] { raw->Close(); });
  Error err = HandshakeLocked();
  // Applies even if the handshake had just succeeded, because its connection is closed by then.
  if (!stop() && ctx.Err()) err = ctx.Err();  // the underlying Conn was closed for it
  if (err) {
    handshake_err_ = err;
  } else {
    handshake_done_.store(true);
  }
  return err;
}

// Each pass steps OpenSSL once, sends what it produced, then supplies what it paused for: more
// ciphertext, a hello answer or a verdict. Called with handshake_mu_ held.
Error Conn::HandshakeLocked() {
  for (;;) {
    int ret;
    Want want = Want::kNothing;
    Error err;
    ConnectionState cs;
    ClientHelloInfo hello;
    {
      MutexLock s(ssl_mu_);
      ERR_clear_error();
      ret = SSL_do_handshake(ssl_->ssl);
      if (ret != 1) err = SSLErrorLocked(ret, &want);
      // Copied while the lock is held so that the hooks can work on it after release.
      if (want == Want::kVerify) cs = StateLocked(/*complete=*/false);
      if (want == Want::kHello) hello = ssl_->hello;
    }
    // Also carries the alert of a failed handshake to the peer.
    const Error flush_err = Flush();
    // The last flight may still be in wbio when OpenSSL reports success, so a failed flush fails
    // the handshake.
    if (ret == 1) return flush_err;
    // The cause of the failure takes precedence over trouble in sending the alert.
    if (want == Want::kNothing) return err;
    HV_RETURN_IF_ERROR(flush_err);
    if (want == Want::kHello) {
      Result<HelloAnswer> answer = config_.client_hello(hello);
      MutexLock s(ssl_mu_);
      hello_answer_ = std::move(answer);
      continue;
    }
    if (want == Want::kVerify) {
      Error verdict = VerifyPresented(cs);
      MutexLock s(ssl_mu_);
      verdict_ = std::move(verdict);
      continue;
    }
    MutexLock in(in_mu_);
    HV_RETURN_IF_ERROR(FillLocked());
  }
}

Error Conn::Flush() {
  MutexLock o(out_mu_);
  return FlushLocked();
}

// Needs out_mu_. It stays held from taking the bytes out of wbio until they are written, so two
// flushes cannot swap records. ssl_mu_ covers only the copy, which lets a reader go on during a
// slow write.
Error Conn::FlushLocked() {
  if (write_err_) return write_err_;
  std::vector<uint8_t> out;
  {
    MutexLock s(ssl_mu_);
    const size_t n = BIO_ctrl_pending(ssl_->wbio);
    if (n == 0) return Error();
    out.resize(n);
    BIO_read(ssl_->wbio, out.data(), static_cast<int>(n));
  }
  auto wrote = raw_->Write(std::span<const uint8_t>(out));
  // A record cut short leaves the stream unusable for writing.
  if (!wrote.ok()) write_err_ = wrote.error();
  return wrote.error();
}

// Needs in_mu_, which guards in_buf_ and keeps ciphertext in arrival order. ssl_mu_ is taken only
// after the blocking read returns.
Error Conn::FillLocked() {
  in_buf_.resize(kReadChunk);
  auto n = raw_->Read(std::span(in_buf_));
  MutexLock s(ssl_mu_);
  if (!n.ok()) {
    // Bytes still waiting in rbio are part of a record that can no longer be completed, so this
    // end of stream is a truncation.
    if (Is(n.error(), netio::ErrEOF()) && BIO_ctrl_pending(ssl_->rbio) > 0) return netio::ErrUnexpectedEOF();
    return n.error();
  }
  BIO_write(ssl_->rbio, in_buf_.data(), static_cast<int>(*n));
  return Error();
}

Result<size_t> Conn::Read(std::span<uint8_t> buf) {
  if (closed_.load()) return netio::ErrClosed();
  if (buf.empty()) return size_t{0};
  HV_RETURN_IF_ERROR(Handshake());
  MutexLock in(in_mu_);
  for (;;) {
    int ret;
    Want want = Want::kNothing;
    bool has_output;
    Error err;
    {
      MutexLock s(ssl_mu_);
      ERR_clear_error();
      const size_t pending = BIO_ctrl_pending(ssl_->wbio);
      // SSL_read takes an int, so larger buffers are clamped and the caller gets a short read.
      ret = SSL_read(ssl_->ssl, buf.data(), static_cast<int>(std::min<size_t>(buf.size(), INT32_MAX)));
      if (ret <= 0) err = SSLErrorLocked(ret, &want);
      // Only what this read produced: records of a Write in progress are
      // that Write's to send, and waiting for it here could wait on a peer
      // that is itself waiting for us to read.
      has_output = BIO_ctrl_pending(ssl_->wbio) > pending;
    }
    // Reading can call for an answer (a key update, say).
    if (has_output) {
      const Error flush_err = Flush();
      // Plaintext already decrypted is still delivered. The failure stays in write_err_ and meets
      // the next Write.
      if (flush_err && ret <= 0) return flush_err;
    }
    if (ret > 0) return static_cast<size_t>(ret);
    if (want != Want::kRead) return err ? err : Error::New("tls: unexpected state while reading");
    HV_RETURN_IF_ERROR(FillLocked());
  }
}

Result<size_t> Conn::Write(std::span<const uint8_t> buf) {
  if (closed_.load()) return netio::ErrClosed();
  HV_RETURN_IF_ERROR(Handshake());
  // Held for the whole call, so concurrent Writes do not mix their data.
  MutexLock o(out_mu_);
  if (write_err_) return write_err_;  // before the records it would encrypt in vain
  size_t done = 0;
  while (done < buf.size()) {
    // 150 KiB goes out as chunks of 64, 64 and 22 KiB, each flushed before the next is encrypted,
    // which bounds what piles up in wbio.
    const size_t chunk = std::min(buf.size() - done, kWriteChunk);
    {
      MutexLock s(ssl_mu_);
      if (write_closed_) return ErrShutdown();
      // Checked on every pass because a concurrent Read can set it between chunks.
      if (fatal_err_) return fatal_err_;
      ERR_clear_error();
      const int ret = SSL_write(ssl_->ssl, buf.data() + done, static_cast<int>(chunk));
      if (ret <= 0) {
        Want want;
        Error err = SSLErrorLocked(ret, &want);
        return err ? err : Error::New("tls: unexpected state while writing");
      }
    }
    // A failure here returns the error alone; the count of chunks already sent is not reported.
    HV_RETURN_IF_ERROR(FlushLocked());
    done += chunk;
  }
  return done;
}

// Ends only the sending direction: reading stays possible, while later Writes and a second
// CloseWrite get ErrShutdown.
Error Conn::CloseWrite() {
  if (!handshake_done_.load()) return Error::New("tls: CloseWrite called before handshake complete");
  MutexLock o(out_mu_);
  {
    MutexLock s(ssl_mu_);
    if (write_closed_) return ErrShutdown();
    write_closed_ = true;
    ERR_clear_error();
    // Only puts close_notify into wbio, and FlushLocked sends it. The result is ignored because
    // the peer's own close_notify is not awaited.
    SSL_shutdown(ssl_->ssl);
    ERR_clear_error();
  }
  return FlushLocked();
}

Error Conn::Close() {
  // The exchange lets one caller through; the others get ErrClosed.
  if (closed_.exchange(true)) return netio::ErrClosed();
  // A Write in progress means the caller wants it broken, not waited for.
  if (handshake_done_.load() && out_mu_.try_lock()) {
    bool notify = false;
    {
      MutexLock s(ssl_mu_);
      // No second close_notify follows a CloseWrite, and none is attempted after a fatal error.
      if (!write_closed_ && !fatal_err_) {
        write_closed_ = true;
        ERR_clear_error();
        SSL_shutdown(ssl_->ssl);
        ERR_clear_error();
        notify = true;
      }
    }
    if (notify) {
      // Set before the flush so that a peer that has stopped reading delays Close by about five
      // seconds at most.
      raw_->SetWriteDeadline(Time::Now().Add(kCloseNotifyTimeout));
      FlushLocked();  // best effort: the peer may be gone
    }
    out_mu_.unlock();
  }
  return raw_->Close();
}

ConnectionState Conn::State() const {
  const bool complete = handshake_done_.load();
  MutexLock s(ssl_mu_);
  return StateLocked(complete);
}

// Needs ssl_mu_. complete is passed in because the verification hooks get this state before the
// handshake has ended.
ConnectionState Conn::StateLocked(bool complete) const {
  ConnectionState cs;
  cs.handshake_complete = complete;
  cs.server_name = config_.server_name;
  // The configured name wins; the SNI fills in only when none is configured, as on a server
  // without a server_name.
  if (const char* sni = SSL_get_servername(ssl_->ssl, TLSEXT_NAMETYPE_host_name); sni && cs.server_name.empty()) {
    cs.server_name = sni;
  }
  cs.version = static_cast<uint16_t>(SSL_version(ssl_->ssl));
  const uint8_t* proto = nullptr;
  unsigned proto_len = 0;
  SSL_get0_alpn_selected(ssl_->ssl, &proto, &proto_len);
  cs.negotiated_protocol.assign(reinterpret_cast<const char*>(proto), proto_len);
  cs.peer_certificates = ssl_->peer_certs;
  return cs;
}

}  // namespace halvern::tlsconn
