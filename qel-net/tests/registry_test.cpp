/*
 * Tests reading and writing the subnet registry, a JSON document with two maps: by_id, from an id
 * to a list of Instance records, and node_labels, from a node to its NodeLabel. read_registry
 * turns text into a SubnetRegistry, or into an error whose display() text is checked.
 * write_registry turns a registry back into two-space indented JSON with sorted keys and a fixed
 * member order. The tests fix the written form byte for byte and list inputs that make the whole
 * read fail. They also check remove_nodes, which prunes instances by exact node text.
 */
#include "qel/net/registry.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qel::registry {
namespace {

// Two 64-character node strings that differ in every character.
const std::string kNodeA(64, 'a');
const std::string kNodeB(64, 'b');

// On failure this records the error's debug text and the input, then returns an empty registry so
// the test goes on to its later checks.
SubnetRegistry read_ok(const std::string& text) {
  auto doc = read_registry(text);
  EXPECT_TRUE(doc.has_value()) << (doc ? "" : doc.error().debug()) << "\n" << text;
  return doc ? *doc : SubnetRegistry{};
}

// Same pattern for writing: an empty string on failure, with the failure already recorded.
std::string write_ok(const SubnetRegistry& doc) {
  auto text = write_registry(doc);
  EXPECT_TRUE(text.has_value());
  return text ? *text : std::string{};
}

TEST(Registry, EmptyObjectReadsAsEmptyAndWritesBothMaps) {
  const SubnetRegistry doc = read_ok("{}");
  EXPECT_TRUE(doc.by_id.empty());
  EXPECT_TRUE(doc.node_labels.empty());
  // Both maps are written even when empty, and no newline follows the closing brace.
  EXPECT_EQ(write_ok(doc), "{\n  \"by_id\": {},\n  \"node_labels\": {}\n}");
}

TEST(Registry, WrittenFormRoundTripsByteForByte) {
  const std::string text = R"({
  "by_id": {
    "id-1": [
      {
        "node": ")" + kNodeA +
                           R"(",
        "status": "Suspended",
        "epoch": 18446744073709551615,
        "resources": "cpu=4",
        "last_active_ms": 1700000000123,
        "shell_adapters": [
          "pwsh",
          "b\u00e4sh \"q\""
        ],
        "node_label": "WORKSTATION",
        "machine_id": "f00d",
        "endpoint_type": "desktop"
      },
      {
        "node": ")" + kNodeB +
                           R"(",
        "status": "Offline",
        "epoch": 0
      }
    ]
  },
  "node_labels": {
    ")" + kNodeA + R"(": {
      "label": "WORKSTATION",
      "epoch": 3
    }
  }
})";
  const SubnetRegistry doc = read_ok(text);
  ASSERT_EQ(doc.by_id.size(), 1u);
  const Instance& first = doc.by_id.at("id-1").at(0);
  EXPECT_EQ(first.status, Status::Suspended);
  EXPECT_EQ(first.epoch, 18446744073709551615ULL);
  EXPECT_EQ(first.shell_adapters, (std::vector<std::string>{"pwsh", "b\xC3\xA4sh \"q\""}));
  EXPECT_EQ(first.machine_id, "f00d");
  EXPECT_EQ(doc.node_labels.at(kNodeA), (NodeLabel{"WORKSTATION", 3}));
  // The writer leaves non-ASCII text raw; the reader took the escape.
  std::string expected = text;
  expected.replace(expected.find("b\\u00e4sh"), 9, "b\xC3\xA4sh");
  EXPECT_EQ(write_ok(doc), expected);
}

TEST(Registry, WriteBackSortsMapsAndDropsWhatTheFormCannotHold) {
  // Input with extra top-level and nested members, keys out of order, a status in object form,
  // nulls for optional members, and the id zulu given twice.
  const std::string text =
      R"({"extra": [1, {"x": null}], "node_labels": {"z": {"epoch": 1, "label": "zed"},
    "m": {"label": "em", "epoch": 2, "note": true}},
  "by_id": {
    "zulu": [{"epoch": 4, "status": {"Dormant": null}, "node": "n1", "resources": null,
              "shell_adapters": [], "last_active_ms": null, "unknown": {"deep": [1]}}],
    "alpha": [{"node": "n2", "status": "Active", "epoch": 5}],
    "zulu": [{"node": "n3", "status": "Offline", "epoch": 6, "node_label": null}]
  }})";
  // Only the last zulu list survives, and every unknown member and the null node_label are
  // dropped. Ids and node_labels keys are sorted. Members are written as node, status, epoch and
  // as label, epoch, whatever order they came in.
  EXPECT_EQ(write_ok(read_ok(text)), R"({
  "by_id": {
    "alpha": [
      {
        "node": "n2",
        "status": "Active",
        "epoch": 5
      }
    ],
    "zulu": [
      {
        "node": "n3",
        "status": "Offline",
        "epoch": 6
      }
    ]
  },
  "node_labels": {
    "m": {
      "label": "em",
      "epoch": 2
    },
    "z": {
      "label": "zed",
      "epoch": 1
    }
  }
})");
}

TEST(Registry, StatusReadsFromItsNameOrASingleNullMember) {
  struct Case {
    const char* json;
    Status status;
  };
  // Each status reads from its bare name or from an object whose one member is that name with a
  // null value.
  const Case cases[] = {
      {R"("Active")", Status::Active},           {R"("Dormant")", Status::Dormant},
      {R"("Suspended")", Status::Suspended},     {R"("Offline")", Status::Offline},
      {R"({"Dormant": null})", Status::Dormant}, {R"({"Offline":null})", Status::Offline},
  };
  for (const Case& c : cases) {
    const std::string text =
        std::string(R"({"by_id": {"i": [{"node": "n", "epoch": 1, "status": )") + c.json + "}]}}";
    const SubnetRegistry doc = read_ok(text);
    ASSERT_EQ(doc.by_id.count("i"), 1u) << c.json;
    EXPECT_EQ(doc.by_id.at("i").at(0).status, c.status) << c.json;
    // Whichever form was read, the writer emits the bare name from status_name.
    EXPECT_NE(write_ok(doc).find(std::string("\"status\": \"") +
                                 std::string(status_name(c.status)) + "\""),
              std::string::npos);
  }
}

TEST(Registry, AnyFaultFailsTheWholeDocument) {
  // The valid "ok" id ahead of the case under test shows that one bad entry fails the whole
  // document rather than being skipped.
  const std::string instance_head =
      R"({"by_id": {"ok": [{"node": "n", "status": "Active", "epoch": 1}], "i": [)";
  // Closes the instance list, the by_id object and the top-level object.
  auto with_instance = [&](const std::string& body) { return instance_head + body + "]}}"; };
  struct Case {
    std::string what;
    std::string text;
    std::string error;  // empty: any error text
  };
  // Cases with error text must match display() exactly; the rest need only fail. node, status and
  // epoch are required, and status names are case-sensitive. A repeated member fails even if it is
  // optional. epoch must be a whole, non-negative number within uint64. shell_adapters, the maps
  // and a label may not be null. A byte-order mark or text after the document also fails.
  const Case cases[] = {
      {"status missing", with_instance(R"({"node": "n", "epoch": 1})"), "missing field `status`"},
      {"node missing", with_instance(R"({"status": "Active", "epoch": 1})"),
       "missing field `node`"},
      {"epoch missing", with_instance(R"({"node": "n", "status": "Active"})"),
       "missing field `epoch`"},
      {"status in lower case", with_instance(R"({"node": "n", "status": "active", "epoch": 1})"),
       "unknown variant `active`, expected one of `Active`, `Dormant`, `Suspended`, `Offline`"},
      {"status object with unknown name",
       with_instance(R"({"node": "n", "status": {"Asleep": null}, "epoch": 1})"),
       "unknown variant `Asleep`, expected one of `Active`, `Dormant`, `Suspended`, `Offline`"},
      {"status object with a value",
       with_instance(R"({"node": "n", "status": {"Dormant": 1}, "epoch": 1})"), ""},
      {"status object with two members",
       with_instance(R"({"node": "n", "status": {"Dormant": null, "Active": null}, "epoch": 1})"),
       ""},
      {"status object empty", with_instance(R"({"node": "n", "status": {}, "epoch": 1})"), ""},
      {"status as a number", with_instance(R"({"node": "n", "status": 0, "epoch": 1})"), ""},
      {"status null", with_instance(R"({"node": "n", "status": null, "epoch": 1})"), ""},
      {"shell_adapters null",
       with_instance(R"({"node": "n", "status": "Active", "epoch": 1, "shell_adapters": null})"),
       ""},
      {"shell_adapters holding a number",
       with_instance(R"({"node": "n", "status": "Active", "epoch": 1, "shell_adapters": [1]})"),
       ""},
      {"repeated epoch",
       with_instance(R"({"node": "n", "status": "Active", "epoch": 1, "epoch": 2})"),
       "duplicate field `epoch`"},
      {"repeated optional key",
       with_instance(
           R"({"node": "n", "status": "Active", "epoch": 1, "machine_id": "a", "machine_id": "b"})"),
       "duplicate field `machine_id`"},
      {"negative epoch", with_instance(R"({"node": "n", "status": "Active", "epoch": -1})"), ""},
      {"fractional epoch", with_instance(R"({"node": "n", "status": "Active", "epoch": 1.0})"), ""},
      {"epoch as text", with_instance(R"({"node": "n", "status": "Active", "epoch": "1"})"), ""},
      {"epoch beyond u64",
       with_instance(R"({"node": "n", "status": "Active", "epoch": 18446744073709551616})"), ""},
      {"node as a number", with_instance(R"({"node": 7, "status": "Active", "epoch": 1})"), ""},
      {"resources as a number",
       with_instance(R"({"node": "n", "status": "Active", "epoch": 1, "resources": 3})"), ""},
      {"instance not an object", with_instance(R"("n")"), ""},
      {"instance list not an array", R"({"by_id": {"i": {"node": "n"}}})", ""},
      {"instance list null", R"({"by_id": {"i": null}})", ""},
      {"by_id null", R"({"by_id": null})", ""},
      {"node_labels null", R"({"node_labels": null})", ""},
      {"by_id an array", R"({"by_id": []})", ""},
      {"repeated by_id", R"({"by_id": {}, "by_id": {}})", "duplicate field `by_id`"},
      {"label without epoch", R"({"node_labels": {"k": {"label": "x"}}})", "missing field `epoch`"},
      {"repeated label", R"({"node_labels": {"k": {"label": "x", "label": "y", "epoch": 1}}})",
       "duplicate field `label`"},
      {"label null", R"({"node_labels": {"k": {"label": null, "epoch": 1}}})", ""},
      {"top level array", "[]", ""},
      {"not JSON", "{", ""},
      {"trailing text", "{} x", ""},
      {"byte-order mark", "\xEF\xBB\xBF{}", ""},
  };
  for (const Case& c : cases) {
    auto doc = read_registry(c.text);
    // ASSERT_FALSE returns from the test body, so the first case that reads hides any later ones.
    ASSERT_FALSE(doc.has_value()) << c.what;
    if (!c.error.empty()) {
      EXPECT_EQ(doc.error().display(), c.error) << c.what;
    }
  }
}

// A default Instance with only node set.
Instance instance(const std::string& node) {
  Instance out;
  out.node = node;
  return out;
}

TEST(Registry, RemoveNodesDropsMatchingInstancesAndEmptiedIds) {
  SubnetRegistry doc;
  doc.by_id["one"] = {instance(kNodeA), instance("keep-1")};
  doc.by_id["two"] = {instance(kNodeA)};
  doc.by_id["three"] = {instance("keep-2"), instance(kNodeB), instance("keep-3")};
  doc.by_id["empty"] = {};
  doc.node_labels[kNodeA] = NodeLabel{"WORKSTATION", 1};

  // Trace: kNodeA removes one instance each from one and two, kNodeB one from three, and absent
  // matches nothing, so 3 instances go. two and empty are left with no instances and are dropped,
  // leaving 2 ids whose survivors keep their order.
  const std::vector<std::string> removed{kNodeA, kNodeB, "absent"};
  EXPECT_EQ(doc.remove_nodes(removed), 3u);
  EXPECT_EQ(doc.by_id.size(), 2u);
  EXPECT_EQ(doc.by_id.at("one"), (std::vector<Instance>{instance("keep-1")}));
  EXPECT_EQ(doc.by_id.at("three"), (std::vector<Instance>{instance("keep-2"), instance("keep-3")}));
  // node_labels is left alone, even for a removed node.
  EXPECT_EQ(doc.node_labels.count(kNodeA), 1u);
}

TEST(Registry, RemoveNodesWithNoNodesStillDropsEmptyIds) {
  SubnetRegistry doc;
  doc.by_id["empty"] = {};
  doc.by_id["full"] = {instance(kNodeA)};
  // An empty node list removes nothing, yet the pass still drops ids whose lists are empty.
  EXPECT_EQ(doc.remove_nodes({}), 0u);
  EXPECT_EQ(doc.by_id.count("empty"), 0u);
  EXPECT_EQ(doc.by_id.count("full"), 1u);
}

TEST(Registry, NodesCompareAsExactText) {
  SubnetRegistry doc;
  doc.by_id["id"] = {instance(kNodeA)};
  std::string upper = kNodeA;
  upper[0] = 'A';
  // Neither a change of case nor a prefix matches; only the identical 64 characters would.
  const std::vector<std::string> nodes{upper, kNodeA.substr(1)};
  EXPECT_EQ(doc.remove_nodes(nodes), 0u);
  EXPECT_EQ(doc.by_id.at("id").size(), 1u);
}

TEST(Registry, TextThatIsNotUtf8CannotBeWritten) {
  SubnetRegistry doc;
  // Bytes in a node that are not valid UTF-8 make the write fail instead of producing text.
  doc.by_id["id"] = {instance("\xFF\xFE")};
  EXPECT_FALSE(write_registry(doc).has_value());
}

}  // namespace
}  // namespace qel::registry
