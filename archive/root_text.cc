#include "archive/root_text.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <system_error>
#include <vector>

#include "archive/errors.h"
#include "archive/path_text.h"

namespace kestrum {

namespace {

// The home directory from a password database lookup made by `lookup`, which
// is getpwuid_r or getpwnam_r bound to its key; nullopt when there is no entry
// or it names no home. The buffer grows while the lookup answers ERANGE.
template <typename Lookup>
std::optional<std::string> password_home(Lookup lookup) {
  const long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(suggested > 0 ? static_cast<std::size_t>(suggested) : 16384);
  for (;;) {
    passwd entry{};
    passwd* found = nullptr;
    const int err = lookup(&entry, buffer.data(), buffer.size(), &found);
    if (err == ERANGE && buffer.size() < (std::size_t{1} << 24)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (err != 0 || found == nullptr || found->pw_dir == nullptr || found->pw_dir[0] == '\0') {
      return std::nullopt;
    }
    return std::string(found->pw_dir);
  }
}

}  // namespace

std::string home_directory() {
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] != '\0') {
    return home;
  }
  const uid_t uid = ::getuid();
  auto from_database =
      password_home([uid](passwd* entry, char* buf, std::size_t size, passwd** found) {
        return ::getpwuid_r(uid, entry, buf, size, found);
      });
  if (!from_database) {
    throw KestrumError("No home directory for the current user");
  }
  return *from_database;
}

std::string default_root_text() {
  return join_path(home_directory(), "Quillfen");
}

std::string expand_root_text(std::string_view text) {
  if (text.empty() || text.front() != '~') {
    return std::string(text);
  }
  const std::size_t slash = text.find('/');
  const std::string user(text.substr(1, slash == std::string_view::npos ? slash : slash - 1));
  const std::string_view rest =
      slash == std::string_view::npos ? std::string_view() : text.substr(slash);
  std::string home;
  if (user.empty()) {
    home = home_directory();
  } else {
    auto found =
        password_home([&user](passwd* entry, char* buf, std::size_t size, passwd** result) {
          return ::getpwnam_r(user.c_str(), entry, buf, size, result);
        });
    if (!found) {
      throw KestrumError("No home directory for ~" + user);
    }
    home = *found;
  }
  if (rest.empty()) {
    return home;
  }
  // The rest begins with "/": drop the home's own trailing "/" so that a home
  // of "/" does not make a leading "//", which the normal form would keep.
  while (!home.empty() && home.back() == '/') {
    home.pop_back();
  }
  return home + std::string(rest);
}

std::string absolute_root_text(std::string_view text) {
  const std::string expanded = expand_root_text(text);
  if (expanded.starts_with('/'))
    return normalize_path(expanded);
  std::error_code error;
  const std::filesystem::path here = std::filesystem::current_path(error);
  if (error)
    throw KestrumError("Cannot read the working folder: " + error.message());
  return join_path(here.string(), expanded);
}

}  // namespace kestrum
