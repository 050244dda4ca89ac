#pragma once

#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "archive/errors.h"

namespace kestrum {

// Starts a thread (a std::thread, or a std::jthread when asked) running
// `body`. Throws KestrumError("Cannot start a thread: {strerror}") when the
// system gives none, where the thread's constructor throws std::system_error,
// so that only KestrumError leaves the engine. Any thread.
template <typename Thread = std::thread, typename Body>
Thread start_thread(Body&& body) {
  try {
    return Thread(std::forward<Body>(body));
  } catch (const std::system_error& error) {
    throw KestrumError("Cannot start a thread: " + error.code().message());
  }
}

}  // namespace kestrum
