/*
 * Measures the resident memory of the process and turns the ledger of a run into JSON text. A
 * successful sampleRSS call appends one entry to rssSamples and lifts peakRssBytes if the new
 * value is higher; auditJSON reads those fields and the other counters without changing them. The
 * report carries the peak and the number of samples but not the samples themselves, so sampling
 * has to happen before the report is built.
 */
#include "SkerrowRepackCore/RepackAudit.h"

#include <unistd.h>

#include <fstream>

#include "SkerrowFormat/JsonSupport.h"

namespace skerrow {

void RepackAudit::sampleRSS() {
  std::ifstream statm("/proc/self/statm");
  uint64_t size = 0, resident = 0;
  // The first two fields of statm are total size and resident size, so size is read just to reach
  // resident. If either read fails, the sample is skipped and no zero enters the ledger.
  if (!(statm >> size >> resident)) return;
  // The kernel counts pages here, not bytes: 2560 resident pages of 4096 bytes give 10485760.
  uint64_t bytes = resident * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
  if (bytes > peakRssBytes) peakRssBytes = bytes;
  rssSamples.push_back(bytes);
}

std::string RepackAudit::auditJSON(const std::string& outputDirectory) const {
  using json::Json;
  Json files = Json::array();
  // Files appear in the order they were added to outputFiles; nothing is sorted here.
  for (const auto& f : outputFiles) files.push_back({{"path", f.relativePath}, {"sha256", f.sha256}, {"size", f.size}});
  Json retries = Json::array();
  for (const auto& r : remoteRetries) retries.push_back({{"attempt", r.attempt}, {"detail", r.detail}, {"label", r.label}});
  Json o = {{"bit_width_overrides_honored", bitWidthOverridesHonored}, {"byte_copy_tiles", byteCopyTiles},
            {"intentional_copy_bytes", intentionalCopyBytes},
            {"largest_remote_payload_heap_bytes", largestRemotePayloadHeapBytes},
            {"largest_remote_transfer_bytes", largestRemoteTransferBytes}, {"largest_scratch_bytes", largestScratchBytes},
            {"malloc_count_observed", mallocCountObserved}, {"output_bytes_written", outputBytesWritten},
            {"output_dir", outputDirectory}, {"output_files", files},
            {"packed_expert_layout_audit_logical_id_count", packedExpertLayoutAuditLogicalIDCount},
            {"packed_expert_layout_mode", packedExpertLayoutMode},
            {"packed_expert_layout_offset_validation_passed", packedExpertLayoutOffsetValidationPassed},
            {"packed_expert_reordered_layer_count", packedExpertReorderedLayerCount}, {"peak_rss_bytes", peakRssBytes},
            {"platform_memmove_observed", platformMemmoveObserved}, {"remote_bytes_downloaded", remoteBytesDownloaded},
            {"remote_gap_bytes_downloaded", remoteGapBytesDownloaded}, {"remote_range_requests", remoteRangeRequests},
            {"remote_range_retries", remoteRangeRetries},
            {"remote_range_streaming_supported", remoteRangeStreamingSupported}, {"remote_retries", retries},
            {"rss_sample_count", rssSamples.size()}, {"source_bytes_read", sourceBytesRead},
            {"source_snapshot_sha256", sourceSnapshotSha256}, {"stale_partials_removed", stalePartialsRemoved},
            {"tensors_dropped_multimodal", tensorsDroppedMultimodal}, {"wall_time_s", wallTimeSeconds},
            {"whole_file_heap_buffers", wholeFileHeapBuffers}};
  // The optional fields become keys only when they hold a value, so a reader must treat a missing
  // key as "not set" and should not expect null.
  if (packedExpertLayoutOrderPath) o["packed_expert_layout_order_path"] = *packedExpertLayoutOrderPath;
  if (packedExpertLayoutOrderSha256) o["packed_expert_layout_order_sha256"] = *packedExpertLayoutOrderSha256;
  if (packedExpertLayoutStrategy) o["packed_expert_layout_strategy"] = *packedExpertLayoutStrategy;
  if (remoteRepoID) o["remote_repo_id"] = *remoteRepoID;
  if (remoteRequestedRevision) o["remote_requested_revision"] = *remoteRequestedRevision;
  if (remoteResolvedCommit) o["remote_resolved_commit"] = *remoteResolvedCommit;
  return json::canonical(o);
}

}  // namespace skerrow
