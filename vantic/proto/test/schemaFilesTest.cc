// The shape of the twenty schema files (packages, imports, type counts,
// options, descriptor sizes), their registration, and the rules of the
// schemas that are not wire vectors.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/service.h>
#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "ccp_lcp_config.pb.h"
#include "ccp_lcp_l2.pb.h"
#include "core_types.pb.h"
#include "lcp_mock.pb.h"
#include "rpc_framing.pb.h"
#include "schemaRegistry.h"

namespace {

using google::protobuf::Closure;
using google::protobuf::Descriptor;
using google::protobuf::DescriptorPool;
using google::protobuf::EnumDescriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::FileDescriptor;
using google::protobuf::FileDescriptorProto;
using google::protobuf::Message;
using google::protobuf::MethodDescriptor;
using google::protobuf::RpcChannel;
using google::protobuf::RpcController;
using google::protobuf::Service;
namespace lcpmock = com::dravon::orv::lcpmock;

// Google Test runs SetUp of its global environments before the first test, so the lookups in the
// generated pool below find the schemas already registered.
class FileEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { Vantic::RegisterSchemaFiles(); }
};
// The initializer runs before main, hence before the tests start. Google Test takes ownership of
// the environment, so nothing here may delete it; the pointer exists just to give the call a place
// at namespace scope.
const auto *const kEnv = ::testing::AddGlobalTestEnvironment(new FileEnvironment);

// What one schema file is expected to look like. RegisteredInOrderUnderBareNames compares the
// table with kSchemaFiles index by index, so a new schema needs its row at the matching position.
struct FileShape {
  const char *name;
  const char *package;
  // Compared as a whole vector, so the order must be that of the import statements too.
  std::vector<std::string> imports;
  int messages;  // nested ones included
  int enums;     // nested ones included
  // True also stands for exactly one declared service, and false for none; the C++, Java and
  // Python options must all agree with it.
  bool genericServices;
  // Otherwise the serialized size of the FileDescriptorProto, which moves with nearly any edit to
  // the schema, such as an added field or a longer name.
  int descriptorBytes;  // 0 where no size is fixed
};

// In registration order.
const std::vector<FileShape> kFiles = {
    {"core_types.proto", "com.dravon.orv", {}, 14, 2, false, 0},
    {"config_entity_properties.proto", "com.dravon.orv.config", {"core_types.proto"}, 49, 15, false, 0},
    {"ccp_lcp_config.proto",
     "com.dravon.orv.config",
     {"core_types.proto", "config_entity_properties.proto"},
     12,
     5,
     false,
     0},
    {"ccp_lcp_l2.proto", "com.dravon.orv.l2", {"core_types.proto", "config_entity_properties.proto"}, 18, 4, false, 0},
    {"ccp_lcp_l3.proto",
     "com.dravon.orv.l3",
     {"core_types.proto", "config_entity_properties.proto", "routing_config.proto"},
     14,
     4,
     false,
     0},
    {"lcp_dp.proto",
     "com.dravon.orv.lcp",
     {"ccp_lcp_config.proto", "ccp_lcp_l2.proto", "ccp_lcp_l3.proto", "pathwisp.proto", "firewall_lcp.proto",
      "qen_lcp.proto", "edge_services_lcp.proto"},
     2,
     2,
     false,
     0},
    {"edge_services_lcp.proto",
     "com.dravon.orv.service",
     {"core_types.proto", "edge_services_config.proto"},
     5,
     0,
     false,
     0},
    {"edge_services_config.proto", "com.dravon.orv.service", {"core_types.proto"}, 17, 6, false, 0},
    {"firewall_lcp.proto", "com.dravon.orv.firewall", {"core_types.proto", "firewall_common.proto"}, 8, 1, false, 0},
    {"firewall_common.proto", "com.dravon.orv.firewall", {"core_types.proto"}, 10, 7, false, 1940},
    {"qen_lcp.proto", "com.dravon.orv.qen", {"qen_common.proto", "firewall_lcp.proto"}, 2, 0, false, 0},
    {"qen_common.proto", "com.dravon.orv.qen", {"core_types.proto"}, 4, 6, false, 0},
    {"qen_km.proto", "com.dravon.orv.qen", {"core_types.proto", "qen_common.proto"}, 3, 6, false, 2058},
    {"mp_lcp_config.proto", "com.dravon.orv.config", {"core_types.proto"}, 15, 7, false, 0},
    {"pathwisp.proto", "com.dravon.orv.pathwisp", {"core_types.proto"}, 12, 3, false, 0},
    {"pigeon.proto", "com.dravon.orv.proto.pigeon", {}, 6, 0, false, 683},
    {"zub_client_internal.proto", "Vantic", {}, 1, 0, false, 0},
    {"routing_config.proto", "com.dravon.orv.config", {"core_types.proto"}, 21, 10, false, 0},
    {"rpc_framing.proto", "com.dravon.orv", {}, 3, 3, false, 0},
    {"lcp_mock.proto", "com.dravon.orv.lcpmock", {"core_types.proto"}, 8, 0, true, 1105},
};

// Adds to the two counters without resetting them, so that one pair can gather a whole file. The
// caller starts 'enums' with the file's top-level enums, which no message holds.
void CountTypes(const Descriptor *d, int *messages, int *enums) {
  ++*messages;
  *enums += d->enum_type_count();
  // Recursion reaches types at any depth: a message holding one enum and one nested message with
  // an enum of its own adds 2 messages and 2 enums.
  for (int i = 0; i < d->nested_type_count(); ++i) CountTypes(d->nested_type(i), messages, enums);
}

// Null when the pool knows no file of that exact name. The pool owns the descriptor, so callers
// keep the plain pointer and don't free it.
const FileDescriptor *File(const std::string &name) { return DescriptorPool::generated_pool()->FindFileByName(name); }

TEST(SchemaFiles, RegisteredInOrderUnderBareNames) {
  // Fatal on a mismatch, because the loop indexes both tables with the same i and would run past
  // the end of a shorter kSchemaFiles.
  ASSERT_EQ(Vantic::kSchemaFileCount, kFiles.size());
  for (size_t i = 0; i < kFiles.size(); ++i) {
    // Both sides are C strings, so the contents have to be compared; EXPECT_EQ would compare the
    // pointers.
    EXPECT_STREQ(Vantic::kSchemaFiles[i].name, kFiles[i].name) << "position " << i + 1;
    EXPECT_NE(File(kFiles[i].name), nullptr) << kFiles[i].name;
  }
}

TEST(SchemaFiles, PackagesImportsAndTypesAsSpecified) {
  for (const FileShape &shape : kFiles) {
    SCOPED_TRACE(shape.name);
    const FileDescriptor *file = File(shape.name);
    // Leaves the test at the first missing file, since every later check dereferences the
    // descriptor.
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->package(), shape.package);
    EXPECT_EQ(file->syntax(), FileDescriptor::SYNTAX_PROTO2);
    std::vector<std::string> imports;
    // dependency() yields the imports in the order they are declared, which is the order kFiles
    // lists them in.
    for (int i = 0; i < file->dependency_count(); ++i) imports.push_back(file->dependency(i)->name());
    EXPECT_EQ(imports, shape.imports);
    int messages = 0;
    // Starts from the file-level enums; CountTypes then adds those declared inside messages.
    int enums = file->enum_type_count();
    for (int i = 0; i < file->message_type_count(); ++i) CountTypes(file->message_type(i), &messages, &enums);
    EXPECT_EQ(messages, shape.messages);
    EXPECT_EQ(enums, shape.enums);
    EXPECT_EQ(file->extension_count(), 0);
    EXPECT_EQ(file->service_count(), shape.genericServices ? 1 : 0);
    EXPECT_EQ(file->options().cc_generic_services(), shape.genericServices);
    EXPECT_EQ(file->options().java_generic_services(), shape.genericServices);
    EXPECT_EQ(file->options().py_generic_services(), shape.genericServices);
    if (shape.descriptorBytes != 0) {
      // The size is taken from a copy rebuilt from the descriptor, so it covers what CopyTo writes
      // and not the text or comments of the .proto file.
      FileDescriptorProto proto;
      file->CopyTo(&proto);
      EXPECT_EQ(proto.ByteSizeLong(), static_cast<size_t>(shape.descriptorBytes));
    }
  }
  // SPEED is also what an unset optimize_for reads as, so the value alone could not show that the
  // schema states the option. The loop above has already established that this file is found.
  EXPECT_TRUE(File("rpc_framing.proto")->options().has_optimize_for());
  EXPECT_EQ(File("rpc_framing.proto")->options().optimize_for(), google::protobuf::FileOptions::SPEED);
}

// Imports register before the files that name them, so the registration
// order above brings the files into the pool in this order.
TEST(SchemaFiles, ImportsRegisterFirst) {
  // Differs from kFiles wherever a file is listed before its imports. Visiting ccp_lcp_l3.proto,
  // fifth in kFiles, pulls routing_config.proto forward from position 18 to 5; lcp_dp.proto drops
  // from 6 to 14 because eight files it needs, directly or through other imports, come first.
  const std::vector<std::string> poolOrder = {"core_types.proto",
                                              "config_entity_properties.proto",
                                              "ccp_lcp_config.proto",
                                              "ccp_lcp_l2.proto",
                                              "routing_config.proto",
                                              "ccp_lcp_l3.proto",
                                              "pathwisp.proto",
                                              "firewall_common.proto",
                                              "firewall_lcp.proto",
                                              "qen_common.proto",
                                              "qen_lcp.proto",
                                              "edge_services_config.proto",
                                              "edge_services_lcp.proto",
                                              "lcp_dp.proto",
                                              "qen_km.proto",
                                              "mp_lcp_config.proto",
                                              "pigeon.proto",
                                              "zub_client_internal.proto",
                                              "rpc_framing.proto",
                                              "lcp_mock.proto"};
  std::vector<std::string> order;
  std::set<std::string> seen;
  // A named std::function rather than an auto lambda, because the body has to call itself. The
  // same holds for 'walk' in the next test.
  std::function<void(const FileDescriptor *)> visit = [&](const FileDescriptor *file) {
    // The name is marked before the imports are visited, so a file reached by several paths, as
    // core_types.proto is, is appended once.
    if (!seen.insert(file->name()).second) return;
    for (int i = 0; i < file->dependency_count(); ++i) visit(file->dependency(i));
    // Appended after its imports, which makes this a post-order walk: dependencies first, then the
    // file.
    order.push_back(file->name());
  };
  for (size_t i = 0; i < Vantic::kSchemaFileCount; ++i) visit(File(Vantic::kSchemaFiles[i].name));
  // The order is computed from the import lists, so adding or reordering an import in a schema can
  // change the expected list even if kSchemaFiles stays the same.
  EXPECT_EQ(order, poolOrder);
}

// Only these two files declare defaults, only rpc_framing required fields.
TEST(SchemaFiles, DefaultsAndRequiredFieldsOnlyWhereDeclared) {
  // Sets of full names, so the comparisons below don't depend on the order in which files and
  // messages are walked.
  std::set<std::string> withDefaults;
  std::set<std::string> required;
  std::function<void(const Descriptor *)> walk = [&](const Descriptor *d) {
    for (int i = 0; i < d->field_count(); ++i) {
      // True just for a default written in the schema; the implicit zero or first enum value
      // doesn't count.
      if (d->field(i)->has_default_value()) withDefaults.insert(d->field(i)->full_name());
      if (d->field(i)->is_required()) required.insert(d->field(i)->full_name());
    }
    for (int i = 0; i < d->nested_type_count(); ++i) walk(d->nested_type(i));
  };
  for (const FileShape &shape : kFiles) {
    const FileDescriptor *file = File(shape.name);
    // The walk starts from top-level messages and descends by itself, so nested messages must not
    // be passed here as well.
    for (int i = 0; i < file->message_type_count(); ++i) walk(file->message_type(i));
  }
  // The extra parentheses around the set keep the preprocessor from splitting the macro's
  // arguments at the commas inside the braces.
  EXPECT_EQ(withDefaults, (std::set<std::string>{"com.dravon.orv.config.ShaperConfigMsg.queue_depth",
                                                 "com.dravon.orv.Headers.payloadType"}));
  EXPECT_EQ(required, (std::set<std::string>{"com.dravon.orv.Headers.type", "com.dravon.orv.Headers.correlationId",
                                             "com.dravon.orv.RPCError.error_code"}));
}

// What an unset field reads: the explicit defaults and, for enums, the first
// declared value.
TEST(SchemaFiles, UnsetFieldsReadTheirDefaults) {
  // Values are compared as text: enum defaults by value name, and queue_depth as the decimal form
  // of the largest uint32, 2^32 - 1.
  const struct {
    const char *field;
    const char *value;
  } cases[] = {
      {"com.dravon.orv.config.ShaperConfigMsg.queue_depth", "4294967295"},
      {"com.dravon.orv.Headers.payloadType", "PROTOBUF"},
      {"com.dravon.orv.Headers.type", "TEST_MSG"},
      {"com.dravon.orv.config.EntityPropertyMsg.property_type", "INVALID_PROPERTY"},
      {"com.dravon.orv.config.EntityPropertyMsg.lr_type", "DISTRIBUTED_ROUTER"},
      {"com.dravon.orv.config.CcpLcpOrvConfigMsg.type", "MASTER_CONTROLLER"},
      {"com.dravon.orv.config.LogSwitchReplicationModeMsg.mode", "SOURCE_NODE"},
      {"com.dravon.orv.config.MirrorConfigMsg.direction", "EGRESS"},
      {"com.dravon.orv.config.StaticRouteNextHopMsg.route_type", "STATIC"},
      {"com.dravon.orv.l2.L2MappingUpdateMsg.type", "VM_IP"},
      {"com.dravon.orv.l3.L3EntityUpdateMsg.operation", "DELETE_OP"},
      {"com.dravon.orv.l3.LogRouterFlushMsg.type", "ARP"},
      {"com.dravon.orv.config.LogRouterBfdPeerMsg.bfdPeerType", "STATIC_HOP_BFD_PEER"},
      {"com.dravon.orv.firewall.ProtocolSpecMsg.alg", "OracleTNS"},
      {"com.dravon.orv.firewall.NATSpecMsg.option", "NAT_ROUND_ROBIN"},
      {"com.dravon.orv.qen.KeyPolicyConfigMsg.op_type", "ENCRYPTION_AND_INTEGRITY"},
      {"com.dravon.orv.pathwisp.PathwispObservationDroppedMsg.drop_reason", "UNKNOWN"},
      {"com.dravon.orv.service.EdgeServiceBindingMsg.service_type", "UNKNOWN"},
  };
  for (const auto &c : cases) {
    const FieldDescriptor *f = DescriptorPool::generated_pool()->FindFieldByName(c.field);
    ASSERT_NE(f, nullptr) << c.field;
    // Whatever is not an enum is read as uint32, and the descriptor accessor insists on the
    // matching type. A case for a string, bool or signed field needs its own branch.
    const std::string value = f->cpp_type() == FieldDescriptor::CPPTYPE_ENUM
                                  ? f->default_value_enum()->name()
                                  : std::to_string(f->default_value_uint32());
    EXPECT_EQ(value, c.value) << c.field;
  }
}

std::string Lower(std::string text) {
  // tolower is defined for EOF and values an unsigned char can hold, so a negative plain char has
  // to be converted first.
  for (char &c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// A tagged union: every value v of the selector enum (but the zero one)
// selects the field numbered v + offset, named like the value in lower case,
// and there is no other typed field.
void ExpectTaggedUnion(const Descriptor *d, const EnumDescriptor *selector, int offset) {
  // Names the message in each failure, since the same checks run for more than one union.
  SCOPED_TRACE(d->full_name());
  std::set<int> selected;
  for (int i = 0; i < selector->value_count(); ++i) {
    const int v = selector->value(i)->number();
    // Zero stands for no selection and so has no field to look up.
    if (v == 0) continue;
    // With offset 10, for example, selector value 2 must correspond to field number 12; with
    // offset 0 it is field 2.
    const FieldDescriptor *f = d->FindFieldByNumber(v + offset);
    // A fatal failure here returns from this helper alone; the calling test goes on with its next
    // statement.
    ASSERT_NE(f, nullptr) << selector->value(i)->name();
    EXPECT_EQ(f->name(), Lower(selector->value(i)->name()));
    selected.insert(f->number());
  }
  // The reverse check: the loop above finds values without a field, this one finds fields without
  // a value.
  for (int i = 0; i < d->field_count(); ++i) {
    const FieldDescriptor *f = d->field(i);
    // Skips the selector field itself. enum_type() is null for fields that are not enums, so those
    // go on to the checks.
    if (f->enum_type() == selector) continue;
    // With an offset, lower numbers are left to fields common to all items: for offset 10, fields
    // 1 to 9 are exempt, while a field 10 would be reported because value 0 selects nothing.
    if (offset != 0 && f->number() < offset) continue;
    EXPECT_EQ(selected.count(f->number()), 1u) << f->name() << " is selected by no value";
  }
}

TEST(SchemaFiles, TaggedUnionsNumberTheirFieldsByTheSelector) {
  namespace config = com::dravon::orv::config;
  namespace l2 = com::dravon::orv::l2;
  ExpectTaggedUnion(config::EntityPropertyMsg::descriptor(), config::EntityPropertyMsg_PropertyType_descriptor(), 0);
  // The two counts fit together: 35 selector values less the zero one select 34 typed fields, and
  // the selector field itself makes 35. A new property type therefore raises both numbers.
  EXPECT_EQ(config::EntityPropertyMsg::descriptor()->field_count(), 35);
  EXPECT_EQ(config::EntityPropertyMsg_PropertyType_descriptor()->value_count(), 35);
  // Deprecation doesn't remove the field: it keeps its number and still has to match its selector
  // value.
  EXPECT_TRUE(config::EntityPropertyMsg::descriptor()->FindFieldByName("lsp_ipfix")->options().deprecated());
  // Receivers of L2 updates find the typed field of an item by these names.
  ExpectTaggedUnion(l2::L2UpdateMappingItemMsg::descriptor(), l2::L2MappingUpdateMsg_Type_descriptor(), 10);
}

TEST(RpcFraming, RequiredHeaderFieldsMakeAFrameIncomplete) {
  using com::dravon::orv::Frame;
  using com::dravon::orv::Headers;
  Frame frame;
  // Required fields count only inside a submessage that is present, so an empty frame is complete.
  EXPECT_TRUE(frame.IsInitialized());  // no headers at all
  // mutable_headers() creates the submessage, and from here on its required fields are demanded.
  frame.mutable_headers()->set_type(Headers::RPC_REQUEST);
  EXPECT_FALSE(frame.IsInitialized());
  EXPECT_EQ(frame.InitializationErrorString(), "headers.correlationId");
  // The check asks whether the field was set, not what it holds, so a negative id completes the
  // headers. Generated C++ accessors are in lower case, hence set_correlationid for correlationId.
  frame.mutable_headers()->set_correlationid(-5);
  EXPECT_TRUE(frame.IsInitialized());
  // Merely touching the status creates an empty RPCError, which makes the frame incomplete again;
  // the error string gives the dotted path to the missing field.
  frame.mutable_headers()->mutable_status();
  EXPECT_EQ(frame.InitializationErrorString(), "headers.status.error_code");

  // Parsing does not refuse it; the caller asks IsInitialized.
  Frame parsed;
  // The partial parser accepts input that lacks required fields, where ParseFromString would
  // return false.
  ASSERT_TRUE(parsed.ParsePartialFromString(std::string("\x0a\x02\x08\x01", 4)));
  EXPECT_FALSE(parsed.IsInitialized());
  // A field absent from the input reads its declared default.
  EXPECT_EQ(parsed.headers().payloadtype(), Headers::PROTOBUF);
  EXPECT_EQ(Headers().type(), Headers::TEST_MSG);
}

// An RPC controller that records the failure it is given.
class RecordingController : public RpcController {
 public:
  void Reset() override { failed_.clear(); }
  // An empty text means no failure, so a failure recorded with an empty reason would not show.
  bool Failed() const override { return !failed_.empty(); }
  std::string ErrorText() const override { return failed_; }
  void StartCancel() override {}
  void SetFailed(const std::string &reason) override { failed_ = reason; }
  bool IsCanceled() const override { return false; }
  // Calls are not cancelled in these tests, so the callback is neither kept nor run.
  void NotifyOnCancel(Closure *) override {}

 private:
  std::string failed_;
};

// Unlike the one-shot closures made by NewCallback, it doesn't delete itself in Run, so it can
// live on the stack and be read after the call.
class CountingClosure : public Closure {
 public:
  void Run() override { ++runs; }
  int runs = 0;
};

// A channel that records the call it is handed; counts its own deletion.
class RecordingChannel : public RpcChannel {
 public:
  // The counter belongs to the caller and must outlive the channel, whose destructor writes to it.
  explicit RecordingChannel(int *deleted) : deleted_(deleted) {}
  ~RecordingChannel() override { ++*deleted_; }
  // Stores the pointers without taking ownership and doesn't run 'done', so the call stays pending
  // and a test can see exactly what the stub passed on.
  void CallMethod(const MethodDescriptor *method, RpcController *controller, const Message *request, Message *response,
                  Closure *done) override {
    // The parameters hide the members of the same names, hence this-> on each assignment.
    this->method = method;
    this->controller = controller;
    this->request = request;
    this->response = response;
    this->done = done;
  }
  const MethodDescriptor *method = nullptr;
  RpcController *controller = nullptr;
  const Message *request = nullptr;
  Message *response = nullptr;
  Closure *done = nullptr;

 private:
  int *deleted_;
};

// The order matters beyond this test: the ones below pick methods by index, 0 for CreateLcpMocks,
// 2 for ReportFibs and 3 for JoinVnis.
TEST(LcpMockService, HasItsFiveMethodsInOrder) {
  const auto *service = lcpmock::LcpMockService::descriptor();
  EXPECT_EQ(service->full_name(), "com.dravon.orv.lcpmock.LcpMockService");
  const struct {
    const char *name, *input, *output;
  } methods[] = {
      {"CreateLcpMocks", "com.dravon.orv.lcpmock.CreateLcpMocksRequestMsg",
       "com.dravon.orv.lcpmock.CreateLcpMocksResponseMsg"},
      {"GetDfwStats", "com.dravon.orv.VoidMsg", "com.dravon.orv.lcpmock.DfwStatsMsg"},
      {"ReportFibs", "com.dravon.orv.lcpmock.TestParamMsg", "com.dravon.orv.VoidMsg"},
      {"JoinVnis", "com.dravon.orv.lcpmock.TestParamMsg", "com.dravon.orv.VoidMsg"},
      {"GetL2Stats", "com.dravon.orv.VoidMsg", "com.dravon.orv.lcpmock.L2StatsMsg"},
  };
  // Fatal, because method(i) is not valid for an index past the last method.
  ASSERT_EQ(service->method_count(), 5);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(service->method(i)->name(), methods[i].name);
    EXPECT_EQ(service->method(i)->input_type()->full_name(), methods[i].input);
    EXPECT_EQ(service->method(i)->output_type()->full_name(), methods[i].output);
  }
}

TEST(LcpMockService, UnimplementedMethodsFailThroughTheController) {
  struct Plain : lcpmock::LcpMockService {
  } service;  // the constructor is protected
  RecordingController controller;
  CountingClosure done;
  com::dravon::orv::VoidMsg request;
  lcpmock::L2StatsMsg response;
  response.set_num_of_mac(3);
  // Calls the generated base implementation, which sets the failure on the controller and then
  // runs the closure.
  service.GetL2Stats(&controller, &request, &response, &done);
  EXPECT_EQ(controller.ErrorText(), "Method GetL2Stats() not implemented.");
  // The closure runs on failure too, so a caller waiting for completion is released and must ask
  // the controller how the call ended.
  EXPECT_EQ(done.runs, 1);
  // The 3 set beforehand survives: the failing method leaves the response alone.
  EXPECT_EQ(response.num_of_mac(), 3u);
  // Method 3 is JoinVnis, which takes a TestParamMsg and returns a VoidMsg.
  EXPECT_EQ(service.GetRequestPrototype(service.GetDescriptor()->method(3)).GetDescriptor(),
            lcpmock::TestParamMsg::descriptor());
  // Compares addresses: the prototype is the shared default instance itself, not a copy.
  EXPECT_EQ(&service.GetResponsePrototype(service.GetDescriptor()->method(3)),
            &com::dravon::orv::VoidMsg::default_instance());
}

TEST(LcpMockService, DispatchReachesTheOverride) {
  struct Fibs : lcpmock::LcpMockService {
    void ReportFibs(RpcController *, const lcpmock::TestParamMsg *request, com::dravon::orv::VoidMsg *,
                    Closure *done) override {
      lssNum = request->lss_num();
      // Completion is up to the implementation; without this call the closure count below would
      // stay 0.
      done->Run();
    }
    uint32_t lssNum = 0;
  } service;
  RecordingController controller;
  CountingClosure done;
  lcpmock::TestParamMsg request;
  request.set_lss_num(4);
  com::dravon::orv::VoidMsg response;
  // Generic dispatch goes by the method's index, here 2 for ReportFibs, and casts both messages to
  // that method's types, so the request and response passed must be of exactly those types.
  service.CallMethod(service.GetDescriptor()->method(2), &controller, &request, &response, &done);
  EXPECT_EQ(service.lssNum, 4u);
  EXPECT_FALSE(controller.Failed());
  EXPECT_EQ(done.runs, 1);
}

TEST(LcpMockService, StubForwardsToItsChannelAndOwnsItOnlyWhenTold) {
  // Declared before the channel so that it is still alive when the channel's destructor increments
  // it.
  int deleted = 0;
  RecordingChannel channel(&deleted);
  {
    // The one-argument constructor leaves ownership with the caller, as it must for a channel on
    // the stack.
    lcpmock::LcpMockService_Stub stub(&channel);
    RecordingController controller;
    CountingClosure done;
    lcpmock::CreateLcpMocksRequestMsg request;
    lcpmock::CreateLcpMocksResponseMsg response;
    stub.CreateLcpMocks(&controller, &request, &response, &done);
    EXPECT_EQ(channel.method, lcpmock::LcpMockService::descriptor()->method(0));
    EXPECT_EQ(channel.controller, &controller);
    EXPECT_EQ(channel.request, &request);
    EXPECT_EQ(channel.response, &response);
    EXPECT_EQ(channel.done, &done);
    // The stub leaves completion to the channel, and this one just records the call.
    EXPECT_EQ(done.runs, 0);
  }
  // The stub is gone at the end of the block, yet the channel has not been destroyed.
  EXPECT_EQ(deleted, 0);
  { lcpmock::LcpMockService_Stub stub(new RecordingChannel(&deleted), Service::STUB_OWNS_CHANNEL); }
  // The one deletion is that of the heap channel, destroyed with its stub; the stack channel lives
  // until the test returns.
  EXPECT_EQ(deleted, 1);
}

}  // namespace
