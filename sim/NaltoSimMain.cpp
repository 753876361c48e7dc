// nalto-sim: serves the firmware simulator as an instrument on the network
// (TCP frames) or on a serial line (the slave side of a pseudo-terminal), so
// that applications can be built and tried against an instrument without
// one. The first line printed is the address to connect to: HOST:PORT for
// tcp, the device path for serial.
#include <CLI/CLI.hpp>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <string>
#include <thread>

#include "FirmwareSim.h"
#include "SimPtyServer.h"
#include "SimTcpServer.h"

namespace {

// Set by the signal handler and polled every 100 ms by the serving loops in main, so that an
// interrupt ends in the server's Stop() and normal destruction.
std::atomic<bool> g_bQuit{false};

// Stores the flag and nothing more: stopping a server joins threads and takes locks, which a
// signal handler must not do.
extern "C" void OnSignal(int) { g_bQuit = true; }

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"nalto-sim: the instrument simulator on a network port or a serial line"};
  // Exactly one subcommand has to be given, so below, when tcp was not parsed, serial was.
  app.require_subcommand(1);
  app.fallthrough();  // the common options may follow the subcommand
  std::string sample = "none";
  std::uint32_t dropAfter = 0, silentAfter = 0, chunk = 32768, interval = 0;
  double downSeconds = 5, silentSeconds = 10;
  std::uint64_t seed = 0;
  app.add_option("--sample", sample,
                 "none, or polystyrene: a film the sample shuttle moves into the beam for sample collections")
      ->check(CLI::IsMember({"none", "polystyrene"}));
  app.add_option("--drop-after", dropAfter, "drop the link after N scans (0: never)");
  app.add_option("--down", downSeconds, "seconds the link stays away after a drop")
      ->check(CLI::Range(0.0, 3600.0));
  app.add_option("--silent-after", silentAfter, "go silent after N scans (0: never)");
  app.add_option("--silent-for", silentSeconds, "seconds of silence")->check(CLI::Range(0.0, 3600.0));
  // The lower bound of 8 bytes is one double, the widest element the simulator's products use.
  app.add_option("--chunk", chunk, "largest data object chunk in bytes")->check(CLI::Range(8u, 1u << 20));
  app.add_option("--scan-interval", interval, "least milliseconds between scans");
  app.add_option("--seed", seed, "noise seed of the instrument model (0: the recorded scans)");
  std::uint32_t shutdownAfter = 0;
  std::string shutdownReason = "button";
  app.add_option("--shutdown-after", shutdownAfter,
                 "report the instrument shutting down after N scans (0: never)");
  app.add_option("--shutdown-reason", shutdownReason,
                 "button (the user pressed it) or battery (critically low)")
      ->check(CLI::IsMember({"button", "battery"}));

  int port = 10001;
  std::string bind = "127.0.0.1";
  CLI::App* tcp = app.add_subcommand("tcp", "serve TCP frames");
  tcp->add_option("--port", port, "TCP port (0: any free port)")->check(CLI::Range(0, 65535));
  tcp->add_option("--bind", bind, "local address to listen on (0.0.0.0 or :: for every interface)");
  std::string link;
  CLI::App* serial = app.add_subcommand("serial", "serve a pseudo-terminal");
  serial->add_option("--link", link,
                     "keep a symbolic link to the serial device here (it survives link drops)");
  CLI11_PARSE(app, argc, argv);

  nalto::FirmwareSimConfig config;
  // Both links carry finished objects, so the profile is fixed here and the struct's Usb default
  // does not apply.
  config.profile = nalto::FirmwareSimConfig::Profile::Network;
  config.sample = sample == "polystyrene" ? nalto::SimSample::Polystyrene : nalto::SimSample::None;
  config.chunkSize = chunk;
  config.scanIntervalMs = interval;
  config.seed = seed;
  nalto::FirmwareSim sim(config);
  nalto::SimWireOptions options;
  options.dropAfterScans = dropAfter;
  // Fractions of a second survive down to the millisecond: 0.25 becomes 250. The option's limit of
  // 3600 gives 3,600,000, which fits even a 32-bit long.
  options.dropDownTime = std::chrono::milliseconds(static_cast<long>(downSeconds * 1000));
  options.silentAfterScans = silentAfter;
  options.silentTime = std::chrono::milliseconds(static_cast<long>(silentSeconds * 1000));
  options.shutdownAfterScans = shutdownAfter;
  // The same bits as FirmwareSim::SetSystemStatus takes: 0x10 critical battery, 0x01 button.
  options.shutdownBits = shutdownReason == "battery" ? 0x10u : 0x01u;

  // Installed before a server starts, so a signal that arrives during Start is remembered and the
  // loop below ends at its first test.
  std::signal(SIGINT, OnSignal);
  std::signal(SIGTERM, OnSignal);
  if (tcp->parsed()) {
    nalto::SimTcpServer server(sim, options);
    // With --port 0 the port in use differs from the one asked for, so the address line prints
    // bound and not port.
    const int bound = server.Start(port, bind);
    if (bound < 0) {
      std::fprintf(stderr, "nalto-sim: cannot listen on %s port %d\n", bind.c_str(), port);
      return 1;
    }
    // A colon marks an IPv6 address, which needs brackets to keep it apart from the port: ::1 with
    // port 10001 prints as [::1]:10001.
    const bool v6 = bind.find(':') != std::string::npos;
    std::printf(v6 ? "[%s]:%d\n" : "%s:%d\n", bind.c_str(), bound);
    // Into a pipe stdout is block buffered, and a program waiting for the address would see
    // nothing without the flush.
    std::fflush(stdout);
    while (!g_bQuit) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    server.Stop();
  } else {
    nalto::SimPtyServer server(sim, options);
    // With --link this is the link's path, which stays usable after a drop, when the device behind
    // it changes.
    const std::string path = server.Start(link);
    if (path.empty()) {
      std::fprintf(stderr, "nalto-sim: cannot open a pseudo-terminal\n");
      return 1;
    }
    std::printf("%s\n", path.c_str());
    std::fflush(stdout);
    while (!g_bQuit) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    server.Stop();
  }
  return 0;
}
