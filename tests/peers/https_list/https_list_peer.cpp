// https_list_peer --dir D (--ca-out FILE | --cert FILE --key FILE)
//                 [--listen IPV4:PORT] [--until-signal]
//
// Makes a certificate authority and a server certificate for 127.0.0.1 and
// writes the authority's PEM to FILE, or serves the given certificate chain
// and key (PEM). Listens on a free loopback port, or on --listen, prints
// "port N" and serves HTTPS until its standard input closes, or with
// --until-signal until SIGINT or SIGTERM.
//
// GET /NAME answers the bytes of D/NAME with status 200, or the status in
// D/NAME.status when that file exists; a missing D/NAME is a 404. With
// D/NAME.hang present the request is read and never answered.
#include <arpa/inet.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>

#include "common/files.h"
#include "common/flags.h"
#include "common/text.h"

using namespace ostrel;

namespace {

// The four handles are created once by makeIdentity and nothing here frees them.
struct Identity {
  gnutls_x509_privkey_t caKey = nullptr, key = nullptr;
  gnutls_x509_crt_t ca = nullptr, crt = nullptr;
};

// Any GnuTLS failure ends the process with status 1, apart from usage errors, which return 2.
void die(const char* what, int rc) {
  std::fprintf(stderr, "https_list_peer: %s: %s\n", what, gnutls_strerror(rc));
  std::exit(1);
}

void check(int rc, const char* what) {
  if (rc < 0) die(what, rc);
}

gnutls_x509_privkey_t newKey() {
  gnutls_x509_privkey_t k;
  check(gnutls_x509_privkey_init(&k), "key init");
  check(gnutls_x509_privkey_generate(k, GNUTLS_PK_ECDSA, GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0),
        "key generate");
  return k;
}

// Valid from an hour ago to a day ahead, so a clock slightly behind still accepts it; the
// certificate is returned unsigned so the caller can add extensions before signing, which must
// come last.
gnutls_x509_crt_t newCert(const char* dn, gnutls_x509_privkey_t key, unsigned char serial) {
  gnutls_x509_crt_t c;
  check(gnutls_x509_crt_init(&c), "crt init");
  check(gnutls_x509_crt_set_version(c, 3), "version");
  unsigned char s[1] = {serial};
  check(gnutls_x509_crt_set_serial(c, s, 1), "serial");
  time_t now = time(nullptr);
  check(gnutls_x509_crt_set_activation_time(c, now - 3600), "activation");
  check(gnutls_x509_crt_set_expiration_time(c, now + 86400), "expiration");
  check(gnutls_x509_crt_set_dn(c, dn, nullptr), "dn");
  check(gnutls_x509_crt_set_key(c, key), "set key");
  return c;
}

Identity makeIdentity() {
  Identity id;
  id.caKey = newKey();
  id.ca = newCert("CN=ostrel test authority", id.caKey, 1);
  // A self-signed authority with CA set and no path length limit (-1), allowed only to sign
  // certificates and CRLs.
  check(gnutls_x509_crt_set_basic_constraints(id.ca, 1, -1), "ca constraints");
  check(gnutls_x509_crt_set_key_usage(id.ca, GNUTLS_KEY_KEY_CERT_SIGN | GNUTLS_KEY_CRL_SIGN), "ca usage");
  check(gnutls_x509_crt_sign2(id.ca, id.ca, id.caKey, GNUTLS_DIG_SHA256, 0), "ca sign");

  id.key = newKey();
  id.crt = newCert("CN=127.0.0.1", id.key, 2);
  unsigned char loopback[4] = {127, 0, 0, 1};
  check(gnutls_x509_crt_set_subject_alt_name(id.crt, GNUTLS_SAN_IPADDRESS, loopback, 4, GNUTLS_FSAN_SET), "san");
  check(gnutls_x509_crt_set_basic_constraints(id.crt, 0, -1), "constraints");
  check(gnutls_x509_crt_set_key_purpose_oid(id.crt, GNUTLS_KP_TLS_WWW_SERVER, 0), "purpose");
  check(gnutls_x509_crt_set_key_usage(id.crt, GNUTLS_KEY_DIGITAL_SIGNATURE), "usage");
  // Signed by the authority's key only after every extension is set, as the signature covers them.
  check(gnutls_x509_crt_sign2(id.crt, id.ca, id.caKey, GNUTLS_DIG_SHA256, 0), "sign");
  return id;
}

std::string pem(gnutls_x509_crt_t c) {
  gnutls_datum_t out{};
  check(gnutls_x509_crt_export2(c, GNUTLS_X509_FMT_PEM, &out), "export");
  std::string s(reinterpret_cast<char*>(out.data), out.size);
  gnutls_free(out.data);
  return s;
}

// Retries on GNUTLS_E_AGAIN and GNUTLS_E_INTERRUPTED and advances past partial writes; any other
// error returns false.
bool sendAll(gnutls_session_t s, const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = gnutls_record_send(s, data.data() + off, data.size() - off);
    if (n == GNUTLS_E_AGAIN || n == GNUTLS_E_INTERRUPTED) continue;
    if (n < 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

// The path of the request line, "" when no request head arrived.
std::string readRequestPath(gnutls_session_t s) {
  std::string head;
  char buf[4096];
  // Reads until the blank line ending the head or until at least 64 KiB arrived, in which case the
  // first line is still parsed.
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
    ssize_t n = gnutls_record_recv(s, buf, sizeof buf);
    if (n == GNUTLS_E_AGAIN || n == GNUTLS_E_INTERRUPTED) continue;
    if (n <= 0) return "";
    head.append(buf, static_cast<size_t>(n));
  }
  // The second word of the request line is the path, e.g. "GET /list.txt HTTP/1.1" gives
  // "/list.txt"; the method is not checked.
  auto words = fields(head.substr(0, head.find("\r\n")));
  return words.size() >= 2 ? words[1] : "";
}

void serve(int fd, gnutls_certificate_credentials_t cred, std::string dir) {
  gnutls_session_t s;
  gnutls_init(&s, GNUTLS_SERVER);
  gnutls_set_default_priority(s);
  gnutls_credentials_set(s, GNUTLS_CRD_CERTIFICATE, cred);
  gnutls_transport_set_int(s, fd);
  int rc;
  // Non-fatal handshake errors are retried; a fatal one leaves the path empty, so the connection
  // closes without a reply.
  do rc = gnutls_handshake(s);
  while (rc < 0 && !gnutls_error_is_fatal(rc));
  std::string path = rc < 0 ? "" : readRequestPath(s);
  std::string name = baseName(path);
  // Only the base name of the path is looked up under dir; an empty path or name gets no reply.
  if (!path.empty() && !name.empty()) {
    std::string file = joinPath(dir, name);
    if (readFile(file + ".hang")) {
      char b[256];
      // Reads and discards until the client closes or an error, so the request is never answered
      // and the thread waits that long.
      while (gnutls_record_recv(s, b, sizeof b) > 0) {
      }
    } else {
      auto body = readFile(file);
      // The status file is trimmed and parsed, with 200 when it is absent or unparsable; e.g.
      // "503\n" gives 503. A missing body is always 404, whatever its status file holds.
      int status = body ? static_cast<int>(parseInt(trim(readFile(file + ".status").valueOr("200"))).value_or(200)) : 404;
      std::string text = body ? *body : "not found\n";
      std::string head = "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: text/plain\r\nContent-Length: " +
                         std::to_string(text.size()) + "\r\nConnection: close\r\n\r\n";
      // The TLS close is sent only when head and body both went out.
      if (sendAll(s, head) && sendAll(s, text)) gnutls_bye(s, GNUTLS_SHUT_WR);
    }
  }
  gnutls_deinit(s);
  close(fd);
}

}  // namespace

// Each accepted connection is served on its own detached thread; the main thread only accepts.
int main(int argc, char** argv) {
  std::string dir, caOut, listen, certFile, keyFile;
  bool untilSignal = false;
  FlagSet flags("https_list_peer");
  flags.addString("dir", &dir, "", "the folder whose files are served");
  flags.addString("ca-out", &caOut, "", "make a CA and write its PEM here");
  flags.addString("cert", &certFile, "", "PEM certificate chain to serve instead");
  flags.addString("key", &keyFile, "", "PEM private key of the certificate");
  flags.addString("listen", &listen, "127.0.0.1:0", "IPV4:PORT to listen on");
  flags.addBool("until-signal", &untilSignal, false, "end on SIGINT or SIGTERM, not with standard input");
  auto parsed = flags.parse(std::vector<std::string>(argv + 1, argv + argc));
  // Usage is exit 2 when dir is missing or neither --ca-out nor both --cert and --key are given.
  if (parsed.outcome != FlagSet::Outcome::Parsed || dir.empty() ||
      (caOut.empty() && (certFile.empty() || keyFile.empty()))) {
    std::fprintf(stderr, "%s", flags.usage().c_str());
    return 2;
  }
  gnutls_certificate_credentials_t cred;
  gnutls_certificate_allocate_credentials(&cred);
  // When --cert is given it wins and --ca-out is ignored.
  if (certFile.empty()) {
    Identity id = makeIdentity();
    // A failed write of the authority's PEM exits with 1 before the port is opened.
    if (!writeFileAtomic(caOut, pem(id.ca), 0644)) return 1;
    check(gnutls_certificate_set_x509_key(cred, &id.crt, 1, id.key), "credentials");
  } else {
    check(gnutls_certificate_set_x509_key_file(cred, certFile.c_str(), keyFile.c_str(), GNUTLS_X509_FMT_PEM),
          "load certificate");
  }

  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  size_t colon = listen.rfind(':');
  auto port = colon == std::string::npos ? std::nullopt : parseUint(listen.substr(colon + 1));
  if (!port || *port > 65535 || inet_pton(AF_INET, listen.substr(0, colon).c_str(), &addr.sin_addr) != 1) {
    std::fprintf(stderr, "https_list_peer: bad --listen %s\n", listen.c_str());
    return 2;
  }
  addr.sin_port = htons(static_cast<uint16_t>(*port));
  int lfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  // SO_REUSEADDR lets a fixed --listen port be bound again while old connections on it linger in
  // TIME_WAIT.
  setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  socklen_t len = sizeof addr;
  // getsockname reads back the port the kernel chose, which is what gets printed.
  if (bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(lfd, 64) != 0 ||
      getsockname(lfd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    std::perror("https_list_peer: listen");
    return 1;
  }
  std::printf("port %d\n", ntohs(addr.sin_port));
  // Flushing at once matters because stdout to a pipe is fully buffered and the parent waits for
  // this line.
  std::fflush(stdout);

  // With --until-signal no handler is installed, so SIGINT or SIGTERM ends the process by its
  // default action.
  if (!untilSignal) {
    // The parent closing our standard input ends the peer.
    std::thread([] {
      char b;
      while (read(0, &b, 1) > 0) {
      }
      // _exit ends the process at once, without static destructors, while serving threads may
      // still be running.
      _exit(0);
    }).detach();
  }
  for (;;) {
    int fd = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    // A failed accept is simply retried.
    if (fd < 0) continue;
    // Each thread gets its own copy of dir and shares the one credentials handle.
    std::thread(serve, fd, cred, dir).detach();
  }
}
