/*
 * Works out which share of a batch this process handles and picks that share's files. A Shard
 * comes either from I/N text or from the variables a Slurm array or an indexed Kubernetes Job
 * sets, and both routes reject an index outside 0 to count-1 by throwing a ValueError. take_shard
 * then splits the file list without any contact between shards, so each of them must be given the
 * same files in the same order.
 */
#include "batch/batch.h"

#include "core/errors.h"

#include <algorithm>
#include <charconv>
#include <numeric>

namespace corvane {
namespace {

// A whole decimal number without sign, spaces or trailing text.
std::optional<long long> whole_number(std::string_view text) {
  long long value = 0;
  // Twelve digits fit a long long with room to spare, so later arithmetic on the value cannot
  // overflow.
  if (text.empty() || text.size() > 12) return std::nullopt;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops quietly at the first non-digit, so "4x" is caught by the end check; it
  // accepts a minus sign, hence the test for negatives.
  if (ec != std::errc() || end != text.data() + text.size() || value < 0) return std::nullopt;
  return value;
}

ValueError shard_error(const std::string& message) { return ValueError(message, code::kBadShard, "shard"); }

}  // namespace

Shard parse_shard(std::string_view text) {
  // Splits at the first slash: "1/4/2" leaves "4/2" as the count, which is no whole number and
  // throws. Without a slash the count stays empty and the same error follows.
  const size_t slash = text.find('/');
  const auto index = whole_number(text.substr(0, slash));
  const auto parsed_count = slash == std::string_view::npos ? std::nullopt : whole_number(text.substr(slash + 1));
  const std::string shown(text);
  if (!index || !parsed_count)
    throw shard_error("--shard " + shown + ": give I/N, the shard index I from 0 to N-1 of N shards (as 0/4).");
  const long long count = *parsed_count;
  if (count < 1 || count > 100000) throw shard_error("--shard " + shown + ": N must be 1 to 100000 shards.");
  if (*index >= count)
    throw shard_error("--shard " + shown + ": the index must be below the count (0 to " + std::to_string(count - 1) +
                      ").");
  return {static_cast<int>(*index), static_cast<int>(count)};
}

std::optional<Shard> shard_from_environment(const EnvLookup& getenv, std::optional<int> shards) {
  // An unset and an empty variable both count as absent; other text that is not a number throws
  // rather than being passed over.
  const auto number = [&](const char* name) -> std::optional<long long> {
    const char* value = getenv(name);
    if (!value || !*value) return std::nullopt;
    const auto parsed = whole_number(value);
    if (!parsed) throw shard_error(std::string(name) + "=" + value + " is not a whole number.");
    return parsed;
  };
  const auto checked = [](long long index, long long count, const std::string& source) {
    if (count < 1 || index < 0 || index >= count)
      throw shard_error(source + " makes no shard: task " + std::to_string(index) + " of " + std::to_string(count) +
                        ".");
    return Shard{static_cast<int>(index), static_cast<int>(count)};
  };
  if (const auto id = number("SLURM_ARRAY_TASK_ID")) {
    const auto min = number("SLURM_ARRAY_TASK_MIN"), max = number("SLURM_ARRAY_TASK_MAX");
    // An array with a step (--array=0-10:2) numbers its tasks min, min+step, ...
    const long long step = std::max(number("SLURM_ARRAY_TASK_STEP").value_or(1), 1LL);
    // Turns task ids into a gapless index from 0: with --array=0-10:2, task 6 becomes (6-0)/2 = 3
    // of (10-0)/2+1 = 6 shards.
    if (min && max) return checked((*id - *min) / step, (*max - *min) / step + 1, "The Slurm array");
    // Without the bounds the id is used as it is, so ids must start at 0; id 4 of 4 throws.
    if (const auto count = number("SLURM_ARRAY_TASK_COUNT")) return checked(*id, *count, "The Slurm array");
    throw shard_error("SLURM_ARRAY_TASK_ID is set without SLURM_ARRAY_TASK_COUNT or SLURM_ARRAY_TASK_MIN/MAX.");
  }
  if (const auto index = number("JOB_COMPLETION_INDEX")) {
    if (!shards) throw shard_error("JOB_COMPLETION_INDEX is set: give the Job's completions as --shards N.");
    return checked(*index, *shards, "JOB_COMPLETION_INDEX with --shards");
  }
  return std::nullopt;
}

std::vector<BatchInput> take_shard(const std::vector<BatchInput>& files, Shard shard) {
  if (shard.count <= 1) return files;
  std::vector<size_t> order(files.size());
  std::iota(order.begin(), order.end(), size_t{0});
  // Largest first, each to the lightest share (lowest index on a tie): a
  // deterministic greedy split that every shard computes alike.
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return files[a].size > files[b].size; });
  std::vector<std::int64_t> load(static_cast<size_t>(shard.count), 0);
  std::vector<bool> mine(files.size(), false);
  // Sizes 5, 4, 3, 2 over two shards: 5 goes to shard 0, 4 and 3 to shard 1, 2 to shard 0, for
  // loads of 7 and 7.
  for (size_t i : order) {
    const auto lightest = static_cast<size_t>(std::min_element(load.begin(), load.end()) - load.begin());
    // Each file weighs at least one byte, so empty files spread too.
    load[lightest] += std::max<std::int64_t>(files[i].size, 1);
    mine[i] = static_cast<int>(lightest) == shard.index;
  }
  std::vector<BatchInput> share;
  // Walks the original positions, not the sorted order, so the share keeps the input order.
  for (size_t i = 0; i < files.size(); ++i)
    if (mine[i]) share.push_back(files[i]);
  return share;
}

}  // namespace corvane
