/*
 * Filters boot notices by kind and puts the job's label in front of those that pass.
 */
#include "window/machine_notice.h"

#include "window/qt_text.h"

namespace kestrum::window {

std::optional<QString> machine_notice_line(const QString& label,
                                           const kestrum::BootNotice& notice) {
  // There is no default case, so a kind not listed here would leave the switch and be shown.
  switch (notice.kind) {
    case kestrum::BootNoticeKind::starting:
      return std::nullopt;
    case kestrum::BootNoticeKind::no_kvm:
    case kestrum::BootNoticeKind::kvm_failed:
      break;
  }
  return label + ". " + qstr(notice.text);
}

}  // namespace kestrum::window
