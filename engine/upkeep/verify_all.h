#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "engine/basics/progress.h"
#include "engine/kestrum_engine.h"

namespace kestrum {

// The outcome of verifying one item during verify_all.
struct ItemVerification {
  enum class Result { pass, fail, error };
  std::int64_t id = 0;
  std::string name;
  Result result = Result::error;
  std::string detail;  // the current digest (pass, fail) or the failure's message
};

// Counts of a verify_all run.
struct VerifyAllSummary {
  std::size_t items = 0;
  std::size_t passed = 0;
  std::size_t failed = 0;
  std::size_t errors = 0;
  bool all_passed() const { return passed == items; }
};

// "PASS {id} {name}", "FAIL {id} {name} {digest}" or "ERROR {id} {name}:
// {message}".
std::string verification_line(const ItemVerification& verification);

// "{n} items: {p} PASS, {f} FAIL, {e} ERROR".
std::string verify_all_summary_line(const VerifyAllSummary& summary);

// Called once per item, in list order, on the calling thread.
using VerificationSink = std::function<void(const ItemVerification&)>;

// Verifies every item of the index (each as KestrumEngine::verify_item does,
// which records the outcome, an error with its reason included; the
// outcomes are recorded in list order),
// hash_workers() at a time (OrderedWork). The sink gets the outcomes in list
// order whatever order the verifications end in. A verification that throws
// counts as an error, with its message. `progress` gets Phase::verifying over
// the sum of the items' file sizes, one report at a time. A stop requested on
// `stop` starts no further item, ends the running ones within a block
// (recording nothing for them) and throws KestrumCancelled once the items
// verified before have gone to the sink. Throws also when the item list
// cannot be read, or what the sink or progress function throws (after the
// running verifications end). Runs on the calling thread, which calls the
// sink, and hash_workers() threads it joins before returning, which call
// `progress`.
VerifyAllSummary verify_all(const KestrumEngine& engine, const VerificationSink& sink,
                            const ProgressFn& progress = {}, const CancelToken& stop = {});

}  // namespace kestrum
