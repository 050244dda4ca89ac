/*
 * Hashes bytes with OpenSSL, either handed over piece by piece or read from a file. A Sha256
 * starts its context on construction, takes updates, and is finished by hex_digest, which stores
 * the text. A non-empty stored digest is the mark by which later calls know that the context is
 * used up. sha256_file runs this same sequence over the blocks it reads.
 */
#include "archive/sha256.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "archive/errors.h"

namespace kestrum {

namespace {

struct ContextDeleter {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

// Closes a file descriptor when it goes out of scope.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : _fd(fd) {}
  ~FileDescriptor() {
    // A failed open leaves a negative value here, and there is nothing to close.
    if (_fd >= 0) {
      ::close(_fd);
    }
  }
  // A copy would close the same descriptor a second time.
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return _fd; }

 private:
  int _fd;
};

}  // namespace

struct Sha256::State {
  std::unique_ptr<EVP_MD_CTX, ContextDeleter> context;
  std::string digest;  // set once the computation is finished
};

Sha256::Sha256() : _state(std::make_unique<State>()) {
  _state->context.reset(EVP_MD_CTX_new());
  if (!_state->context || EVP_DigestInit_ex(_state->context.get(), EVP_sha256(), nullptr) != 1) {
    throw KestrumError("Cannot start a SHA-256 computation");
  }
}

// Defined here because unique_ptr needs the complete State to delete it.
Sha256::~Sha256() = default;

void Sha256::update(const void* data, std::size_t size) {
  // A finalised context takes no more data without a new init, so late bytes are refused.
  if (!_state->digest.empty()) {
    throw KestrumError("SHA-256 computation already finished");
  }
  if (EVP_DigestUpdate(_state->context.get(), data, size) != 1) {
    throw KestrumError("SHA-256 computation failed");
  }
}

namespace {

std::string finish_hex(EVP_MD_CTX* context) {
  unsigned char raw[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(context, raw, &length) != 1) {
    throw KestrumError("SHA-256 computation failed");
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(2 * length);
  for (unsigned int i = 0; i < length; ++i) {
    // High half first: byte 0xA7 becomes "a7".
    hex += kHex[raw[i] >> 4];
    hex += kHex[raw[i] & 0x0F];
  }
  return hex;
}

}  // namespace

std::string Sha256::hex_digest() {
  // A second call returns the same digest rather than finishing twice.
  if (!_state->digest.empty()) {
    return _state->digest;
  }
  // If finishing throws, the digest stays empty.
  _state->digest = finish_hex(_state->context.get());
  return _state->digest;
}

std::string Sha256::hex_digest_so_far() const {
  if (!_state->digest.empty()) {
    return _state->digest;
  }
  // Finalising uses a context up, so it is done on a copy, which is freed on return and on a throw
  // alike.
  const std::unique_ptr<EVP_MD_CTX, ContextDeleter> copy(EVP_MD_CTX_new());
  if (!copy || EVP_MD_CTX_copy_ex(copy.get(), _state->context.get()) != 1) {
    throw KestrumError("SHA-256 computation failed");
  }
  return finish_hex(copy.get());
}

std::string sha256_file(const std::string& path) {
  const FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) {
    throw_system_error(errno, path);
  }
  Sha256 hasher;
  std::vector<unsigned char> block(IO_BLOCK);
  for (;;) {
    const ssize_t count = ::read(file.get(), block.data(), block.size());
    if (count == 0) {
      break;
    }
    if (count < 0) {
      // A signal arrived before any byte was read, so trying again loses nothing.
      if (errno == EINTR) {
        continue;
      }
      // A directory opens fine and fails here with EISDIR.
      throw_system_error(errno, path);
    }
    // A read may return less than a full block, so only the count bytes just read are hashed; the
    // rest of the buffer is stale.
    hasher.update(block.data(), static_cast<std::size_t>(count));
  }
  return hasher.hex_digest();
}

}  // namespace kestrum
