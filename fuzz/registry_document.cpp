// A subnet's registry document: read, write, read gives the same document, and the written text
// is the stable form.

#include "fuzz_common.hpp"
#include "qel/net/registry.hpp"

QEL_FUZZ_TARGET(registry_document) {
  using namespace qel;
  const auto doc = registry::read_registry(fuzz::as_text(data));
  if (!doc) {
    QEL_FUZZ_CHECK(!doc.error().text.empty());
    return;
  }
  const auto text = registry::write_registry(*doc);
  QEL_FUZZ_CHECK(text.has_value());
  const auto again = registry::read_registry(*text);
  QEL_FUZZ_CHECK(again.has_value());
  QEL_FUZZ_CHECK(*again == *doc);
  QEL_FUZZ_CHECK(registry::write_registry(*again) == text);

  // Pruning keeps every other node and leaves no id without instances.
  registry::SubnetRegistry pruned = *doc;
  if (!pruned.by_id.empty() && !pruned.by_id.begin()->second.empty()) {
    const std::string gone = pruned.by_id.begin()->second.front().node;
    pruned.remove_nodes(std::span<const std::string>(&gone, 1));
    for (const auto& [id, instances] : pruned.by_id) {
      QEL_FUZZ_CHECK(!instances.empty());
      for (const auto& inst : instances) {
        QEL_FUZZ_CHECK(inst.node != gone);
      }
    }
    QEL_FUZZ_CHECK(pruned.node_labels == doc->node_labels);
  }
}
