#pragma once

#include <sys/stat.h>

#include <string>

#include "tests/support/temp_files.h"

namespace kestrum::engine_test {

// Writes a stand-in for polkit's text agent to `path`: it records its
// arguments in `path`.args and its pid in `path`.pid, appends "agent
// registered" to `log` a moment after it starts, then closes its notify
// descriptor, and appends "agent stopped" to `log` when SIGTERM ends it.
inline void write_fake_text_agent(const std::string& path, const std::string& log) {
  quillfen_test::write_file(path,
                            "#!/bin/sh\n"
                            "printf '%s\\n' \"$@\" > '" +
                                path + ".args'\n" + "echo $$ > '" + path + ".pid'\n" +
                                "trap 'echo \"agent stopped\" >> \"" + log +
                                "\"; exit 0' TERM\n"
                                "sleep 0.2\n"
                                "echo 'agent registered' >> '" +
                                log + "'\n" +
                                "eval \"exec $5>&-\"\n"
                                "while :; do sleep 0.05; done\n");
  ::chmod(path.c_str(), 0755);
}

}  // namespace kestrum::engine_test
