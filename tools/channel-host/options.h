// channel-host's command line.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/exitcodes/exitcodes.h"
#include "tools/channel-host/outputs/live_options.h"
#include "tools/hostcore/host_arena.h"

namespace chnhost {

enum class OutputKind { Table, Csv, Jsonl, Quiet };

struct HostOptions {
  int32_t dofCount = 6;
  int32_t firstDof = 0;
  std::vector<hostcore::HostOutputValue> outputs;
  std::vector<int32_t> bufferedDofs;  // relative to each driver's first DOF
  bool bufferAll = false;
  bool timeStamping = true;
  float sampleTimeOffset = 0.0f;
  int32_t syncMode = SYNC_SEMAPHORES;
  double rateHz = 60.0;  // 0: as fast as possible
  bool freeRun = false;
  float freeRunRate = 0.0f;
  int32_t drivers = 1;
  bool sim = false;
  std::vector<std::string> simArgs;
  std::string simProgram;  // empty: tracker-sim beside channel-host
  int32_t handoverTimeoutMs = 2000;
  std::string script;      // empty: run until interrupted, then exit
  bool scriptGiven = false;  // --script or --script-file: it must hold a step
  OutputKind output = OutputKind::Table;
  bool outputChosen = false;
  std::string bufferFile;  // empty: a file in a temporary folder
  bool debugDump = false;
  int32_t arenaOffset = 64;
  double silentAfterSeconds = 1.0;
  bool makeTakeFolders = false;  // make the numbered folder of each take the script starts  // no new value for longer: the device is silent
  std::vector<std::string> names;  // of each driver's DOFs, from its first (--names)
  std::string webAddress = "127.0.0.1";  // the live view in the browser (--web)
  int32_t webPort = -1;                   // -1: none; 0: a port the system picks
  std::vector<std::string> webHosts;      // more names the live view may be asked by (--web-host)
  std::vector<OscSetup> osc;       // the live pose out over OSC (--osc), each its receiver
  std::vector<UdpSetup> udp;       // the head-tracking datagram (--udp), each its receiver
  bool recentreAtStart = false;    // the first cycle's pose is every live output's reference (--recentre)
  double poseScale = 1.0;          // the pose's positions times this (--scale)
  std::vector<std::string> driverArgv;  // program, then its arguments
  std::string profile;                  // the options' file (--profile); empty: none
  std::vector<std::string> settings;    // the profile's "OV_NAME=VALUE" for the driver
  std::string probeDevice;              // --probe DEVICE
};

// ListDevices, Probe: channel-host looks at the serial devices instead of running a driver.
enum class ParseResult { Ok, Help, Version, ListDevices, Probe, Error };

// The command line, over the options of the profile it names (--profile).
ParseResult parseOptions(const std::vector<std::string>& args, HostOptions& options, std::string* error);
const char* hostUsage();

}  // namespace chnhost
