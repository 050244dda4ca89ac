#pragma once

#include <QString>
#include <optional>

#include "engine/engine_records.h"

namespace kestrum::window {

// The status line a notice of a starting virtual machine puts up while the
// job labelled `label` runs: "{label}. {text}" for what the user should know
// (no KVM, KVM failed), nothing for a start, which the label already names.
// Decided on the notice's kind. Any thread.
std::optional<QString> machine_notice_line(const QString& label, const kestrum::BootNotice& notice);

}  // namespace kestrum::window
