// Items, their registry and text forms, update containers, publications
// and publisher sessions, and the wire bytes of the pigeon messages.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cpDomain/pigeon/pigeonUpdateContainer.h"
#include "cpDomain/pigeon/publisherSession.h"
#include "framework/logger.h"

namespace Vantic {
namespace {

// The returned handle keeps the buffer registered; a temporary one lets it go at the end of the
// full expression unless another handle or a set still holds it.
Item Intern(const std::string &bytes) { return ItemRegistry::getInstance().Intern(bytes); }

// Builds a multiset, so a repeated string counts each time: {"a", "a"} gives two entries that
// share one interned buffer.
ItemMultiset Set(const std::vector<std::string> &items) {
  ItemMultiset set;
  for (const std::string &bytes : items) {
    set.insert(Intern(bytes));
  }
  return set;
}

// A full state is written as a container with additions and no removals, the form in which
// GetTransitionTo and GetConsistentState are checked below.
PigeonUpdateContainer State(const std::vector<std::string> &items) {
  return PigeonUpdateContainer(Set(items), ItemMultiset());
}

std::string Hex(const std::string &bytes) { return StringToHex(bytes); }

TEST(PigeonWireTest, MessagesEncodeAsTheControllerExpects) {
  PigeonProto::PigeonMsg seq;
  // The tag byte is the field number shifted left by three, plus the wire type: field 5 as a
  // varint gives 0x28, and the value 1 follows.
  seq.set_sequence_num(1);
  EXPECT_EQ(Hex(seq.SerializeAsString()), "2801");

  PigeonProto::BarrierMsg barrier;
  // Calling mutable_version() is enough to mark the field present, so an empty submessage is still
  // written: tag 0a, length 00.
  barrier.mutable_version();
  EXPECT_EQ(Hex(barrier.SerializeAsString()), "0a00");

  PigeonProto::PublicationUpdateMsg update;
  // 300 needs two varint bytes: the low seven bits, 0x2c, with the continuation bit make ac, and
  // the remaining 300 >> 7 = 2 makes 02.
  update.set_pub_id(300);
  EXPECT_EQ(Hex(update.SerializeAsString()), "08ac02");

  // A field this side does not know survives a parse and a re-encoding,
  // after the known ones.
  PigeonProto::PigeonMsg withUnknown;
  // The bytes hold field 5 with value 5, then field 6 with value 7; the second is the one carried
  // through as unknown.
  ASSERT_TRUE(withUnknown.ParseFromString(std::string("\x28\x05\x30\x07", 4)));
  EXPECT_EQ(withUnknown.sequence_num(), 5u);
  EXPECT_EQ(Hex(withUnknown.SerializeAsString()), "28053007");
}

TEST(PigeonItemTest, HashIsFnv1OverTheBytes) {
  // With no bytes to mix in, the hash is the FNV offset basis itself.
  EXPECT_EQ(hash_value(Intern("")), 2166136261u);
  // FNV-1 multiplies by the prime before the xor: the basis times the prime is 0x050C5D1F modulo
  // 2^32, and xor with 0x61 gives 0x050C5D7E, which is 84696446. The value refused on the next
  // line is FNV-1a, which does the xor first.
  EXPECT_EQ(hash_value(Intern("a")), 84696446u);
  EXPECT_NE(hash_value(Intern("a")), 0xE40C292Cu);
}

TEST(PigeonItemTest, InterningSharesOneBufferWhileOutsideHandlesLive) {
  ItemRegistry &registry = ItemRegistry::getInstance();
  // The registry is one instance for the whole process, so sizes are compared with this starting
  // value and not with zero.
  size_t before = registry.Size();
  {
    Item first = Intern("payload");
    Item second = Intern("payload");
    EXPECT_EQ(&first.Buffer(), &second.Buffer());
    // Two handles give a count of 3: there is one reference beyond those held here, as the single
    // handle with count 2 further down also shows.
    EXPECT_EQ(first.Buffer().Count(), 3u);
    EXPECT_EQ(registry.Size(), before + 1);
    {
      Item copy = first;
      EXPECT_EQ(first.Buffer().Count(), 4u);
    }
    EXPECT_EQ(first.Buffer().Count(), 3u);
  }
  // The extra reference does not keep an entry alive: once the last outside handle is gone, the
  // registry forgets the bytes.
  EXPECT_FALSE(registry.Contains("payload"));
  EXPECT_EQ(registry.Size(), before);

  // Assignment moves a handle to another buffer and lets the old one go.
  Item held = Intern("old");
  // The temporary from Intern is destroyed at the end of this statement, so the count of 2 below
  // is for 'held' alone.
  held = Intern("new");
  EXPECT_FALSE(registry.Contains("old"));
  EXPECT_TRUE(registry.Contains("new"));
  EXPECT_EQ(held.Buffer().Count(), 2u);
  // Self-assignment through a reference: an operator that released the old buffer before taking
  // the new one would drop the last outside handle and lose the bytes it is about to share.
  const Item &alias = held;
  held = alias;
  EXPECT_EQ(held.GetBytes(), "new");
}

TEST(PigeonItemTest, EqualityIsByContent) {
  struct Case {
    std::string a, b;
    bool equal;
  } cases[] = {
      {"", "", true},
      {"abc", "abc", true},
      {"ab", "abc", false},
      {"abd", "abc", false},
      {std::string("\0a", 2), std::string("\0b", 2), false},
  };
  // The last case differs after a zero byte and is built with an explicit length; a comparison
  // that stopped at the zero would call the two equal.
  for (const Case &c : cases) {
    EXPECT_EQ(Intern(c.a) == Intern(c.b), c.equal) << c.a << " vs " << c.b;
  }
}

TEST(PigeonItemTest, TextForms) {
  EXPECT_EQ(ItemSetToString(ItemMultiset()), "[]");
  // One item of two bytes, not two items: the bytes of an item run together in lowercase hex, and
  // a comma separates items.
  EXPECT_EQ(ItemSetToString(Set({"\x01\xff"})), "[01ff]");

  // Fields that were never set print as null, which keeps them apart from a field set to 0.
  PigeonProto::PublicationUpdateMsg empty;
  EXPECT_EQ(PublicationUpdateToString(empty),
            "[PublicationUpdateMsg pub_id=null, receiver=null, added=[], removed=[]]");

  PigeonProto::PigeonMsg both;
  // Update and barrier are both set on one message; the text then shows the update and leaves the
  // barrier out.
  both.mutable_update()->set_pub_id(7);
  both.mutable_update()->set_receiver_module_id(1);
  both.mutable_update()->add_added_items("\x0a");
  both.mutable_update()->add_added_items("\x0b");
  both.mutable_barrier();
  EXPECT_EQ(PigeonMsgToString(both),
            "[PigeonMsg [PublicationUpdateMsg pub_id=7, receiver=1, added=[0a, 0b], removed=[]]]");
  EXPECT_EQ(PigeonMsgToString(PigeonProto::PigeonMsg()), "[PigeonMsg <no internal message is present>]");

  PigeonProto::AtomicUpdateVersionMsg version;
  // The desired-state version stays unset and prints as 0 here, not as null.
  version.set_runtime_state_version(12);
  EXPECT_EQ(AtomicUpdateToString(version), "AtomicUpdate(0, 12)");
}

// A text for one log record stays within the log budget whatever it is
// asked to show, and says how much it left out.
TEST(PigeonItemTest, TextFormsAreCutAtTheLogBudget) {
  PigeonProto::PublicationUpdateMsg update;
  update.set_pub_id(3);
  // Sixteen items of 1 MiB make the 16777216 bytes named in the cut text; the first consists of
  // zero bytes, hence the leading "0000".
  for (int i = 0; i < 16; ++i) {
    update.add_added_items(std::string(1 << 20, static_cast<char>(i)));
  }
  update.add_removed_items("\x0c");
  const std::string text = PublicationUpdateToString(update);
  // The added and removed lists may each use up one budget; the 200 leaves room for the fixed text
  // and the counts.
  EXPECT_LE(text.size(), 2 * kOutsideTextLimit + 200);
  EXPECT_EQ(text.rfind("[PublicationUpdateMsg pub_id=3, receiver=null, added=[0000", 0), 0u) << text.substr(0, 60);
  // The count and byte total cover the whole list, including the part shown, and the cut in one
  // list does not hide the removed item after it.
  EXPECT_NE(text.find("... (16 items, 16777216 bytes)], removed=[0c]]"), std::string::npos);

  // Many small items: whole ones up to the budget, then the count.
  std::vector<std::string> many;
  for (int i = 0; i < 5000; ++i) {
    many.push_back("item" + std::to_string(i));
  }
  const std::string set = ItemSetToString(Set(many));
  EXPECT_LE(set.size(), kOutsideTextLimit + 100);
  EXPECT_NE(set.find("... (5000 items, "), std::string::npos);
  // Within the budget nothing is cut.
  const std::string fits(kOutsideTextLimit / 2 - 1, '\x01');
  // Each byte takes two hex digits, so limit / 2 - 1 bytes and the two brackets come to the limit
  // for an even limit: the longest text that must stay whole.
  EXPECT_EQ(ItemSetToString(Set({fits})), "[" + Hex(fits) + "]");
}

// The lines about an update and a commit show the change and the size of
// what was committed before, not the committed items.
TEST(PublisherSessionTest, UpdateAndCommitTextsShowTheChange) {
  Publication pub(5, 1);
  PigeonProto::PublicationUpdateMsg first;
  first.set_pub_id(5);
  first.set_receiver_module_id(1);
  // The number at the end makes the items distinct; together they hold about 2 MB, far too much to
  // repeat in a log line.
  for (int i = 0; i < 2000; ++i) {
    first.add_added_items(std::string(1000, 'a') + std::to_string(i));
  }
  pub.Update(first);
  pub.Commit();
  PigeonProto::PublicationUpdateMsg next;
  next.set_pub_id(5);
  next.set_receiver_module_id(1);
  next.add_added_items("\x7f");
  pub.Update(next);
  // The commit moved the first 2000 items out of the pending part, so they appear as a count while
  // the new item is shown in full.
  EXPECT_EQ(pub.ChangesToString(),
            "Publication(id=5, receiver=1, deletionPending=0, committed=2000 items, "
            "pending=PigeonUpdateContainer(added=[7f], removed=[]))");
  pub.Commit();
  EXPECT_EQ(pub.Committed().size(), 2001u);
}

TEST(PigeonContainerTest, InsertionsCancelByOccurrence) {
  struct Op {
    bool add;
    const char *item;
  };
  struct Case {
    const char *name;
    std::vector<Op> ops;
    size_t added, removed;
  } cases[] = {
      {"add then remove", {{true, "x"}, {false, "x"}}, 0, 0},
      {"remove then add", {{false, "x"}, {true, "x"}}, 0, 0},
      {"two adds one remove", {{true, "x"}, {true, "x"}, {false, "x"}}, 1, 0},
      {"different payloads", {{true, "x"}, {false, "y"}}, 1, 1},
      {"prefix is another payload", {{true, "xy"}, {false, "x"}}, 1, 1},
  };
  for (const Case &c : cases) {
    PigeonUpdateContainer container;
    // An insertion first looks for an equal item on the opposite side and cancels one occurrence
    // of it, so x, x added and x removed leaves one addition.
    for (const Op &op : c.ops) {
      op.add ? container.InsertAdded(Intern(op.item)) : container.InsertRemoved(Intern(op.item));
    }
    EXPECT_EQ(container.Added().size(), c.added) << c.name;
    EXPECT_EQ(container.Removed().size(), c.removed) << c.name;
  }

  PigeonUpdateContainer twice;
  twice.InsertAdded(Intern("p"));
  twice.InsertAdded(Intern("p"));
  // The flag chooses between counts and contents; 70 is the hex of "p", listed twice because equal
  // items are not merged.
  EXPECT_EQ(twice.ToString(false), "PigeonUpdateContainer(num added=2, num removed=0)");
  EXPECT_EQ(twice.ToString(true), "PigeonUpdateContainer(added=[70, 70], removed=[])");

  // Merging applies the other container's removals by the same cancelling rule, so the removal of
  // "p" uses up the addition and neither side keeps it.
  PigeonUpdateContainer removal(ItemMultiset(), Set({"p"}));
  PigeonUpdateContainer adds = State({"p"});
  adds.Merge(removal);
  EXPECT_TRUE(adds.IsEmpty());
}

TEST(PigeonContainerTest, TransitionsAndInverses) {
  struct Case {
    const char *name;
    std::vector<std::string> from, to, added, removed;
  } cases[] = {
      {"equal states", {"a", "b"}, {"b", "a"}, {}, {}},   {"from empty", {}, {"a", "b"}, {"a", "b"}, {}},
      {"to empty", {"a", "b"}, {}, {}, {"a", "b"}},       {"twice to once", {"a", "a"}, {"a"}, {}, {"a"}},
      {"swap one", {"a", "b"}, {"a", "c"}, {"c"}, {"b"}},
  };
  for (const Case &c : cases) {
    // A transition is the multiset difference in both directions: from {a, a} to {a} removes one
    // "a", although the value occurs in both states.
    PigeonUpdateContainer forward = State(c.from).GetTransitionTo(State(c.to));
    EXPECT_TRUE(forward.Added() == Set(c.added)) << c.name;
    EXPECT_TRUE(forward.Removed() == Set(c.removed)) << c.name;
    PigeonUpdateContainer back = State(c.to).GetTransitionTo(State(c.from));
    // The inverse swaps the two sides, so it has to equal the transition computed from the end
    // state back to the start.
    PigeonUpdateContainer inverse = forward.GetInverse();
    EXPECT_TRUE(inverse.Added() == back.Added() && inverse.Removed() == back.Removed()) << c.name;
  }
}

// Sets the publication and receiver ids even when both lists are empty, so the message names its
// publication in every case.
PigeonProto::PublicationUpdateMsg Update(uint64_t pub, uint32_t module, const std::vector<std::string> &added,
                                         const std::vector<std::string> &removed = {}) {
  PigeonProto::PublicationUpdateMsg update;
  update.set_pub_id(pub);
  update.set_receiver_module_id(module);
  for (const std::string &item : added) {
    update.add_added_items(item);
  }
  for (const std::string &item : removed) {
    update.add_removed_items(item);
  }
  return update;
}

PigeonProto::PublicationDeletionMsg Deletion(uint64_t pub) {
  PigeonProto::PublicationDeletionMsg deletion;
  deletion.set_pub_id(pub);
  return deletion;
}

TEST(PublisherSessionTest, PendingChangesCommitAtBarriers) {
  PublisherSession session{Uuid()};
  // Left empty and reused for each barrier: these checks depend on the number of barriers, not on
  // their versions.
  PigeonProto::AtomicUpdateVersionMsg version;
  session.UpdatePublication(Update(1, 1, {"a", "b"}));
  session.Barrier(version);
  ASSERT_EQ(session.NumBarriers(), 1u);

  // Added and removed again before the barrier: nothing pending for it.
  session.UpdatePublication(Update(1, 1, {"c"}));
  session.UpdatePublication(Update(1, 1, {}, {"c"}));
  PublisherSession::ChangesMap pending = session.GetPendingState();
  // The count is checked before pending[1] is read, because operator[] would insert an empty entry
  // and hide a missing one. A publication whose changes cancel out is still listed.
  ASSERT_EQ(pending.count(1), 1u);
  EXPECT_TRUE(pending[1].IsEmpty());

  // An update then a deletion removes everything committed; the barrier
  // erases the publication.
  session.UpdatePublication(Update(1, 1, {"d"}));
  // "d" was never committed, so the deletion discards it, and the pending change is the removal of
  // the committed "a" and "b".
  session.DeletePublication(Deletion(1));
  pending = session.GetPendingState();
  EXPECT_TRUE(pending[1].Removed() == Set({"a", "b"}));
  EXPECT_TRUE(pending[1].Added().empty());
  session.Barrier(version);
  EXPECT_EQ(session.Publications().count(1), 0u);

  // A deletion then an update: the content is what the update added.
  session.UpdatePublication(Update(2, 3, {"x", "y"}));
  session.Barrier(version);
  session.DeletePublication(Deletion(2));
  // The update revives the publication but not its old content: "x" and "y" still go at the
  // barrier, and "z" is what remains.
  session.UpdatePublication(Update(2, 3, {"z"}));
  session.Barrier(version);
  EXPECT_TRUE(session.Publications().at(2).Committed() == Set({"z"}));

  // Unknown deletions are ignored; a barrier without changes still counts.
  session.DeletePublication(Deletion(99));
  session.Barrier(version);
  EXPECT_EQ(session.NumBarriers(), 5u);
}

TEST(PublisherSessionTest, ConsistentStateCountsEveryPublication) {
  PublisherSession session{Uuid()};
  PigeonProto::AtomicUpdateVersionMsg version;
  session.UpdatePublication(Update(1, 1, {"same"}));
  session.UpdatePublication(Update(2, 1, {"same"}));
  session.Barrier(version);
  // The state is keyed by receiver module, not by publication: publications 1 and 2 both feed
  // module 1, so "same" counts twice, and removing it from one leaves the other's copy.
  EXPECT_TRUE(session.GetConsistentState()[1].Added() == Set({"same", "same"}));
  session.UpdatePublication(Update(2, 1, {}, {"same"}));
  session.Barrier(version);
  EXPECT_TRUE(session.GetConsistentState()[1].Added() == Set({"same"}));

  // Close drops what came since the barrier; a publication new since then
  // stays with nothing committed.
  session.UpdatePublication(Update(1, 1, {"late"}));
  session.UpdatePublication(Update(5, 3, {"late"}));
  session.Close();
  PublisherSession::ChangesMap state = session.GetConsistentState();
  EXPECT_TRUE(state[1].Added() == Set({"same"}));
  // As above, the key is checked before operator[] could create it; module 3 must be present
  // although nothing was committed for it.
  ASSERT_EQ(state.count(3), 1u);
  EXPECT_TRUE(state[3].IsEmpty());
  EXPECT_TRUE(session.GetPendingState().empty());

  // A removal of what was never committed is reported and changes
  // nothing else.
  session.UpdatePublication(Update(1, 1, {"more"}, {"never"}));
  // The update is applied in part: "more" is committed, while the removal of "never" finds no
  // match and leaves "same" alone.
  session.Barrier(version);
  EXPECT_TRUE(session.Publications().at(1).Committed() == Set({"same", "more"}));
}

TEST(PublisherSessionTest, SessionIdsCountUpAndNameTheSession) {
  PublisherSession first{Uuid()};
  PublisherSession second{Uuid{0x0102030405060708ull, 0x090a0b0c0d0e0f10ull}};
  // The ids come from a counter shared by the sessions, so this holds because no other session is
  // created between the two.
  EXPECT_EQ(second.SessionId(), first.SessionId() + 1);
  EXPECT_EQ(second.ToString(), "[PublisherSession: publisher=01020304-0506-0708-090a-0b0c0d0e0f10, id=" +
                                   std::to_string(second.SessionId()) + "]");
  PublisherSession::ChangesMap changes;
  EXPECT_EQ(ChangesMapToString(changes), "ChangesMap()");
  changes[1] = State({"a"});
  EXPECT_EQ(ChangesMapToString(changes), "ChangesMap(1 = PigeonUpdateContainer(num added=1, num removed=0))");
}

}  // namespace
}  // namespace Vantic
