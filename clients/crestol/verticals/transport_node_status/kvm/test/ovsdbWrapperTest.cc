// The wrapper's guards against use outside its initialised life.
#include <gtest/gtest.h>

#include "logCapture.h"
#include "ovsdbWrapper.h"

namespace {

using zubtest::LogCapture;

// LogCapture counts add up over the whole test, so a count of 1 further down still includes the
// refusals made here, before InitializeIdl.
TEST(OvsdbWrapper, UseOutsideItsLifeIsRefused) {
  orv::Logger::logLevel = orv::LVL_ERROR;
  LogCapture log;
  Crestol::OvsdbWrapper w("unix:/nonexistent/db.sock");
  EXPECT_EQ(nullptr, w.GetFirstPort());
  EXPECT_EQ(nullptr, w.GetFirstInterface());
  w.DestroyIdl();
  EXPECT_EQ(1, LogCapture::Count("[GetFirstPort] Attempting to get port on an uninitialized Idl"));
  EXPECT_EQ(1, LogCapture::Count("[GetFirstInterface] Attempting to get interface on an uninitialized Idl"));
  EXPECT_EQ(1, LogCapture::Count("[DestroyIdl] Attempting to destroy an uninitialized Idl"));

  w.InitializeIdl();
  w.InitializeIdl();
  // The replica is read under the wrapper's mutex, which its loop also takes, so the lock covers
  // Refresh and the read after it and is given up before DestroyIdl.
  std::unique_lock<std::mutex> lock(w.Mutex());
  EXPECT_EQ(1, LogCapture::Count("[InitializeIdl] Unable to intialize Idl because Idl is already initialized"));
  EXPECT_EQ(Crestol::ReplicaCurrency::Verdict::kUnreachable, w.Refresh());
  EXPECT_EQ(nullptr, w.GetFirstPort());  // nothing to read there
  lock.unlock();
  w.DestroyIdl();
  // Still 1, from the call before InitializeIdl: this second DestroyIdl found an initialised Idl
  // and logged no refusal.
  EXPECT_EQ(1, LogCapture::Count("[DestroyIdl] Attempting to destroy an uninitialized Idl"));
  EXPECT_EQ(0, LogCapture::Count("ZUB14602"));
}

TEST(OvsdbWrapper, DefaultRemoteFollowsTheRunDirectory) {
  unsetenv("OVS_RUNDIR");
  EXPECT_EQ("unix:/var/run/openvswitch/db.sock", Crestol::OvsdbWrapper::DefaultRemote());
  setenv("OVS_RUNDIR", "/tmp/x", 1);
  EXPECT_EQ("unix:/tmp/x/db.sock", Crestol::OvsdbWrapper::DefaultRemote());
  // The environment belongs to the whole process, so the override is removed before another test
  // can see it.
  unsetenv("OVS_RUNDIR");
}

}  // namespace
