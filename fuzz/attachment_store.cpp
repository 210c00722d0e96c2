// attachment.json is only ever read: the reader and the load rule must agree, and a detached set
// must filter a subnet list to exactly the names it does not hold.

#include "fuzz_common.hpp"
#include "qel/store/attachment.hpp"

QEL_FUZZ_TARGET(attachment_store) {
  using namespace qel;
  const auto store = attachment::AttachmentStore::from_text(fuzz::as_text(data));
  fuzz::MemFiles files;
  const std::filesystem::path path = "/mem/identity/attachment.json";
  files.put(path, std::string(fuzz::as_text(data)));
  const auto loaded = attachment::AttachmentStore::load_from(path, files.ops());
  QEL_FUZZ_CHECK(loaded == store.value_or(attachment::AttachmentStore{}));
  if (!store) {
    return;
  }
  subnet::SubnetStore subnets;
  for (const auto& name : store->detached) {
    subnets.subnets.push_back(
        subnet::SubnetRecord{name, std::string(40, '0'), 1, {}, {}, "0", false});
  }
  subnets.subnets.push_back(
      subnet::SubnetRecord{"\x01kept", std::string(40, '0'), 1, {}, {}, "0", false});
  store->retain_attached(subnets);
  const bool kept_is_detached = store->is_detached("\x01kept");
  QEL_FUZZ_CHECK(subnets.subnets.size() == (kept_is_detached ? 0u : 1u));
}
