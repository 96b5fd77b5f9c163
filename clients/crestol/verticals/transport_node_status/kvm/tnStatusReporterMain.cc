// tn-status-reporter [OVSDB-REMOTE]: answers the management plane's
// transport node status pulls from the host's OVSDB.
//
// An "ssl:" remote is used only with a private key, certificate and CA
// certificate (ORV_TN_SSL_PRIVATE_KEY, ORV_TN_SSL_CERTIFICATE,
// ORV_TN_SSL_CA_CERT), so that the database's peer is always verified.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "crestolClient.h"
#include "crestolLog.h"
#include "transportNodeStatusReporter.h"

int main(int argc, char **argv) {
  const char *remote = argc > 1 ? argv[1] : nullptr;
  if (remote != nullptr && (std::strcmp(remote, "--help") == 0 || std::strcmp(remote, "-h") == 0)) {
    std::printf(
        "usage: tn-status-reporter [OVSDB_REMOTE]\n"
        "Answers the management plane's transport node status pulls from the host's OVSDB.\n"
        "  OVSDB_REMOTE  unix:PATH, tcp:IP:PORT or ssl:IP:PORT (default: unix:$OVS_RUNDIR/db.sock,\n"
        "                OVS_RUNDIR defaulting to /var/run/openvswitch); ssl: needs\n"
        "                ORV_TN_SSL_PRIVATE_KEY, ORV_TN_SSL_CERTIFICATE and ORV_TN_SSL_CA_CERT\n");
    return 0;
  }
  if (remote != nullptr && remote[0] == '-') {
    CLOG_E(14505, "[%s] Unknown option %s\n", "main", remote);
    std::fprintf(stderr, "tn-status-reporter: unknown option %s (see --help)\n", remote);
    return 1;
  }
  if (remote != nullptr) {
    CLOG_I("[%s] Connecting to OVSDB address: %s\n", "main", remote);
    // The library would retry a remote it cannot open for ever.
    char bad[256];
    if (tn_ovsdb_verify_remote(remote, bad, sizeof bad) != 0) {
      CLOG_E(14506, "[%s] Refusing OVSDB remote %s: %s is not a unix:, tcp: or ssl: connection\n", "main", remote, bad);
      std::fprintf(stderr, "tn-status-reporter: refusing OVSDB remote %s: %s is not a unix:, tcp: or ssl: connection\n",
                   remote, bad);
      return -1;
    }
    if (std::strncmp(remote, "ssl:", 4) == 0) {
      const char *key = std::getenv("ORV_TN_SSL_PRIVATE_KEY");
      const char *cert = std::getenv("ORV_TN_SSL_CERTIFICATE");
      const char *ca = std::getenv("ORV_TN_SSL_CA_CERT");
      if (!key || !*key || !cert || !*cert || !ca || !*ca) {
        CLOG_E(14504,
               "[%s] Refusing OVSDB remote %s: ssl needs a private key, certificate and CA "
               "certificate\n",
               "main", remote);
        std::fprintf(stderr,
                     "tn-status-reporter: refusing OVSDB remote %s: ssl needs ORV_TN_SSL_PRIVATE_KEY, "
                     "ORV_TN_SSL_CERTIFICATE and ORV_TN_SSL_CA_CERT\n",
                     remote);
        return -1;
      }
      tn_ovsdb_set_ssl(key, cert, ca);
    }
  }
  auto wrapper = std::make_shared<Crestol::OvsdbWrapper>(remote);
  // The process ends after the stop: 10^5 tunnels freed row by row would
  // hold up the exit for seconds.
  wrapper->KeepReplicaAtExit();
  Crestol::spVertical vertical = std::make_shared<Crestol::TransportNodeStatusReporter>(wrapper);
  auto client = std::make_shared<Crestol::CrestolClient>(vertical);
  vertical->Register(client);
  int rc = client->Start(Crestol::CrestolStartParams());
  if (rc < 0) {
    std::fprintf(stderr, "tn-status-reporter: the client could not be set up: %d\n", rc);
  }
  client.reset();
  vertical.reset();
  wrapper.reset();
  return rc;
}
