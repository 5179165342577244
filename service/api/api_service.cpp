#include "api/api_service.h"

#include "core/logger.h"

namespace cv {

// The gRPC server is not part of this build yet; the daemon ends right away.
void StartApiService(const std::string& address) {
  LOG_ERROR("CV API service is not available, address {} not served", address);
}

void HandleNewVersionInstalled() { LOG_INFO("New version installed"); }

}  // namespace cv
