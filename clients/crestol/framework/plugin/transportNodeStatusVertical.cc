/*
 * Answers control-connection pulls by running a command-line tool, reading its listing through a
 * pipe and reporting the controllers in one message with a rolled-up summary. QueryControllerInfo
 * fills a map by way of ParseControllerListing, and SetControlConnectionsStatus then reads that
 * map. A failure to start or read the tool is logged and leaves the map empty or partial, so the
 * pull still gets its message. The remaining pulls are only bound here and are answered by
 * subclasses, which can use the summary helpers.
 */
#include "transportNodeStatusVertical.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "crestolClient.h"

// POSIX leaves this declaration to the program; through it the child gets this process's
// environment.
extern char **environ;

namespace Crestol {

// In this code the string is only logged. What runs is the list from ControllerListingArgv, so a
// change to one must be made in the other.
const char *const TransportNodeStatusVertical::GET_CTRL_CMD =
    "/opt/dravon/orv-cli/bin/scripts/orvcli --cmd \"get controllers\"";

std::vector<std::string> TransportNodeStatusVertical::ControllerListingArgv() {
  // With no shell to split words or strip quotes, "get controllers" is passed as one argument,
  // space included.
  return {"/opt/dravon/orv-cli/bin/scripts/orvcli", "--cmd", "get controllers"};
}

// The handlers hold a plain 'this', so the vertical must outlive their use by the client. The
// calls are virtual and reach a subclass's overrides.
void TransportNodeStatusVertical::Register(spCrestolClient client) {
  client->RegisterStatusMsgHandler<tnpb::ControlConnStatusesMsg>(
      [this](const PullTargetList &t, ControlConnStatusesMsgList &out) { GetControlConnectionsStatus(t, out); });
  client->RegisterStatusMsgHandler<tnpb::PnicBondsMsg>(
      [this](const PullTargetList &t, PnicBondsMsgList &out) { GetPnicBondsStatus(t, out); });
  client->RegisterStatusMsgHandler<tnpb::TunnelsSummaryMsg>(
      [this](const PullTargetList &t, TunnelsSummaryMsgList &out) { GetTunnelsSummary(t, out); });
  client->RegisterStatusMsgHandler<tnpb::TunnelsMsg>(
      [this](const PullTargetList &t, TunnelsMsgList &out) { GetTunnelsStatus(t, out); });
}

void TransportNodeStatusVertical::GetControlConnectionsStatus(const PullTargetList &targets,
                                                              ControlConnStatusesMsgList &out) {
  (void)targets;
  // The targets do not narrow the answer: each pull runs the tool afresh and reports the
  // controllers it lists.
  ControllerStatusMap map;
  QueryControllerInfo(&map);
  auto msg = std::make_shared<tnpb::ControlConnStatusesMsg>();
  SetControlConnectionsStatus(map, msg);
  out.push_back(msg);
}

void TransportNodeStatusVertical::QueryControllerInfo(ControllerStatusMap *map) {
  const char *op = "QueryControllerInfo";
  if (!map) {
    CLOG_E(10029, "[%s] ctrl_status_map is NULL", op);
    return;
  }
  CLOG_V("[%s] Running %s", op, GET_CTRL_CMD);
  std::vector<std::string> args = ControllerListingArgv();
  std::vector<char *> argv;
  for (std::string &a : args) {
    // These pointers lead into the strings of 'args', which must stay alive and unchanged until
    // the spawn returns.
    argv.push_back(&a[0]);
  }
  argv.push_back(nullptr);

  int fds[2];
  // Close-on-exec keeps both pipe ends out of the new program; the copy that dup2 makes as its
  // standard output does not carry the flag and stays open.
  if (pipe2(fds, O_CLOEXEC) != 0) {
    CLOG_E(10002, "[%s] Pipe open failed", op);
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  pid_t pid;
  int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent must give up its write end, or read() would never report end of file after the
  // child exits.
  close(fds[1]);
  // posix_spawn returns its error instead of setting errno. There is no child to wait for here,
  // only the read end to close.
  if (rc != 0) {
    close(fds[0]);
    CLOG_E(10002, "[%s] Pipe open failed", op);
    return;
  }
  std::string output;
  char buf[4096];
  for (;;) {
    ssize_t n = read(fds[0], buf, sizeof buf);
    if (n > 0) {
      output.append(buf, static_cast<size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      // What arrived before the error is kept and still parsed below.
      CLOG_E(10032, "[%s] Pipe readerror message: %s", op, std::strerror(errno));
      break;
    }
  }
  // Closed before the wait: after a read error a child still writing then fails on the broken pipe
  // instead of blocking on a full one, which would hold up waitpid.
  close(fds[0]);
  int wstatus;
  while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
  }

  std::vector<ListingIssue> issues;
  ParseControllerListing(output, *map, issues);
  for (ListingIssue i : issues) {
    switch (i) {
      case ListingIssue::kNoWord:
        CLOG_W("[%s] Unable to extract controller IP address", op);
        break;
      case ListingIssue::kBadAddress:
        CLOG_E(10030, "[%s] Invalid IP address", op);
        break;
      case ListingIssue::kNoStatus:
        CLOG_E(10031, "[%s] Unable to extract status", op);
        break;
    }
  }
}

void TransportNodeStatusVertical::SetControlConnectionsStatus(ControllerStatusMap &map, spControlConnStatusesMsg &msg) {
  int32_t up = 0;
  int32_t down = 0;
  for (const auto &e : map) {
    // The entry is added before its status word is known, so the last branch takes it off again; a
    // controller with an unknown word is neither listed nor counted.
    tnpb::ControlConnStatusMsg *c = msg->add_controllers();
    c->mutable_controller_ip()->set_ipv4(e.first);
    tnpb::ControlConnStatusMsg_FailureStatus failure;
    // A word that names a FailureStatus value counts as down and also gives the reason. Parse
    // matches the names exactly, which is why the parser's upper-casing matters.
    if (tnpb::ControlConnStatusMsg_FailureStatus_Parse(e.second, &failure)) {
      c->set_status(tnpb::ControlConnStatusMsg::DOWN);
      c->set_failure_status(failure);
      ++down;
    } else if (e.second == "DISCONNECTED") {
      c->set_status(tnpb::ControlConnStatusMsg::DOWN);
      ++down;
    } else if (e.second == "CONNECTED") {
      c->set_status(tnpb::ControlConnStatusMsg::UP);
      ++up;
    } else {
      msg->mutable_controllers()->RemoveLast();
    }
  }
  SetStatusSummaryMsg(up, down, 0, msg->mutable_status_summary());
}

void TransportNodeStatusVertical::SetStatusSummaryMsg(int32_t up, int32_t down, int32_t degraded,
                                                      tnpb::StatusSummaryMsg *summary) {
  // With no degraded ones, 2 up and 1 down give DEGRADED, 2 and 0 give UP, 0 and 3 give DOWN. So
  // do 0 and 0, which is what an empty listing reports.
  if ((up > 0 && down > 0) || degraded > 0) {
    summary->set_rolled_up_status(tnpb::StatusSummaryMsg::DEGRADED);
  } else if (up > 0) {
    summary->set_rolled_up_status(tnpb::StatusSummaryMsg::UP);
  } else {
    summary->set_rolled_up_status(tnpb::StatusSummaryMsg::DOWN);
  }
  // The counts must not be negative: the cast would turn -1 into 4294967295.
  summary->set_num_up(static_cast<uint32_t>(up));
  summary->set_num_down(static_cast<uint32_t>(down));
  summary->set_num_degraded(static_cast<uint32_t>(degraded));
}

// The BFD counts are copied as given; the rolled-up status comes from 'up' and 'down' alone, which
// the caller must work out. No degraded count is taken, so only a mix of up and down gives
// DEGRADED.
void TransportNodeStatusVertical::SetTunnelStatusSummaryMsg(int32_t up, int32_t down, const BFDStatusCount &s,
                                                            const BFDDiagnosticCount &d,
                                                            tnpb::TunnelStatusSummaryMsg *summary) {
  auto *bs = summary->mutable_bfd_status_count();
  bs->set_num_bfd_admin_down(static_cast<uint32_t>(s.num_admin_down));
  bs->set_num_bfd_down(static_cast<uint32_t>(s.num_down));
  bs->set_num_bfd_init(static_cast<uint32_t>(s.num_init));
  bs->set_num_bfd_up(static_cast<uint32_t>(s.num_up));
  auto *bd = summary->mutable_bfd_diagnostic_count();
  bd->set_num_no_diagnostic(static_cast<uint32_t>(d.num_no_diagnostic));
  bd->set_num_control_detection_time_expired(static_cast<uint32_t>(d.num_control_detection_time_expired));
  bd->set_num_echo_function_failed(static_cast<uint32_t>(d.num_echo_function_failed));
  bd->set_num_neighbor_signaled_session_down(static_cast<uint32_t>(d.num_neighbor_signaled_session_down));
  bd->set_num_forwarding_plane_reset(static_cast<uint32_t>(d.num_forwarding_plane_reset));
  bd->set_num_path_down(static_cast<uint32_t>(d.num_path_down));
  bd->set_num_concatenated_path_down(static_cast<uint32_t>(d.num_concatenated_path_down));
  bd->set_num_administratively_down(static_cast<uint32_t>(d.num_administratively_down));
  bd->set_num_reverse_concatenated_path_down(static_cast<uint32_t>(d.num_reverse_concatenated_path_down));
  SetStatusSummaryMsg(up, down, 0, summary->mutable_status_summary());
}

}  // namespace Crestol
