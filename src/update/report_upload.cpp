#include "update/report_upload.h"

namespace tavrin::update::report_upload {

Availability availability() {
  return {
      false,
      "Automatic result sharing is not available in this beta. You can export a report locally and choose "
      "whether to share it."};
}

}  // namespace tavrin::update::report_upload
