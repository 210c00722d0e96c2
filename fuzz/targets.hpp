/*
 * Lists every fuzz target once as an X-macro; expanding it with a per-name macro declares
 * qel_fuzz_<name> for each, and the regression test expands it again into one corpus test per
 * name.
 */
#pragma once

// Every fuzz target by name; its seed corpus is corpus/<name>/.

#include <cstdint>
#include <span>

#define QEL_FUZZ_TARGET_LIST(X) \
  X(wire_frame)                 \
  X(wire_seed_lists)            \
  X(seedproof_msg)              \
  X(roster_snapshot)            \
  X(record_list)                \
  X(endpoint_addr_json)         \
  X(subnet_store)               \
  X(roster_store)               \
  X(peer_addrs_store)           \
  X(attachment_store)           \
  X(registry_document)          \
  X(evict_meta)                 \
  X(ntp_seconds)                \
  X(epoch_text)                 \
  X(quic_datagrams)

// X(wire_frame) becomes a declaration of qel_fuzz_wire_frame taking the input bytes.
#define QEL_FUZZ_DECLARE(name) void qel_fuzz_##name(std::span<const std::uint8_t> data);
QEL_FUZZ_TARGET_LIST(QEL_FUZZ_DECLARE)
#undef QEL_FUZZ_DECLARE
