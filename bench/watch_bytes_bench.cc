// How many bytes `kestrum watch check` moves when nothing has changed:
//
//   quillfen_watch_bytes_bench KESTRUM [--signed] [WATCHES]
//
// A loopback mirror serves WATCHES (10 by default) release folders, each
// with one image and a SHA256SUMS beside it: unsigned (the archive holds no
// keys, so unsigned releases are accepted), or with `--signed` a detached
// signature SHA256SUMS.gpg beside it, made with a key of the bench's own
// GnuPG home that is added to the archive. kestrum reaches the mirror only
// through a relay that counts every byte crossing its sockets, both ways:
// request lines, headers and bodies. An archive gets one watch per folder;
// a first check fetches the pages and keeps their validators, a second one
// finds every folder unchanged. Prints the figures of both checks and the
// second one against the goal of under 10,240 bytes. Exits 1 when a kestrum
// run fails or the second check is sent a page whole again.
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "archive/sha256.h"
#include "bench/counting_relay.h"
#include "tests/support/release_mirror.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t goal_bytes = 10240;

struct Run {
  int status = -1;
  std::string out;
  std::string err;
};

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Runs `program` with `args`, a home of its own under `dir` and GnuPG's
// home there too, and waits for it.
Run run(const std::string& program, const fs::path& dir, std::vector<std::string> words) {
  words.insert(words.begin(), program);
  std::vector<char*> argv;
  for (std::string& word : words)
    argv.push_back(word.data());
  argv.push_back(nullptr);
  std::vector<std::string> settings{"HOME=" + (dir / "home").string(),
                                    "XDG_CONFIG_HOME=" + (dir / "home/.config").string(),
                                    "XDG_DATA_HOME=" + (dir / "home/.local/share").string(),
                                    "XDG_CACHE_HOME=" + (dir / "home/.cache").string(),
                                    "GNUPGHOME=" + (dir / "gnupg").string(),
                                    "PATH=/usr/bin:/bin"};
  std::vector<char*> env;
  for (std::string& setting : settings)
    env.push_back(setting.data());
  env.push_back(nullptr);

  const fs::path out = dir / "out.txt";
  const fs::path err = dir / "err.txt";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = 0;
  const int spawned =
      posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0)
    throw std::runtime_error("cannot start " + program);
  int status = 0;
  waitpid(pid, &status, 0);
  return Run{WIFEXITED(status) ? WEXITSTATUS(status) : 128, read_all(out), read_all(err)};
}

Run kestrum(const std::string& program, const fs::path& dir, std::vector<std::string> args) {
  args.insert(args.begin(), {"--root", (dir / "archive").string()});
  return run(program, dir, std::move(args));
}

// Runs gpg in the bench's own GnuPG home; throws when it fails.
std::string gpg(const fs::path& dir, const std::vector<std::string>& args) {
  const Run done = run("/usr/bin/gpg", dir, args);
  if (done.status != 0)
    throw std::runtime_error("gpg failed: " + done.err);
  return done.out;
}

std::string image_bytes(unsigned seed, std::size_t size) {
  std::mt19937 random(seed);
  std::string bytes(size, '\0');
  for (char& c : bytes)
    c = static_cast<char>(random() & 0xff);
  return bytes;
}

std::string sha256_of(const std::string& bytes) {
  kestrum::Sha256 hash;
  hash.update(bytes.data(), bytes.size());
  return hash.hex_digest();
}

// The mirror's port, from the address it gives for "/".
int port_of(const std::string& url) {
  return std::stoi(url.substr(url.rfind(':') + 1));
}

// Prints one check's figures; returns its total.
std::uint64_t report(const char* name, const quillfen_bench::CountingRelay& relay,
                     const std::vector<quillfen_test::ReleaseMirror::Request>& requests) {
  std::map<int, int> statuses;
  for (const auto& request : requests)
    ++statuses[request.status];
  std::string counted;
  for (const auto& [status, count] : statuses)
    counted += " " + std::to_string(status) + "x" + std::to_string(count);
  const std::uint64_t total = relay.client_sent() + relay.client_received();
  std::printf("%s: requests=%zu statuses:%s connections=%llu sent=%llu received=%llu total=%llu\n",
              name, requests.size(), counted.c_str(),
              static_cast<unsigned long long>(relay.connections()),
              static_cast<unsigned long long>(relay.client_sent()),
              static_cast<unsigned long long>(relay.client_received()),
              static_cast<unsigned long long>(total));
  return total;
}

int bench(const std::string& program, int watches, bool sign, const fs::path& dir) {
  fs::create_directories(dir / "home");
  fs::create_directories(dir / "gnupg");
  fs::permissions(dir / "gnupg", fs::perms::owner_all);
  quillfen_test::ReleaseMirror mirror;
  quillfen_bench::CountingRelay relay(port_of(mirror.url("/")));
  const std::string base = "http://127.0.0.1:" + std::to_string(relay.port());

  if (const Run init = kestrum(program, dir, {"init"}); init.status != 0)
    throw std::runtime_error("kestrum init failed: " + init.err);
  if (sign) {
    gpg(dir, {"--batch", "--passphrase", "", "--quick-gen-key",
              "Bench Publisher <bench@example.org>", "ed25519", "sign", "never"});
    gpg(dir, {"--batch", "--armor", "--output", (dir / "publisher.asc").string(), "--export",
              "bench@example.org"});
    if (const Run added = kestrum(program, dir, {"keys", "add", (dir / "publisher.asc").string()});
        added.status != 0)
      throw std::runtime_error("kestrum keys add failed: " + added.err);
  }
  for (int i = 0; i < watches; ++i) {
    const std::string folder = "/pub/distro" + std::to_string(i) + "/1.0/";
    const std::string name = "distro" + std::to_string(i) + "-1.0-amd64.iso";
    const std::string image = image_bytes(static_cast<unsigned>(i) + 1, 64 * 1024);
    const std::string sums = sha256_of(image) + "  " + name + "\n";
    mirror.put(folder + name, image);
    mirror.put(folder + "SHA256SUMS", sums);
    if (sign) {
      std::ofstream(dir / "SHA256SUMS", std::ios::binary) << sums;
      gpg(dir, {"--batch", "--yes", "--detach-sign", "--output", (dir / "SHA256SUMS.gpg").string(),
                (dir / "SHA256SUMS").string()});
      mirror.put(folder + "SHA256SUMS.gpg", read_all(dir / "SHA256SUMS.gpg"));
    }
    const Run added = kestrum(program, dir, {"watch", "add", base + folder});
    if (added.status != 0)
      throw std::runtime_error("kestrum watch add failed: " + added.err);
  }
  if (sign)
    run("/usr/bin/gpgconf", dir, {"--kill", "all"});
  relay.wait_idle(10);

  std::uint64_t totals[2] = {0, 0};
  bool unchanged = true;
  for (int round = 0; round < 2; ++round) {
    relay.reset();
    mirror.clear_log();
    const Run check = kestrum(program, dir, {"watch", "check"});
    if (check.status != 0)
      throw std::runtime_error("kestrum watch check failed (" + std::to_string(check.status) +
                               "): " + check.out + check.err);
    if (!relay.wait_idle(10))
      throw std::runtime_error("a connection stayed open after kestrum exited");
    const std::vector<quillfen_test::ReleaseMirror::Request> requests = mirror.requests();
    totals[round] = report(
        round == 0 ? "first check (primes the validators)" : "second check (nothing changed)",
        relay, requests);
    // Nothing changed: a page sent whole again is a validator that was not kept.
    if (round == 1)
      for (const auto& request : requests)
        if (request.status == 200) {
          std::printf("  sent whole again: %s\n", request.path.c_str());
          unchanged = false;
        }
    if (round == 1 && !check.out.empty())
      std::printf("  kestrum said: %s", check.out.substr(0, check.out.find('\n') + 1).c_str());
  }
  std::printf("watch check of %d unchanged %s watches: %llu bytes, goal < %llu bytes: %s\n",
              watches, sign ? "signed" : "unsigned", static_cast<unsigned long long>(totals[1]),
              static_cast<unsigned long long>(goal_bytes),
              totals[1] < goal_bytes ? "met" : "MISSED");
  return unchanged ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const bool sign = argc > 2 && std::string(argv[2]) == "--signed";
  const int rest = sign ? 3 : 2;
  if (argc < rest || argc > rest + 1) {
    std::fprintf(stderr, "usage: quillfen_watch_bytes_bench KESTRUM [--signed] [WATCHES]\n");
    return 2;
  }
  const int watches = argc > rest ? std::atoi(argv[rest]) : 10;
  if (watches < 1) {
    std::fprintf(stderr, "quillfen_watch_bytes_bench: WATCHES must be at least 1\n");
    return 2;
  }
  std::string pattern = (fs::temp_directory_path() / "watch-bytes-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) {
    std::perror("quillfen_watch_bytes_bench: mkdtemp");
    return 1;
  }
  const fs::path dir = pattern;
  int status = 1;
  try {
    status = bench(argv[1], watches, sign, dir);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "quillfen_watch_bytes_bench: %s\n", error.what());
  }
  std::error_code ignored;
  fs::remove_all(dir, ignored);
  return status;
}
