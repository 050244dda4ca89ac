/*
 * Joins a drive's vendor and model for display, adding the space only when both are present.
 */
#include "engine/drives/drive.h"

namespace kestrum {

std::string drive_model(const Drive& drive) {
  if (drive.vendor.empty() && drive.model.empty())
    return "Unknown drive";
  if (drive.vendor.empty() || drive.model.empty())
    return drive.vendor + drive.model;
  return drive.vendor + " " + drive.model;
}

}  // namespace kestrum
