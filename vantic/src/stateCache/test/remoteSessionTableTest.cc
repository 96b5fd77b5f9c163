// The remote-session table: rows by (type, index), observer calls with
// copies of the rows, removal told before the row goes, the listing order.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "stateCache/stateCacheRemoteSessionTable.h"
#include "stateCacheTestSupport.h"

namespace {

using sctest::LogCapture;
using testing::ElementsAre;
using Vantic::RemoteSessionEntry;
using Vantic::StateCacheRemoteSessionTable;

// Joins type, index, state and address with slashes, so a row with no address yet ends in a slash:
// type 2, index 5000, state 1 gives 2/5000/1/.
std::string Text(const RemoteSessionEntry &e) {
  return std::to_string(e.sessionType) + "/" + std::to_string(e.index) + "/" + std::to_string(e.sessionState) + "/" +
         e.controllerIP;
}

std::vector<std::string> Texts(const std::vector<RemoteSessionEntry> &entries) {
  std::vector<std::string> out;
  for (const RemoteSessionEntry &e : entries) {
    out.push_back(Text(e));
  }
  return out;
}

class RemoteSessionTableTest : public testing::Test {
 protected:
  // The recorder is registered before each test body runs, so its calls hold every change from a
  // test's first row on.
  RemoteSessionTableTest() { EXPECT_TRUE(table_->RegisterRemoteSessionObserver(&recorder_)); }
  boost::intrusive_ptr<StateCacheRemoteSessionTable> table_ = new StateCacheRemoteSessionTable;
  sctest::SessionRecorder recorder_;
};

TEST_F(RemoteSessionTableTest, ObserversGetEveryChange) {
  table_->AddRemoteSession(2, 5000, 1);
  table_->AddRemoteSession(2, 5000, 1);  // unchanged, still told
  EXPECT_TRUE(table_->UpdateRemoteSession(2, 5000, "10.1.2.3"));
  table_->AddRemoteSession(2, 5000, 2);
  // The observer of a removal still finds the row.
  bool foundInside = false;
  // Set only now, so the hook runs for the removal alone. It looks the row up from inside the
  // call: if the row were erased before observers were told, foundInside would stay false.
  recorder_.onCall = [&](const RemoteSessionEntry &) {
    RemoteSessionEntry e;
    foundInside = table_->FindRemoteSession(2, 5000, e);
  };
  EXPECT_TRUE(table_->RemoveRemoteSession(2, 5000));
  EXPECT_TRUE(foundInside);
  // One entry for each of the five changes. The fourth shows that adding an existing key replaces
  // the state, 1 to 2, but keeps the address; the fifth carries the row's last values.
  EXPECT_THAT(Texts(recorder_.calls),
              ElementsAre("2/5000/1/", "2/5000/1/", "2/5000/1/10.1.2.3", "2/5000/2/10.1.2.3", "2/5000/2/10.1.2.3"));
  RemoteSessionEntry e;
  EXPECT_FALSE(table_->FindRemoteSession(2, 5000, e));
}

TEST_F(RemoteSessionTableTest, MissingRowsChangeNothing) {
  LogCapture log;
  EXPECT_FALSE(table_->UpdateRemoteSession(1, 0, "10.0.0.1"));
  EXPECT_FALSE(table_->RemoveRemoteSession(1, 0));
  // The fixture has already registered recorder_, so a second registration is refused.
  EXPECT_FALSE(table_->RegisterRemoteSessionObserver(&recorder_));
  sctest::SessionRecorder other;
  EXPECT_FALSE(table_->UnRegisterRemoteSessionObserver(&other));
  // Messages ends the capture, so it is called once, after all four refused calls.
  EXPECT_THAT(log.Messages("verbose"),
              ElementsAre("remote session update not found!", "remote session remove not found!",
                          "remote session observer already exists!", "remote session observer not exists!"));
  EXPECT_TRUE(recorder_.calls.empty());
  std::list<RemoteSessionEntry> rows;
  EXPECT_TRUE(table_->QueryRemoteSessionTable(rows));
  EXPECT_TRUE(rows.empty());
}

// Rows go in out of order, so the expected order cannot come from insertion. Type is compared
// before index: 3/7 comes last although 7 is less than 5000.
TEST_F(RemoteSessionTableTest, ListsAndDumpsInKeyOrder) {
  table_->AddRemoteSession(3, 7, 2);
  table_->AddRemoteSession(2, 5001, 1);
  table_->AddRemoteSession(2, 5000, 2);
  table_->AddRemoteSession(1, 0, 2);
  table_->UpdateRemoteSession(2, 5000, "10.1.2.3");
  std::list<RemoteSessionEntry> rows;
  table_->QueryRemoteSessionTable(rows);
  EXPECT_THAT(Texts({rows.begin(), rows.end()}), ElementsAre("1/0/2/", "2/5000/2/10.1.2.3", "2/5001/1/", "3/7/2/"));
  // Started after the rows are added, so that only the dump's own lines are compared.
  LogCapture log;
  table_->DumpRemoteSessionTable();
  EXPECT_THAT(log.Messages("verbose"),
              ElementsAre("Dump stateCacheRemoteSessionTable!",
                          "SessionType is : 1, index is : 0, sessionState is 2, controllerIP is ",
                          "SessionType is : 2, index is : 5000, sessionState is 2, controllerIP is 10.1.2.3",
                          "SessionType is : 2, index is : 5001, sessionState is 1, controllerIP is ",
                          "SessionType is : 3, index is : 7, sessionState is 2, controllerIP is "));
}

}  // namespace
