/*
 * Picks the UEFI code and variable template for a q35 machine from QEMU's JSON firmware
 * descriptors. find_uefi_firmware() gathers the descriptor files by name across the folders, then
 * read_descriptor() filters and converts them one at a time. The first candidate without Secure
 * Boot ends the search; one with it is kept as a fallback.
 */
#include "engine/machines/firmware.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>

namespace kestrum {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// A missing key arrives here as null, which is not an array and so contains nothing.
bool has(const json& list, const std::string& word) {
  return list.is_array() && std::find(list.begin(), list.end(), word) != list.end();
}

// Whether one of the descriptor's targets is x86_64 with a q35 machine
// pattern ("pc-q35-*", or "*").
bool fits_q35(const json& descriptor) {
  for (const json& target : descriptor.value("targets", json::array())) {
    if (target.value("architecture", "") != "x86_64")
      continue;
    for (const json& machine : target.value("machines", json::array())) {
      // For example "pc-q35-*" and "pc-q35-8.0" fit, while "pc-i440fx-*" does not. An entry that
      // is not a string becomes "" and matches neither test.
      const std::string pattern = machine.is_string() ? machine.get<std::string>() : "";
      if (pattern == "*" || pattern.starts_with("pc-q35-"))
        return true;
    }
  }
  return false;
}

struct Candidate {
  UefiFirmware firmware;
  bool secure_boot = false;
};

std::optional<Candidate> read_descriptor(const fs::path& path) {
  std::ifstream in(path);
  // Without exceptions a parse failure yields a discarded value, which is not an object and is
  // turned away by the next check.
  const json descriptor = json::parse(in, nullptr, /*allow_exceptions=*/false);
  if (!descriptor.is_object() || !has(descriptor.value("interface-types", json()), "uefi") ||
      !fits_q35(descriptor))
    return std::nullopt;
  const json mapping = descriptor.value("mapping", json::object());
  if (mapping.value("device", "") != "flash")
    return std::nullopt;
  const json features = descriptor.value("features", json::array());
  // Enrolled keys refuse every boot loader not signed by them.
  if (has(features, "enrolled-keys"))
    return std::nullopt;
  const json executable = mapping.value("executable", json::object());
  const json vars = mapping.value("nvram-template", json::object());
  // A format left out counts as raw, the one format the pflash drives are given.
  if (executable.value("format", "raw") != "raw" || vars.value("format", "raw") != "raw")
    return std::nullopt;
  Candidate candidate;
  candidate.firmware.code = executable.value("filename", "");
  candidate.firmware.vars_template = vars.value("filename", "");
  candidate.firmware.requires_smm = has(features, "requires-smm");
  candidate.secure_boot = has(features, "secure-boot");
  // The error_code overload reports a path that cannot be examined as not a regular file instead
  // of throwing.
  std::error_code error;
  if (candidate.firmware.code.empty() || candidate.firmware.vars_template.empty() ||
      !fs::is_regular_file(candidate.firmware.code, error) ||
      !fs::is_regular_file(candidate.firmware.vars_template, error))
    return std::nullopt;
  return candidate;
}

}  // namespace

std::optional<UefiFirmware> find_uefi_firmware(const std::vector<std::string>& folders) {
  try {
    // By file name; the first folder naming a file wins.
    std::map<std::string, fs::path> descriptors;
    for (const std::string& folder : folders) {
      std::error_code error;
      // A folder that does not exist sets the error and skips the loop, so the remaining folders
      // are still searched.
      for (fs::directory_iterator it(folder, error), end; !error && it != end;
           it.increment(error)) {
        const fs::path& path = it->path();
        if (path.extension() == ".json")
          descriptors.emplace(path.filename().string(), path);
      }
    }
    // With 40-secure.json and 50-plain.json both usable, the first is remembered here and the
    // second is returned. With 40-secure.json alone, the loop runs out and it is the answer.
    std::optional<UefiFirmware> secure;
    for (const auto& [name, path] : descriptors) {
      const std::optional<Candidate> candidate = read_descriptor(path);
      if (!candidate)
        continue;
      if (!candidate->secure_boot)
        return candidate->firmware;
      if (!secure)
        secure = candidate->firmware;
    }
    return secure;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace kestrum
